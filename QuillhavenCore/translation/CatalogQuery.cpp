/*
 * Translates a parsed PostgreSQL catalog SELECT (the parser's JSON tree of {"Kind": {...}} nodes)
 * into SQLite SQL for the catalog mirror, and decides whether a statement belongs to the mirror at
 * all. Translator works recursively: select builds each SELECT (FROM first, so that function
 * columns are known before the targets read them), and expr sends each node by kind to columnRef,
 * constant, cast, aExpr, funcCall or subLink, each giving an Expr of SQL text plus a PostgreSQL
 * type OID when known. Scope state (joinScope_, series_, boundColumns_) is saved and put back by
 * guards as each SELECT ends, while maps learned from FROM items (fromColumns_, subqueryTypes_,
 * relationOids_) last for the whole statement. Anything it cannot express throws
 * UntranslatableQuery. readsCatalog classifies a statement, translate runs a fresh Translator, and
 * resultColumnTypes answers column types of plain user-table SELECTs from the mirror.
 */
#include "translation/CatalogQuery.h"

#include "model/Backend.h"
#include "model/PGTypeCatalog.h"
#include "support/Logger.h"
#include "support/Text.h"
#include "translation/CatalogMirror.h"
#include "translation/PgParser.h"
#include "translation/SQLiteTarget.h"
#include "translation/SchemaTranslator.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <utility>

namespace quillhaven {
namespace {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;

// Names whose call marks a statement as a catalog query in readsCatalog, beside any other
// pg_-prefixed name; the transparent comparator allows lookups without building a std::string.
const std::set<std::string, std::less<>> catalogFunctions = {
    "version",
    "current_database",
    "current_schema",
    "current_schemas",
    "pg_backend_pid",
    "pg_cancel_backend",
    "pg_terminate_backend",
    "pg_is_in_recovery",
    "inet_server_addr",
    "inet_server_port",
    "format_type",
    "pg_get_expr",
    "pg_get_indexdef",
    "pg_get_constraintdef",
    "pg_get_viewdef",
    "pg_table_is_visible",
    "pg_type_is_visible",
    "pg_get_userbyid",
    "obj_description",
    "col_description",
    "pg_encoding_to_char",
    "pg_relation_size",
    "pg_total_relation_size",
    "pg_size_pretty",
    "has_table_privilege",
    "has_schema_privilege",
    "has_database_privilege",
    "to_regclass",
    "txid_current",
    "shobj_description",
    "pg_function_is_visible",
    "pg_get_function_arguments",
    "pg_get_function_result",
    "current_setting",
    "set_config",
    "to_regtype",
    "to_regproc",
    "to_regprocedure",
    "to_regnamespace",
    "to_regrole",
    "has_column_privilege",
    "has_function_privilege",
    "has_sequence_privilege",
    "has_any_column_privilege",
    "has_type_privilege",
    "has_language_privilege",
    "has_tablespace_privilege",
    "has_foreign_data_wrapper_privilege",
    "has_server_privilege",
    "has_parameter_privilege",
};

// Returns the sval of a String node, or an empty string for any node that has none, such as
// A_Star, so callers never throw on a missing field here.
std::string str(const json& node) {
    // {"String": {"sval": "x"}}
    const json& body = bodyOf(node);
    if (body.contains("sval")) return body["sval"].get<std::string>();
    return {};
}

// A SIMILAR TO pattern as the anchored regular expression it means (% is any text, _ any
// character, the escape character makes the next one literal; the rest is regex syntax).
std::string similarToRegex(const std::string& pattern, const std::string& escape) {
    // The whole pattern sits in one non-capturing group between ^ and $, so an alternation such as
    // a|b must match the entire text. Example with escape "\": "a%b_" gives "^(?:a.*b.)$".
    std::string out = "^(?:";
    bool escaped = false, inClass = false;
    // The checks run in a fixed order: a pending escape first, then the escape character, then
    // bracket-class content, so % and _ inside [...] keep their regex meaning and are not turned
    // into wildcards.
    for (char c : pattern) {
        if (escaped) {
            out += '\\';
            out += c;
            escaped = false;
        } else if (!escape.empty() && c == escape[0]) {
            escaped = true;
        } else if (inClass) {
            // Inside a class a backslash is doubled so that it stays a literal character in the
            // regex rather than escaping the next one; the class ends at the first ].
            if (c == '\\') out += '\\';
            out += c;
            if (c == ']') inClass = false;
        } else if (c == '[') {
            inClass = true;
            out += c;
        } else if (c == '%') {
            out += ".*";
        } else if (c == '_') {
            out += '.';
        } else if (c == '(') {
            // A group written in the pattern becomes non-capturing, like the outer wrapper.
            out += "(?:";
        } else if (c == '\\' || c == '.' || c == '^' || c == '$') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out + ")$";
}

// The array type of elements of type `elem`; text[] when the element's type is not known, so
// that clients still read the value as an array.
std::int32_t arrayTypeOf(std::int32_t elem) {
    // Scans the built-in type table for the element's array type; elem 0 never matches because of
    // the elem && test, so an unknown element falls through to 1009.
    for (const auto& t : pgcatalog::builtinTypes)
        if (t.oid == elem && elem && t.array) return t.array;
    return 1009;
}

// The last part of a qualified name list, e.g. ["pg_catalog", "format_type"] gives "format_type";
// empty when the value is not an array or holds nothing.
std::string lastName(const json& names) {
    if (!names.is_array() || names.empty()) return {};
    return str(names.back());
}

// Identifier quoting is delegated to SchemaTranslator so that catalog SQL and statement SQL quote
// names the same way.
std::string quoteIdent(const std::string& name) {
    return SchemaTranslator::quoteIdentifier(name);
}
// Doubles every single quote inside the text, so it's becomes 'it''s'; no other character is
// escaped.
std::string quoteLiteral(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// Walks a tree and calls `visit` on every node object ({"Kind": {...}}).
void walk(const json& node, const std::function<void(std::string_view, const json&)>& visit) {
    // Arrays are walked item by item; only objects hold nodes, anything else ends the descent.
    if (node.is_array()) {
        for (const auto& item : node) walk(item, visit);
        return;
    }
    if (!node.is_object()) return;
    // A key that starts with an upper-case letter and holds an object is taken as a node kind and
    // visited before its body is walked (pre-order); lower-case keys are field names and are only
    // walked into, so nested nodes inside them are still reached.
    for (auto it = node.begin(); it != node.end(); ++it) {
        if (!it.key().empty() && std::isupper(static_cast<unsigned char>(it.key()[0])) &&
            it.value().is_object())
            visit(it.key(), it.value());
        walk(it.value(), visit);
    }
}

// One translated expression: the SQLite SQL text and, when it can be told, the PostgreSQL type OID
// the value reads as; 0 leaves the type to the mirror to work out.
struct Expr {
    std::string sql;
    std::int32_t type = 0; // PostgreSQL type OID when known
};

// Translates one statement; its maps are never cleared, so translate makes a new Translator for
// every statement.
class Translator {
public:
    explicit Translator(std::string_view sql) : sql_(sql) {}

    // Only a SELECT can be translated at top level; the result names are collected but only the
    // types go back with the SQL.
    CatalogQuery::Translation statement(const json& node) {
        if (kindOf(node) != "SelectStmt") unsupported(std::string(kindOf(node)));
        std::vector<std::string> names;
        std::vector<std::int32_t> types;
        std::string sql = select(bodyOf(node), &names, &types);
        return {sql, types};
    }

private:
    // Every refusal goes through here, so a caller sees one exception type, UntranslatableQuery,
    // for any construct the mirror cannot run.
    [[noreturn]] static void unsupported(const std::string& what) {
        throw UntranslatableQuery("Catalog query not supported: " + what);
    }

    // A SELECT (or set operation, or VALUES); fills the result names and types.
    std::string select(const json& s, std::vector<std::string>* names = nullptr,
                       std::vector<std::int32_t>* types = nullptr, bool forceFirstAlias = false) {
        // names and types are filled only for the result columns of the outermost SELECT (and the
        // left arm of a set operation); nested SELECTs pass nullptr.
        std::string out;
        if (s.contains("withClause")) {
            // The clause itself, not a node: a reference into a temporary wrapper would dangle.
            const json& with = s["withClause"];
            // Each common table expression is translated with no names or types wanted, and keeps
            // its column alias list when one is given.
            out += "WITH ";
            if (with.value("recursive", false)) out += "RECURSIVE ";
            bool first = true;
            for (const auto& cte : with["ctes"]) {
                const json& c = bodyOf(cte);
                if (!first) out += ", ";
                first = false;
                out += quoteIdent(c.value("ctename", ""));
                if (c.contains("aliascolnames")) {
                    out += " (";
                    bool f = true;
                    for (const auto& n : c["aliascolnames"]) {
                        out += (f ? "" : ", ") + quoteIdent(str(n));
                        f = false;
                    }
                    out += ")";
                }
                // A CTE's query is translated by the same select, so a WITH inside it is handled
                // recursively too.
                out += " AS (" + select(bodyOf(c["ctequery"])) + ")";
            }
            out += " ";
        }
        std::string op = s.value("op", "SETOP_NONE");
        // For UNION, INTERSECT and EXCEPT only the left arm gives the result names and types, as
        // the left arm names a set operation's columns; the right arm is translated bare. ORDER BY
        // and LIMIT are then applied to the whole set.
        if (op != "SETOP_NONE") {
            std::string word = op == "SETOP_UNION"       ? "UNION"
                               : op == "SETOP_INTERSECT" ? "INTERSECT"
                                                         : "EXCEPT";
            if (s.value("all", false)) word += " ALL";
            // The left arm is wrapped as a SelectStmt node and unwrapped again by bodyOf, so it is
            // translated exactly like the right arm.
            out += select(bodyOf(json{{"SelectStmt", s["larg"]}}), names, types, forceFirstAlias) +
                   " " + word + " " + select(s["rarg"]);
            out += orderAndLimit(s);
            return out;
        }
        // A VALUES list becomes SQLite VALUES with each item translated; no names or types are
        // recorded for its columns.
        if (s.contains("valuesLists")) {
            out += "VALUES ";
            bool firstRow = true;
            for (const auto& list : s["valuesLists"]) {
                out += firstRow ? "(" : ", (";
                firstRow = false;
                bool f = true;
                for (const auto& item : bodyOf(list)["items"]) {
                    out += (f ? "" : ", ") + expr(item).sql;
                    f = false;
                }
                out += ")";
            }
            return out + orderAndLimit(s);
        }
        // A subquery's bare columns are its own FROM's first, not the join around it.
        struct ClearScope {
            std::vector<std::string>& scope;
            std::vector<std::string> saved;
            ~ClearScope() { scope = std::move(saved); }
        } clearScope{joinScope_, std::exchange(joinScope_, {})};
        // Each SELECT gets its own json_each alias from the counter, e.g. __srf0 for the outer one
        // and __srf1 for a subquery, so nested series never clash.
        TargetSeries series{"__srf" + std::to_string(nextAlias_++), {}, {}};
        TargetSeries* outer = series_;
        series_ = &series;
        // selectDepth_ is 1 for the outermost SELECT; the composite-column check relies on that.
        ++selectDepth_;
        // A function read in place is named only inside this SELECT: outside, its columns
        // are the SELECT's own result columns.
        struct Restore {
            TargetSeries*& slot;
            TargetSeries* value;
            int& depth;
            std::map<std::string, std::string>& bound;
            std::map<std::string, std::string> savedBound;
            ~Restore() {
                slot = value;
                --depth;
                bound = std::move(savedBound);
            }
        } restore{series_, outer, selectDepth_, boundColumns_, boundColumns_};
        // FROM first: the columns of its functions are known before the targets read them.
        std::string from;
        // What * stands for when a function in FROM is read in place: its json_each's own
        // columns are not the function's.
        std::vector<std::string> stars;
        // Set when any FROM item of this SELECT is a function read in place; then a bare * has to
        // be expanded item by item.
        bool boundFunction = false;
        if (s.contains("fromClause")) {
            from += " FROM ";
            bool f = true;
            for (const auto& item : s["fromClause"]) {
                // fromItem bumps boundFunctions_ when it binds a function in place, so a change in
                // the counter tells this item was one.
                int bound = boundFunctions_;
                from += (f ? "" : ", ") + fromItem(item);
                f = false;
                if (boundFunctions_ != bound) {
                    boundFunction = true;
                    stars.push_back(lastBoundStar_);
                } else if (kindOf(item) == "RangeVar") {
                    const json& r = bodyOf(item);
                    stars.push_back(quoteIdent(r.contains("alias")
                                                   ? r["alias"].value("aliasname", "")
                                                   : r.value("relname", "")) +
                                    ".*");
                } else {
                    // Subqueries and joins get no star; a bare * beside a bound function then
                    // stops with unsupported.
                    stars.push_back({});
                }
            }
        }
        out += "SELECT ";
        // SELECT FROM t (in EXISTS): SQLite wants a column, whose value nobody reads.
        if (!s.contains("targetList") && !names) out += "NULL";
        if (s.contains("distinctClause")) {
            // An empty item list is plain DISTINCT; any item means DISTINCT ON, which is refused.
            for (const auto& d : s["distinctClause"])
                if (!d.empty()) unsupported("DISTINCT ON");
            out += "DISTINCT ";
        }
        bool first = true;
        int position = 0;
        for (const auto& target : s.value("targetList", json::array())) {
            const json& t = bodyOf(target);
            out += first ? "" : ", ";
            first = false;
            const json& val = t["val"];
            if (kindOf(val) == "ColumnRef") {
                const json& fields = bodyOf(val)["fields"];
                if (!fields.empty() && kindOf(fields.back()) == "A_Star") {
                    // With a bound function, * is spelled out per item so json_each's key and
                    // value columns stay hidden: FROM pg_class c, unnest(c.x) u gives "c".* beside
                    // u's own columns.
                    if (boundFunction && fields.size() == 1) {
                        std::string all;
                        for (const auto& star : stars) {
                            if (star.empty()) unsupported("* over a function read in place");
                            all += (all.empty() ? "" : ", ") + star;
                        }
                        out += all;
                    } else {
                        out += columnRef(bodyOf(val)).sql;
                    }
                    if (names) names->push_back("*");
                    // However many columns * stands for: the mirror counts them.
                    if (types) types->push_back(CatalogQuery::starColumns);
                    ++position;
                    continue;
                }
            }
            // An explicit AS name wins; otherwise the name is worked out from the expression as
            // PostgreSQL would.
            std::string name = t.contains("name") ? t["name"].get<std::string>() : columnName(val);
            if (kindOf(val) == "FuncCall" &&
                lastName(bodyOf(val)["funcname"]) == "_pg_expandarray") {
                // A composite (x, n): two columns, read back as (name).x and (name).n.
                if (selectDepth_ == 1) unsupported("a composite result column");
                const json& args = bodyOf(val).value("args", json::array());
                // _pg_expandarray(i.indkey) AS keys becomes two columns, "keys" for x and "keys.n"
                // for n; field() later reads keys.x and keys.n back from them.
                out += targetSeries("_pg_expandarray", args, "x").sql + " AS " + quoteIdent(name) +
                       ", " + targetSeries("_pg_expandarray", args, "n").sql + " AS " +
                       quoteIdent(name + ".n");
                // Remembered so that a later (keys).x or (keys).n is resolved to these columns.
                composites_.insert(name);
                if (names) {
                    names->push_back(name);
                    names->push_back(name + ".n");
                }
                if (types) {
                    types->push_back(0);
                    types->push_back(23);
                }
                ++position;
                continue;
            }
            Expr e = expr(val);
            // For an ARRAY(...) fallback the first column is named __value so the wrapping
            // group_concat can read it whatever the target was called.
            out += e.sql + " AS " + quoteIdent(forceFirstAlias && position == 0 ? "__value" : name);
            if (names) names->push_back(name);
            if (types) types->push_back(e.type);
            ++position;
        }
        out += from;
        // The series' json_each is joined after every FROM item, so it can read their columns and
        // each FROM row repeats once per element.
        if (!series.driver.empty())
            out += std::string(s.contains("fromClause") ? ", " : " FROM ") + "json_each(" +
                   series.source + ") AS " + series.alias;
        // WHERE, GROUP BY and HAVING come after the series join, so they can filter and group on
        // set-returning values too.
        if (s.contains("whereClause")) out += " WHERE " + expr(s["whereClause"]).sql;
        if (s.contains("groupClause")) {
            out += " GROUP BY ";
            bool f = true;
            for (const auto& g : s["groupClause"]) {
                out += (f ? "" : ", ") + expr(g).sql;
                f = false;
            }
        }
        if (s.contains("havingClause")) out += " HAVING " + expr(s["havingClause"]).sql;
        // Named windows are refused here; an OVER with its own definition is handled by funcCall.
        if (s.contains("windowClause")) unsupported("WINDOW clause");
        return out + orderAndLimit(s);
    }

    // Shared by plain SELECTs, VALUES and set operations, each of which applies it to its whole
    // result.
    std::string orderAndLimit(const json& s) {
        std::string out;
        if (s.contains("sortClause")) {
            out += " ORDER BY ";
            bool f = true;
            for (const auto& item : s["sortClause"]) {
                out += (f ? "" : ", ") + sortBy(bodyOf(item));
                f = false;
            }
        }
        // SQLite takes OFFSET only after LIMIT, so a missing or NULL count (LIMIT ALL) becomes
        // LIMIT -1, meaning no limit: OFFSET 5 alone gives " LIMIT -1 OFFSET 5".
        if (s.contains("limitCount") || s.contains("limitOffset")) {
            out += " LIMIT ";
            // A count that is not a constant is translated as it stands; a constant count is used
            // unless it is NULL.
            out += s.contains("limitCount") && kindOf(s["limitCount"]) != "A_Const"
                       ? expr(s["limitCount"]).sql
                   : s.contains("limitCount") && !bodyOf(s["limitCount"]).value("isnull", false)
                       ? expr(s["limitCount"]).sql
                       : std::string("-1");
            if (s.contains("limitOffset")) out += " OFFSET " + expr(s["limitOffset"]).sql;
        }
        return out;
    }

    // Direction and null order are always written out, because SQLite's default puts NULLs first
    // in ascending order; here NULLs go last ascending and first descending unless the query says
    // otherwise.
    std::string sortBy(const json& b) {
        std::string out = expr(b["node"]).sql;
        std::string dir = b.value("sortby_dir", "SORTBY_DEFAULT");
        bool desc = dir == "SORTBY_DESC";
        if (dir == "SORTBY_USING") unsupported("ORDER BY USING");
        out += desc ? " DESC" : " ASC";
        std::string nulls = b.value("sortby_nulls", "SORTBY_NULLS_DEFAULT");
        bool nullsFirst =
            nulls == "SORTBY_NULLS_FIRST" || (nulls == "SORTBY_NULLS_DEFAULT" && desc);
        out += nullsFirst ? " NULLS FIRST" : " NULLS LAST";
        return out;
    }

    // Maps a FROM relation to the mirror's table: public and no schema both mean pg_catalog,
    // information_schema keeps its qualifier, and any other schema is refused.
    std::string relation(const json& r) {
        std::string schema = r.value("schemaname", "");
        std::string name = r.value("relname", "");
        std::string out;
        // The relation's column list is recorded under its alias (or name), so a bare column in a
        // later ON clause can be matched to it.
        if (auto* columns = CatalogMirror::catalogRelationColumns(
                schema.empty() || schema == "public" ? "pg_catalog" : schema, name))
            fromColumns_[r.contains("alias") ? r["alias"].value("aliasname", name) : name] =
                *columns;
        // The catalog OID is recorded under the same name so tableoid can be answered for it.
        if (auto oid = CatalogMirror::catalogRelationOid(
                schema.empty() || schema == "public" ? "pg_catalog" : schema, name)) {
            std::string alias = r.contains("alias") ? r["alias"].value("aliasname", name) : name;
            relationOids_[alias] = *oid;
        }
        if (schema == "information_schema")
            out = "information_schema." + quoteIdent(name);
        else if (schema.empty() || schema == "pg_catalog" || schema == "public")
            out = quoteIdent(name);
        else
            unsupported("schema " + schema);
        if (r.contains("alias"))
            out += " AS " + quoteIdent(bodyOf(json{{"Alias", r["alias"]}}).value("aliasname", ""));
        // Column aliases on a relation are refused: the translation would not rename the mirror's
        // columns.
        if (r.contains("alias") && r["alias"].contains("colnames"))
            unsupported("column aliases on " + name);
        return out;
    }

    // Translates one FROM item: relation, join, subquery or function.
    std::string fromItem(const json& node) {
        auto kind = kindOf(node);
        const json& b = bodyOf(node);
        if (kind == "RangeVar") return relation(b);
        if (kind == "JoinExpr") {
            // Any join type other than LEFT, RIGHT or FULL is written as a plain JOIN.
            std::string type = b.value("jointype", "JOIN_INNER");
            std::string word = type == "JOIN_LEFT"    ? "LEFT JOIN"
                               : type == "JOIN_RIGHT" ? "RIGHT JOIN"
                               : type == "JOIN_FULL"  ? "FULL JOIN"
                                                      : "JOIN";
            if (b.value("isNatural", false)) word = "NATURAL " + word;
            // Each join is parenthesized so nested joins keep their grouping.
            std::string out = "(" + fromItem(b["larg"]) + " " + word + " " + fromItem(b["rarg"]);
            if (b.contains("usingClause")) {
                out += " USING (";
                bool f = true;
                for (const auto& n : b["usingClause"]) {
                    out += (f ? "" : ", ") + quoteIdent(str(n));
                    f = false;
                }
                out += ")";
            } else if (b.contains("quals")) {
                // PostgreSQL reads a bare column of ON among this join's own items only;
                // SQLite sees every item of the FROM, so one a later join brings makes it
                // ambiguous (psqlODBC's foreign keys). Such a column is qualified here.
                std::vector<std::string> scope;
                joinAliases(node, scope);
                auto saved = std::exchange(joinScope_, scope);
                out += " ON " + expr(b["quals"]).sql;
                joinScope_ = std::move(saved);
            } else if (!b.value("isNatural", false)) {
                out += " ON 1";
            }
            out += ")";
            // The alias is checked only after the join's SQL was built; it never reaches the
            // output because this throws.
            if (b.contains("alias")) unsupported("an alias on a JOIN");
            return out;
        }
        if (kind == "RangeSubselect") {
            // LATERAL is refused outright; a function that reads FROM items is handled in
            // functionInFrom instead.
            if (b.value("lateral", false)) unsupported("LATERAL");
            std::vector<std::string> names;
            std::vector<std::int32_t> types;
            // The subquery's result names and types are collected so its columns can be typed and
            // matched later.
            std::string out = "(" + select(bodyOf(b["subquery"]), &names, &types) + ")";
            std::string alias;
            if (b.contains("alias")) {
                if (b["alias"].contains("colnames")) unsupported("column aliases on a subquery");
                alias = b["alias"].value("aliasname", "");
                out += " AS " + quoteIdent(alias);
                // Only an aliased subquery is recorded in fromColumns_, since ON clauses name
                // items by alias.
                fromColumns_[alias] = names;
            }
            // Types that are not positive (unknown, or the marker for *) are skipped. Known ones
            // are stored bare and as alias.column; a later subquery with the same bare column name
            // overwrites the earlier bare entry.
            for (std::size_t k = 0; k < names.size() && k < types.size(); ++k) {
                if (types[k] <= 0) continue;
                subqueryTypes_[names[k]] = types[k];
                if (!alias.empty()) subqueryTypes_[alias + "." + names[k]] = types[k];
            }
            return out;
        }
        // Anything else in FROM is refused.
        if (kind == "RangeFunction") return functionInFrom(b);
        unsupported(std::string(kind) + " in FROM");
    }

    // {v} stands for json_each's element, {key} for its 0-based position.
    static std::string element(std::string text, const std::string& value,
                               const std::string& key = "key") {
        // Each placeholder is replaced throughout: element("substr({v}, 1, 2)", "u.value") gives
        // "substr(u.value, 1, 2)".
        for (auto at = text.find("{v}"); at != std::string::npos; at = text.find("{v}", at))
            text.replace(at, 3, value);
        for (auto at = text.find("{key}"); at != std::string::npos; at = text.find("{key}", at))
            text.replace(at, 5, key);
        return text;
    }

    // unnest(a), generate_series(a, b[, step]) and _pg_expandarray(a) in FROM, WITH
    // ORDINALITY too, as json_each over the elements. Arguments that read no column make a
    // subquery with the function's own column names; ones that read other FROM items need
    // json_each in place, its columns reached through boundColumns_.
    std::string functionInFrom(const json& b) {
        // ROWS FROM with several functions is refused, so there is exactly one function to
        // translate.
        const json& functions = b.value("functions", json::array());
        if (functions.size() != 1) unsupported("ROWS FROM with several functions");
        const json& items = bodyOf(functions[0]).value("items", json::array());
        if (items.empty() || kindOf(items[0]) != "FuncCall") unsupported("a function in FROM");
        const json& f = bodyOf(items[0]);
        std::string name = lastName(f["funcname"]);
        const json& args = f.value("args", json::array());
        std::string alias = name;
        if (b.contains("alias")) alias = b["alias"].value("aliasname", name);
        std::string source;
        std::vector<std::string> columns, values;
        // The one column is named after the alias (or the function), as PostgreSQL names unnest's
        // column.
        if (name == "unnest" && args.size() == 1) {
            source = "pg_array_json(" + expr(args[0]).sql + ")";
            columns = {alias};
            values = {"value"};
        } else if (name == "unnest" && args.size() > 1) {
            // Arrays side by side, as long as the longest: the shorter ones end in NULLs.
            std::string longest;
            // unnest(a, b) AS u gives columns u1 and u2, rows numbered from pg_series_json(1,
            // max(...)), each reading pg_array_at(a, {v}) at the row's number.
            for (const auto& a : args) {
                std::string array = expr(a).sql;
                longest +=
                    (longest.empty() ? "" : ", ") + ("coalesce(array_length(" + array + ", 1), 0)");
                columns.push_back(alias + std::to_string(columns.size() + 1));
                values.push_back("pg_array_at(" + array + ", {v})");
            }
            // The trailing 0 keeps max at two or more arguments, where SQLite's max is the scalar
            // function rather than the aggregate, even when unnest has a single array here.
            source = "pg_series_json(1, max(" + longest + ", 0))";
        } else if (name == "generate_subscripts" && args.size() == 2) {
            // The dimension is compared as translated SQL text, so only a literal 1 passes.
            if (expr(args[1]).sql != "1")
                unsupported("generate_subscripts of a dimension other than 1");
            std::string array = expr(args[0]).sql;
            source = "pg_array_json(" + array + ")";
            columns = {alias};
            // Subscripts start at the array's lower bound: with a lower bound of 1 the keys 0, 1,
            // 2 give 1, 2, 3.
            values = {"(pg_array_lower(" + array + ") + {key})"};
        } else if (name == "generate_series" && (args.size() == 2 || args.size() == 3)) {
            source = "pg_series_json(" + list(args) + ")";
            columns = {alias};
            values = {"value"};
        } else if (name == "regexp_matches" && (args.size() == 2 || args.size() == 3)) {
            source = "pg_regexp_matches_json(" + list(args) + ")";
            columns = {alias};
            values = {"value"};
        } else if (name == "pg_partition_ancestors" && args.size() == 1) {
            // No relation here is a partition: each is its own only ancestor.
            source = "json_array(" + expr(args[0]).sql + ")";
            columns = {alias};
            values = {"value"};
        } else if (name == "pg_options_to_table" && args.size() == 1) {
            // "name=value" items; {v} stands for the element.
            source = "pg_array_json(" + expr(args[0]).sql + ")";
            columns = {"option_name", "option_value"};
            // Each "key=value" item is split at its first '=': "fillfactor=70" gives option_name
            // fillfactor and option_value 70.
            values = {"substr({v}, 1, instr({v}, '=') - 1)", "substr({v}, instr({v}, '=') + 1)"};
        } else if (name == "pg_show_all_settings" && args.empty()) {
            // The mirror keeps its rows as a view of the same name.
            if (b.contains("alias") && b["alias"].contains("colnames"))
                unsupported("column aliases on " + name);
            // pg_show_all_settings() reads the mirror's view of that name directly, under the
            // given alias.
            return quoteIdent(name) + " AS " + quoteIdent(alias);
        } else if (name == "_pg_expandarray" && args.size() == 1) {
            source = "pg_array_json(" + expr(args[0]).sql + ")";
            columns = {"x", "n"};
            values = {"value", "key + 1"};
        } else if (!isSeriesFunction(name) && !setReturning.contains(name) &&
                   !b.value("ordinality", false) && !b.contains("coldeflist")) {
            // A function of one value (current_schema(), version()) is a table of one row
            // whose one column is named after the function, or after its alias.
            std::string column = name;
            if (b.contains("alias"))
                column = b["alias"].contains("colnames") ? str(b["alias"]["colnames"][0]) : alias;
            return "(SELECT " + expr(items[0]).sql + " AS " + quoteIdent(column) + ") AS " +
                   quoteIdent(alias);
        } else {
            unsupported("function " + name + " in FROM");
        }
        // WITH ORDINALITY adds a 1-based position from json_each's 0-based key.
        if (b.value("ordinality", false)) {
            columns.push_back("ordinality");
            values.push_back("key + 1");
        }
        // Column aliases rename the function's columns from the first onward; more aliases than
        // columns are refused.
        if (b.contains("alias") && b["alias"].contains("colnames")) {
            const json& names = b["alias"]["colnames"];
            if (names.size() > columns.size()) unsupported("more column aliases than columns");
            for (std::size_t k = 0; k < names.size(); ++k) columns[k] = str(names[k]);
        }
        if (b.contains("coldeflist")) unsupported("a column definition list");
        // Arguments that read no column give a standalone subquery with the function's own column
        // names, which can sit anywhere in FROM.
        if (!readsColumns(args)) {
            std::string out = "(SELECT ";
            for (std::size_t k = 0; k < columns.size(); ++k)
                out +=
                    (k ? ", " : "") + element(values[k], "value") + " AS " + quoteIdent(columns[k]);
            return out + " FROM json_each(" + source + ")) AS " + quoteIdent(alias);
        }
        // Arguments that read other FROM items need json_each in place, since SQLite's
        // table-valued functions see the items to their left; its columns are reached through
        // boundColumns_.
        std::string quoted = quoteIdent(alias);
        lastBoundStar_.clear();
        // The counter change tells select that this item was bound in place.
        ++boundFunctions_;
        for (std::size_t k = 0; k < columns.size(); ++k) {
            // Placeholders are filled with the alias's value and key; a plain name is qualified
            // with the alias. unnest(c.arr) AS u binds u and u.u both to (u.value), with u quoted.
            std::string value =
                values[k].find('{') != std::string::npos
                    ? "(" + element(values[k], quoted + ".value", quoted + ".key") + ")"
                    : "(" + quoted + "." + values[k] + ")";
            boundColumns_[alias + "." + columns[k]] = value;
            boundColumns_[columns[k]] = value;
            // The same column list, with names, is kept for expanding a bare * in the target list.
            lastBoundStar_ += (k ? ", " : "") + value + " AS " + quoteIdent(columns[k]);
        }
        return "json_each(" + source + ") AS " + quoted;
    }

    // PostgreSQL's name for an unnamed result column, with how strongly the expression
    // names it (2: a column or function name, 1: a type or keyword, 0: nothing).
    std::string columnName(const json& node) { return figureName(node).first; }

    // PostgreSQL's name for an unnamed result column, with how strongly the expression names it
    // (2: a column or function name, 1: a type or keyword, 0: nothing), so a cast of a column
    // keeps the column's name and 'x'::text is named text.
    std::pair<std::string, int> figureName(const json& node) {
        auto kind = kindOf(node);
        const json& b = bodyOf(node);
        // A qualified column is named by its last field; t.* has no name of its own.
        if (kind == "ColumnRef") {
            const json& fields = b["fields"];
            if (fields.empty() || kindOf(fields.back()) == "A_Star") return {"?column?", 0};
            return {str(fields.back()), 2};
        }
        if (kind == "FuncCall") return {lastName(b["funcname"]), 2};
        if (kind == "TypeCast") {
            auto inner = figureName(b["arg"]);
            // The inner name wins only when it is strong: relname::text stays relname, while
            // '1'::int4 is named int4.
            if (inner.second > 1) return inner;
            return {lastName(b["typeName"]["names"]), 1};
        }
        if (kind == "A_Indirection") {
            const json& ind = b["indirection"];
            if (!ind.empty() && kindOf(ind.back()) == "String") return {str(ind.back()), 2};
            return figureName(b["arg"]);
        }
        if (kind == "CaseExpr") {
            // A CASE is named by its ELSE result when that is a column or function, otherwise
            // "case".
            if (b.contains("defresult")) {
                auto inner = figureName(b["defresult"]);
                if (inner.second > 1) return inner;
            }
            return {"case", 1};
        }
        if (kind == "CollateClause") return figureName(b["arg"]);
        if (kind == "CoalesceExpr") return {"coalesce", 2};
        if (kind == "A_ArrayExpr") return {"array", 2};
        if (kind == "MinMaxExpr")
            return {b.value("op", "") == "IS_GREATEST" ? "greatest" : "least", 2};
        if (kind == "SubLink") {
            std::string type = b.value("subLinkType", "");
            if (type == "EXISTS_SUBLINK") return {"exists", 2};
            if (type == "ARRAY_SUBLINK") return {"array", 2};
            if (type == "EXPR_SUBLINK") {
                // A scalar subquery is named by its first target's alias or, failing that, by that
                // target's expression.
                const json& sub = bodyOf(b["subselect"]);
                if (sub.contains("targetList") && !sub["targetList"].empty()) {
                    const json& t = bodyOf(sub["targetList"][0]);
                    if (t.contains("name")) return {t["name"].get<std::string>(), 2};
                    auto inner = figureName(t["val"]);
                    if (inner.second > 0) return inner;
                }
            }
            return {"?column?", 0};
        }
        if (kind == "SQLValueFunction") {
            static const std::map<std::string, std::string> names = {
                {"SVFOP_CURRENT_USER", "current_user"},
                {"SVFOP_CURRENT_ROLE", "current_role"},
                {"SVFOP_SESSION_USER", "session_user"},
                {"SVFOP_USER", "user"},
                {"SVFOP_CURRENT_CATALOG", "current_catalog"},
                {"SVFOP_CURRENT_SCHEMA", "current_schema"},
                {"SVFOP_CURRENT_DATE", "current_date"},
                {"SVFOP_CURRENT_TIMESTAMP", "current_timestamp"},
            };
            auto it = names.find(b.value("op", ""));
            if (it != names.end()) return {it->second, 2};
        }
        return {"?column?", 0};
    }

    // The statement's own text, from which constant() reads integers the tree leaves out.
    std::string_view sql_;

    // The set-returning functions of one SELECT's target list run as a json_each over the
    // first one's array, joined after the FROM items (SQLite's table-valued functions see
    // the columns to their left): every row of FROM gives one row per element, and further
    // arrays are read at the same position.
    struct TargetSeries {
        std::string alias;
        std::string driver; // the first array's SQL, or the series' own JSON
        std::string source; // the JSON array json_each reads
    };
    // The series of the SELECT whose target list is being translated; select points it at its own
    // and puts the outer one back when it ends.
    TargetSeries* series_ = nullptr;
    int nextAlias_ = 0;
    // Depth of nested SELECTs: 1 for the outermost.
    int selectDepth_ = 0;
    // Known types of subqueries' result columns: "alias.column" and "column".
    std::map<std::string, std::int32_t> subqueryTypes_;
    // Columns of functions in FROM that depend on other FROM items: "alias.column" and
    // "column" -> the SQL reading them from json_each.
    std::map<std::string, std::string> boundColumns_;
    // The columns of the last function read in place, as a target list's * shows them.
    std::string lastBoundStar_;
    // Counts functions bound in place, so select can tell whether fromItem bound one.
    int boundFunctions_ = 0;
    // Result columns of subqueries that hold _pg_expandarray's (x, n): "x" is the column
    // itself, "n" its companion column NAME.n.
    std::set<std::string> composites_;
    // The columns of the FROM items known by name (catalog relations, subqueries), and the
    // items a JOIN's ON clause reads bare columns from while it is translated.
    std::map<std::string, std::vector<std::string>> fromColumns_;
    // Aliases of the join whose ON clause is being translated; empty outside an ON clause and
    // inside any nested SELECT.
    std::vector<std::string> joinScope_;
    // The catalog relation each FROM name or alias stands for, for its system columns.
    std::map<std::string, std::int64_t> relationOids_;

    // Set-returning functions the mirror does not run; one of them in FROM is no value.
    static inline const std::set<std::string> setReturning = {"pg_get_keywords",
                                                              "json_each",
                                                              "regexp_matches",
                                                              "jsonb_each",
                                                              "json_array_elements",
                                                              "jsonb_array_elements",
                                                              "json_each_text",
                                                              "jsonb_each_text",
                                                              "json_object_keys",
                                                              "jsonb_object_keys",
                                                              "regexp_split_to_table",
                                                              "string_to_table",
                                                              "pg_listening_channels",
                                                              "pg_ls_dir",
                                                              "pg_get_publication_tables",
                                                              "pg_event_trigger_ddl_commands",
                                                              "pg_timezone_names",
                                                              "pg_timezone_abbrevs",
                                                              "pg_cursor",
                                                              "pg_prepared_statement",
                                                              "pg_lock_status",
                                                              "pg_stat_get_activity",
                                                              "pg_available_extensions",
                                                              "pg_available_extension_versions",
                                                              "pg_config",
                                                              "pg_hba_file_rules",
                                                              "pg_logical_slot_get_changes",
                                                              "unnest",
                                                              "generate_series",
                                                              "generate_subscripts",
                                                              "json_populate_recordset",
                                                              "jsonb_populate_recordset",
                                                              "json_to_recordset",
                                                              "jsonb_to_recordset",
                                                              "pg_show_all_settings",
                                                              "pg_expand_enum"};

    // The functions functionInFrom and targetSeries can turn into a json_each.
    static bool isSeriesFunction(const std::string& name) {
        return name == "unnest" || name == "generate_subscripts" || name == "_pg_expandarray" ||
               name == "generate_series";
    }

    // True when any column reference appears anywhere under the node, in which case the arguments
    // depend on other FROM items.
    static bool readsColumns(const json& node) {
        bool found = false;
        walk(node, [&](std::string_view kind, const json&) {
            if (kind == "ColumnRef") found = true;
        });
        return found;
    }

    // unnest(a), generate_subscripts(a, 1), generate_series(a, b[, step]) or a field of
    // _pg_expandarray(a) in a target list.
    Expr targetSeries(const std::string& name, const json& args, std::string_view field) {
        // Only a SELECT's target list sets series_; a set-returning function elsewhere is refused.
        if (!series_) unsupported("set-returning function " + name + " here");
        if (name == "generate_series") {
            if (args.size() != 2 && args.size() != 3)
                unsupported(name + " with " + std::to_string(args.size()) + " arguments");
            // A number series is read from its own JSON array; json_each's value is the number,
            // typed 23.
            std::string source = "pg_series_json(" + list(args) + ")";
            // Several series in one target list run side by side; only one is needed here.
            if (!series_->driver.empty() && series_->driver != source)
                unsupported("generate_series beside another set-returning function");
            series_->driver = series_->source = source;
            return {series_->alias + ".value", 23};
        }
        // generate_subscripts takes exactly two arguments, the others exactly one.
        if (args.empty() || (name == "generate_subscripts" && args.size() != 2) ||
            (name != "generate_subscripts" && args.size() != 1))
            unsupported(name + " with " + std::to_string(args.size()) + " arguments");
        if (name == "generate_subscripts" && expr(args[1]).sql != "1")
            unsupported("generate_subscripts of a dimension other than 1");
        std::string array = expr(args[0]).sql;
        // The first array drives the rows; later arrays are read at the same position with
        // pg_array_at, so each FROM row gives as many rows as the driver has elements.
        if (series_->driver.empty()) {
            series_->driver = array;
            series_->source = "pg_array_json(" + array + ")";
        }
        const std::string& at = series_->alias;
        // json_each's key is 0-based, so the position is key + 1: the third element is at position
        // 3.
        std::string position = "(" + at + ".key + 1)";
        if (name == "generate_subscripts")
            return {"(pg_array_lower(" + array + ") + " + at + ".key)", 23};
        if (name == "_pg_expandarray" && field == "n") return {position, 23};
        // The driver array itself is read straight from json_each's value.
        if (array == series_->driver) return {at + ".value", 0};
        return {"pg_array_at(" + array + ", " + position + ")", 0};
    }

    // The names the FROM items inside a join go by.
    static void joinAliases(const json& node, std::vector<std::string>& out) {
        auto kind = kindOf(node);
        const json& b = bodyOf(node);
        if (kind == "JoinExpr") {
            joinAliases(b["larg"], out);
            joinAliases(b["rarg"], out);
        } else if (kind == "RangeVar") {
            out.push_back(b.contains("alias") ? b["alias"].value("aliasname", "")
                                              : b.value("relname", ""));
        } else if (b.contains("alias")) {
            out.push_back(b["alias"].value("aliasname", ""));
        }
    }

    // Resolution order: columns of a function bound in place, then a bare ON column with exactly
    // one owner in the join scope, then the quoted name typed from subqueries, system columns or
    // boolean catalog columns.
    Expr columnRef(const json& b) {
        std::string joined;
        // The reference joined with dots, e.g. "c.relname", is the key into boundColumns_ and
        // subqueryTypes_.
        for (const auto& f : b["fields"])
            joined += (joined.empty() ? "" : ".") + (kindOf(f) == "A_Star" ? "*" : str(f));
        if (auto it = boundColumns_.find(joined); it != boundColumns_.end()) return {it->second, 0};
        // In ON conrelid = oid with scope {c, r}, where only r's column list holds oid, the column
        // becomes r.oid; with no owner or several it is left bare.
        if (!joinScope_.empty() && b["fields"].size() == 1 && kindOf(b["fields"][0]) == "String") {
            std::string owner;
            int owners = 0;
            for (const auto& alias : joinScope_) {
                auto it = fromColumns_.find(alias);
                if (it == fromColumns_.end()) continue;
                if (std::find(it->second.begin(), it->second.end(), joined) != it->second.end()) {
                    owner = alias;
                    ++owners;
                }
            }
            if (owners == 1) {
                json qualified = b;
                qualified["fields"] =
                    json::array({json{{"String", {{"sval", owner}}}}, b["fields"][0]});
                // The qualified reference is resolved with the scope cleared and the scope
                // restored after.
                auto saved = std::exchange(joinScope_, {});
                Expr e = columnRef(qualified);
                joinScope_ = std::move(saved);
                return e;
            }
        }
        std::string out;
        for (const auto& f : b["fields"]) {
            if (!out.empty()) out += ".";
            if (kindOf(f) == "A_Star")
                out += "*";
            else
                out += quoteIdent(str(f));
        }
        // A column of a subquery takes the type recorded for it, bare or alias-qualified.
        if (auto it = subqueryTypes_.find(joined); it != subqueryTypes_.end())
            return {out, it->second};
        const json& fields = b["fields"];
        if (auto system = systemColumn(fields)) return *system;
        // Boolean catalog columns are typed 16 so comparisons and CASE read their literals as
        // booleans.
        if (!fields.empty() && kindOf(fields.back()) == "String" &&
            CatalogMirror::isBooleanCatalogColumn(str(fields.back())))
            return {out, 16};
        return {out, 0};
    }

    // The system columns the mirror does not keep: tableoid is the relation's own OID, the
    // others read as a row never updated would.
    std::optional<Expr> systemColumn(const json& fields) {
        // Only a reference whose last field is a name can be a system column.
        if (fields.empty() || kindOf(fields.back()) != "String") return std::nullopt;
        std::string column = str(fields.back());
        if (column == "tableoid") {
            std::int64_t oid = 0;
            // A qualified tableoid needs a catalog relation of that name; a bare one is answered
            // only when exactly one catalog relation has been named in the statement so far, since
            // relationOids_ is never cleared.
            if (fields.size() == 2) {
                auto it = relationOids_.find(str(fields[0]));
                if (it == relationOids_.end()) return std::nullopt;
                oid = it->second;
            } else if (fields.size() == 1 && relationOids_.size() == 1) {
                oid = relationOids_.begin()->second;
            } else {
                return std::nullopt;
            }
            // An expression, not a literal: GROUP BY and ORDER BY read a number as a position.
            return Expr{"CAST(" + std::to_string(oid) + " AS INTEGER)", 26};
        }
        // Other system columns are answered only for bare names or names qualified with a known
        // catalog relation.
        if (fields.size() > 2 || (fields.size() == 2 && !relationOids_.contains(str(fields[0]))))
            return std::nullopt;
        if (column == "xmin" || column == "xmax" || column == "cmin" || column == "cmax")
            return Expr{column == "xmin" ? "'1'" : "'0'", column[0] == 'x' ? 28 : 29};
        if (column == "ctid") return Expr{"'(0,1)'", 27};
        return std::nullopt;
    }

    // A constant as SQL text with its type; NULL and unknown kinds both give NULL.
    Expr constant(const json& b) {
        if (b.value("isnull", false)) return {"NULL", 0};
        if (b.contains("ival")) {
            if (b["ival"].contains("ival"))
                return {std::to_string(b["ival"]["ival"].get<long long>()), 23};
            // The tree leaves out zero and negative integers: they are read from the text.
            std::size_t at = b.value("location", 0);
            long long value =
                at < sql_.size()
                    ? std::strtoll(std::string(sql_.substr(at, 24)).c_str(), nullptr, 10)
                    : 0;
            return {std::to_string(value), 23};
        }
        // A numeric literal is kept as its own text, typed 1700.
        if (b.contains("fval")) return {b["fval"].value("fval", "0"), 1700};
        // Booleans become 1 and 0, the values the mirror's boolean columns hold.
        if (b.contains("boolval")) return {b["boolval"].value("boolval", false) ? "1" : "0", 16};
        // Strings are requoted for SQLite and left untyped, so a cast or comparison decides how
        // they read.
        if (b.contains("sval")) return {quoteLiteral(b["sval"].value("sval", "")), 0};
        if (b.contains("bsval")) {
            // b'0100' and x'1F' as the number their bits spell, which & and | then work on
            // (trigger type masks are the use).
            std::string bits = b["bsval"].value("bsval", "");
            // The first character tells the base and is dropped by substr(1): x'1F' gives 31 and
            // b'0100' gives 4.
            int base = !bits.empty() && (bits[0] == 'x' || bits[0] == 'X') ? 16 : 2;
            if (bits.empty() || bits.size() > (base == 2 ? 64u : 16u))
                unsupported("bit-string constants this long");
            return {std::to_string(std::stoull(bits.substr(1), nullptr, base)), 1560};
        }
        return {"NULL", 0};
    }

    // Translates a ::type cast, turning reg* casts into the mirror's name and OID functions and
    // other casts into SQLite CASTs.
    Expr cast(const json& b) {
        const json& typeName = b["typeName"];
        std::string type = lastName(typeName["names"]);
        bool array = typeName.contains("arrayBounds");
        const json& arg = b["arg"];
        bool literal = kindOf(arg) == "A_Const" && bodyOf(arg).contains("sval");
        Expr inner = expr(arg);
        // "1 2" becomes '[0:' || (3 - 2) || ']={' || '1,2' || '}', i.e. '[0:1]={1,2}'; text
        // already starting with { or [ and NULL pass through, and '' becomes '{}'.
        if (array) {
            // An int2vector or oidvector ("1 2") cast to an array keeps its lower bound of 0,
            // as PostgreSQL prints it: [0:1]={1,2}.
            std::int32_t elem = CatalogMirror::typeOidByName(type);
            const std::string& x = inner.sql;
            return {"CASE WHEN " + x + " IS NULL OR substr(" + x + ", 1, 1) IN ('{', '[') THEN " +
                        x + " WHEN " + x + " = '' THEN '{}' ELSE '[0:' || (length(" + x +
                        ") - length(replace(" + x + ", ' ', ''))) || ']={' || replace(" + x +
                        ", ' ', ',') || '}' END",
                    elem ? arrayTypeOf(elem) : 0};
        }
        // A name computed as text (quote_ident(x)::regclass) is read as one, like a literal.
        bool text = inner.type == 25 || inner.type == 1043 || inner.type == 19;
        if (type == "regclass") {
            // A name is turned into an OID with regclass_in; an OID already typed as regclass is
            // returned unchanged; any other value is shown through regclass_out.
            if (literal || text) return {"regclass_in(" + inner.sql + ")", 2205};
            if (inner.type == 2205) return inner;
            return {"regclass_out(" + inner.sql + ")", 2205};
        }
        if (type == "regtype") {
            if (literal || text) return {"regtype_in(" + inner.sql + ")", 2206};
            return {"regtype_out(" + inner.sql + ")", 2206};
        }
        if (type == "regnamespace") {
            // A name is read as its schema's OID, so that it compares with relnamespace.
            if (literal) return {"to_regnamespace(" + inner.sql + ")", 4089};
            return {"regnamespace_out(" + inner.sql + ")", 4089};
        }
        // regproc and regprocedure casts leave the value as it is, typed 24.
        if (type == "regproc" || type == "regprocedure") return {inner.sql, 24};
        if (type == "bit" || type == "varbit") {
            // A number as bits (tgtype::int::bit(7)): its lowest n, kept as a number.
            const json& mods = typeName.value("typmods", json::array());
            if (mods.size() != 1 || kindOf(mods[0]) != "A_Const") return {inner.sql, 1560};
            // tgtype::int::bit(7) becomes (tgtype & 127), the lowest 7 bits; n is bounded to 1..62
            // so the shift stays within a 64-bit integer.
            long long n = std::stoll(expr(mods[0]).sql);
            if (n < 1 || n > 62) unsupported("bit strings this long");
            return {"(" + inner.sql + " & " + std::to_string((1LL << n) - 1) + ")", 1560};
        }
        std::int32_t oid = CatalogMirror::typeOidByName(type);
        // Integer-family casts become CAST AS INTEGER, typed by the name's OID or 26 when the name
        // has none.
        if (type == "oid" || type == "int2" || type == "int4" || type == "int8" || oid == 23 ||
            oid == 20 || oid == 21 || oid == 26) {
            // A regclass shown as text stays a number when it is cast back.
            if (inner.type == 2205 && inner.sql.starts_with("regclass_out("))
                inner.sql = inner.sql.substr(13, inner.sql.size() - 14);
            return {"CAST(" + inner.sql + " AS INTEGER)", oid ? oid : 26};
        }
        if (oid == 16) {
            // A literal is read as PostgreSQL reads a boolean: 'yes' gives 1 and anything not in
            // the true list gives 0.
            if (literal) {
                std::string v = bodyOf(arg)["sval"].value("sval", "");
                std::transform(v.begin(), v.end(), v.begin(), ::tolower);
                bool truth =
                    v == "t" || v == "true" || v == "y" || v == "yes" || v == "on" || v == "1";
                return {truth ? "1" : "0", 16};
            }
            return {inner.sql, 16};
        }
        if (oid == 25 || oid == 1043 || oid == 19 || oid == 18 || oid == 1042 || type == "char") {
            // A type or relation read from its name is its name again as text, not its OID.
            if (inner.type == 2206 && !inner.sql.starts_with("regtype_out("))
                return {"regtype_out(" + inner.sql + ")", oid ? oid : 25};
            // A regclass read from a name goes back to its name as text, so
            // 'pg_class'::regclass::text is the name, not the number.
            if (inner.type == 2205 && inner.sql.starts_with("regclass_in("))
                return {"regclass_out(" + inner.sql + ")", oid ? oid : 25};
            // A boolean becomes 'true' or 'false' as text, and stays NULL when it is NULL.
            if (inner.type == 16)
                return {"CASE WHEN " + inner.sql + " IS NULL THEN NULL WHEN " + inner.sql +
                            " THEN 'true' ELSE 'false' END",
                        oid ? oid : 25};
            return {"CAST(" + inner.sql + " AS TEXT)", oid ? oid : 25};
        }
        if (oid == 700 || oid == 701) return {"CAST(" + inner.sql + " AS REAL)", oid};
        if (oid == 1700) return {"CAST(" + inner.sql + " AS NUMERIC)", oid};
        // Any other type passes the value through, typed by the name's OID when it has one.
        return {inner.sql, oid};
    }

    // Accepts either a List node or a plain array of nodes and joins their translations with
    // commas.
    std::string list(const json& nodes) {
        const json& items =
            kindOf(nodes) == "List" ? bodyOf(nodes).value("items", json::array()) : nodes;
        std::string out;
        for (const auto& item : items) out += (out.empty() ? "" : ", ") + expr(item).sql;
        return out;
    }

    // A quoted literal that spells a boolean, as the 1 or 0 a boolean column holds.
    static std::string booleanLiteral(const std::string& sql) {
        // Only quoted text is changed, ignoring case: 'F' gives 0, 'yes' gives 1; anything else,
        // including a column, is returned as it was.
        if (!sql.starts_with("'")) return sql;
        std::string v = text::toLowerASCII(sql);
        if (v == "'t'" || v == "'true'" || v == "'y'" || v == "'yes'" || v == "'on'" || v == "'1'")
            return "1";
        if (v == "'f'" || v == "'false'" || v == "'n'" || v == "'no'" || v == "'off'" || v == "'0'")
            return "0";
        return sql;
    }

    Expr binary(const std::string& op, const Expr& l, const Expr& r) {
        // Names in SQLite do not tell upper from lower case, so name patterns do not either.
        if (op == "~") return {"pg_regex(" + l.sql + ", " + r.sql + ", 1)", 16};
        if (op == "~*") return {"pg_regex(" + l.sql + ", " + r.sql + ", 1)", 16};
        if (op == "!~") return {"NOT pg_regex(" + l.sql + ", " + r.sql + ", 1)", 16};
        if (op == "!~*") return {"NOT pg_regex(" + l.sql + ", " + r.sql + ", 1)", 16};
        // The backslash escape is written out because SQLite's LIKE has no escape character unless
        // one is given, while a PostgreSQL LIKE pattern uses backslash.
        if (op == "~~") return {"(" + l.sql + " LIKE " + r.sql + " ESCAPE '\\')", 16};
        if (op == "!~~") return {"(" + l.sql + " NOT LIKE " + r.sql + " ESCAPE '\\')", 16};
        // ILIKE lowers both sides before LIKE.
        if (op == "~~*")
            return {"(lower(" + l.sql + ") LIKE lower(" + r.sql + ") ESCAPE '\\')", 16};
        if (op == "!~~*")
            return {"(lower(" + l.sql + ") NOT LIKE lower(" + r.sql + ") ESCAPE '\\')", 16};
        static const std::set<std::string> comparisons = {"=", "<>", "!=", "<", ">", "<=", ">="};
        if (comparisons.contains(op)) {
            // A boolean column is kept as 1 and 0: a literal it is compared with is read as
            // a boolean, so indisprimary = 'f' holds where it does on PostgreSQL.
            auto asBoolean = [](const Expr& other, const Expr& literal) {
                if (other.type != 16) return literal.sql;
                return booleanLiteral(literal.sql);
            };
            // Each side's literal is read as a boolean when the other side is typed boolean:
            // indisprimary = 'f' gives (indisprimary = 0), and 'f' = indisprimary works the same
            // way.
            return {"(" + asBoolean(r, l) + " " + op + " " + asBoolean(l, r) + ")", 16};
        }
        static const std::set<std::string> arithmetic = {"+",  "-", "*", "/",  "%",
                                                         "||", "&", "|", "<<", ">>"};
        if (arithmetic.contains(op))
            return {"(" + l.sql + " " + op + " " + r.sql + ")", op == "||" ? 25 : 0};
        unsupported("operator " + op);
    }

    Expr aExpr(const json& b) {
        std::string kind = b.value("kind", "AEXPR_OP");
        std::string op = lastName(b["name"]);
        if (kind == "AEXPR_OP") {
            if (!b.contains("lexpr")) {
                Expr r = expr(b["rexpr"]);
                // A prefix minus or plus keeps its operand's type; other prefix operators are
                // refused.
                if (op == "-" || op == "+") return {"(" + op + r.sql + ")", r.type};
                unsupported("prefix operator " + op);
            }
            return binary(op, expr(b["lexpr"]), expr(b["rexpr"]));
        }
        if (kind == "AEXPR_LIKE" || kind == "AEXPR_ILIKE")
            return binary(op, expr(b["lexpr"]), expr(b["rexpr"]));
        if (kind == "AEXPR_OP_ANY" || kind == "AEXPR_OP_ALL") {
            Expr l = expr(b["lexpr"]);
            const json& r = b["rexpr"];
            bool any = kind == "AEXPR_OP_ANY";
            // Only = ANY and <> ALL are supported, as IN and NOT IN; an empty ARRAY[] gives a
            // constant, 0 for ANY and 1 for ALL.
            if ((op == "=" && any) || (op == "<>" && !any)) {
                std::string negate = any ? "" : "NOT ";
                if (kindOf(r) == "A_ArrayExpr") {
                    const json& items = bodyOf(r).value("elements", json::array());
                    if (items.empty()) return {any ? "0" : "1", 16};
                    return {"(" + l.sql + " " + negate + "IN (" + list(items) + "))", 16};
                }
                if (kindOf(r) == "TypeCast" && kindOf(bodyOf(r)["arg"]) == "A_Const") {
                    // '{a,b}'::text[]
                    Expr arr = expr(r);
                    return {"(" + negate + "pg_array_contains(" + arr.sql + ", " + l.sql + "))",
                            16};
                }
                // Any other array, such as a column or a cast literal '{a,b}'::text[], is tested
                // with pg_array_contains.
                return {"(" + negate + "pg_array_contains(" + expr(r).sql + ", " + l.sql + "))",
                        16};
            }
            unsupported("operator " + op + (any ? " ANY" : " ALL"));
        }
        if (kind == "AEXPR_SIMILAR") {
            // The pattern is rewritten as the regular expression it stands for; a pattern
            // known only when the query runs is not.
            const json& r = b["rexpr"];
            // The parser wraps the pattern in similar_to_escape(pattern[, escape]); the escape
            // defaults to a backslash when only the pattern is given.
            const json& escapeCall = bodyOf(r);
            if (kindOf(r) != "FuncCall" || lastName(escapeCall["funcname"]) != "similar_to_escape")
                unsupported("SIMILAR TO without its escape function");
            const json& parts = escapeCall.value("args", json::array());
            auto constantText = [&](const json& node) -> std::optional<std::string> {
                if (kindOf(node) != "A_Const" || !bodyOf(node).contains("sval"))
                    return std::nullopt;
                return bodyOf(node)["sval"].value("sval", "");
            };
            auto pattern = parts.empty() ? std::nullopt : constantText(parts[0]);
            std::optional<std::string> escape = std::string("\\");
            if (parts.size() > 1) escape = constantText(parts[1]);
            // A pattern or escape that is not a constant string, or an escape longer than one
            // character, is refused because the regex must be built here.
            if (!pattern || !escape || escape->size() > 1)
                unsupported("SIMILAR TO with a pattern that is not a constant");
            std::string regex = quoteLiteral(similarToRegex(*pattern, *escape));
            std::string test = "pg_regex(" + expr(b["lexpr"]).sql + ", " + regex + ", 1)";
            // NOT SIMILAR TO arrives as operator !~ and negates the test.
            return {op == "!~" ? "(NOT " + test + ")" : test, 16};
        }
        if (kind == "AEXPR_IN") {
            // NOT IN arrives as operator <>.
            std::string negate = op == "<>" ? "NOT " : "";
            return {"(" + expr(b["lexpr"]).sql + " " + negate + "IN (" + list(b["rexpr"]) + "))",
                    16};
        }
        // SQLite's IS and IS NOT compare NULLs as values, matching IS NOT DISTINCT FROM and IS
        // DISTINCT FROM.
        if (kind == "AEXPR_DISTINCT")
            return {"(" + expr(b["lexpr"]).sql + " IS NOT " + expr(b["rexpr"]).sql + ")", 16};
        if (kind == "AEXPR_NOT_DISTINCT")
            return {"(" + expr(b["lexpr"]).sql + " IS " + expr(b["rexpr"]).sql + ")", 16};
        if (kind == "AEXPR_NULLIF")
            return {"nullif(" + expr(b["lexpr"]).sql + ", " + expr(b["rexpr"]).sql + ")", 0};
        if (kind == "AEXPR_BETWEEN" || kind == "AEXPR_NOT_BETWEEN") {
            // The two bounds arrive as a two-item list.
            const json& bounds = bodyOf(b["rexpr"])["items"];
            return {"(" + expr(b["lexpr"]).sql + (kind == "AEXPR_NOT_BETWEEN" ? " NOT" : "") +
                        " BETWEEN " + expr(bounds[0]).sql + " AND " + expr(bounds[1]).sql + ")",
                    16};
        }
        unsupported(kind);
    }

    Expr funcCall(const json& b) {
        std::string name = lastName(b["funcname"]);
        // The call is translated without its OVER and the window clause appended; only the
        // frameOptions value 1058 is let through, any other frame is refused.
        if (b.contains("over")) {
            // SQLite runs window functions too; only named windows and frames differ.
            json plain = b;
            plain.erase("over");
            Expr call = funcCall(plain);
            const json& over = b["over"];
            if (over.contains("name") || over.contains("refname"))
                unsupported("named window " + over.value("name", over.value("refname", "")));
            if (over.value("frameOptions", 1058) != 1058) unsupported("window frame");
            std::string window;
            if (over.contains("partitionClause")) {
                window += "PARTITION BY ";
                bool f = true;
                for (const auto& p : over["partitionClause"]) {
                    window += (f ? "" : ", ") + expr(p).sql;
                    f = false;
                }
            }
            if (over.contains("orderClause")) {
                window += std::string(window.empty() ? "" : " ") + "ORDER BY ";
                bool f = true;
                for (const auto& item : over["orderClause"]) {
                    window += (f ? "" : ", ") + sortBy(bodyOf(item));
                    f = false;
                }
            }
            static const std::set<std::string> counting = {"row_number", "rank", "dense_rank",
                                                           "ntile", "count"};
            // Counting window functions are typed 20; the others keep the inner call's type.
            return {call.sql + " OVER (" + window + ")", counting.contains(name) ? 20 : call.type};
        }
        // count(*) is the only aggregate allowed with *.
        if (b.value("agg_star", false)) {
            if (name != "count") unsupported(name + "(*)");
            return {"count(*)", 20};
        }
        const json& args = b.value("args", json::array());
        std::string distinct = b.value("agg_distinct", false) ? "DISTINCT " : "";
        std::string order;
        if (b.contains("agg_order")) {
            for (const auto& item : b["agg_order"])
                order += (order.empty() ? " ORDER BY " : ", ") + sortBy(bodyOf(item));
        }
        if (b.contains("agg_filter")) unsupported("FILTER on " + name);
        // DISTINCT and the aggregate's ORDER BY go inside the call: count(DISTINCT x) stays as
        // written.
        auto call = [&](const std::string& fn, std::int32_t type) -> Expr {
            return {fn + "(" + distinct + list(args) + order + ")", type};
        };
        if (name == "count") return call("count", 20);
        // string_agg(attname, ',' ORDER BY attnum DESC) becomes pg_ordered_agg(attname, ',',
        // attnum, 1): each sort key is followed by 1 for descending, 0 otherwise; array_agg passes
        // NULL as the separator.
        if ((name == "string_agg" || name == "array_agg") && b.contains("agg_order")) {
            // SQLite's group_concat takes no ORDER BY here: an aggregate of the mirror's own
            // sorts by the keys it is given.
            std::size_t wanted = name == "string_agg" ? 2 : 1;
            if (args.size() != wanted)
                unsupported(name + " with " + std::to_string(args.size()) + " arguments");
            std::string keys;
            for (const auto& item : b["agg_order"]) {
                const json& by = bodyOf(item);
                if (by.value("sortby_dir", "SORTBY_DEFAULT") == "SORTBY_USING")
                    unsupported("ORDER BY USING");
                keys += ", " + expr(by["node"]).sql + ", " +
                        (by.value("sortby_dir", "") == "SORTBY_DESC" ? "1" : "0");
            }
            if (!distinct.empty()) unsupported(name + " with DISTINCT and ORDER BY");
            std::string separator = name == "string_agg" ? expr(args[1]).sql : "NULL";
            Expr value = elementOf(args[0]);
            return {"pg_ordered_agg(" + value.sql + ", " + separator + keys + ")",
                    name == "string_agg" ? 25 : arrayTypeOf(value.type)};
        }
        // Without an ORDER BY, string_agg maps straight to group_concat with the same arguments.
        if (name == "string_agg") return call("group_concat", 25);
        if (name == "array_agg") {
            if (args.size() != 1) unsupported("array_agg with several arguments");
            Expr value = elementOf(args[0]);
            // No rows make NULL, not an empty array (ARRAY(subquery) is what gives '{}').
            return {"CASE WHEN count(*) = 0 THEN NULL ELSE '{' || coalesce(group_concat(" +
                        distinct + value.sql + ", ','" + order + "), '') || '}' END",
                    arrayTypeOf(value.type)};
        }
        // Booleans are 1 and 0, so bool_and is their minimum and bool_or their maximum.
        if (name == "bool_and" || name == "every") return {"min(" + list(args) + ")", 16};
        if (name == "bool_or") return {"max(" + list(args) + ")", 16};
        if (name == "json_build_object") return call("json_object", 114);
        if (name == "btrim") return call("trim", 25);
        if (name == "strpos") return call("instr", 23);
        if (name == "substring" || name == "substr") return call("substr", 25);
        if (name == "char_length" || name == "character_length") return call("length", 23);
        // left('abcdef', -2) gives 'abcd'; right('abcdef', 2) gives substr from 5, 'ef';
        // right('abcdef', -2) gives substr from 3, 'cdef'.
        if ((name == "left" || name == "right") && args.size() == 2) {
            // Both are keywords to SQLite. A negative count leaves that many out instead.
            std::string t = expr(args[0]).sql, n = "(" + expr(args[1]).sql + ")";
            if (name == "left")
                return {"substr(" + t + ", 1, CASE WHEN " + n + " >= 0 THEN " + n +
                            " ELSE max(length(" + t + ") + " + n + ", 0) END)",
                        25};
            return {"substr(" + t + ", CASE WHEN " + n + " >= 0 THEN max(length(" + t + ") - " + n +
                        " + 1, 1) ELSE 1 - " + n + " END)",
                    25};
        }
        // The current time in UTC as text ending in +00, typed 1184.
        if (name == "now" || name == "statement_timestamp" || name == "transaction_timestamp")
            return {"strftime('%Y-%m-%d %H:%M:%f+00', 'now')", 1184};
        // NULL arguments are skipped as empty text, so concat('a', NULL) is 'a'; no arguments give
        // ''.
        if (name == "concat") {
            std::string out;
            for (const auto& a : args)
                out +=
                    (out.empty() ? "" : " || ") + std::string("coalesce(") + expr(a).sql + ", '')";
            return {out.empty() ? "''" : "(" + out + ")", 25};
        }
        // Set-returning functions in a target list join the SELECT's series.
        if (isSeriesFunction(name)) return targetSeries(name, args, "x");
        if (name == "pg_get_keywords" || name == "json_each" || name == "regexp_matches" ||
            name == "jsonb_each" || name == "json_array_elements")
            unsupported("set-returning function " + name + " in a target list");
        // Result types by function name; a function not listed keeps its name and gets type 0,
        // leaving the mirror to type its values.
        static const std::map<std::string, std::int32_t> boolFunctions = {
            {"pg_table_is_visible", 16},
            {"pg_type_is_visible", 16},
            {"pg_function_is_visible", 16},
            {"pg_is_in_recovery", 16},
            {"has_table_privilege", 16},
            {"has_schema_privilege", 16},
            {"has_database_privilege", 16},
            {"has_column_privilege", 16},
            {"has_function_privilege", 16},
            {"has_sequence_privilege", 16},
            {"has_any_column_privilege", 16},
            {"pg_has_role", 16},
            {"pg_backend_pid", 23},
            {"pg_cancel_backend", 16},
            {"pg_terminate_backend", 16},
            {"pg_relation_is_publishable", 16},
            {"pg_index_column_has_property", 16},
            {"pg_index_has_property", 16},
            {"pg_indexam_has_property", 16},
            {"pg_partition_ancestors", 2205},
            {"pg_partition_root", 2205},
            {"format_type", 25},
            {"pg_get_userbyid", 19},
            {"pg_encoding_to_char", 19},
            {"current_database", 19},
            {"current_schema", 19},
            {"current_schemas", 1003},
            {"version", 25},
            {"pg_relation_size", 20},
            {"pg_total_relation_size", 20},
            {"pg_table_size", 20},
            {"pg_indexes_size", 20},
            {"inet_server_addr", 869},
            {"inet_server_port", 23},
            {"to_regclass", 2205},
            {"array_length", 23},
            {"array_upper", 23},
            {"array_to_string", 25},
            {"length", 23},
            {"lower", 25},
            {"upper", 25},
            {"pg_get_indexdef", 25},
            {"pg_get_constraintdef", 25},
            {"pg_get_expr", 25},
            {"pg_get_viewdef", 25},
            {"obj_description", 25},
            {"col_description", 25},
            {"shobj_description", 25},
            {"quote_ident", 25},
            {"pg_size_pretty", 25},
            {"txid_current", 20},
            {"current_setting", 25},
            {"acldefault", 1034},
            {"set_config", 25},
            {"to_regtype", 2206},
            {"pg_postmaster_start_time", 1184},
            {"pg_tablespace_location", 25},
            {"pg_get_serial_sequence", 25},
            {"pg_is_other_temp_schema", 16},
            {"pg_is_wal_replay_paused", 16},
            {"cardinality", 23},
            {"array_lower", 23},
        };
        auto it = boolFunctions.find(name);
        if (name == "to_regclass") return {"to_regclass(" + list(args) + ")", 2205};
        return call(name, it == boolFunctions.end() ? 0 : it->second);
    }

    // An aggregated value with its type: a catalog column's own when nothing else tells it,
    // so that array_agg(attname) is a name[] as drivers expect.
    Expr elementOf(const json& node) {
        Expr value = expr(node);
        // Only an untyped bare or qualified column is looked up by its name.
        if (value.type || kindOf(node) != "ColumnRef") return value;
        const json& fields = bodyOf(node)["fields"];
        if (!fields.empty() && kindOf(fields.back()) == "String")
            value.type = CatalogMirror::catalogColumnType(str(fields.back()));
        return value;
    }

    Expr subLink(const json& b) {
        std::string type = b.value("subLinkType", "");
        const json& sub = bodyOf(b["subselect"]);
        // EXISTS reads no column, so the subquery is translated without names or types.
        if (type == "EXISTS_SUBLINK") return {"EXISTS (" + select(sub) + ")", 16};
        if (type == "EXPR_SUBLINK") {
            std::vector<std::int32_t> types;
            std::string inner = select(sub, nullptr, &types);
            // A scalar subquery takes the type of its first column.
            return {"(" + inner + ")", types.empty() ? 0 : types[0]};
        }
        if (type == "ANY_SUBLINK" || type == "ALL_SUBLINK") {
            // = ANY (subquery) becomes IN and <> ALL becomes NOT IN; a missing operator name means
            // =.
            std::string op = b.contains("operName") ? lastName(b["operName"]) : "=";
            bool any = type == "ANY_SUBLINK";
            if (!((op == "=" && any) || (op == "<>" && !any)))
                unsupported("operator " + op + " on a subquery");
            return {"(" + expr(b["testexpr"]).sql + (any ? " IN (" : " NOT IN (") + select(sub) +
                        "))",
                    16};
        }
        if (type == "ARRAY_SUBLINK") {
            std::vector<std::int32_t> types;
            // ARRAY(SELECT attname ... ORDER BY attnum) becomes SELECT array_agg(attname ORDER BY
            // attnum) ..., and coalesce makes no rows '{}' instead of the aggregate's NULL.
            if (auto aggregated = arrayOfPlainSelect(sub)) {
                std::string inner = select(*aggregated, nullptr, &types);
                return {"coalesce((" + inner + "), '{}')", types.empty() ? 1009 : types[0]};
            }
            // Otherwise the subquery runs inside a FROM, its first column aliased __value, and its
            // values are joined into '{...}'.
            std::string inner = select(sub, nullptr, &types, true);
            return {"(SELECT '{' || coalesce(group_concat(__value, ','), '') || '}' FROM (" +
                        inner + "))",
                    arrayTypeOf(types.empty() ? 0 : types[0])};
        }
        unsupported(type);
    }

    // ARRAY(SELECT x FROM ... ORDER BY k) as SELECT array_agg(x ORDER BY k) FROM ...: SQLite
    // lets a subquery in FROM read no column of the query around it, so the aggregate runs on
    // the subquery's own rows. Only for one plain SELECT of one value.
    static std::optional<json> arrayOfPlainSelect(const json& sub) {
        if (sub.value("op", "SETOP_NONE") != "SETOP_NONE" || sub.contains("valuesLists") ||
            sub.contains("groupClause") || sub.contains("havingClause") ||
            sub.contains("distinctClause") || sub.contains("limitCount") ||
            sub.contains("limitOffset") || sub.contains("withClause") ||
            sub.contains("windowClause") || !sub.contains("targetList") ||
            sub["targetList"].size() != 1)
            return std::nullopt;
        static const std::set<std::string> aggregates = {
            "count",    "sum",     "min",   "max",      "avg",       "array_agg",   "string_agg",
            "bool_and", "bool_or", "every", "json_agg", "jsonb_agg", "group_concat"};
        bool aggregate = false;
        // A target that already aggregates, or holds a subquery, cannot be wrapped in array_agg.
        walk(sub["targetList"], [&](std::string_view kind, const json& b) {
            if (kind == "FuncCall" && (aggregates.contains(lastName(b["funcname"])) ||
                                       b.contains("over") || b.value("agg_star", false)))
                aggregate = true;
            if (kind == "SubLink") aggregate = true; // its own FROM is not ours to judge
        });
        if (aggregate) return std::nullopt;
        // A FuncCall body for array_agg over the one target, with the subquery's ORDER BY moved
        // into the aggregate.
        json call = {{"funcname", json::array({json{{"String", {{"sval", "array_agg"}}}}})},
                     {"args", json::array({bodyOf(sub["targetList"][0])["val"]})}};
        if (sub.contains("sortClause")) call["agg_order"] = sub["sortClause"];
        // The copy keeps the subquery's FROM and WHERE but drops its ORDER BY, which now lives in
        // the aggregate.
        json out = sub;
        out.erase("sortClause");
        out["targetList"] = json::array({json{{"ResTarget", {{"val", {{"FuncCall", call}}}}}}});
        return out;
    }

    // (composite).field: the fields of _pg_expandarray, called here or made a column of a
    // subquery.
    std::string field(const json& arg, const std::string& name) {
        // Only x and n, the fields of _pg_expandarray, can be selected.
        if (name != "x" && name != "n") unsupported("field selection ." + name);
        // (_pg_expandarray(a)).x called in place becomes part of the SELECT's series.
        if (kindOf(arg) == "FuncCall" && lastName(bodyOf(arg)["funcname"]) == "_pg_expandarray")
            return targetSeries("_pg_expandarray", bodyOf(arg).value("args", json::array()), name)
                .sql;
        if (kindOf(arg) == "ColumnRef") {
            const json& fields = bodyOf(arg)["fields"];
            std::string column = fields.empty() ? "" : str(fields.back());
            // A column a subquery made from the composite: keys.x reads "keys" and keys.n reads
            // "keys.n", keeping any qualifier, e.g. t."keys.n".
            if (composites_.contains(column)) {
                std::string out;
                for (std::size_t k = 0; k + 1 < fields.size(); ++k)
                    out += quoteIdent(str(fields[k])) + ".";
                return out + quoteIdent(name == "x" ? column : column + ".n");
            }
        }
        unsupported("field selection ." + name);
    }

    // Dispatches one expression node by its kind; kinds not handled are refused by name.
    Expr expr(const json& node) {
        auto kind = kindOf(node);
        const json& b = bodyOf(node);
        if (kind == "ColumnRef") return columnRef(b);
        if (kind == "A_Const") return constant(b);
        if (kind == "TypeCast") return cast(b);
        if (kind == "A_Expr") return aExpr(b);
        if (kind == "FuncCall") return funcCall(b);
        if (kind == "SubLink") return subLink(b);
        if (kind == "CollateClause") return expr(b["arg"]);
        if (kind == "BoolExpr") {
            std::string op = b.value("boolop", "AND_EXPR");
            // NOT takes the first argument only; AND and OR join all of theirs.
            if (op == "NOT_EXPR") return {"(NOT " + expr(b["args"][0]).sql + ")", 16};
            std::string word = op == "AND_EXPR" ? " AND " : " OR ";
            std::string out;
            for (const auto& a : b["args"]) out += (out.empty() ? "" : word) + expr(a).sql;
            return {"(" + out + ")", 16};
        }
        if (kind == "NullTest")
            return {"(" + expr(b["arg"]).sql +
                        (b.value("nulltesttype", "IS_NULL") == "IS_NULL" ? " IS NULL"
                                                                         : " IS NOT NULL") +
                        ")",
                    16};
        if (kind == "BooleanTest") {
            std::string t = b.value("booltesttype", "IS_TRUE");
            std::string a = expr(b["arg"]).sql;
            if (t == "IS_TRUE") return {"(" + a + " IS TRUE)", 16};
            if (t == "IS_NOT_TRUE") return {"(" + a + " IS NOT TRUE)", 16};
            if (t == "IS_FALSE") return {"(" + a + " IS FALSE)", 16};
            if (t == "IS_NOT_FALSE") return {"(" + a + " IS NOT FALSE)", 16};
            // IS UNKNOWN is IS NULL; the remaining kind, IS NOT UNKNOWN, is IS NOT NULL.
            if (t == "IS_UNKNOWN") return {"(" + a + " IS NULL)", 16};
            return {"(" + a + " IS NOT NULL)", 16};
        }
        // A CASE is typed by the first WHEN result whose type is known; the ELSE result never sets
        // the type.
        if (kind == "CaseExpr") {
            std::string out = "CASE";
            Expr subject;
            if (b.contains("arg")) {
                subject = expr(b["arg"]);
                out += " " + subject.sql;
            }
            std::int32_t type = 0;
            for (const auto& w : b["args"]) {
                const json& when = bodyOf(w);
                Expr result = expr(when["result"]);
                if (!type) type = result.type;
                // CASE attnotnull WHEN 't': the literal is read as a boolean, as in a comparison.
                Expr test = expr(when["expr"]);
                // When the CASE subject is a boolean column, each WHEN literal such as 't' is read
                // as 1 or 0.
                if (subject.type == 16) test.sql = booleanLiteral(test.sql);
                out += " WHEN " + test.sql + " THEN " + result.sql;
            }
            if (b.contains("defresult")) out += " ELSE " + expr(b["defresult"]).sql;
            return {out + " END", type};
        }
        if (kind == "CoalesceExpr") {
            const json& args = b["args"];
            Expr first = expr(args[0]);
            // A single-argument coalesce is just its argument.
            if (args.size() == 1) return {first.sql, first.type};
            return {"coalesce(" + list(args) + ")", first.type};
        }
        if (kind == "MinMaxExpr") {
            // GREATEST and LEAST map to SQLite's scalar max and min over the same arguments.
            std::string fn = b.value("op", "") == "IS_GREATEST" ? "max" : "min";
            return {fn + "(" + list(b["args"]) + ")", 0};
        }
        if (kind == "A_ArrayExpr")
            return {"pg_array(" + list(b.value("elements", json::array())) + ")", 0};
        if (kind == "A_Indirection") {
            Expr base = expr(b["arg"]);
            std::string out = base.sql;
            // A catalog name (typname, relname, ...) is a fixed array of characters:
            // typname[0] is its first one (pg_dump tells array types by it).
            const json& ind = b["indirection"];
            if (kindOf(b["arg"]) == "ColumnRef" && ind.size() == 1 &&
                kindOf(ind[0]) == "A_Indices" && !bodyOf(ind[0]).value("is_slice", false)) {
                const json& fields = bodyOf(b["arg"])["fields"];
                std::string column = kindOf(fields.back()) == "String" ? str(fields.back()) : "";
                // A name column of four letters plus "name" and no underscore (typname, relname)
                // is indexed as characters: typname[0] gives substr(typname, (0) + 1, 1), its
                // first character, typed 18.
                if (column.size() > 4 && column.ends_with("name") &&
                    column.find('_') == std::string::npos)
                    return {"substr(" + out + ", (" + expr(bodyOf(ind[0])["uidx"]).sql +
                                ") + 1, 1)",
                            18};
            }
            // Indirections apply left to right: a field name goes through field(), a subscript
            // wraps the value in pg_array_get.
            for (const auto& ind : b["indirection"]) {
                if (kindOf(ind) == "String") {
                    out = field(b["arg"], str(ind));
                    continue;
                }
                if (kindOf(ind) != "A_Indices") unsupported("field selection");
                const json& idx = bodyOf(ind);
                if (idx.value("is_slice", false)) unsupported("array slices");
                out = "pg_array_get(" + out + ", " + expr(idx["uidx"]).sql + ")";
            }
            return {out, 0};
        }
        if (kind == "SQLValueFunction") {
            std::string op = b.value("op", "");
            // The session's own names, which the mirror's functions know.
            if (op == "SVFOP_CURRENT_USER" || op == "SVFOP_CURRENT_ROLE" ||
                op == "SVFOP_SESSION_USER" || op == "SVFOP_USER")
                return {"current_user()", 19};
            if (op == "SVFOP_CURRENT_CATALOG") return {"current_database()", 19};
            // current_schema is always public here.
            if (op == "SVFOP_CURRENT_SCHEMA") return {"'public'", 19};
            if (op == "SVFOP_CURRENT_DATE") return {"date('now')", 1082};
            // Any other value function (current_timestamp and the like) reads as the current UTC
            // timestamp.
            return {"strftime('%Y-%m-%d %H:%M:%f+00', 'now')", 1184};
        }
        if (kind == "ParamRef")
            unsupported("parameters ($" + std::to_string(b.value("number", 0)) + ")");
        if (kind == "RowExpr") unsupported("row constructors");
        unsupported(std::string(kind));
    }
};

} // namespace

namespace CatalogQuery {

// True only for a SELECT that touches the catalog and no user relation. Two walks are made: CTE
// names are collected first, so a reference to one is recognized wherever the walk meets it
// relative to its definition.
bool readsCatalog(const nlohmann::json& statement,
                  const std::function<bool(const std::string&)>& isUserRelation) {
    auto kind = kindOf(statement);
    if (kind != "SelectStmt") return false;
    bool catalog = false, userRelation = false, anyRelation = false;
    // A WITH query's own names are neither the catalog's nor the user's tables.
    std::set<std::string> queryNames;
    walk(statement, [&](std::string_view k, const json& b) {
        if (k == "CommonTableExpr") queryNames.insert(b.value("ctename", ""));
    });
    walk(statement, [&](std::string_view k, const json& b) {
        if (k == "RangeVar") {
            anyRelation = true;
            std::string schema = b.value("schemaname", "");
            std::string name = b.value("relname", "");
            // A bare name that a WITH clause defines counts as neither catalog nor user relation.
            if (schema.empty() && queryNames.contains(name)) return;
            if (schema == "pg_catalog" || schema == "information_schema")
                catalog = true;
            else if (schema.empty() && name.starts_with("pg_") && !isUserRelation(name))
                catalog = true;
            else
                userRelation = true;
        } else if (k == "FuncCall") {
            std::string name = lastName(b["funcname"]);
            // A function qualified with pg_catalog marks the statement as a catalog query whatever
            // its name.
            if (b["funcname"].size() > 1 && str(b["funcname"][0]) == "pg_catalog") catalog = true;
            // pg_typeof is about a value, not the catalog: the statement translator answers it.
            if (catalogFunctions.contains(name) || (name.starts_with("pg_") && name != "pg_typeof"))
                catalog = true;
        } else if (k == "TypeCast") {
            std::string type = lastName(b["typeName"]["names"]);
            // Any reg* cast (regclass, regtype, ...) needs the mirror's name lookups.
            if (type.starts_with("reg")) catalog = true;
        } else if (k == "SQLValueFunction") {
            std::string op = b.value("op", "");
            // current_user, current_role, current_schema and current_catalog read session or
            // catalog names; current_date and the like do not mark the statement.
            if (op.find("USER") != std::string::npos || op.find("ROLE") != std::string::npos ||
                op.find("SCHEMA") != std::string::npos || op.find("CATALOG") != std::string::npos)
                catalog = true;
        }
    });
    (void)anyRelation;
    // A query that joins the user's tables with the catalog cannot be run in one place.
    return catalog && !userRelation;
}

// Each call builds a new Translator, so no state carries over between statements.
Translation translate(const nlohmann::json& statement, std::string_view sql) {
    Translator t(sql);
    return t.statement(statement);
}

} // namespace CatalogQuery

// Column types of a plain single SELECT over user tables: one entry per target, * expanded to its
// columns, nullopt for a column whose type is not known; nullopt for the whole answer when the
// query does not fit or anything throws.
std::optional<std::vector<std::optional<ColumnDef>>> resultColumnTypes(const std::string& sql,
                                                                       Backend& backend) {
    try {
        auto parsed = pgparse::parse(sql);
        if (!parsed.ok()) return std::nullopt;
        auto statements = parsed.statements();
        if (statements.size() != 1 || kindOf(*statements[0]) != "SelectStmt") return std::nullopt;
        const json& s = bodyOf(*statements[0]);
        if (s.value("op", "SETOP_NONE") != "SETOP_NONE" || s.contains("valuesLists"))
            return std::nullopt;
        // The mirror may be trusted through the backend's schema-change count rather than asked
        // for the version each time.
        auto mirror = catalogFor(backend, true);
        // Names in FROM: alias or table name -> table name (user tables only).
        std::map<std::string, std::string> tables;
        std::vector<std::string> order;
        // Every RangeVar in FROM or inside joins is recorded by alias; subqueries and functions
        // are not, so their columns stay untyped.
        std::function<void(const json&)> collect = [&](const json& item) {
            auto kind = kindOf(item);
            const json& b = bodyOf(item);
            if (kind == "RangeVar") {
                std::string name = b.value("relname", "");
                std::string alias =
                    b.contains("alias") ? b["alias"].value("aliasname", name) : name;
                tables[alias] = name;
                order.push_back(name);
            } else if (kind == "JoinExpr") {
                collect(b["larg"]);
                collect(b["rarg"]);
            }
        };
        for (const auto& item : s.value("fromClause", json::array())) collect(item);
        std::vector<std::optional<ColumnDef>> result;
        auto typed = [&](const std::string& name, CatalogMirror::PgType type) {
            return ColumnDef{name, type.oid, -1, type.typmod};
        };
        for (const auto& target : s.value("targetList", json::array())) {
            const json& t = bodyOf(target);
            const json& val = t["val"];
            std::string alias = t.value("name", "");
            if (kindOf(val) == "ColumnRef") {
                const json& fields = bodyOf(val)["fields"];
                if (!fields.empty() && kindOf(fields.back()) == "A_Star") {
                    // Every column of the named table, or of each table in order.
                    std::vector<std::string> which;
                    // t.* takes the named table only, and an unknown qualifier gives up on the
                    // whole answer; a bare * takes every table in FROM order.
                    if (fields.size() == 2) {
                        auto it = tables.find(str(fields[0]));
                        if (it == tables.end()) return std::nullopt;
                        which.push_back(it->second);
                    } else {
                        which = order;
                    }
                    for (const auto& table : which) {
                        std::string quoted = SchemaTranslator::quoteIdentifier(table);
                        auto columns =
                            backend.execute(SQLiteTarget::hasTableXinfo(backend.shellVersion())
                                                ? "SELECT name FROM pragma_table_xinfo(" + quoted +
                                                      ") WHERE hidden IN (0, 2, 3) ORDER BY cid"
                                                : "SELECT name FROM pragma_table_info(" + quoted +
                                                      ") ORDER BY cid");
                        if (!columns) return std::nullopt;
                        for (const auto& row : columns->rows) {
                            std::string column = SchemaTranslator::textualForm(row[0]);
                            auto type = mirror->columnType(table, column);
                            result.push_back(type ? std::optional(typed(column, *type))
                                                  : std::nullopt);
                        }
                    }
                    continue;
                }
                std::string column = str(fields.back());
                std::optional<CatalogMirror::PgType> type;
                if (fields.size() == 2) {
                    auto it = tables.find(str(fields[0]));
                    if (it != tables.end()) type = mirror->columnType(it->second, column);
                } else {
                    // A bare column takes its type from the first table in FROM order that has a
                    // column of that name.
                    for (const auto& table : order)
                        if ((type = mirror->columnType(table, column))) break;
                }
                // The alias names the column when given, otherwise the column's own name.
                result.push_back(type ? std::optional(typed(alias.empty() ? column : alias, *type))
                                      : std::nullopt);
                continue;
            }
            if (kindOf(val) == "TypeCast") {
                const json& typeName = bodyOf(val)["typeName"];
                std::int32_t oid = CatalogMirror::typeOidByName(lastName(typeName["names"]));
                // A cast to a known non-array type fixes the column's type; it is named ?column?
                // when there is no alias, and its typmod is left to ColumnDef's default.
                if (oid && !typeName.contains("arrayBounds")) {
                    result.push_back(ColumnDef{alias.empty() ? "?column?" : alias, oid, -1});
                    continue;
                }
            }
            // Any other expression gets no type, leaving it for the caller to find.
            result.push_back(std::nullopt);
        }
        return result;
    } catch (...) {
        // Parse or lookup errors of any kind mean the types are simply unknown, never an error for
        // the caller.
        return std::nullopt;
    }
}

} // namespace quillhaven
