/*
 * Starts sqlite3 on a server through a login shell and separates the start script's report from
 * the banners around it. command() draws a fresh marker and builds the remote line that hands the
 * script its five arguments. await() then reads the channel until a "start" line appears on
 * standard output and the bare marker line on standard error, and turns a "fail" report or an
 * early end into RemoteStartError. On success, the bytes already read past both markers go back
 * first through ReportedTransport, so sqlite3 output that arrived with the report is not lost.
 * command() must run before await(), which matches against the marker it stored.
 */
#include "backends/RemoteShellLaunch.h"

#include "backends/SQLiteShellCommand.h"
#include "support/Text.h"

#include <random>
#include <string_view>
#include <utility>

namespace quillhaven {
namespace {

// Arguments: $1 marker, $2 the named sqlite3 (or empty), $3 the database path, $4 its URI,
// $5 rw or ro. The login shell's own PATH (from ~/.profile and the like) is asked first,
// since that is where a user puts a newer sqlite3; -safe follows the version, and a version
// that cannot be read still gets -safe, which such a shell refuses loudly.
constexpr const char* startScript =
    "M=$1; p=$2; f=$3; u=$4; w=$5; set -f; "
    "if [ -n \"$p\" ]; then q=$(command -v \"$p\" 2>/dev/null); "
    "[ -n \"$q\" ] && [ -x \"$q\" ] || { echo \"$M fail nosqliteat\"; exit 127; }; p=$q; "
    "else p=$(\"${SHELL:-/bin/sh}\" -lc \"echo $M; command -v sqlite3\" </dev/null 2>/dev/null "
    "| awk \"f;/^$M/{f=1}\" | grep \"^/\" | tail -n 1); "
    "[ -n \"$p\" ] || p=$(command -v sqlite3 2>/dev/null); "
    "[ -n \"$p\" ] || { echo \"$M fail nosqlite\"; exit 127; }; fi; "
    "echo \"$M user $(id -un 2>/dev/null)\"; echo \"$M sqlite $p\"; "
    "v=$(\"$p\" -version </dev/null 2>/dev/null); v=${v%% *}; echo \"$M version $v\"; "
    "case \"$v\" in [12].*|3.[0-9].*|3.[12][0-9].*|3.3[0-6].*) s= ;; *) s=-safe ;; esac; "
    "[ -e \"$f\" ] || { echo \"$M fail missing\"; exit 1; }; "
    "[ -r \"$f\" ] || { set -- $(ls -ld \"$f\"); echo \"$M fail unreadable $3\"; exit 1; }; "
    "if [ \"$w\" = rw ]; then d=$(dirname \"$f\"); [ -w \"$d\" ] || echo \"$M folder $d\"; "
    "[ -w \"$f\" ] || echo \"$M readonly\"; fi; "
    "echo \"$M safe $s\"; echo \"$M\" >&2; echo \"$M start\"; exec \"$p\" $s \"$u\"";

// "QHSTART" and 16 hex digits, the lowest four bits of one 64-bit draw first; each thread seeds
// its own generator once from random_device.
std::string freshMarker() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char* hex = "0123456789abcdef";
    std::string marker = "QHSTART";
    auto bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) marker += hex[bits & 15];
    return marker;
}

// sqlite3's streams after the start-up report: what was read past the markers comes first.
class ReportedTransport : public ShellTransport {
public:
    ReportedTransport(std::unique_ptr<ShellTransport> inner, std::string out, std::string err)
        : inner_(std::move(inner)), out_(std::move(out)), err_(std::move(err)) {}
    ~ReportedTransport() override { close(); }

    bool write(std::string_view data, Clock::time_point deadline) override {
        return inner_ && inner_->write(data, deadline);
    }
    ReadResult readOutputOrError(std::string& output, std::string& error,
                                 Clock::time_point deadline) override {
        // The leftover bytes of both streams are returned together in the first call, before
        // anything is read from the channel; later calls go straight to inner_, and a missing
        // inner_ reports failed.
        if (!out_.empty() || !err_.empty()) {
            output += std::exchange(out_, {});
            error += std::exchange(err_, {});
            return ReadResult::data;
        }
        return inner_ ? inner_->readOutputOrError(output, error, deadline) : ReadResult::failed;
    }
    // Standard error read past the marker is handed over before whatever the channel still holds.
    void drainError(std::string& into) override {
        into += std::exchange(err_, {});
        if (inner_) inner_->drainError(into);
    }
    bool isRunning() override { return inner_ && inner_->isRunning(); }
    void interrupt() override {
        if (inner_) inner_->interrupt();
    }
    // The destructor calls this too, so dropping the wrapper calls close() on the channel.
    void close() override {
        if (inner_) inner_->close();
    }

private:
    std::unique_ptr<ShellTransport> inner_;
    std::string out_;
    std::string err_;
};

// The report's lines ("MARKER key value") from the first marker on; banners before it, and
// text a banner left without a line end, are dropped.
struct Report {
    bool started = false;
    std::string failure;      // "nosqlite", "missing", "unreadable OWNER", ...
    std::size_t consumed = 0; // bytes of standard output up to the end of "start"
    RemoteShellFacts facts;
};

// Only lines that begin with the marker count, from its first occurrence on. For "motd\nM user
// db\nM sqlite /usr/bin/sqlite3\nM start\n" with marker M, user and sqlitePath are set and started
// becomes true.
Report parseReport(std::string_view out, const std::string& marker) {
    Report report;
    std::size_t at = out.find(marker);
    while (at != std::string_view::npos) {
        std::size_t end = out.find('\n', at);
        // A line without its line feed is left for the next call; await parses the whole output
        // again after every read.
        if (end == std::string_view::npos) break; // the line is not whole yet
        std::string_view line = out.substr(at, end - at);
        // A carriage return from a relay that sends CRLF is dropped before the key is read.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = end + 1;
        if (!line.starts_with(marker)) continue;
        line.remove_prefix(marker.size());
        // The value is everything after the first space; a key alone, such as "readonly", gets an
        // empty value.
        if (line.starts_with(' ')) line.remove_prefix(1);
        std::string_view key = line.substr(0, line.find(' '));
        std::string_view value =
            key.size() < line.size() ? line.substr(key.size() + 1) : std::string_view();
        auto& f = report.facts;
        if (key == "start") {
            report.started = true;
            // consumed is the byte after the "start" line's feed, where sqlite3's own output
            // begins.
            report.consumed = at;
            break;
        }
        if (key == "fail")
            report.failure = std::string(value);
        else if (key == "user")
            f.user = std::string(value);
        else if (key == "sqlite")
            f.sqlitePath = std::string(value);
        else if (key == "version")
            f.version = std::string(value);
        else if (key == "safe")
            f.safeMode = value == "-safe";
        else if (key == "folder")
            f.unwritableFolder = std::string(value);
        else if (key == "readonly")
            f.fileUnwritable = true;
    }
    return report;
}

} // namespace

// The unwritable folder is reported in preference to the unwritable file when both were found.
std::optional<std::string> RemoteShellFacts::writeWarning() const {
    if (unwritableFolder)
        return "the folder " + *unwritableFolder + " is not writable by " + user +
               ", so SQLite cannot write its journal";
    if (fileUnwritable) return "the database file is not writable by " + user;
    return std::nullopt;
}

std::optional<std::string> RemoteShellFacts::safetyWarning() const {
    // An empty version, one the script could not read, is named "of unknown version".
    if (safeMode) return std::nullopt;
    return "sqlite3 " + (version.empty() ? std::string("of unknown version") : version) +
           " has no -safe (it needs 3.37 or later): statements are guarded only by "
           "Quillhaven's own checks";
}

RemoteShellLaunch::RemoteShellLaunch(std::string host, std::string remoteSqlite, std::string dbPath,
                                     bool readOnly)
    : host_(std::move(host)), remoteSqlite_(std::move(remoteSqlite)), dbPath_(std::move(dbPath)),
      readOnly_(readOnly) {}

const char* RemoteShellLaunch::script() {
    return startScript;
}

// "sh" becomes $0 of the script, so the marker arrives as $1; the last argument is ro or rw, and
// only rw makes the script check that the folder and the file can be written.
std::string RemoteShellLaunch::command() {
    marker_ = freshMarker();
    // exec twice: sqlite3 becomes the channel's process, so a signal request reaches it.
    return "exec /bin/sh -c " + text::shellQuote(startScript) + " sh " + marker_ + " " +
           text::shellQuote(remoteSqlite_) + " " + text::shellQuote(dbPath_) + " " +
           text::shellQuote(sqliteshell::databaseURI(dbPath_, readOnly_)) +
           (readOnly_ ? " ro" : " rw");
}

RemoteShellLaunch::Started RemoteShellLaunch::await(std::unique_ptr<ShellTransport> channel,
                                                    ShellTransport::Clock::time_point deadline) {
    std::string out, err;
    // The script writes the marker to standard error with echo, so it is matched with its line
    // feed; a marker whose line has not fully arrived does not count.
    const std::string errMarker = marker_ + "\n";
    Report report;
    bool ended = false;
    for (;;) {
        report = parseReport(out, marker_);
        // Both markers are needed: standard error may still carry the login shell's noise until
        // its marker line has passed.
        if (report.started && err.find(errMarker) != std::string::npos) break;
        // After the channel ended, the output is parsed once more before leaving, so a report that
        // came with the last read is still seen.
        if (ended) break;
        auto result = channel->readOutputOrError(out, err, deadline);
        // A timeout closes the channel and throws a plain Error, not a RemoteStartError.
        if (result == ShellTransport::ReadResult::timedOut) {
            channel->close();
            throw Error("the remote command did not start sqlite3 within the timeout");
        }
        // Any other result than data means the channel ended: the rest of standard error is
        // collected for the message below.
        if (result != ShellTransport::ReadResult::data) {
            channel->drainError(err);
            ended = true;
        }
    }
    auto errAt = err.find(errMarker);
    // Without a start line or without the error marker the start failed; the failure reported by
    // the script picks the message.
    if (!report.started || errAt == std::string::npos) {
        channel->close();
        const std::string where = host_ + ":" + dbPath_;
        const std::string& failure = report.failure;
        if (failure == "nosqlite")
            throw RemoteStartError(RemoteStartError::Kind::noSqlite,
                                   "sqlite3 is not installed on " + host_ +
                                       " (install the sqlite3 package, or set its path)");
        if (failure == "nosqliteat")
            throw RemoteStartError(RemoteStartError::Kind::noSqlite,
                                   "sqlite3 is not installed at " + remoteSqlite_ + " on " + host_ +
                                       " (install the sqlite3 package, or set its path)");
        if (failure == "missing")
            throw RemoteStartError(RemoteStartError::Kind::missingFile, where + " does not exist");
        // The script reports the third field of ls -ld after "unreadable", taken here as the
        // owner, the text after the first space.
        if (failure.starts_with("unreadable"))
            throw RemoteStartError(RemoteStartError::Kind::unreadableFile,
                                   where + " belongs to " + failure.substr(failure.find(' ') + 1) +
                                       " and is not readable by " + report.facts.user);
        // The script never reported: the login shell or /bin/sh itself failed. Its error
        // output is all there is to say.
        std::string said = text::trimWhitespace(text::repairUTF8(err));
        throw RemoteStartError(RemoteStartError::Kind::commandFailed,
                               "the remote command failed on " + host_ +
                                   (said.empty() ? std::string() : ": " + said));
    }
    Started started;
    started.facts = report.facts;
    // The transport keeps standard output from the byte after "start" and standard error from the
    // byte after the marker line.
    started.transport = std::make_unique<ReportedTransport>(
        std::move(channel), out.substr(report.consumed), err.substr(errAt + errMarker.size()));
    return started;
}

} // namespace quillhaven
