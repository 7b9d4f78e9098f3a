/*
 * Rebuilds PostgreSQL integrity errors from SQLite's constraint failure messages. integrityError
 * picks the failure kind from the message, readWrite reads the failing statement into a Write,
 * Schema queries the table's columns, unique keys and foreign keys through the catalog mirror, and
 * one builder per kind composes the SQLSTATE, message, constraint name and detail. Values appear
 * in a detail only when the statement's literals fix them and PostgreSQL's printed form of them is
 * certain. A result of nothing leaves SQLite's own error standing.
 */
#include "translation/IntegrityErrors.h"

#include "model/Backend.h"
#include "model/PGTypes.h"
#include "support/Text.h"
#include "translation/CatalogMirror.h"
#include "translation/PgParser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <vector>

namespace quillhaven {
namespace {

using nlohmann::json;

// A value the statement gives a column, as a literal of its text.
struct Literal {
    // A null literal has empty text; integer text is re-printed from the parsed number, while
    // numeric text is kept as written, so 1.50 stays 1.50.
    enum class Kind { null, integer, numeric, string, boolean } kind;
    std::string text; // digits, the numeric as written, the string's content, "t"/"f"
};

// What the failing statement writes, as far as its text tells.
struct Write {
    // The default, kind other with no table, stands for any statement that could not be read.
    enum class Kind { insert, update, remove, other } kind = Kind::other;
    std::string table;
    // INSERT: the columns it names with the one row's values (nothing for a value that is
    // no plain literal); UPDATE: the columns it sets.
    std::vector<std::pair<std::string, std::optional<Literal>>> values;
    bool oneRow = false;       // INSERT of one VALUES row, with every value in `values`
    bool namesColumns = false; // INSERT with a column list
};

// Compares ASCII letters regardless of case, as the catalog queries below match table names
// through lower().
bool sameName(std::string_view a, std::string_view b) {
    return text::toLowerASCII(a) == text::toLowerASCII(b);
}

// Doubles embedded quotes for an identifier: a"b becomes "a""b".
std::string quotedName(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Doubles embedded apostrophes for a string literal: it's becomes 'it''s'.
std::string sqlLiteral(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Anything other than a constant, such as a cast, a parameter or an expression, gives nothing,
// which later code counts as an unknown value.
std::optional<Literal> literalOf(const json& node, std::string_view sql) {
    if (pgparse::kindOf(node) != "A_Const") return std::nullopt;
    const json& b = pgparse::bodyOf(node);
    if (b.value("isnull", false)) return Literal{Literal::Kind::null, {}};
    if (b.contains("ival")) {
        if (b["ival"].contains("ival"))
            return Literal{Literal::Kind::integer,
                           std::to_string(b["ival"]["ival"].get<long long>())};
        // The tree leaves zero and negative integers out: they are read from the text.
        std::size_t at = b.value("location", std::size_t{0});
        while (at < sql.size() && (sql[at] == '(' || sql[at] == ' ')) ++at;
        long long value = 0;
        const char* begin = sql.data() + at;
        auto [end, error] = std::from_chars(begin, sql.data() + sql.size(), value);
        // Nothing is returned when the location lies past the text or no integer can be read
        // there.
        if (at >= sql.size() || error != std::errc() || end == begin) return std::nullopt;
        return Literal{Literal::Kind::integer, std::to_string(value)};
    }
    // The numeric's text is kept exactly as the tree gives it, without reformatting.
    if (b.contains("fval")) return Literal{Literal::Kind::numeric, b["fval"].value("fval", "")};
    if (b.contains("boolval"))
        return Literal{Literal::Kind::boolean, b["boolval"].value("boolval", false) ? "t" : "f"};
    if (b.contains("sval")) return Literal{Literal::Kind::string, b["sval"].value("sval", "")};
    return std::nullopt;
}

// Parses the statement with the PostgreSQL parser; a parse failure, more than one statement, or a
// statement without a target relation returns the default Write. Only the relation's bare name is
// kept, without its schema.
Write readWrite(const std::string& sql) {
    Write out;
    auto parsed = pgparse::parse(sql);
    if (!parsed.ok()) return out;
    auto statements = parsed.statements();
    if (statements.size() != 1) return out;
    std::string_view kind = pgparse::kindOf(*statements[0]);
    const json& body = pgparse::bodyOf(*statements[0]);
    if (!body.contains("relation")) return out;
    out.table = body["relation"].value("relname", "");
    if (kind == "InsertStmt") {
        out.kind = Write::Kind::insert;
        std::vector<std::string> columns;
        for (const auto& target : body.value("cols", json::array()))
            columns.push_back(pgparse::bodyOf(target).value("name", ""));
        out.namesColumns = !columns.empty();
        if (!body.contains("selectStmt")) return out;
        const json& select = pgparse::bodyOf(body["selectStmt"]);
        auto lists = select.value("valuesLists", json::array());
        // INSERT ... SELECT and rows of several VALUES lists leave oneRow false and values empty,
        // so no new row is known.
        if (lists.size() != 1) return out;
        const json& items = pgparse::bodyOf(lists[0]).value("items", json::array());
        // A column list and a row of different lengths are left unread rather than paired wrongly.
        if (out.namesColumns && items.size() != columns.size()) return out;
        for (std::size_t k = 0; k < items.size(); ++k)
            out.values.push_back(
                {out.namesColumns ? columns[k] : std::string(), literalOf(items[k], sql)});
        out.oneRow = true;
    } else if (kind == "UpdateStmt") {
        out.kind = Write::Kind::update;
        // Only the SET list is read; the WHERE clause, and so the rows it picks, stays unknown.
        for (const auto& target : body.value("targetList", json::array())) {
            const json& t = pgparse::bodyOf(target);
            std::optional<Literal> value;
            // SET (a, b) = (...) and SET a[1] = ... give no plain value.
            if (t.contains("val") && !t.contains("indirection")) value = literalOf(t["val"], sql);
            out.values.push_back({t.value("name", ""), value});
        }
    } else if (kind == "DeleteStmt") {
        out.kind = Write::Kind::remove;
    }
    return out;
}

// The table's columns as the catalog describes them.
struct TableColumn {
    std::string name;
    std::int32_t type = 0;
    bool hasDefault = false; // a default or a generated value: not known from the statement
    bool rowKey = false;     // SQLite's INTEGER PRIMARY KEY: the rowid when not given
};

// NULL and any other alternative of the cell give an empty string; a bool gives 1 or 0, which
// cellTrue accepts as well as t and true.
std::string cellText(const Cell& cell) {
    if (!cell) return {};
    if (auto* s = std::get_if<std::string>(&*cell)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&*cell)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&*cell)) return *b ? "1" : "0";
    return {};
}

bool cellTrue(const Cell& cell) {
    std::string t = cellText(cell);
    return t == "1" || t == "t" || t == "true";
}

// Each call queries the catalog mirror afresh; only the column names that namesOf resolves foreign
// key numbers against are kept, per lower-cased table name.
class Schema {
public:
    explicit Schema(Backend& backend) : mirror_(catalogFor(backend)) {}

    // Columns in attnum order, with the table matched by name regardless of case; the list is
    // empty when no ordinary table of that name exists, which checkError takes as unknown.
    std::vector<TableColumn> columns(const std::string& table) {
        std::vector<TableColumn> out;
        auto rows = mirror_->run(
            "SELECT a.attname, a.atttypid, a.atthasdef, a.attgenerated FROM pg_attribute a JOIN "
            "pg_class c ON c.oid = a.attrelid WHERE c.relkind = 'r' AND lower(c.relname) = lower(" +
            sqlLiteral(table) + ") AND a.attnum > 0 ORDER BY a.attnum");
        for (const auto& row : rows.rows) {
            if (row.size() < 4) continue;
            TableColumn c;
            c.name = cellText(row[0]);
            std::string type = cellText(row[1]);
            // A type that does not parse stays 0, which isTextType counts as text.
            std::from_chars(type.data(), type.data() + type.size(), c.type);
            c.hasDefault = cellTrue(row[2]) || !cellText(row[3]).empty();
            out.push_back(c);
        }
        // A lone integer primary key is the rowid: SQLite chooses it when none is given.
        auto keys = uniqueKeys(table);
        // An int4 or int8 key of one column qualifies; a two-column key or a key of any other type
        // does not.
        for (const auto& key : keys)
            if (key.primary && key.columns.size() == 1)
                for (auto& c : out)
                    if (sameName(c.name, key.columns[0]) &&
                        (c.type == PGTypeOID::int4 || c.type == PGTypeOID::int8))
                        c.rowKey = true;
        return out;
    }

    struct UniqueKey {
        std::string name;
        bool primary = false;
        std::vector<std::string> columns;
    };
    // One row per index column, primary key first, then by index oid and column number;
    // consecutive rows with the same index name are gathered into one key, so rows (t_pkey, id),
    // (t_a_b_key, a), (t_a_b_key, b) give keys (id) and (a, b).
    std::vector<UniqueKey> uniqueKeys(const std::string& table) {
        std::vector<UniqueKey> out;
        auto rows = mirror_->run(
            "SELECT i.relname, x.indisprimary, a.attname FROM pg_index x JOIN pg_class t ON "
            "t.oid = x.indrelid JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_attribute a ON "
            "a.attrelid = i.oid WHERE x.indisunique AND lower(t.relname) = lower(" +
            sqlLiteral(table) + ") ORDER BY x.indisprimary DESC, i.oid, a.attnum");
        for (const auto& row : rows.rows) {
            if (row.size() < 3) continue;
            std::string name = cellText(row[0]);
            if (out.empty() || out.back().name != name) out.push_back({name, cellTrue(row[1]), {}});
            out.back().columns.push_back(cellText(row[2]));
        }
        return out;
    }

    struct ForeignKey {
        std::string name, table, target;
        std::vector<std::string> from, to;
        bool blocksDelete = false; // NO ACTION or RESTRICT on delete
        bool blocksUpdate = false;
    };
    // Every foreign key in the catalog, for every table, in constraint order; conkey and confkey
    // arrive as text such as {2,3} and are turned into names, and a key whose numbers do not
    // resolve, or whose two sides differ in length, is dropped.
    std::vector<ForeignKey> foreignKeys() {
        std::vector<ForeignKey> out;
        auto rows = mirror_->run(
            "SELECT con.conname, t.relname, f.relname, con.conkey, con.confkey, con.confupdtype, "
            "con.confdeltype FROM pg_constraint con JOIN pg_class t ON t.oid = con.conrelid JOIN "
            "pg_class f ON f.oid = con.confrelid WHERE con.contype = 'f' ORDER BY con.oid");
        for (const auto& row : rows.rows) {
            if (row.size() < 7) continue;
            ForeignKey fk{
                cellText(row[0]), cellText(row[1]), cellText(row[2]), {}, {}, false, false};
            fk.from = namesOf(fk.table, cellText(row[3]));
            fk.to = namesOf(fk.target, cellText(row[4]));
            if (fk.from.empty() || fk.from.size() != fk.to.size()) continue;
            std::string update = cellText(row[5]), remove = cellText(row[6]);
            fk.blocksUpdate = update == "a" || update == "r";
            fk.blocksDelete = remove == "a" || remove == "r";
            out.push_back(std::move(fk));
        }
        return out;
    }

private:
    // "{2,3}": the columns by their numbers.
    std::vector<std::string> namesOf(const std::string& table, std::string_view numbers) {
        // Numbers are attnum values counted from 1 over the list from columns(), cached per
        // lower-cased table: with columns id, a, b, "{2,3}" gives a and b. Any number outside the
        // list empties the whole result. A table with no columns is queried again on each call,
        // since its cached list stays empty.
        auto& names = columnNames_[text::toLowerASCII(table)];
        if (names.empty())
            for (const auto& c : columns(table)) names.push_back(c.name);
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < numbers.size()) {
            while (at < numbers.size() && !std::isdigit(static_cast<unsigned char>(numbers[at])))
                ++at;
            std::size_t n = 0;
            auto [end, error] =
                std::from_chars(numbers.data() + at, numbers.data() + numbers.size(), n);
            // Once only the closing brace or nothing is left, from_chars fails and the loop ends.
            if (error != std::errc()) break;
            at = static_cast<std::size_t>(end - numbers.data());
            if (n == 0 || n > names.size()) return {};
            out.push_back(names[n - 1]);
        }
        return out;
    }

    std::shared_ptr<CatalogMirror> mirror_;
    std::map<std::string, std::vector<std::string>> columnNames_;
};

bool isIntegerType(std::int32_t t) {
    return t == PGTypeOID::int2 || t == PGTypeOID::int4 || t == PGTypeOID::int8;
}
bool isTextType(std::int32_t t) {
    // Type 0, the value an unreadable type leaves, is treated as text.
    return t == PGTypeOID::text || t == PGTypeOID::varchar || t == 19 /* name */ || t == 0;
}

// The value as PostgreSQL prints it in a column of that type; nothing when that could differ
// from what the literal says (a rounding, a padding, a date's style).
std::optional<std::string> printed(const Literal& v, std::int32_t type) {
    // Examples: integer 1 in a boolean column prints t, integer 5 in a text column prints 5, the
    // string ' +42 ' in an integer column prints 42, while '4x' or '1.5' there gives nothing; NULL
    // prints null, as PostgreSQL writes it inside a failing row.
    switch (v.kind) {
    case Literal::Kind::null:
        return "null";
    case Literal::Kind::integer:
        if (type == PGTypeOID::boolean && (v.text == "0" || v.text == "1"))
            return v.text == "1" ? "t" : "f"; // a bound boolean arrives as 1 or 0
        if (isIntegerType(type) || isTextType(type) || type == PGTypeOID::numeric) return v.text;
        return std::nullopt;
    case Literal::Kind::numeric:
        if (isTextType(type) || type == PGTypeOID::numeric) return v.text;
        return std::nullopt;
    case Literal::Kind::boolean:
        if (type == PGTypeOID::boolean) return v.text;
        return std::nullopt;
    case Literal::Kind::string:
        if (isTextType(type)) return v.text;
        if (isIntegerType(type)) {
            std::string t = text::trimWhitespace(v.text);
            long long n = 0;
            // A leading plus is stepped over before from_chars reads the number; the whole trimmed
            // text must be consumed.
            const char* begin = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
            auto [end, error] = std::from_chars(begin, t.data() + t.size(), n);
            if (t.empty() || error != std::errc() || end != t.data() + t.size())
                return std::nullopt;
            return std::to_string(n);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

const TableColumn* columnNamed(const std::vector<TableColumn>& columns, std::string_view name) {
    for (const auto& c : columns)
        if (sameName(c.name, name)) return &c;
    return nullptr;
}

// The new row's value of each column by its position in the table, as far as the statement
// tells it: an INSERT of one row gives a column what it names, and NULL to a column without
// a default it leaves out; an UPDATE what it sets. Nothing where unknown.
std::vector<std::optional<Literal>> newValues(const Write& write,
                                              const std::vector<TableColumn>& columns) {
    // For a table (id int4 primary key, a text, b int4 default 0, c text), INSERT INTO t (a)
    // VALUES ('x') gives id unknown as the rowid, a 'x', b unknown for its default, and c NULL.
    // For an UPDATE, columns it does not set stay unknown, since the old row is not read.
    std::vector<std::optional<Literal>> out(columns.size());
    if (write.kind == Write::Kind::insert && write.oneRow) {
        // Columns without a default that are not the rowid start as NULL; named values then
        // overwrite them, with nothing when the value was no literal.
        for (std::size_t k = 0; k < columns.size(); ++k)
            if (!columns[k].hasDefault && !columns[k].rowKey)
                out[k] = Literal{Literal::Kind::null, {}};
        for (std::size_t k = 0; k < write.values.size(); ++k) {
            std::size_t at = k;
            // A name missing from the table leaves at equal to columns.size(), so its value is
            // dropped; when several columns match regardless of case, the last one wins.
            if (write.namesColumns) {
                at = columns.size();
                for (std::size_t c = 0; c < columns.size(); ++c)
                    if (sameName(columns[c].name, write.values[k].first)) at = c;
            }
            // Without a column list, values beyond the table's width are dropped.
            if (at < columns.size()) out[at] = write.values[k].second;
        }
    } else if (write.kind == Write::Kind::update) {
        for (const auto& [name, value] : write.values)
            for (std::size_t c = 0; c < columns.size(); ++c)
                if (sameName(columns[c].name, name)) out[c] = value;
    }
    return out;
}

std::optional<std::string> printedOf(const std::vector<std::optional<Literal>>& values,
                                     const std::vector<TableColumn>& columns,
                                     std::string_view name) {
    // Nothing when the column is not in the table, its value is unknown, or its printed form is
    // uncertain.
    for (std::size_t c = 0; c < columns.size(); ++c)
        if (sameName(columns[c].name, name)) {
            if (!values[c]) return std::nullopt;
            return printed(*values[c], columns[c].type);
        }
    return std::nullopt;
}

// "(a, b)=(1, x)": the key's columns and values, when every value is known.
std::optional<std::string> keyText(const std::vector<std::string>& key,
                                   const std::vector<std::optional<Literal>>& values,
                                   const std::vector<TableColumn>& columns) {
    // Any key column whose value cannot be printed drops the whole text, and with it the detail.
    std::string names, shown;
    for (const auto& column : key) {
        auto value = printedOf(values, columns, column);
        if (!value) return std::nullopt;
        names += (names.empty() ? "" : ", ") + column;
        shown += (shown.empty() ? "" : ", ") + *value;
    }
    return "(" + names + ")=(" + shown + ")";
}

// "Failing row contains (...)." when the whole new row is known: only an INSERT of one row.
std::string failingRow(const Write& write, const std::vector<TableColumn>& columns) {
    // A single column that cannot be printed, such as an omitted rowid or a column with a default,
    // leaves the detail empty.
    if (write.kind != Write::Kind::insert || !write.oneRow || columns.empty()) return {};
    auto values = newValues(write, columns);
    std::string row;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (!values[c]) return {};
        auto shown = printed(*values[c], columns[c].type);
        if (!shown) return {};
        row += (c ? ", " : "") + *shown;
    }
    return "Failing row contains (" + row + ").";
}

// The text after SQLite's words for a failure, to the end of its line.
std::optional<std::string> after(std::string_view message, std::string_view words) {
    // Searches regardless of case but cuts the original message, which works because ASCII
    // lower-casing keeps each character's offset: "UNIQUE constraint failed: t.a, t.b" gives "t.a,
    // t.b".
    std::string lower = text::toLowerASCII(message);
    std::size_t at = lower.find(text::toLowerASCII(words));
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = message.substr(at + words.size());
    return text::trimWhitespace(rest.substr(0, rest.find('\n')));
}

// Every error built here names the public schema; state is the SQLSTATE code.
InterceptError named(std::string state, std::string message, const std::string& table) {
    InterceptError e{std::move(state), std::move(message)};
    e.fields.schema = "public";
    e.fields.table = table;
    return e;
}

// SQLite names either an index, as index 'name', whose table is then taken from the statement, or
// a comma-separated list of table.column. The key with the same columns in the same order, or with
// the same index name, supplies the constraint name; no such key leaves SQLite's message.
std::optional<InterceptError> uniqueError(std::string_view failed, const Write& write,
                                          Schema& schema) {
    std::string table;
    std::vector<std::string> columns;
    std::string indexName;
    if (failed.starts_with("index '")) {
        indexName = std::string(failed.substr(7, failed.rfind('\'') - 7));
        table = write.table;
    } else {
        std::size_t at = 0;
        while (at < failed.size()) {
            std::size_t end = failed.find(", ", at);
            if (end == std::string_view::npos) end = failed.size();
            std::string_view item = failed.substr(at, end - at);
            std::size_t dot = item.find('.');
            if (dot == std::string_view::npos) return std::nullopt;
            // Each item sets the table, so the last item's table is kept; an item without a dot
            // rejects the whole list. "t.a, t.b" gives table t and columns a and b.
            table = std::string(item.substr(0, dot));
            columns.push_back(std::string(item.substr(dot + 1)));
            // Steps past the ", " separator; after the last item, at lies beyond the text and the
            // loop ends.
            at = end + 2;
        }
    }
    if (table.empty()) return std::nullopt;
    std::optional<Schema::UniqueKey> key;
    for (auto& k : schema.uniqueKeys(table)) {
        bool same = indexName.empty() ? k.columns.size() == columns.size() &&
                                            std::equal(k.columns.begin(), k.columns.end(),
                                                       columns.begin(), sameName)
                                      : sameName(k.name, indexName);
        if (same) {
            key = k;
            break;
        }
    }
    if (!key) return std::nullopt;
    auto e = named("23505", "duplicate key value violates unique constraint \"" + key->name + "\"",
                   table);
    e.fields.constraint = key->name;
    // The detail needs the statement to write the failing table; an UPDATE gives it only when it
    // sets every key column.
    if (sameName(write.table, table)) {
        auto tableColumns = schema.columns(table);
        if (auto shown = keyText(key->columns, newValues(write, tableColumns), tableColumns))
            e.fields.detail = "Key " + *shown + " already exists.";
    }
    return e;
}

std::optional<InterceptError> notNullError(std::string_view failed, const Write& write,
                                           Schema& schema) {
    // "t.col" splits at the first dot into table t and column col; the row detail exists only for
    // a one-row INSERT into that table.
    std::size_t dot = failed.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string table(failed.substr(0, dot)), column(failed.substr(dot + 1));
    auto e = named("23502",
                   "null value in column \"" + column + "\" of relation \"" + table +
                       "\" violates not-null constraint",
                   table);
    e.fields.column = column;
    if (sameName(write.table, table)) e.fields.detail = failingRow(write, schema.columns(table));
    return e;
}

// SQLite names a check by its name, or by its expression when it has none; PostgreSQL names
// an unnamed one <table>_<column>_check when it reads one column, else <table>_check.
std::optional<InterceptError> checkError(std::string_view failed, const Write& write,
                                         Schema& schema) {
    // The table comes from the statement, not the message. The expression is scanned for words
    // that name a column, each counted once, with string literals skipped. With columns a and b in
    // table t, "a > 0" gives t_a_check, "a < b" gives t_check, and a lone word such as positive
    // that names no column is taken as the check's own name.
    if (write.table.empty()) return std::nullopt;
    auto columns = schema.columns(write.table);
    if (columns.empty()) return std::nullopt;
    std::vector<std::string> read;
    bool plainName = !failed.empty();
    for (std::size_t i = 0; i < failed.size();) {
        char c = failed[i];
        if (c == '\'') { // a string: no column in it
            i = failed.find('\'', i + 1);
            i = i == std::string_view::npos ? failed.size() : i + 1;
            plainName = false;
            continue;
        }
        std::string word;
        // A quoted identifier is never a plain name, even when it is the whole text.
        if (c == '"' || c == '`' || c == '[') {
            char close = c == '[' ? ']' : c;
            std::size_t end = failed.find(close, i + 1);
            if (end == std::string_view::npos) end = failed.size();
            word = std::string(failed.substr(i + 1, end - i - 1));
            i = end + 1;
            plainName = false;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t end = i;
            while (end < failed.size() && (std::isalnum(static_cast<unsigned char>(failed[end])) ||
                                           failed[end] == '_' || failed[end] == '$'))
                ++end;
            word = std::string(failed.substr(i, end - i));
            // Only a word spanning the whole text keeps plainName; a lone word that is a column,
            // as in CHECK (flag), still reads as an unnamed check on that column.
            if (i != 0 || end != failed.size()) plainName = false;
            i = end;
        } else {
            plainName = false;
            ++i;
            continue;
        }
        if (const TableColumn* column = columnNamed(columns, word))
            if (std::none_of(read.begin(), read.end(),
                             [&](const std::string& r) { return sameName(r, column->name); }))
                read.push_back(column->name);
    }
    std::string name;
    if (plainName && read.empty())
        name = std::string(failed);
    else
        name = write.table + (read.size() == 1 ? "_" + read[0] : "") + "_check";
    auto e = named("23514",
                   "new row for relation \"" + write.table + "\" violates check constraint \"" +
                       name + "\"",
                   write.table);
    e.fields.constraint = name;
    e.fields.detail = failingRow(write, columns);
    return e;
}

std::optional<InterceptError> foreignKeyError(const Write& write, Schema& schema,
                                              Backend& backend) {
    // SQLite's message names no constraint, so the failing one is inferred by querying the
    // database. For an INSERT or UPDATE the new row's keys are checked first; a DELETE, or a write
    // whose referencing keys all hold, then tries the referenced side.
    if (write.table.empty() || write.kind == Write::Kind::other) return std::nullopt;
    auto keys = schema.foreignKeys();
    auto columns = schema.columns(write.table);
    auto values = newValues(write, columns);
    // True when the statement names the column, in an INSERT's column list or an UPDATE's SET
    // list.
    auto sets = [&](const std::string& column) {
        return std::any_of(write.values.begin(), write.values.end(),
                           [&](const auto& v) { return sameName(v.first, column); });
    };
    // The referencing side: a key the new row holds that its table lacks. Each candidate's
    // key is looked up, so that of several the one at fault is named.
    if (write.kind != Write::Kind::remove) {
        bool unknown = false;
        for (const auto& fk : keys) {
            if (!sameName(fk.table, write.table)) continue;
            // An UPDATE that sets none of the key's columns cannot break that key.
            if (write.kind == Write::Kind::update &&
                std::none_of(fk.from.begin(), fk.from.end(), sets))
                continue;
            std::vector<Literal> key;
            bool known = true, null = false;
            for (const auto& column : fk.from) {
                for (std::size_t c = 0; c < columns.size(); ++c)
                    if (sameName(columns[c].name, column)) {
                        if (!values[c])
                            known = false;
                        else if (values[c]->kind == Literal::Kind::null)
                            null = true;
                        else
                            key.push_back(*values[c]);
                    }
            }
            if (null) continue; // a key with a NULL in it references nothing
            // A key with a value that is not a literal cannot be checked; if no other key is found
            // missing, the result is then nothing rather than a guess.
            if (!known || key.size() != fk.to.size()) {
                unknown = true;
                continue;
            }
            // Values go into the lookup as SQL: numbers as written, booleans as 1 or 0 as SQLite
            // stores them, strings quoted. For example, key (7, 'x') against columns id and code
            // gives "id" = 7 AND "code" = 'x'.
            std::string where;
            for (std::size_t k = 0; k < key.size(); ++k)
                where +=
                    (k ? " AND " : "") + quotedName(fk.to[k]) + " = " +
                    (key[k].kind == Literal::Kind::integer || key[k].kind == Literal::Kind::numeric
                         ? key[k].text
                     : key[k].kind == Literal::Kind::boolean
                         ? std::string(key[k].text == "t" ? "1" : "0")
                         : sqlLiteral(key[k].text));
            auto found = backend.execute("SELECT 1 FROM " + quotedName(fk.target) + " WHERE " +
                                         where + " LIMIT 1");
            // A matching row means this key holds, and the next candidate is tried.
            if (found && !found->rows.empty()) continue;
            auto e = named("23503",
                           "insert or update on table \"" + fk.table +
                               "\" violates foreign key constraint \"" + fk.name + "\"",
                           fk.table);
            e.fields.constraint = fk.name;
            if (auto shown = keyText(fk.from, values, columns))
                e.fields.detail =
                    "Key " + *shown + " is not present in table \"" + fk.target + "\".";
            return e;
        }
        if (unknown) return std::nullopt;
    }
    // The referenced side: a key still referenced. Named only when one constraint can be it.
    std::vector<const Schema::ForeignKey*> referencing;
    // Only constraints whose target is the written table are considered, with a blocking action
    // for the statement's kind; for an update they must also have referenced columns that it sets.
    for (const auto& fk : keys) {
        if (!sameName(fk.target, write.table)) continue;
        if (write.kind == Write::Kind::remove
                ? !fk.blocksDelete
                : !fk.blocksUpdate || std::none_of(fk.to.begin(), fk.to.end(), sets))
            continue;
        // A constraint no row refers through cannot be the one that failed.
        std::string on;
        for (std::size_t k = 0; k < fk.from.size(); ++k)
            on += (k ? " AND " : "") + std::string("c.") + quotedName(fk.from[k]) + " = r." +
                  quotedName(fk.to[k]);
        // Asks whether any row refers through the constraint at all, not only to the rows the
        // statement touched.
        auto referred = backend.execute("SELECT 1 FROM " + quotedName(fk.table) + " c JOIN " +
                                        quotedName(fk.target) + " r ON " + on + " LIMIT 1");
        if (referred && !referred->rows.empty()) referencing.push_back(&fk);
    }
    // With no candidate or several, the constraint cannot be told apart, and SQLite's message
    // stands.
    if (referencing.size() != 1) return std::nullopt;
    const auto& fk = *referencing.front();
    auto e =
        named("23503",
              "update or delete on table \"" + fk.target + "\" violates foreign key constraint \"" +
                  fk.name + "\" on table \"" + fk.table + "\"",
              fk.table);
    e.fields.constraint = fk.name;
    return e;
}

} // namespace

std::optional<InterceptError> integrityError(const std::string& sql, std::string_view message,
                                             Backend& backend) {
    // The message tests run in the order unique, not-null, check, foreign key; the first whose
    // words appear decides, and a message matching none gives nothing. Any exception while reading
    // the statement or the schema also gives nothing.
    try {
        Write write = readWrite(sql);
        Schema schema(backend);
        if (auto failed = after(message, "UNIQUE constraint failed:"))
            return uniqueError(*failed, write, schema);
        if (auto failed = after(message, "NOT NULL constraint failed:"))
            return notNullError(*failed, write, schema);
        if (auto failed = after(message, "CHECK constraint failed:"))
            return checkError(*failed, write, schema);
        if (after(message, "FOREIGN KEY constraint failed"))
            return foreignKeyError(write, schema, backend);
    } catch (...) {
        // The schema could not be read: the database's own words stand.
    }
    return std::nullopt;
}

} // namespace quillhaven
