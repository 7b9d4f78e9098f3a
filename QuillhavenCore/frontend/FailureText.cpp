#include "frontend/FailureText.h"

#include "frontend/PGError.h"
#include "frontend/PGMessage.h"
#include "model/ResultLimits.h"
#include "support/Text.h"

#include <cctype>
#include <optional>
#include <vector>

namespace quillhaven::FailureText {
namespace {

// "Parse error near line 12: ", "Runtime error near line 3: ", "Error: near line 7: ".
std::size_t linePrefixLength(std::string_view s) {
    for (std::string_view lead : {"Parse error near line ", "Runtime error near line ",
                                  "Error: near line ", "Error near line "}) {
        if (s.substr(0, lead.size()) != lead) continue;
        std::size_t i = lead.size(), digits = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i > digits && s.substr(i, 2) == ": ") return i + 2;
    }
    return 0;
}

// An error a translated statement raised on purpose: "!22012!division by zero" inside
// SQLite's own message (the path of a failing json_extract).
std::optional<ClientFailure> raisedFailure(std::string_view message) {
    for (std::size_t at = message.find('!'); at != std::string_view::npos;
         at = message.find('!', at + 1)) {
        if (at + 7 > message.size() || message[at + 6] != '!') continue;
        std::string_view state = message.substr(at + 1, 5);
        bool valid = true;
        for (char c : state)
            valid =
                valid && (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z'));
        if (!valid) continue;
        std::size_t end = message.find('\'', at + 7);
        if (end == std::string_view::npos) end = message.size();
        return ClientFailure{
            std::string(state), std::string(message.substr(at + 7, end - at - 7)), {}};
    }
    return std::nullopt;
}

} // namespace

std::string withoutShellFraming(std::string_view message) {
    std::string out;
    std::size_t at = 0;
    std::vector<std::string_view> lines;
    while (at <= message.size()) {
        std::size_t end = message.find('\n', at);
        if (end == std::string_view::npos) end = message.size();
        lines.push_back(message.substr(at, end - at));
        at = end + 1;
    }
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::string_view line = lines[k];
        // The echoed statement and the caret under it.
        if (k + 1 < lines.size() && lines[k + 1].find("^--- error here") != std::string_view::npos)
            continue;
        if (line.find("^--- error here") != std::string_view::npos) continue;
        std::string cleaned;
        for (std::size_t i = 0; i < line.size();) {
            if (std::size_t n = linePrefixLength(line.substr(i))) {
                i += n;
                continue;
            }
            cleaned += line[i++];
        }
        // The shell's numeric result code: "UNIQUE constraint failed: u.a (19)".
        if (cleaned.size() > 4 && cleaned.back() == ')') {
            std::size_t open = cleaned.rfind(" (");
            bool digits = open != std::string::npos && open + 2 < cleaned.size() - 1;
            for (std::size_t i = open + 2; digits && i + 1 < cleaned.size(); ++i)
                digits = std::isdigit(static_cast<unsigned char>(cleaned[i]));
            if (digits) cleaned.resize(open);
        }
        if (text::trimWhitespace(cleaned).empty()) continue;
        if (!out.empty()) out += '\n';
        out += cleaned;
    }
    return out;
}

std::string sqlStateOf(std::string_view message) {
    std::string m = text::toLowerASCII(message);
    // The database could not be reached (its server went away, the shell ended under the
    // statement): PostgreSQL's word for a lost connection, while the session itself goes on
    // and its next statement is tried again.
    static const char* const unreachable[] = {"ssh connection failed:", "session dead:",
                                              "connection failed:", "local database unavailable:"};
    for (const char* prefix : unreachable)
        if (m.starts_with(prefix)) return "08006";
    static const std::pair<const char*, const char*> causes[] = {
        {"syntax error", "42601"},
        {"incomplete input", "42601"},
        {"unrecognized token", "42601"},
        {"no such table", "42P01"},
        {"no such column", "42703"},
        {"no such function", "42883"},
        {"already exists", "42P07"},
        {"unique constraint failed", "23505"},
        {"primary key must be unique", "23505"},
        {"foreign key constraint failed", "23503"},
        // An ON CONFLICT target that names no unique index.
        {"does not match any primary key or unique constraint", "42P10"},
        {"not null constraint failed", "23502"},
        {"check constraint failed", "23514"},
        {"datatype mismatch", "42804"},
        {"current transaction is aborted", "25P02"},
        {"database is locked", "55P03"},
        {"database table is locked", "55P03"},
        {"database is busy", "55P03"},
        {"readonly database", "25006"},
        {"read-only", "25006"},
        {"statement refused", "42501"},
        {"not authorized", "42501"},
        {"interrupted", "57014"},
        {"canceling statement", "57014"},
        {"timed out", "57014"},
        {"disk is full", "53100"},
        {"out of memory", "53200"},
    };
    for (const auto& [cause, state] : causes)
        if (m.find(cause) != std::string::npos) return state;
    // SQLite's own errors of another kind are internal errors; everything else is the
    // system around the database failing.
    return m.find("sqlite") != std::string::npos ? "XX000" : "58000";
}

ClientFailure describe(const std::exception& failure) {
    if (auto* pg = dynamic_cast<const PGError*>(&failure))
        return {pg->sqlState(), pg->what(), pg->context(), pg->fields()};
    if (auto* wire = dynamic_cast<const PGMessageError*>(&failure);
        wire && wire->kind() == PGMessageError::Kind::resultTooLarge)
        return {"54000", wire->what(), {}}; // program limit exceeded
    if (dynamic_cast<const ResultLimitExceeded*>(&failure)) return {"54000", failure.what(), {}};
    if (auto raised = raisedFailure(failure.what())) return *raised;
    std::string message = withoutShellFraming(failure.what());
    return {
        sqlStateOf(failure.what()), message.empty() ? std::string(failure.what()) : message, {}};
}

} // namespace quillhaven::FailureText
