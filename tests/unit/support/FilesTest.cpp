/*
 * Tests the file helpers. replace writes a temporary file and renames it over the target, applying
 * a mode, running an optional hook before the rename and, only if asked, creating the folder. read
 * takes only regular files and reports the reason in errno, while readGiven also reads a FIFO.
 * createNew refuses a name that already exists, and setAside moves a file away under a fresh name.
 * Helpers that can fail return an optional failure record holding an errno value and a text, and
 * an empty record means success.
 */
#include "support/Files.h"

#include "TestSupport.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

using namespace quillhaven;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// The unnamed stream flushes and closes at the end of the statement; opening a FIFO this way
// blocks until a reader opens it.
void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

mode_t modeOf(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    // Masks off the file-type bits and keeps the permission, setuid, setgid and sticky bits, so
    // the result compares directly with 0640.
    return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator order is unspecified, so the names are sorted before any comparison.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Files, ReplaceLeavesOnlyTheNewContentWithTheChosenPermissions) {
    TempDir dir;
    fs::path file = dir.path() / "list.json";
    write(file, "old");
    ::chmod(file.c_str(), 0640);

    std::string seenBeforeRename;
    files::ReplaceOptions keep;
    keep.keepMode = true;
    keep.beforeRename = [&] { seenBeforeRename = files::read(file).value_or("?"); };
    // An empty failure record means the replace succeeded.
    EXPECT_FALSE(files::replace(file, "new", keep));
    EXPECT_EQ(seenBeforeRename, "old") << "the hook runs before the file changes";
    EXPECT_EQ(files::read(file), "new");
    EXPECT_EQ(modeOf(file), 0640u);

    // Without keepMode the default mode applies, even though the file already existed as 0640.
    EXPECT_FALSE(files::replace(file, "newer")); // default: owner only
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"list.json"}) << "no temporary left";
}

TEST(Files, ReplaceCreatesTheFolderOnlyWhenAskedAndSaysWhatFailed) {
    TempDir dir;
    fs::path file = dir.path() / "a" / "b" / "defaults.json";
    auto failure = files::replace(file, "{}");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, ENOENT);
    EXPECT_EQ(failure->text(), "cannot create a temporary file in " + file.parent_path().string() +
                                   ": No such file or directory");

    files::ReplaceOptions create;
    create.createFolder = true;
    EXPECT_FALSE(files::replace(file, "{}", create));
    EXPECT_EQ(files::read(file), "{}");
}

// Something else at the file's place must neither block the program nor be read as content.
TEST(Files, ReadTakesRegularFilesOnlyWhileReadGivenTakesAPipe) {
    TempDir dir;
    fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Returning at once here shows that read does not wait for a writer on the FIFO.
    EXPECT_FALSE(files::read(fifo));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(files::read(dir.path()));
    EXPECT_EQ(errno, EISDIR);
    EXPECT_FALSE(files::read(dir.path() / "missing"));
    EXPECT_EQ(errno, ENOENT);

    // The writer blocks in open until readGiven opens the FIFO for reading, so the two must run at
    // the same time.
    std::thread writer([&] { write(fifo, "key bytes"); });
    EXPECT_EQ(files::readGiven(fifo), "key bytes");
    writer.join();
}

TEST(Files, CreateNewNeverOverwrites) {
    TempDir dir;
    fs::path file = dir.path() / "backup";
    EXPECT_FALSE(files::createNew(file, "first", 0600));
    auto failure = files::createNew(file, "second", 0600);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, EEXIST);
    EXPECT_EQ(files::read(file), "first");
}

TEST(Files, SetAsideKeepsEveryDamagedCopy) {
    TempDir dir;
    fs::path file = dir.path() / "defaults.json";
    std::vector<fs::path> kept;
    for (const char* content : {"one", "two", "three"}) {
        write(file, content);
        auto target = files::setAside(file, "unreadable");
        ASSERT_TRUE(target);
        kept.push_back(*target);
    }
    EXPECT_FALSE(fs::exists(file));
    // Within one second the names differ by a counter; across a second boundary by the time.
    std::string first = kept[0].filename().string();
    EXPECT_EQ(first.rfind("defaults.json.unreadable-", 0), 0u) << first;
    EXPECT_EQ(first.back(), 'Z') << first;
    EXPECT_EQ(files::read(kept[0]), "one");
    EXPECT_EQ(files::read(kept[1]), "two");
    EXPECT_EQ(files::read(kept[2]), "three");
    // With the file already moved away there is nothing left to set aside, so an empty result
    // comes back.
    EXPECT_FALSE(files::setAside(file, "unreadable"));
}

} // namespace
