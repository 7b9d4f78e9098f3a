/*
 * Watches the synced folder with inotify on a background thread and reports outside changes to the
 * shared file on the main queue. The constructor records the file's current content and opens an
 * inotify descriptor and an eventfd; open starts the watcher only when both exist. When a folder
 * event names the shared file, the watcher rereads it and compares it with lastKnownContent_,
 * which willWrite also updates, so this object's own writes are not reported. The destructor
 * signals the eventfd and joins the thread.
 */
#include "storage/SyncStore.h"

#include "storage/UserDefaults.h"
#include "support/FileDescriptor.h"
#include "support/Files.h"
#include "support/Logger.h"
#include "support/MainQueue.h"
#include "support/Paths.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace quillhaven {

namespace fs = std::filesystem;

namespace {

std::string contentOf(const fs::path& file) {
    // A missing or unreadable file reads as empty text.
    return files::read(file).value_or("");
}

} // namespace

std::optional<fs::path> SyncStore::configuredFolder(const UserDefaults& defaults) {
    if (auto set = paths::fromEnvironment("QUILLHAVEN_SYNC_DIR")) return set;
    auto folder = defaults.string(folderSettingKey);
    // An empty setting counts as unset.
    if (folder && !folder->empty()) return fs::path(*folder);
    return std::nullopt;
}

std::shared_ptr<SyncStore> SyncStore::open(const fs::path& folder,
                                           std::shared_ptr<MainQueue> mainQueue) {
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<SyncStore> store(new SyncStore(folder, std::move(mainQueue)));
    // The raw pointer stays valid because the destructor joins the thread before any member is
    // destroyed.
    if (store->inotify_ && store->stop_)
        store->watcher_ = std::thread([raw = store.get()] { raw->watch(); });
    return store;
}

SyncStore::SyncStore(const fs::path& folder, std::shared_ptr<MainQueue> mainQueue)
    : KeyValueFile(folder / fileName), mainQueue_(std::move(mainQueue)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Baseline, so content already present at opening is never reported as a change.
    lastKnownContent_ = contentOf(path());
    inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // The folder is watched rather than the file: every writer replaces the file by a rename.
    if (inotify_ &&
        ::inotify_add_watch(inotify_.get(), folder.c_str(),
                            IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
        Logger("SyncStore")
            .error("Cannot watch %s for changes: %s", folder.string(),
                   Logger::shown(std::strerror(errno)));
    }
}

SyncStore::~SyncStore() {
    if (watcher_.joinable()) {
        std::uint64_t one = 1;
        stop_.write(&one, sizeof one);
        watcher_.join();
    }
}

void SyncStore::setChangeHandler(std::function<void()> handler) {
    handler_ = std::move(handler);
}

void SyncStore::willWrite(const std::string& content) {
    std::lock_guard lock(mutex_);
    lastKnownContent_ = content;
}

void SyncStore::watch() {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        // A failed poll ends watching for good.
        if (retryInterrupted([&] { return ::poll(fds, 2, -1); }) < 0) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        bool ours = false;
        for (;;) {
            // The descriptor is non-blocking, so this drains every queued event and stops when
            // none is left; a burst of events gives one check.
            ssize_t n = inotify_.read(buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->len > 0 && std::strcmp(event->name, fileName) == 0) ours = true;
                p += sizeof(inotify_event) + event->len;
            }
        }
        if (ours) fileMayHaveChanged();
    }
}

// Runs on the watcher thread. Comparing contents (rather than, say, inode numbers, which
// the file system reuses) tells this object's own writes from everyone else's.
void SyncStore::fileMayHaveChanged() {
    std::string content = contentOf(path());
    {
        std::lock_guard lock(mutex_);
        // Content written by this object was recorded by willWrite, so it matches here and is not
        // reported.
        if (content == lastKnownContent_) return;
        lastKnownContent_ = content;
    }
    // The weak pointer keeps a queued task from extending the store's life and skips the handler
    // once the store is gone.
    mainQueue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && self->handler_) self->handler_();
    });
}

} // namespace quillhaven
