/*
 * Reads one COPY statement's text into a CopyStatement using the PostgreSQL grammar wrapper. It
 * fills in either the table or the inner query, then the column list and the options. readOptions
 * handles each DefElem option in turn and notes which options were given. After the loop it
 * applies the CSV defaults and checks options that conflict, keeping a single error. queryText
 * scans the raw text again to cut out the query between COPY's parentheses. stringOf and namesOf
 * turn the parse tree's value nodes into plain text for the rest of the code.
 */
#include "translation/CopyCommand.h"

#include "support/Text.h"
#include "translation/PgParser.h"

namespace quillhaven {
namespace {

using nlohmann::json;

// Only String, Integer and Boolean nodes have text. Any other kind, or a missing or empty node,
// gives nothing. So an option written without an argument, such as a bare HEADER, ends up with no
// value.
std::optional<std::string> stringOf(const json& node) {
    if (!node.is_object() || node.empty()) return std::nullopt;
    std::string_view kind = pgparse::kindOf(node);
    const json& body = pgparse::bodyOf(node);
    if (kind == "String") return body.value("sval", "");
    if (kind == "Integer") return std::to_string(body.value("ival", 0));
    if (kind == "Boolean") return body.value("boolval", false) ? "true" : "false";
    return std::nullopt;
}

// Items with no text are skipped rather than refused. Anything that is not an array gives an empty
// list.
std::vector<std::string> namesOf(const json& list) {
    std::vector<std::string> names;
    if (!list.is_array()) return names;
    for (const auto& item : list)
        if (auto name = stringOf(item)) names.push_back(*name);
    return names;
}

// 42601 is PostgreSQL's syntax_error SQLSTATE.
InterceptError syntax(const std::string& message) {
    return {"42601", message};
}

// A one-byte option (DELIMITER, QUOTE, ESCAPE), as PostgreSQL insists.
std::optional<InterceptError> singleByte(const std::string& name, const std::string& value,
                                         char& into) {
    // The size is counted in bytes, so a two-byte UTF-8 character such as 'é' is refused just like
    // a two-character string.
    if (value.size() != 1) {
        std::string what = name == "delimiter" ? "COPY delimiter" : "COPY " + name;
        return InterceptError{"0A000", what + " must be a single one-byte character"};
    }
    into = value[0];
    return std::nullopt;
}

void readOptions(const json& options, CopyStatement& copy) {
    // These flags record which options the statement gave. The CSV defaults after the loop then
    // change only what was left unset, whatever order the options came in.
    bool quoteSet = false, escapeSet = false, nullSet = false, delimiterSet = false;
    for (const auto& option : options) {
        if (pgparse::kindOf(option) != "DefElem") continue;
        const json& def = pgparse::bodyOf(option);
        std::string name = def.value("defname", "");
        // An option with no argument reads as an empty object. stringOf gives nothing for it, so
        // the value_or defaults below apply: HEADER alone means "true", and DELIMITER alone fails
        // the one-byte test.
        const json empty = json::object();
        const json& arg = def.contains("arg") ? def["arg"] : empty;
        std::optional<std::string> value = stringOf(arg);
        std::optional<InterceptError> error;
        if (name == "format") {
            std::string f = text::toLowerASCII(value.value_or(""));
            if (f == "text")
                copy.format = CopyStatement::Format::text;
            else if (f == "csv")
                copy.format = CopyStatement::Format::csv;
            else if (f == "binary")
                copy.format = CopyStatement::Format::binary;
            else
                error = syntax("COPY format \"" + f + "\" not recognized");
        } else if (name == "binary") {
            copy.format = CopyStatement::Format::binary;
        } else if (name == "header") {
            // "match" counts as true like "on" and "1". Any other word, such as "off", "false" or
            // "0", turns the header off.
            std::string h = text::toLowerASCII(value.value_or("true"));
            copy.header = h == "true" || h == "on" || h == "1" || h == "match";
        } else if (name == "delimiter") {
            delimiterSet = true;
            error = singleByte("delimiter", value.value_or(""), copy.delimiter);
        } else if (name == "quote") {
            quoteSet = true;
            error = singleByte("quote", value.value_or(""), copy.quote);
        } else if (name == "escape") {
            escapeSet = true;
            error = singleByte("escape", value.value_or(""), copy.escape);
        } else if (name == "null") {
            nullSet = true;
            copy.null = value.value_or("");
        } else if (name == "force_quote") {
            // FORCE_QUOTE * arrives as an A_Star node. A column list arrives as a List whose items
            // are the column names.
            if (pgparse::kindOf(arg) == "A_Star")
                copy.forceQuoteAll = true;
            else
                copy.forceQuote = namesOf(pgparse::bodyOf(arg).value("items", json::array()));
        } else if (name == "force_not_null") {
            copy.forceNotNull = namesOf(pgparse::bodyOf(arg).value("items", json::array()));
        } else if (name == "force_null") {
            copy.forceNull = namesOf(pgparse::bodyOf(arg).value("items", json::array()));
        } else if (name == "freeze" || name == "encoding" || name == "oids") {
            // Nothing to do: every byte here is UTF-8 and rows carry no OIDs.
        } else {
            error = syntax("option \"" + name + "\" not recognized");
        }
        // Only the first error is kept. Later options are still read, so fields such as format
        // stay filled in for the caller.
        if (error && !copy.error) copy.error = error;
    }
    // Example: FORMAT csv with QUOTE '''' and no ESCAPE gives delimiter ',', null "" and escape
    // '''. These defaults run before the early return, so they hold even when an error was
    // recorded.
    if (copy.format == CopyStatement::Format::csv) {
        if (!delimiterSet) copy.delimiter = ',';
        if (!nullSet) copy.null = "";
        if (!escapeSet) copy.escape = copy.quote;
    }
    // The conflict checks run only when no option failed by itself, and they are tested in order.
    // At most one error is ever recorded, so a BINARY statement that also gives DELIMITER reports
    // only that conflict.
    if (copy.error) return;
    const bool csv = copy.format == CopyStatement::Format::csv;
    if (copy.format == CopyStatement::Format::binary && (delimiterSet || nullSet))
        copy.error = syntax(std::string("cannot specify ") + (delimiterSet ? "DELIMITER" : "NULL") +
                            " in BINARY mode");
    else if (!csv && (quoteSet || escapeSet))
        copy.error =
            InterceptError{"0A000", std::string("COPY ") + (quoteSet ? "quote" : "escape") +
                                        " available only in CSV mode"};
    else if (!csv && (copy.forceQuoteAll || !copy.forceQuote.empty()))
        copy.error = InterceptError{"0A000", "COPY force quote available only in CSV mode"};
    else if (copy.header && copy.format == CopyStatement::Format::binary)
        copy.error = InterceptError{"0A000", "cannot specify HEADER in BINARY mode"};
    else if (copy.delimiter == '\n' || copy.delimiter == '\r')
        copy.error = InterceptError{"22023", "COPY delimiter cannot be newline or carriage return"};
    else if (csv && copy.delimiter == copy.quote)
        copy.error = InterceptError{"22023", "COPY delimiter and quote must be different"};
}

// The text between COPY's parentheses.
std::string queryText(const std::string& sql) {
    // Comment tokens are skipped. A string literal is a single token, so a parenthesis inside it
    // never equals "(". Example: "COPY (SELECT f(1)) TO STDOUT" gives "SELECT f(1)". A failed scan
    // or unbalanced parentheses gives "".
    auto tokens = pgparse::scan(sql);
    if (!tokens) return {};
    int depth = 0;
    std::size_t begin = 0;
    for (const auto& token : *tokens) {
        std::string_view t = std::string_view(sql).substr(token.begin, token.end - token.begin);
        if (token.kind == pgparse::Token::Kind::comment) continue;
        if (t == "(") {
            if (depth++ == 0) begin = token.end;
        } else if (t == ")" && depth > 0) {
            if (--depth == 0) return text::trimWhitespace(sql.substr(begin, token.begin - begin));
        }
    }
    return {};
}

} // namespace

std::optional<CopyStatement> readCopyStatement(const std::string& sql) {
    // Cheap test first: only a text that starts with COPY is parsed.
    std::string head = text::toLowerASCII(text::trimWhitespaceView(sql).substr(0, 5));
    if (!text::startsWith(head, "copy") ||
        (head.size() > 4 && std::isalnum(static_cast<unsigned char>(head[4]))))
        return std::nullopt;
    // A failed parse, several statements, or a statement that is not COPY all give nothing. The
    // caller then handles the text some other way.
    auto parsed = pgparse::parse(sql);
    if (!parsed.ok()) return std::nullopt;
    auto statements = parsed.statements();
    if (statements.size() != 1 || pgparse::kindOf(*statements[0]) != "CopyStmt")
        return std::nullopt;
    const json& body = pgparse::bodyOf(*statements[0]);
    CopyStatement copy;
    copy.from = body.value("is_from", false);
    copy.program = body.value("is_program", false);
    // STDIN and STDOUT have no filename, so only PROGRAM or a named file sets serverFile.
    copy.serverFile = copy.program || body.contains("filename");
    if (body.contains("relation")) {
        const json& relation = body["relation"];
        copy.schema = relation.value("schemaname", "");
        copy.table = relation.value("relname", "");
    } else {
        // With no relation, this is COPY (query) TO, and the query is taken from the source text.
        copy.query = queryText(sql);
    }
    copy.columns = namesOf(body.value("attlist", json::array()));
    if (body.contains("options")) readOptions(body["options"], copy);
    // An option error found earlier takes precedence over the WHERE refusal.
    if (!copy.error && body.contains("whereClause"))
        copy.error = InterceptError{"0A000", "COPY FROM ... WHERE is not supported"};
    return copy;
}

} // namespace quillhaven
