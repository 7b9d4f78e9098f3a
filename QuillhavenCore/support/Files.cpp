/*
 * Implements the crash-safe file helpers. read and readGiven load a whole file through readToEnd.
 * createNew and replace both end in fill, which writes, fsyncs and closes a freshly made file and
 * unlinks it on any failure. replace writes into a hidden mkostemp file in the target's own
 * folder, so the final rename stays inside one file system, then renames it over the target and
 * fsyncs the folder. setAside renames a file to a free timestamped name. Each Failure carries the
 * errno of the step that failed.
 */
#include "support/Files.h"

#include "support/FileDescriptor.h"
#include "support/Text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillhaven::files {

namespace fs = std::filesystem;

namespace {

// Writes, flushes and closes a file just created at `path`; removes it on failure.
std::optional<Failure> fill(FileDescriptor& out, const fs::path& path, std::string_view bytes) {
    // Only the first failing step is recorded, and errno still holds that step's code when the
    // Failure is built below.
    std::string failed;
    if (!out.writeAll(bytes))
        failed = "cannot write ";
    else if (::fsync(out.get()) != 0)
        failed = "cannot flush ";
    else if (!out.close())
        failed = "cannot close ";
    if (failed.empty()) return std::nullopt;
    // The Failure is built before unlink runs, since unlink may overwrite errno.
    Failure failure{failed + path.string(), errno};
    ::unlink(path.c_str());
    return failure;
}

} // namespace

std::string Failure::text() const {
    return action + ": " + std::strerror(error);
}

std::optional<std::string> read(const fs::path& file) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    FileDescriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in) return std::nullopt;
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::nullopt;
    // The type is checked on the opened descriptor, not on the path, so the file judged is the one
    // actually read.
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    return in.readToEnd();
}

std::optional<std::string> readGiven(const fs::path& file) {
    FileDescriptor in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::nullopt;
    return in.readToEnd();
}

std::optional<Failure> createNew(const fs::path& file, std::string_view bytes, mode_t mode) {
    FileDescriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out) return Failure{"cannot create " + file.string(), errno};
    return fill(out, file, bytes);
}

std::optional<Failure> replace(const fs::path& file, std::string_view bytes,
                               const ReplaceOptions& options) {
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    if (options.createFolder) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return Failure{"cannot create " + folder.string(), ec.value()};
    }
    // For example, /a/settings.json gives /a/.settings.json.tmp-XXXXXX; mkostemp replaces the six
    // X's in place, which is why a mutable string is passed through data().
    std::string temporary = (folder / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
    FileDescriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out) return Failure{"cannot create a temporary file in " + folder.string(), errno};

    mode_t mode = options.mode;
    struct stat old {};
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the type bits of
    // st_mode; when stat fails, as when there is no old file, options.mode stands.
    if (options.keepMode && ::stat(file.c_str(), &old) == 0) mode = old.st_mode & 07777;
    if (::fchmod(out.get(), mode) != 0) {
        Failure failure{"cannot set the permissions of " + temporary, errno};
        ::unlink(temporary.c_str());
        return failure;
    }
    // fill has already unlinked the temporary file when it fails.
    if (auto failed = fill(out, temporary, bytes)) return failed;
    if (options.beforeRename) options.beforeRename();
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        Failure failure{"cannot replace " + file.string(), errno};
        ::unlink(temporary.c_str());
        return failure;
    }
    // The rename itself is only durable once the folder is flushed too.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failing folder open or fsync is ignored, because the rename has already taken effect.
    if (directory) ::fsync(directory.get());
    return std::nullopt;
}

std::optional<fs::path> setAside(const fs::path& file, const std::string& label) {
    std::string base = file.string() + "." + label + "-" + text::formatNow("%Y%m%dT%H%M%SZ");
    std::string target = base;
    // With base and base-1 both taken, the loop stops at base-2.
    for (int i = 1; ::access(target.c_str(), F_OK) == 0; ++i)
        target = base + "-" + std::to_string(i);
    if (::rename(file.c_str(), target.c_str()) != 0) return std::nullopt;
    return fs::path(target);
}

} // namespace quillhaven::files
