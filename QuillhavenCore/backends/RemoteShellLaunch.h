#pragma once

// Starting sqlite3 on a real server: the remote command goes through the account's login
// shell, whose start-up files may print banners on standard output and noise on standard
// error. The command therefore runs a small /bin/sh script that finds sqlite3, checks the
// database file and its folder, decides on -safe from the shell's own version, prints what
// it found after a random marker on both streams and only then becomes sqlite3. Whatever
// arrives before the markers is the login shell's and is dropped.

#include "backends/ShellTransport.h"
#include "support/Error.h"

#include <memory>
#include <optional>
#include <string>

namespace quillhaven {

// What the start-up script found on the server.
struct RemoteShellFacts {
    std::string user;       // the account the shell runs as
    std::string sqlitePath; // the sqlite3 that runs, as the server resolved it
    std::string version;    // as its -version printed it ("3.40.1"); empty when unknown
    bool safeMode = false;  // started with -safe
    // A writable connection whose folder takes no new files: SQLite cannot create its
    // rollback journal there, so every write fails.
    std::optional<std::string> unwritableFolder;
    bool fileUnwritable = false; // a writable connection on a file the account cannot write

    // Said at start-up and on the info pages: the folder or file that stops writes.
    std::optional<std::string> writeWarning() const;
    // Said when the shell has no -safe (older than 3.37).
    std::optional<std::string> safetyWarning() const;
};

// A start-up that found the server unable to serve the connection; what() is the whole
// text the user sees (which of sqlite3, the file or the remote command failed).
class RemoteStartError : public Error {
public:
    enum class Kind { noSqlite, missingFile, unreadableFile, commandFailed };
    RemoteStartError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

class RemoteShellLaunch {
public:
    // host: as the user named it, for messages. remoteSqlite: the sqlite3 path the
    // connection names, empty to look it up as the login shell would, then on the PATH.
    RemoteShellLaunch(std::string host, std::string remoteSqlite, std::string dbPath,
                      bool readOnly);

    // The command line for the remote login shell (one line that bash, zsh, fish, dash,
    // ash and tcsh all read the same way). Each call takes a fresh marker.
    std::string command();

    struct Started {
        std::unique_ptr<ShellTransport> transport; // sqlite3's streams, the header removed
        RemoteShellFacts facts;
    };
    // Reads the script's report from the channel that runs command(). Throws
    // RemoteStartError, or Error when the deadline passes first.
    Started await(std::unique_ptr<ShellTransport> channel,
                  ShellTransport::Clock::time_point deadline);

    // The script's text, for reading only: it contains no ', \, ! or line break, so every
    // login shell passes it to /bin/sh unchanged inside single quotes.
    static const char* script();

private:
    std::string host_;
    std::string remoteSqlite_;
    std::string dbPath_;
    bool readOnly_;
    std::string marker_;
};

} // namespace quillhaven
