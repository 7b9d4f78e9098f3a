#include "integrations/TablePlusHelper.h"

#include "model/Connection.h"
#include "support/ChildProcess.h"
#include "support/FileDescriptor.h"
#include "support/Files.h"
#include "support/Logger.h"
#include "support/Paths.h"
#include "support/Text.h"
#include "support/UUID.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace quillhaven::TablePlusHelper {
namespace {

struct PlistFree {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistFree>;

const Logger& logger() {
    static const Logger instance("TablePlusHelper");
    return instance;
}

fs::path baseDirectory() {
    if (auto dir = paths::fromEnvironment("QUILLHAVEN_TABLEPLUS_DIR")) return *dir;
    return paths::dataHome() / "com.tinyapp.TablePlus";
}

bool fileExists(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0;
}

fs::path connectionListPath() {
    fs::path base = baseDirectory();
    fs::path current = base / "Data" / "Connections.plist";
    if (fileExists(current)) return current;
    fs::path old = base / "Connections.plist";
    if (fileExists(old)) return old;
    return current;
}

// The whole file, or nothing with the reason.
std::optional<std::string> readBytes(const fs::path& file, std::string& error) {
    auto bytes = files::read(file);
    if (!bytes) error = errno == EINVAL ? "not a regular file" : std::strerror(errno);
    return bytes;
}

// What a look at the list file found: whether it is there, its bytes when they could be
// read, and the entries (an array of dictionaries, empty when the bytes are not a list).
struct Loaded {
    bool exists = false;
    std::optional<std::string> bytes;
    std::string readError;
    Plist list{plist_new_array()};
};

Plist parse(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    return Plist(root);
}

Loaded loadConnections(const fs::path& file) {
    Loaded loaded;
    loaded.exists = fileExists(file);
    if (!loaded.exists) return loaded;
    loaded.bytes = readBytes(file, loaded.readError);
    if (!loaded.bytes) return loaded;
    Plist root = parse(*loaded.bytes);
    if (!root) return loaded;

    plist_t list = loaded.list.get();
    switch (plist_get_node_type(root.get())) {
    case PLIST_ARRAY: {
        uint32_t size = plist_array_get_size(root.get());
        for (uint32_t i = 0; i < size; ++i) {
            plist_t item = plist_array_get_item(root.get(), i);
            // One stranger makes the whole array unreadable as a list of connections.
            if (plist_get_node_type(item) != PLIST_DICT) {
                loaded.list.reset(plist_new_array());
                return loaded;
            }
            plist_array_append_item(list, plist_copy(item));
        }
        break;
    }
    case PLIST_DICT: {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(root.get(), &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(root.get(), it, &key, &value);
            std::free(key);
            if (!value) break;
            if (plist_get_node_type(value) == PLIST_DICT)
                plist_array_append_item(list, plist_copy(value));
        }
        std::free(it);
        break;
    }
    default:
        break;
    }
    return loaded;
}

std::optional<std::string> textValue(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    return std::string(text ? text : "", text ? length : 0);
}

std::string entryName(plist_t entry) {
    if (auto name = textValue(entry, "ConnectionName")) return *name;
    if (auto name = textValue(entry, "Name")) return *name;
    return "";
}

std::string databaseName(const std::string& dbPath) {
    std::string path = dbPath;
    // "/srv/db/" names the folder db, as its last path component.
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string name = fs::path(path).stem().string();
    if (name.empty() || name == "/") return "sqlite";
    return name;
}

// Copies `file` to a new backup beside it. The name carries the local time; when that name
// is taken (a second save within the same second) a counter is added, so that every save
// keeps the version it replaces. Empty result = done, otherwise the reason.
std::optional<std::string> backupPlist(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt; // nothing to keep
    std::string error;
    std::optional<std::string> bytes = readBytes(file, error);
    if (!bytes) return error;

    std::string stem =
        "Connections.backup." + text::formatNow("%Y-%m-%d_%H%M%S", text::TimeZone::local);
    for (int attempt = 1; attempt <= 1000; ++attempt) {
        std::string suffix = attempt == 1 ? "" : "_" + std::to_string(attempt);
        fs::path backup = file.parent_path() / (stem + suffix + ".plist");
        auto failure = files::createNew(backup, *bytes, st.st_mode & 0777);
        if (!failure) return std::nullopt;
        if (failure->error != EEXIST) return failure->text();
    }
    return "no free backup name";
}

bool saveConnections(plist_t list, const fs::path& file) {
    (void)backupPlist(file); // a backup that fails does not stop the save

    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return false;

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(list, &xml, &length);
    std::optional<std::string> error;
    if (!xml) {
        error = "cannot serialise the connection list";
    } else {
        std::string bytes(xml, length);
        plist_to_xml_free(xml);
        // A reader sees either the old list or the new one, never a part.
        files::ReplaceOptions options;
        options.mode = 0644;
        options.keepMode = true;
        if (auto failure = files::replace(file, bytes, options)) error = failure->text();
    }
    if (error) {
        logger().error("TablePlusHelper: failed to write plist: %s", *error);
        return false;
    }
    return true;
}

plist_t newEntry(const std::string& name, std::uint16_t port, const std::string& dbPath) {
    plist_t entry = plist_new_dict();
    auto text = [&](const char* key, const std::string& value) {
        plist_dict_set_item(entry, key, plist_new_string(value.c_str()));
    };
    auto integer = [&](const char* key) { plist_dict_set_item(entry, key, plist_new_uint(0)); };
    auto no = [&](const char* key) { plist_dict_set_item(entry, key, plist_new_bool(0)); };
    auto array = [&](const char* key) { plist_dict_set_item(entry, key, plist_new_array()); };
    auto dict = [&](const char* key) { plist_dict_set_item(entry, key, plist_new_dict()); };

    text("ID", uuid::make());
    text("Driver", "PostgreSQL");
    text("ConnectionName", name);
    text("DatabaseHost", "127.0.0.1");
    text("DatabasePort", std::to_string(port));
    text("DatabaseName", databaseName(dbPath));
    text("DatabaseUser", "");
    integer("DatabasePasswordMode");
    for (const char* key : {"DatabasePath", "DatabaseSocket", "DatabaseEncoding", "DatabaseType",
                            "DatabaseUserRole", "DatabaseWarehouse"})
        text(key, "");
    integer("DriverVersion");
    for (const char* key : {"Authenticator", "ServerAddress", "ServerPort", "ServerUser"})
        text(key, "");
    integer("ServerPasswordMode");
    text("ServerPrivateKeyName", "");
    text("ServerNameIndication", "");
    no("isOverSSH");
    no("isUsePrivateKey");
    no("isUseSocket");
    integer("tLSMode"); // TablePlus's own spelling
    text("TlsKeyName", "");
    array("TlsKeyPaths");
    text("statusColor", "#007F3D");
    text("Enviroment", "local"); // TablePlus's own spelling
    text("GroupID", "");
    dict("Favorites");
    array("ItemGroups");
    dict("SectionStates");
    for (const char* key : {"OtherOptions", "RecentlyOpened", "RecentlySchema"}) array(key);
    text("RecentUsedBackupDriverName", "");
    no("RecentUsedBackupGzip");
    array("RecentUsedBackupOptions");
    array("RecentUsedRestoreOptions");
    for (const char* key : {"RecentAIChatHistory", "StartupBashScript", "StartupCommands"})
        text(key, "");
    for (const char* key : {"HideFunctionSection", "ShowRecentlySection", "ShowSequenceSection",
                            "ShowSystemSchemas", "ShowUserDefineSection", "LazyLoadSchemaItems"})
        no(key);
    integer("LimitRowsReturned");
    integer("LimitQueryRowsReturned");
    return entry;
}

// The installed executable: `tableplus` in an absolute PATH folder, else the package's place.
std::optional<fs::path> findExecutable() {
    if (auto found = findOnPath("tableplus")) return fs::path(*found);
    if (findOnPath("/opt/tableplus/tableplus")) return fs::path("/opt/tableplus/tableplus");
    return std::nullopt;
}

} // namespace

bool addConnection(const std::string& name, std::uint16_t port, const std::string& dbPath) {
    fs::path file = connectionListPath();
    Loaded loaded = loadConnections(file);
    plist_t list = loaded.list.get();
    uint32_t count = plist_array_get_size(list);

    if (count > 0) {
        for (uint32_t i = 0; i < count; ++i)
            if (entryName(plist_array_get_item(list, i)) == name) return false;
    } else if (loaded.exists) {
        if (loaded.bytes && loaded.bytes->size() > 200) {
            logger().error("TablePlusHelper: existing plist has %ld bytes but parsed as empty. "
                           "Aborting to prevent data loss.",
                           static_cast<long>(loaded.bytes->size()));
            return false;
        }
        // A file we cannot read cannot be backed up either: writing over it would lose it.
        if (!loaded.bytes) {
            logger().error("TablePlusHelper: existing plist could not be read (%s). Aborting to "
                           "prevent data loss.",
                           Logger::shown(loaded.readError));
            return false;
        }
    }

    plist_array_append_item(list, newEntry(name, port, dbPath));
    return saveConnections(list, file);
}

bool addConnection(const Connection& connection) {
    return addConnection(connection.name, connection.localPort, connection.dbPath);
}

void removeConnection(const std::string& name) {
    fs::path file = connectionListPath();
    Loaded loaded = loadConnections(file);
    plist_t list = loaded.list.get();
    uint32_t before = plist_array_get_size(list);
    for (uint32_t i = before; i > 0; --i)
        if (entryName(plist_array_get_item(list, i - 1)) == name)
            plist_array_remove_item(list, i - 1);
    if (plist_array_get_size(list) != before) (void)saveConnections(list, file);
}

bool isTablePlusInstalled() {
    return findExecutable().has_value();
}

bool isTablePlusRunning() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool running = false;
    while (dirent* entry = ::readdir(proc)) {
        const char* pid = entry->d_name;
        if (*pid < '1' || *pid > '9') continue;
        std::string error;
        auto stat = readBytes(fs::path("/proc") / pid / "stat", error);
        if (!stat) continue; // the process ended meanwhile
        // "pid (comm) state ...": the name may itself hold parentheses and spaces.
        size_t open = stat->find('(');
        size_t close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= stat->size())
            continue;
        char state = (*stat)[close + 2];
        if (stat->compare(open + 1, close - open - 1, "tableplus") == 0 && state != 'Z' &&
            state != 'X') {
            running = true;
            break;
        }
    }
    ::closedir(proc);
    return running;
}

void openTablePlus() {
    std::optional<fs::path> executable = findExecutable();
    if (!executable) return;
    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    std::string path = executable->string();
    std::string home = paths::home().string();
    char name[] = "tableplus";
    char* argv[] = {name, nullptr};
    std::vector<std::string> environment = ChildProcess::environmentWithoutSecrets();
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    sigset_t noSignals;
    sigemptyset(&noSignals);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;

    // Double fork: the launcher's own child exits at once and is reaped here, and TablePlus,
    // a grandchild in a session of its own, is adopted by init and never becomes our zombie.
    pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        ::sigprocmask(SIG_SETMASK, &noSignals, nullptr);
        ::sigaction(SIGPIPE, &defaultAction, nullptr); // we ignore it; TablePlus should not
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            if (null > STDERR_FILENO) ::close(null);
        }
        // Where a desktop would start it, not wherever our own process happens to be.
        if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(127);
        ::execve(path.c_str(), argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    retryInterrupted([&] { return ::waitpid(child, &status, 0); });
}

} // namespace quillhaven::TablePlusHelper
