/*
 * Tests the helper that adds and removes database connections in another app's connection list, a
 * property-list file in a folder chosen by environment variables. Each test points that folder at
 * a temporary directory, seeds files, calls addConnection or removeConnection, then compares
 * snapshots of the folder. A successful change rewrites the list as an XML array and leaves
 * exactly one timestamped backup of the replaced list beside it. A refusal leaves every byte as it
 * was. Cases cover both file locations, binary, dictionary-shaped and damaged lists, the keys of a
 * new entry, backup naming and write failures.
 */
#include "PlistFiles.h"
#include "TestSupport.h"
#include "integrations/TablePlusHelper.h"
#include "model/Connection.h"
#include "support/UUID.h"

#include <algorithm>
#include <csignal>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tp;
namespace helper = quillhaven::TablePlusHelper;

namespace {

// Paths relative to the helper's folder; when both lists exist the current one is used, and the
// old one only when it is the sole list.
const std::string currentList = "Data/Connections.plist";
const std::string oldList = "Connections.plist";

// The start of a larger list, cut off after `size` bytes: a file damaged in the middle of a
// write, which no property-list reader accepts.
std::string truncatedList(size_t size) {
    std::vector<std::string> many;
    while (xmlList(many).size() <= size) many.push_back("Entry " + std::to_string(many.size()));
    return xmlList(many).substr(0, size);
}

class ConnectionList : public ::testing::Test {
protected:
    // The override variable is set before every test, so the helper only ever sees the temporary
    // folder.
    void SetUp() override { env.set("QUILLHAVEN_TABLEPLUS_DIR", base.string()); }

    void put(const std::map<std::string, std::string>& files) {
        for (const auto& [relative, bytes] : files) writeFile(base / relative, bytes);
    }

    // Runs `call` and returns the lines it logged, one per line; it prints nothing itself.
    template <class F> std::string printedBy(F&& call) {
        // Records are collected while this object lives; only those in the helper's category
        // count, each as its revealed text on one line.
        testsupport::LogCapture log;
        ::testing::internal::CaptureStdout();
        call();
        // Anything on stdout fails the check, because messages must go only through the log.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        std::string lines;
        for (const auto& r : log.records())
            if (r.category == "TablePlusHelper") lines += r.revealed + "\n";
        return lines;
    }

    Plist written(const std::string& relative) { return parse(readFile(base / relative)); }

    testsupport::TempDir tmp;
    // base itself is not created here, so a case can start with no folder at all.
    fs::path base = tmp.path() / "TablePlus";
    ScopedEnv env;
};

// What a call left behind: the list rewritten where expected (an XML array), every other
// file untouched, and one backup of the replaced list beside it when there was one.
void expectWrittenWithBackup(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after,
                             const std::string& listFile) {
    // The list must exist after a successful call and start with an XML declaration, whatever
    // format it had before.
    ASSERT_TRUE(after.count(listFile));
    EXPECT_EQ(after.at(listFile).rfind("<?xml", 0), 0u) << "written as XML";
    std::vector<std::string> backups;
    for (const auto& [path, bytes] : after) {
        if (path == listFile) continue;
        // A file that was there before must keep identical bytes, and any new file must carry a
        // backup name in the list's own folder.
        if (before.count(path)) {
            EXPECT_EQ(bytes, before.at(path)) << path << " changed";
        } else {
            EXPECT_TRUE(isBackupName(path)) << "unexpected file " << path;
            EXPECT_EQ(fs::path(path).parent_path(), fs::path(listFile).parent_path());
            backups.push_back(bytes);
        }
    }
    // Exactly one backup when a list was replaced, holding its former bytes, and none when the
    // list was newly created.
    if (before.count(listFile)) {
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(backups[0], before.at(listFile)) << "the backup holds the replaced list";
    } else {
        EXPECT_TRUE(backups.empty()) << "no backup without a former list";
    }
}

TEST_F(ConnectionList, AddFindsReadsAndGuardsTheList) {
    const std::string orders = fixture("orders.plist");
    Plist binary(plist_new_array());
    plist_array_append_item(binary.get(), namedEntry("ConnectionName", "Alpha"));
    // The exact line logged when a non-trivial file yields no entries; the number is the file's
    // size in bytes.
    const std::string abort5000 = "TablePlusHelper: existing plist has 5000 bytes but parsed as "
                                  "empty. Aborting to prevent data loss.\n";
    // An array holding a non-dictionary also ends up parsed as empty, so its own size appears in
    // the same message.
    const std::string mixed = fixture("mixed-array.plist");
    const std::string abortMixed = "TablePlusHelper: existing plist has " +
                                   std::to_string(mixed.size()) +
                                   " bytes but parsed as empty. Aborting to prevent data loss.\n";

    struct Case {
        const char* label;
        std::map<std::string, std::string> files; // relative to the TablePlus folder
        std::string name;
        bool added;
        std::string listFile;           // where the list ends up (when added)
        std::vector<std::string> names; // its entries' names afterwards
        std::string printed;
        // Set when the former entries come from a dictionary whose order the new array need not
        // keep; every name but the last, the new entry, is then compared sorted.
        bool formerOrderUndefined = false;
    } cases[] = {
        {"no folder yet", {}, "Shop", true, currentList, {"Shop"}, ""},
        {"only the old location",
         {{oldList, orders}},
         "Shop",
         true,
         oldList,
         {"Orders DB", "Legacy", "Shop"},
         ""},
        {"both locations",
         {{oldList, orders}, {currentList, xmlList({"Current"})}},
         "Shop",
         true,
         currentList,
         {"Current", "Shop"},
         ""},
        {"name taken", {{currentList, orders}}, "Orders DB", false, "", {}, ""},
        {"name taken through Name", {{currentList, orders}}, "Legacy", false, "", {}, ""},
        {"names differ in case",
         {{currentList, orders}},
         "orders db",
         true,
         currentList,
         {"Orders DB", "Legacy", "orders db"},
         ""},
        {"binary list",
         {{currentList, toBinary(binary.get())}},
         "Shop",
         true,
         currentList,
         {"Alpha", "Shop"},
         ""},
        {"top-level dictionary",
         {{currentList, fixture("entries-by-id.plist")}},
         "Shop",
         true,
         currentList,
         {"Alpha", "Beta", "Shop"},
         "",
         true},
        {"150 unreadable bytes",
         {{currentList, truncatedList(150)}},
         "Shop",
         true,
         currentList,
         {"Shop"},
         ""},
        {"5000 unreadable bytes",
         {{currentList, truncatedList(5000)}},
         "Shop",
         false,
         "",
         {},
         abort5000},
        {"array holding a non-dictionary",
         {{currentList, mixed}},
         "Shop",
         false,
         "",
         {},
         abortMixed},
    };

    // The two damaged cases differ only in size: the 150-byte list is replaced and backed up,
    // while the 5000-byte one is refused with the logged message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty folder so files from the previous case cannot mix in.
        fs::remove_all(base);
        put(c.files);
        auto before = snapshot(base);

        bool added = false;
        std::string printed = printedBy([&] { added = helper::addConnection(c.name, 5433, ""); });

        EXPECT_EQ(added, c.added);
        EXPECT_EQ(printed, c.printed);
        auto after = snapshot(base);
        // A refused add must leave the folder byte for byte as it was.
        if (!c.added) {
            EXPECT_EQ(after, before) << "nothing may be written";
            continue;
        }
        expectWrittenWithBackup(before, after, c.listFile);
        Plist list = written(c.listFile);
        ASSERT_TRUE(list);
        ASSERT_EQ(plist_get_node_type(list.get()), PLIST_ARRAY);
        auto got = names(list.get());
        auto want = c.names;
        // Leaves the last name in place; e.g. Beta, Alpha, Shop and Alpha, Beta, Shop both become
        // Alpha, Beta, Shop.
        if (c.formerOrderUndefined) {
            std::sort(got.begin(), got.end() - 1);
            std::sort(want.begin(), want.end() - 1);
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(ConnectionList, ExistingEntriesComeBackUnchanged) {
    // One value of each property-list type, non-ASCII text and nested containers, so any value
    // lost or altered by the rewrite shows up.
    Plist entry(plist_new_dict());
    plist_dict_set_item(entry.get(), "ConnectionName", plist_new_string("Ünïcode ✓"));
    plist_dict_set_item(entry.get(), "DriverVersion", plist_new_uint(42));
    plist_dict_set_item(entry.get(), "Ratio", plist_new_real(0.25));
    plist_dict_set_item(entry.get(), "isOverSSH", plist_new_bool(1));
    plist_dict_set_item(entry.get(), "Created", plist_new_date(700000000, 0));
    plist_dict_set_item(entry.get(), "Secret", plist_new_data("\x00\x01\xFF", 3));
    plist_t nested = plist_new_dict();
    plist_dict_set_item(nested, "schema", plist_new_string("public"));
    plist_t recent = plist_new_array();
    plist_array_append_item(recent, nested);
    plist_dict_set_item(entry.get(), "RecentlyOpened", recent);
    Plist list(plist_new_array());
    plist_array_append_item(list.get(), plist_copy(entry.get()));
    // Stored in binary while the result is XML, so the format change itself must preserve every
    // value.
    writeFile(base / currentList, toBinary(list.get()));

    ASSERT_TRUE(helper::addConnection("Shop", 5433, "/data/shop.db"));

    Plist after = written(currentList);
    ASSERT_EQ(plist_array_get_size(after.get()), 2u);
    // Comparing XML renderings checks every key, type and value at once, nested ones included.
    EXPECT_EQ(toXml(plist_array_get_item(after.get(), 0)), toXml(entry.get()));
}

TEST_F(ConnectionList, NewEntryHasEveryKeyTablePlusExpects) {
    // The name holds &, ' and <, so it only comes back intact if the XML escaping round-trips.
    ASSERT_TRUE(helper::addConnection("Tom & Jerry's <db>", 5433, "/var/lib/app/data.db"));

    const std::string xml = readFile(base / currentList);
    Plist list = parse(xml);
    ASSERT_EQ(plist_array_get_size(list.get()), 1u);
    plist_t entry = plist_array_get_item(list.get(), 0);

    // Every kind but Text expects a fixed default: zero, false or empty.
    enum Kind { Text, Integer, False, EmptyArray, EmptyDict };
    struct Field {
        const char* key;
        Kind kind;
        std::string text = "";
    };
    const std::vector<Field> fields = {
        {"Driver", Text, "PostgreSQL"},
        {"ConnectionName", Text, "Tom & Jerry's <db>"},
        {"DatabaseHost", Text, "127.0.0.1"},
        {"DatabasePort", Text, "5433"},
        {"DatabaseName", Text, "data"},
        {"DatabaseUser", Text},
        {"DatabasePasswordMode", Integer},
        {"DatabasePath", Text},
        {"DatabaseSocket", Text},
        {"DatabaseEncoding", Text},
        {"DatabaseType", Text},
        {"DatabaseUserRole", Text},
        {"DatabaseWarehouse", Text},
        {"DriverVersion", Integer},
        {"Authenticator", Text},
        {"ServerAddress", Text},
        {"ServerPort", Text},
        {"ServerUser", Text},
        {"ServerPasswordMode", Integer},
        {"ServerPrivateKeyName", Text},
        {"ServerNameIndication", Text},
        {"isOverSSH", False},
        {"isUsePrivateKey", False},
        {"isUseSocket", False},
        {"tLSMode", Integer},
        {"TlsKeyName", Text},
        {"TlsKeyPaths", EmptyArray},
        {"statusColor", Text, "#007F3D"},
        {"Enviroment", Text, "local"},
        {"GroupID", Text},
        {"Favorites", EmptyDict},
        {"ItemGroups", EmptyArray},
        {"SectionStates", EmptyDict},
        {"OtherOptions", EmptyArray},
        {"RecentlyOpened", EmptyArray},
        {"RecentlySchema", EmptyArray},
        {"RecentUsedBackupDriverName", Text},
        {"RecentUsedBackupGzip", False},
        {"RecentUsedBackupOptions", EmptyArray},
        {"RecentUsedRestoreOptions", EmptyArray},
        {"RecentAIChatHistory", Text},
        {"StartupBashScript", Text},
        {"StartupCommands", Text},
        {"HideFunctionSection", False},
        {"ShowRecentlySection", False},
        {"ShowSequenceSection", False},
        {"ShowSystemSchemas", False},
        {"ShowUserDefineSection", False},
        {"LazyLoadSchemaItems", False},
        {"LimitRowsReturned", Integer},
        {"LimitQueryRowsReturned", Integer},
    };
    // One more than the table for the generated ID, so any key outside the table breaks the count.
    EXPECT_EQ(plist_dict_get_size(entry), fields.size() + 1) << "the fields above and ID";
    for (const auto& f : fields) {
        SCOPED_TRACE(f.key);
        plist_t node = plist_dict_get_item(entry, f.key);
        ASSERT_TRUE(node);
        switch (f.kind) {
        case Text:
            ASSERT_EQ(plist_get_node_type(node), PLIST_STRING);
            EXPECT_EQ(plist_get_string_ptr(node, nullptr), f.text);
            break;
        case Integer: {
            ASSERT_EQ(plist_get_node_type(node), PLIST_UINT);
            // Starts at 1 so a read that leaves the value untouched cannot pass as zero.
            uint64_t value = 1;
            plist_get_uint_val(node, &value);
            EXPECT_EQ(value, 0u);
            break;
        }
        case False:
            ASSERT_EQ(plist_get_node_type(node), PLIST_BOOLEAN);
            EXPECT_FALSE(plist_bool_val_is_true(node));
            break;
        case EmptyArray:
            ASSERT_EQ(plist_get_node_type(node), PLIST_ARRAY);
            EXPECT_EQ(plist_array_get_size(node), 0u);
            break;
        case EmptyDict:
            ASSERT_EQ(plist_get_node_type(node), PLIST_DICT);
            EXPECT_EQ(plist_dict_get_size(node), 0u);
            break;
        }
    }
    auto id = text(entry, "ID");
    ASSERT_TRUE(id);
    // normalized giving back the same text means the ID is already in canonical form.
    EXPECT_EQ(quillhaven::uuid::normalized(*id), *id) << "canonical upper-case UUID";
    // Checks the raw layout: the port is stored as a string value, tab-indented right after its
    // key.
    EXPECT_NE(xml.find("<key>DatabasePort</key>\n\t\t<string>5433</string>"), std::string::npos);

    ASSERT_TRUE(helper::addConnection("Second", 5434, ""));
    Plist two = written(currentList);
    // A second add appends an entry and draws a fresh ID.
    EXPECT_NE(text(plist_array_get_item(two.get(), 1), "ID"), id) << "every entry its own ID";
}

TEST_F(ConnectionList, SavedConnectionGivesNamePortAndDatabase) {
    quillhaven::Connection connection;
    connection.name = "Orders";
    connection.localPort = 6543;
    connection.dbPath = "/srv/orders.sqlite";
    ASSERT_TRUE(helper::addConnection(connection));
    Plist list = written(currentList);
    plist_t entry = plist_array_get_item(list.get(), 0);
    EXPECT_EQ(text(entry, "ConnectionName"), "Orders");
    EXPECT_EQ(text(entry, "DatabasePort"), "6543");
    // The database name comes from the file name of dbPath: /srv/orders.sqlite gives orders.
    EXPECT_EQ(text(entry, "DatabaseName"), "orders");
}

TEST_F(ConnectionList, DatabaseNameComesFromTheFileName) {
    // The last path component minus its final extension: archive.tar.gz keeps archive.tar, a
    // trailing slash uses the folder name db, and an empty path or / falls back to sqlite.
    const std::pair<std::string, std::string> cases[] = {
        {"", "sqlite"},
        {"/data/app.db", "app"},
        {"/srv/db/main.sqlite3", "main"},
        {"/var/lib/app/data.db", "data"},
        {"/backups/archive.tar.gz", "archive.tar"},
        {"/srv/db/", "db"},
        {"plain", "plain"},
        {"/", "sqlite"},
    };
    // Each add appends, so entry i in the list belongs to case i.
    for (const auto& [path, name] : cases)
        ASSERT_TRUE(helper::addConnection("for " + path, 5433, path));
    Plist list = written(currentList);
    for (uint32_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(text(plist_array_get_item(list.get(), i), "DatabaseName"), cases[i].second)
            << cases[i].first;
}

TEST_F(ConnectionList, RemoveDropsEveryEntryOfThatName) {
    Plist list(plist_new_array());
    plist_array_append_item(list.get(), namedEntry("ConnectionName", "Orders DB"));
    plist_array_append_item(list.get(), namedEntry("Name", "Legacy"));
    plist_array_append_item(list.get(), namedEntry("Name", "Orders DB"));
    plist_array_append_item(list.get(), namedEntry("ConnectionName", "Keep"));
    const std::string binary = toBinary(list.get());

    // Removal matches the name under both ConnectionName and Name, case-sensitively, and drops
    // every matching entry.
    struct Case {
        const char* label;
        std::string bytes; // the list file's content
        std::string name;
        // An empty list here means the file must not be rewritten at all, as when nothing matches
        // or the file cannot be read.
        std::vector<std::string> left; // names afterwards; empty = file untouched
    } cases[] = {
        {"both spellings of the name", binary, "Orders DB", {"Legacy", "Keep"}},
        {"name only under Name", binary, "Legacy", {"Orders DB", "Orders DB", "Keep"}},
        {"name not there", binary, "orders db", {}},
        {"unreadable file", truncatedList(150), "Entry 0", {}},
        {"top-level dictionary", fixture("entries-by-id.plist"), "Beta", {"Alpha"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(base);
        put({{currentList, c.bytes}});
        auto before = snapshot(base);

        std::string printed = printedBy([&] { helper::removeConnection(c.name); });

        // Removal logs nothing in any case, even for an unreadable file.
        EXPECT_EQ(printed, "");
        auto after = snapshot(base);
        if (c.left.empty()) {
            EXPECT_EQ(after, before);
            continue;
        }
        expectWrittenWithBackup(before, after, currentList);
        EXPECT_EQ(names(written(currentList).get()), c.left);
    }
}

TEST_F(ConnectionList, EverySaveKeepsWhatItReplaces) {
    // Saves follow each other within milliseconds, so several share one second.
    std::vector<std::string> versions;
    for (const char* name : {"A", "B", "C", "D"}) {
        ASSERT_TRUE(helper::addConnection(name, 5433, ""));
        versions.push_back(readFile(base / currentList));
    }
    // The first add creates the list, and each later save backs up the version before it, giving
    // four backups that match the four versions read after the adds.
    helper::removeConnection("A");

    std::vector<std::string> backups;
    // The local date and time to the second, plus an optional counter when that name is already
    // taken.
    const std::regex backupName(R"(Connections\.backup\.\d{4}-\d{2}-\d{2}_\d{6}(_\d+)?\.plist)");
    for (const auto& [path, bytes] : snapshot(base / "Data")) {
        if (path == "Connections.plist") continue;
        EXPECT_TRUE(std::regex_match(path, backupName)) << path;
        backups.push_back(bytes);
    }
    // Sorting both sides compares the contents without relying on the order of the names.
    std::sort(backups.begin(), backups.end());
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(backups, versions) << "one backup of every replaced version";
}

TEST_F(ConnectionList, BackupIsNamedAfterTheLocalTimeAndNeverOverwritten) {
    put({{currentList, xmlList({"Old"})}});
    // Stand-ins for backups made earlier in this second and the next one.
    std::time_t now = std::time(nullptr);
    std::vector<std::string> decoys;
    // Covers the second the test starts in and the next, since the save may cross a second
    // boundary.
    for (std::time_t t : {now, now + 1}) {
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
        decoys.push_back(std::string("Data/Connections.backup.") + stamp + ".plist");
        put({{decoys.back(), "earlier backup"}});
    }

    ASSERT_TRUE(helper::addConnection("New", 5433, ""));

    auto after = snapshot(base);
    // Backups already present keep their bytes, so an existing name is never overwritten.
    for (const auto& decoy : decoys) EXPECT_EQ(after[decoy], "earlier backup");
    int fresh = 0;
    for (const auto& [path, bytes] : after) {
        if (!isBackupName(path) || std::count(decoys.begin(), decoys.end(), path)) continue;
        ++fresh;
        EXPECT_EQ(bytes, xmlList({"Old"}));
        auto stamp = [](const std::string& p) {
            // The first 36 characters are the 19-character Connections.backup. prefix plus the
            // 17-character stamp, leaving out any counter and the extension.
            return fs::path(p).filename().string().substr(0, 36);
        };
        // The new backup shares its stamp with one of the decoys, so it needs a distinct suffix to
        // keep both names.
        EXPECT_TRUE(stamp(path) == stamp(decoys[0]) || stamp(path) == stamp(decoys[1]))
            << path << " is named after the local date and time of the save";
    }
    EXPECT_EQ(fresh, 1);
}

TEST_F(ConnectionList, FolderLocation) {
    struct Case {
        const char* label;
        // An empty optional means the variable is unset.
        std::optional<std::string> override, xdg, home;
        std::string expected; // relative to the temporary folder
    } cases[] = {
        {"override", "custom", "xdg", "home", "custom/Data/Connections.plist"},
        {"XDG data home", std::nullopt, "xdg", "home",
         "xdg/com.tinyapp.TablePlus/Data/Connections.plist"},
        {"default", std::nullopt, std::nullopt, "home",
         "home/.local/share/com.tinyapp.TablePlus/Data/Connections.plist"},
        {"relative XDG data home ignored", std::nullopt, "relative", "home",
         "home/.local/share/com.tinyapp.TablePlus/Data/Connections.plist"},
    };
    // Places values under the temporary folder, except "relative", which stays as it is so the
    // helper must ignore it as not absolute.
    auto absolute = [&](const std::optional<std::string>& p) -> std::optional<std::string> {
        if (!p || *p == "relative") return p;
        return (tmp.path() / *p).string();
    };
    // The override beats the XDG data home, which beats HOME; the override folder is used
    // directly, while the other two get a fixed app subfolder appended.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv scoped;
        scoped.set("QUILLHAVEN_TABLEPLUS_DIR", absolute(c.override));
        scoped.set("XDG_DATA_HOME", absolute(c.xdg));
        scoped.set("HOME", absolute(c.home));
        // Removes a list left by an earlier case, so the expected file holds only this case's
        // entry.
        fs::remove(tmp.path() / c.expected);
        ASSERT_TRUE(helper::addConnection(c.label, 5433, ""));
        EXPECT_EQ(names(parse(readFile(tmp.path() / c.expected)).get()),
                  std::vector<std::string>{c.label});
    }
}

TEST_F(ConnectionList, FolderThatCannotBeMadeFailsQuietly) {
    // A regular file in the path makes creating the folder impossible.
    writeFile(tmp.path() / "blocker", "a file where a folder should be");
    env.set("QUILLHAVEN_TABLEPLUS_DIR", (tmp.path() / "blocker" / "TablePlus").string());
    bool added = true;
    // This failure is not logged at all.
    EXPECT_EQ(printedBy([&] { added = helper::addConnection("Shop", 5433, ""); }), "");
    EXPECT_FALSE(added);
}

TEST_F(ConnectionList, FailedWriteLeavesTheOldListInPlace) {
    const std::string old = "<plist><array/></plist>"; // an empty list: small enough to replace
    put({{currentList, old}});
    // Files may not grow past 1000 bytes: the backup and the printed line fit, the new list
    // (one entry is about two kilobytes) does not.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 1000;
    // Going past RLIMIT_FSIZE raises SIGXFSZ, which would end the process; with it ignored the
    // write fails with EFBIG instead.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    bool added = true;
    std::string printed = printedBy([&] { added = helper::addConnection("Shop", 5433, ""); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_FALSE(added);
    // Exactly one logged line, starting with the write-failure message.
    EXPECT_EQ(printed.rfind("TablePlusHelper: failed to write plist: ", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    auto after = snapshot(base);
    EXPECT_EQ(after[currentList], old);
    // Only backups may be left beside the list: no partly written list or other stray file.
    for (const auto& [path, bytes] : after) {
        if (path == currentList) continue;
        EXPECT_TRUE(isBackupName(path)) << "left behind: " << path;
    }
}

// A list that exists but cannot be read cannot be backed up either; replacing it would lose
// it for good, so the add is refused.
TEST_F(ConnectionList, UnreadableListIsNotReplaced) {
    put({{currentList, xmlList({"Precious"})}});
    const fs::path file = base / currentList;
    ::chmod(file.c_str(), 0);
    // Root reads any file: the check runs as an ordinary user in a child process.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_exec);
    const uid_t nobody = 65534;
    // As root, mode 0 would not stop reading, so the files go to nobody, whom the child then
    // becomes; a non-root run keeps its own account, for which mode 0 already blocks reading.
    if (::getuid() == 0) {
        for (const auto& p : {base, base / "Data", file})
            ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
    }
    // Empties stdout's buffer before fork so the parent and the child don't both hold the same
    // unwritten output.
    std::fflush(stdout);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 3 means dropping privileges failed, and 1 means the add wrongly succeeded.
        if (::getuid() == 0 && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) ::_exit(3);
        bool added = helper::addConnection("Shop", 5433, "");
        ::_exit(added ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the add must be refused";
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(names(parse(readFile(file)).get()), std::vector<std::string>{"Precious"});
    // A single file means neither a backup nor a new list was written.
    EXPECT_EQ(snapshot(base).size(), 1u) << "nothing written beside it";
}

} // namespace
