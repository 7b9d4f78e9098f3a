// Statements: queries with every clause, INSERT/UPDATE/DELETE, transaction control, CREATE
// TABLE and DROP, from PostgreSQL's tree to SQLite's syntax.

#include "model/PGTypes.h"
#include "support/Text.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"

#include <set>

namespace quillhaven::translated {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;
namespace T = PGTypeOID;

namespace {

// Lowercases ASCII letters only; every name comparison in this code (CTE lookup, column matching,
// duplicate checks) goes through it, so names match case-insensitively, and non-ASCII letters must
// match exactly.
std::string lower(std::string_view s) {
    return text::toLowerASCII(s);
}

// The WITH names of one query, visible until it is translated.
class CteFrame {
public:
    // Pushes an empty name map when constructed and pops it when destroyed, so CTE names that
    // withClause stores in ctes_.back() disappear on any exit from the declaring statement's
    // scope, exceptions included. Copying is deleted because two copies would pop the stack twice.
    explicit CteFrame(std::vector<std::map<std::string, Relation>>& stack) : stack_(stack) {
        stack_.emplace_back();
    }
    ~CteFrame() { stack_.pop_back(); }
    CteFrame(const CteFrame&) = delete;
    CteFrame& operator=(const CteFrame&) = delete;

private:
    // A reference to the generator's CTE stack, so a frame must not outlive the generator that
    // owns it.
    std::vector<std::map<std::string, Relation>>& stack_;
};

// Builds the column description sent to the client. Type 0 means the type is unknown, and then no
// description is given. unknownType is reported as text. The length comes from the PGType table,
// or is -1 when the OID is not in it, and the typmod passes through unchanged.
std::optional<ColumnDef> reported(const Column& c) {
    if (c.type == 0) return std::nullopt;
    std::int32_t oid = c.type;
    if (oid == unknownType) oid = T::text;
    const PGType* type = findPGType(oid);
    // For example, an int4 column gets its length from findPGType(int4); a type missing from the
    // table gets -1, which PostgreSQL also uses for variable-length types.
    return ColumnDef{c.name, oid, static_cast<std::int16_t>(type ? type->len : -1), c.typmod};
}

// Packs the SQLite text with column descriptions. The columns are set only when the result's shape
// is fully known. When it is not, the Translation's columns member is left as it was
// default-constructed.
SQLTranslator::Translation rowsOf(std::string sql, const std::vector<Column>& columns,
                                  bool complete) {
    SQLTranslator::Translation t;
    t.sql = std::move(sql);
    if (complete) {
        std::vector<std::optional<ColumnDef>> out;
        // Each column gives one entry, so the entries stay in result order even when a column's
        // type is unknown (nullopt).
        for (const auto& c : columns) out.push_back(reported(c));
        t.columns = std::move(out);
    }
    return t;
}

} // namespace

// Accepts only unqualified names or names in schema "public"; any catalog-qualified name is
// refused. Returns the bare relname, or an empty string when the node has none.
std::string StatementGenerator::relationName(const json& rangeVar) {
    std::string schema = rangeVar.value("schemaname", "");
    if (!schema.empty() && schema != "public")
        refuse("relations in schema \"" + schema + "\" are not supported");
    if (rangeVar.contains("catalogname")) refuse("cross-database references are not implemented");
    return rangeVar.value("relname", "");
}

// Looks through the CTE frames from the innermost outward, so a WITH name in a nested query hides
// an outer one, and any WITH name hides a table of the same name. Only when no frame has the name
// does the schema provide the columns.
std::vector<Column> StatementGenerator::relationColumns(const std::string& name, bool& complete) {
    for (auto frame = ctes_.rbegin(); frame != ctes_.rend(); ++frame) {
        auto found = frame->find(lower(name));
        if (found != frame->end()) {
            // A CTE passes on its own completeness, so a recursive CTE that is still a placeholder
            // makes every query over it incomplete.
            complete = found->second.complete;
            return found->second.columns;
        }
    }
    std::vector<Column> columns;
    auto known = schema_.columns(name);
    // A table unknown to the schema gives no columns and complete = false. References to it still
    // translate, but * and column descriptions cannot be resolved.
    complete = known.has_value();
    if (known)
        for (const auto& c : *known) {
            // For varchar and bpchar the typmod is the length plus PostgreSQL's 4-byte header:
            // varchar(10) has typmod 14 and so length 10. Typmod -1 (no length) fails the >= 4
            // test and gives -1.
            bool sized = (c.typeOID == T::varchar || c.typeOID == T::bpchar) && c.typmod >= 4;
            // A numeric(p,s) typmod is ((p << 16) | s) + 4, so masking the low 16 bits of typmod -
            // 4 gives the scale. For example, numeric(10,2) has typmod 655366, and (655366 - 4) &
            // 0xffff = 2. Other types get scale -1.
            columns.push_back(
                {c.name,
                 c.typeOID,
                 c.typeOID == T::numeric && c.typmod >= 4 ? (c.typmod - 4) & 0xffff : -1,
                 false,
                 sized ? c.typmod - 4 : -1,
                 c.typmod,
                 {},
                 c.defaultSQL,
                 c.serial});
        }
    return columns;
}

// ---- queries ----

std::string StatementGenerator::withClause(const json& with, const Scope* outer) {
    // In both PostgreSQL and SQLite, RECURSIVE applies to the whole WITH list, so one flag covers
    // every CTE below.
    bool recursive = with.value("recursive", false);
    std::string out = recursive ? "WITH RECURSIVE " : "WITH ";
    bool first = true;
    // CTEs are translated in order, and each is stored in the caller's current frame, so later
    // CTEs and the main query can refer to earlier ones. The caller must have pushed a CteFrame
    // first, because this writes into ctes_.back().
    for (const auto& node : with["ctes"]) {
        const json& cte = bodyOf(node);
        std::string name = cte.value("ctename", "");
        std::vector<std::string> aliases;
        // Alias column names rename result columns by position. Any aliases beyond the query's
        // column count are still written into the SQL, but they rename nothing here.
        for (const auto& a : cte.value("aliascolnames", json::array())) aliases.push_back(str(a));
        // [NOT] MATERIALIZED only guides PostgreSQL's planner; the rows are the same without.
        const json& query = cte["ctequery"];
        // Only SELECT bodies are accepted. INSERT, UPDATE or DELETE inside WITH is refused before
        // anything is registered.
        if (kindOf(query) != "SelectStmt")
            refuse("data-modifying statements in WITH are not supported");
        // The placeholder has no columns and is not complete. A recursive reference resolves to it
        // until the real columns are known.
        Relation self{name, {}, false};
        // A recursive CTE refers to itself, so its name must resolve before its body is
        // translated. For a UNION body, the left (seed) arm is translated alone only to learn the
        // column names and types; that SQL is discarded. A non-compound body keeps the empty,
        // incomplete placeholder.
        if (recursive) {
            // The recursive part sees the columns the first part gives.
            const json& q = bodyOf(query);
            if (q.value("op", "SETOP_NONE") != "SETOP_NONE") {
                Query seed = select(q["larg"], outer);
                self.columns = seed.columns;
                for (std::size_t k = 0; k < aliases.size() && k < self.columns.size(); ++k)
                    self.columns[k].name = aliases[k];
                self.complete = seed.complete;
            }
            // The placeholder is stored before the full body is translated, so the self-reference
            // inside the body finds it in this frame.
            ctes_.back()[lower(name)] = self;
        }
        // The full body is translated with the outer scope, not with any FROM scope, so a CTE sees
        // only enclosing queries and earlier CTEs. The entry stored next replaces the placeholder.
        Query q = select(bodyOf(query), outer);
        Relation relation{name, q.columns, q.complete};
        for (std::size_t k = 0; k < aliases.size() && k < relation.columns.size(); ++k)
            relation.columns[k].name = aliases[k];
        ctes_.back()[lower(name)] = relation;
        // Produces, for example, WITH "x"("a", "b") AS (SELECT ...), "y" AS (...). The trailing
        // space lets the caller put the main statement straight after it.
        out += (first ? "" : ", ") + quoteName(name);
        if (!aliases.empty()) {
            out += "(";
            for (std::size_t k = 0; k < aliases.size(); ++k)
                out += (k ? ", " : "") + quoteName(aliases[k]);
            out += ")";
        }
        out += " AS (" + q.sql + ")";
        first = false;
    }
    return out + " ";
}

// Translates one FROM entry, appends its Relation to scope.relations, and sets lastStar_ to that
// entry's column list for * expansion, or to nullopt when it is not known. select reads lastStar_
// right after each call, so the order of these calls matters.
std::string StatementGenerator::fromItem(const json& node, Scope& scope, const Scope* outer) {
    auto kind = kindOf(node);
    const json& b = bodyOf(node);
    // For example, for table t(a, b) written as t AS x(p), the entry becomes (SELECT "a" AS "p",
    // "b" AS "b" FROM "t") AS "x". Columns past the alias list keep their names. It is refused
    // when the relation's columns are unknown or when there are more aliases than columns.
    auto aliasColumns = [&](Relation& r, const json& alias, std::string& sql) {
        std::vector<std::string> names;
        for (const auto& c : alias.value("colnames", json::array())) names.push_back(str(c));
        // With no alias list, the SQL and the columns are left unchanged.
        if (names.empty()) return;
        if (!r.complete || names.size() > r.columns.size())
            refuse("column alias lists on relations whose columns are not known are not "
                   "supported");
        // SQLite has no column alias list: a subquery renames the columns.
        std::string select = "SELECT ";
        for (std::size_t k = 0; k < r.columns.size(); ++k) {
            std::string newName = k < names.size() ? names[k] : r.columns[k].name;
            select += (k ? ", " : "") + quoteName(r.columns[k].name) + " AS " + quoteName(newName);
            r.columns[k].name = newName;
        }
        // The renaming subquery replaces the entry's SQL; the caller still appends the AS name.
        sql = "(" + select + " FROM " + sql + ")";
    };
    if (kind == "RangeVar") {
        std::string name = relationName(b);
        Relation r;
        r.columns = relationColumns(name, r.complete);
        // A relation seen through an alias is known only by that alias, both for qualified column
        // references and for qualified *.
        r.name = b.contains("alias") ? b["alias"].value("aliasname", name) : name;
        std::string sql = quoteName(name);
        if (b.contains("alias")) {
            // The column aliases must be applied before " AS alias" is appended, because the alias
            // has to name the renaming subquery, not the bare table inside it.
            aliasColumns(r, b["alias"], sql);
            sql += " AS " + quoteName(r.name);
        }
        lastStar_ = starOf(r);
        scope.relations.push_back(std::move(r));
        return sql;
    }
    if (kind == "RangeSubselect") {
        // lateralSubquery gets the first chance. If it produces nothing and the subquery is
        // LATERAL, it cannot be translated.
        if (auto sql = lateralSubquery(b, scope)) return *sql;
        if (b.value("lateral", false)) refuse("LATERAL is not supported");
        // The subquery gets the enclosing query's scope, not this FROM list's scope, so it cannot
        // see the entries beside it, as non-LATERAL requires.
        Query q = select(bodyOf(b["subquery"]), outer);
        // Without an alias the relation has an empty name, so starOf gives nullopt and a * over
        // this FROM list has no known column list.
        Relation r{b.contains("alias") ? b["alias"].value("aliasname", "") : "", q.columns,
                   q.complete};
        std::string sql = "(" + q.sql + ")";
        if (b.contains("alias")) {
            std::string inner = "(" + q.sql + ")";
            aliasColumns(r, b["alias"], inner);
            sql = inner;
            sql += " AS " + quoteName(r.name);
        }
        lastStar_ = starOf(r);
        scope.relations.push_back(std::move(r));
        return sql;
    }
    if (kind == "JoinExpr") {
        // Both sides are translated into the same scope, so the ON condition below sees the
        // relations of both. The left side's star is saved first, because translating the right
        // side overwrites lastStar_.
        std::string left = fromItem(b["larg"], scope, outer);
        auto leftStar = lastStar_;
        // leftJoined_ is true only while the right side of a LEFT join is being translated. It is
        // cleared before the ON condition is translated.
        leftJoined_ = b.value("jointype", "JOIN_INNER") == "JOIN_LEFT";
        std::string right = fromItem(b["rarg"], scope, outer);
        leftJoined_ = false;
        auto rightStar = lastStar_;
        // lastStar_ now describes the whole join, so nested joins combine their column lists the
        // same way.
        lastStar_ = joinedStar(b, leftStar, rightStar);
        if (b.contains("alias")) refuse("aliases on joins are not supported");
        std::string type = b.value("jointype", "JOIN_INNER");
        std::string join;
        // With no ON, USING or NATURAL, an inner join is a cross join. Writing CROSS JOIN keeps
        // SQLite from taking the join as one that expects a condition.
        if (type == "JOIN_INNER")
            join = b.contains("quals") || b.contains("usingClause") || b.value("isNatural", false)
                       ? " JOIN "
                       : " CROSS JOIN ";
        else if (type == "JOIN_LEFT")
            join = " LEFT JOIN ";
        else if (type == "JOIN_RIGHT" || type == "JOIN_FULL") {
            // RIGHT and FULL joins depend on the target SQLite version. Other join types (for
            // example semi and anti joins) are refused.
            if (!target_.has(SQLiteVersion::rightFullJoin))
                refuse("RIGHT and FULL joins need sqlite3 3.39 or later");
            join = type == "JOIN_RIGHT" ? " RIGHT JOIN " : " FULL JOIN ";
        } else
            refuse("join type " + type + " is not supported");
        // NATURAL and USING merge the shared columns. mergedColumns tells targetList that an
        // unqualified * must be written out one column at a time, in PostgreSQL's order.
        if (b.value("isNatural", false)) {
            scope.mergedColumns = true;
            return left + " NATURAL" + join + right;
        }
        std::string sql = left + join + right;
        if (b.contains("usingClause")) {
            scope.mergedColumns = true;
            sql += " USING (";
            bool first = true;
            for (const auto& c : b["usingClause"]) {
                sql += (first ? "" : ", ") + quoteName(str(c));
                first = false;
            }
            sql += ")";
        }
        // ON is translated after both sides have added their relations, so references to either
        // side resolve.
        if (b.contains("quals")) sql += " ON " + condition(b["quals"], scope);
        return sql;
    }
    if (kind == "RangeFunction") {
        // functionInFrom gets the first chance. What follows handles only a single plain function
        // call.
        if (auto sql = functionInFrom(b, scope)) return *sql;
        // SQLite's own table-valued functions run as written; their columns type themselves.
        const json& functions = b["functions"];
        // Lists of several functions, LATERAL, WITH ORDINALITY and ROWS FROM are refused, because
        // the Relation built below has no columns for them.
        if (functions.size() != 1 || b.value("lateral", false) || b.value("ordinality", false) ||
            b.value("is_rowsfrom", false))
            refuse("functions in FROM are not supported");
        // The first call of the first function entry; the size check above makes it the only one.
        const json& call = bodyOf(functions[0])["items"][0];
        if (kindOf(call) != "FuncCall") refuse("functions in FROM are not supported");
        const json& f = bodyOf(call);
        // Only the last part of the name is compared. A schema-qualified name has more than one
        // part and is refused below, except in the unnest case, which checks the count itself.
        std::string name = text::toLowerASCII(str(f["funcname"].back()));
        bool sqliteOwn = name == "generate_series" || name == "json_each" || name == "json_tree" ||
                         name.rfind("pragma_", 0) == 0;
        // PostgreSQL's own set-returning functions are refused by name; any other name is
        // left to the shell's allow-list, which refuses what may not reach a shell (42501).
        static const std::set<std::string> postgresOwn{"unnest",
                                                       "generate_subscripts",
                                                       "json_array_elements",
                                                       "jsonb_array_elements",
                                                       "json_array_elements_text",
                                                       "jsonb_array_elements_text",
                                                       "json_each_text",
                                                       "jsonb_each",
                                                       "jsonb_each_text",
                                                       "json_object_keys",
                                                       "jsonb_object_keys",
                                                       "regexp_matches",
                                                       "regexp_split_to_table",
                                                       "string_to_table",
                                                       "now"};
        // unnest of one unqualified argument becomes a json_each over the translated array, so the
        // array's translation must be JSON array text.
        if (name == "unnest" && f["funcname"].size() == 1 &&
            f.value("args", json::array()).size() == 1) {
            // One array's elements in order, as rows of one column.
            Expr array = expr(f["args"][0], scope);
            if (!isArray(array.type))
                refuse("function unnest of a non-array is not supported", "42883");
            // One column named "unnest", typed as the array's element type; complete, because the
            // shape is fixed.
            Relation r{"unnest", {{"unnest", elementTypeOf(array.type)}}, true};
            if (b.contains("alias")) {
                r.name = b["alias"].value("aliasname", name);
                const json colnames = b["alias"].value("colnames", json::array());
                if (colnames.size() > 1) refuse("too many column aliases for unnest", "42601");
                // An alias with no column list names the single column after the alias, as
                // PostgreSQL does for a one-column function. For example, unnest(x) AS u gives the
                // column "u".
                r.columns[0].name = colnames.empty() ? r.name : str(colnames[0]);
            }
            // ORDER BY key keeps the array's order, since json_each gives an array element's index
            // as key. For example, unnest of ARRAY[3,1] yields rows 3, 1 under the column
            // "unnest".
            std::string sql = "(SELECT value AS " + quoteName(r.columns[0].name) +
                              " FROM json_each(" + array.sql + ") ORDER BY key) AS " +
                              quoteName(r.name);
            lastStar_ = starOf(r);
            scope.relations.push_back(std::move(r));
            return sql;
        }
        // Qualified names are refused, and so are PostgreSQL set-returning functions that SQLite
        // lacks, unless SQLite has a function of the same name.
        if (f["funcname"].size() != 1 || (!sqliteOwn && postgresOwn.count(name)))
            refuse("function " + name + " in FROM is not supported");
        // Names that are neither SQLite's own nor on the list are passed on by throwing NotTaken,
        // not refused here.
        if (!sqliteOwn) throw NotTaken{};
        std::string sql = name + "(";
        bool first = true;
        for (const auto& a : f.value("args", json::array())) {
            Expr arg = expr(a, scope);
            // generate_series accepts only integer or untyped arguments. For example, a timestamp
            // argument is refused by its display name.
            if (name == "generate_series" && arg.type != 0 && arg.type != unknownType &&
                !isInteger(arg.type))
                refuse("generate_series of " + typeDisplayName(arg.type) + " is not supported");
            sql += (first ? "" : ", ") + arg.sql;
            first = false;
        }
        sql += ")";
        // The function flag and the missing columns make starOf give nothing and make * over this
        // relation refused in targetList. lastStar_ is cleared for the same reason.
        Relation r{name, {}, false, true};
        lastStar_.reset();
        if (b.contains("alias")) {
            // Column aliases are refused because the function's result columns are not known here
            // to be renamed.
            if (b["alias"].contains("colnames"))
                refuse("column aliases on functions are not supported");
            r.name = b["alias"].value("aliasname", name);
            sql += " AS " + quoteName(r.name);
        }
        scope.relations.push_back(std::move(r));
        return sql;
    }
    refuse(std::string(kind) + " in FROM is not supported");
}

// Gives nullopt for relations whose columns are unknown, for functions and for unnamed relations.
// Otherwise each column's SQL is its computed source, or "rel"."col": for example, table t with
// column a gives "t"."a".
std::optional<std::vector<StarColumn>> StatementGenerator::starOf(const Relation& r) {
    if (!r.complete || r.function || r.name.empty()) return std::nullopt;
    std::vector<StarColumn> out;
    for (const auto& c : r.columns)
        out.push_back(
            {c.source.empty() ? quoteName(r.name) + "." + quoteName(c.name) : c.source, c});
    return out;
}

// Builds the column list of SELECT * over a join, or nullopt when either side is unknown. The
// merged names are either the USING list, or for NATURAL every name the two sides share, compared
// case-insensitively.
std::optional<std::vector<StarColumn>>
StatementGenerator::joinedStar(const json& join, const std::optional<std::vector<StarColumn>>& left,
                               const std::optional<std::vector<StarColumn>>& right) {
    if (!left || !right) return std::nullopt;
    std::vector<std::string> merged;
    if (join.contains("usingClause")) {
        for (const auto& c : join["usingClause"]) merged.push_back(lower(str(c)));
    } else if (join.value("isNatural", false)) {
        // For example, left (id, a) and right (id, b) with NATURAL give merged [id] and the list
        // id, a, b.
        for (const auto& l : *left)
            for (const auto& r : *right)
                if (lower(l.column.name) == lower(r.column.name))
                    merged.push_back(lower(l.column.name));
    }
    auto find = [](const std::vector<StarColumn>& side, const std::string& name) {
        for (const auto& c : side)
            if (lower(c.column.name) == name) return &c;
        return static_cast<const StarColumn*>(nullptr);
    };
    // The merged columns first, then the rest of each side, as PostgreSQL shows them.
    std::string type = join.value("jointype", "JOIN_INNER");
    std::vector<StarColumn> out;
    for (const auto& name : merged) {
        const StarColumn* l = find(*left, name);
        const StarColumn* r = find(*right, name);
        // A USING name missing from either side makes the whole list unknown, so no wrong column
        // order is produced.
        if (!l || !r) return std::nullopt;
        // A merged column comes from the side that is never null-extended: the right side for
        // RIGHT joins, otherwise the left. FULL joins take whichever side is not NULL. Different
        // types on the two sides are combined into their common type.
        StarColumn c = type == "JOIN_RIGHT" ? *r : *l;
        if (type == "JOIN_FULL") c.sql = "coalesce(" + l->sql + ", " + r->sql + ")";
        if (l->column.type != r->column.type)
            c.column.type = commonType(l->column.type, r->column.type);
        out.push_back(c);
    }
    // Merged columns are skipped on both sides, so each appears once, at the front.
    auto isMerged = [&](const StarColumn& c) {
        return std::find(merged.begin(), merged.end(), lower(c.column.name)) != merged.end();
    };
    for (const auto& c : *left)
        if (!isMerged(c)) out.push_back(c);
    for (const auto& c : *right)
        if (!isMerged(c)) out.push_back(c);
    return out;
}

// Builds the text of the ORDER BY list. outputNames, when given, lists the result columns so that
// positional keys can be replaced by names on older SQLite.
std::string StatementGenerator::orderBy(const json& sortClause, const Scope& scope,
                                        const std::vector<std::string>* outputNames) {
    std::string out;
    for (const auto& item : sortClause) {
        const json& s = bodyOf(item);
        std::string dir = s.value("sortby_dir", "SORTBY_DEFAULT");
        std::string nulls = s.value("sortby_nulls", "SORTBY_NULLS_DEFAULT");
        if (dir == "SORTBY_USING") refuse("ORDER BY ... USING is not supported");
        const json& node = s["node"];
        std::string key;
        // Only an integer constant is a position; any other constant is translated as an
        // expression.
        bool positional = kindOf(node) == "A_Const" && bodyOf(node).contains("ival");
        if (positional) {
            key = std::to_string(bodyOf(node)["ival"].value("ival", 0));
        } else {
            key = expr(node, scope).sql;
        }
        bool descending = dir == "SORTBY_DESC";
        // PostgreSQL puts NULLs last going up and first going down; SQLite the other way.
        bool nullsFirst =
            nulls == "SORTBY_NULLS_DEFAULT" ? descending : nulls == "SORTBY_NULLS_FIRST";
        if (!out.empty()) out += ", ";
        // Newer SQLite accepts NULLS FIRST/LAST directly, and a position stays a plain number.
        if (target_.has(SQLiteVersion::nullsOrdering)) {
            out +=
                key + (descending ? " DESC" : "") + (nullsFirst ? " NULLS FIRST" : " NULLS LAST");
            continue;
        }
        // Older SQLite has no NULLS clause, so a leading "(key) IS NULL" sort key puts the NULLs
        // in place. That key makes a position a constant, so a position is replaced by the quoted
        // name of the result column; 0 or a position past the end is refused.
        if (positional) {
            std::size_t k = static_cast<std::size_t>(std::stoul(key));
            if (!outputNames || k == 0 || k > outputNames->size())
                refuse("ORDER BY position needs sqlite3 3.30 or later here");
            key = quoteName((*outputNames)[k - 1]);
        }
        // For example, ORDER BY x DESC becomes (x) IS NULL DESC, x DESC, and ORDER BY x becomes
        // (x) IS NULL, x.
        out += "(" + key + ") IS NULL" + (nullsFirst ? " DESC" : "") + ", " + key +
               (descending ? " DESC" : "");
    }
    return out;
}

// Returns the select-list items and appends each output column to columns. When formats is given,
// one display form is appended per column, empty when the column needs none. complete is cleared
// when a * cannot be resolved. Hidden helper items come after all visible ones.
std::vector<std::string> StatementGenerator::targetList(const json& list, const Scope& scope,
                                                        std::vector<Column>& columns,
                                                        bool& complete,
                                                        std::vector<std::string>* formats,
                                                        bool inlineFormats) {
    std::vector<std::string> items, hidden;
    for (const auto& target : list) {
        const json& t = bodyOf(target);
        const json& val = t["val"];
        // A ColumnRef ending in A_Star is * or rel.*. The entry before the star, if any, is the
        // relation name.
        if (kindOf(val) == "ColumnRef" && kindOf(bodyOf(val)["fields"].back()) == "A_Star") {
            const json& fields = bodyOf(val)["fields"];
            Expr star = expr(val, scope);
            items.push_back(star.sql);
            std::string table = fields.size() >= 2 ? str(fields[fields.size() - 2]) : "";
            // With merged columns and a known FROM column list, an unqualified * is replaced by
            // every column, written out with its name, in PostgreSQL's order.
            if (table.empty() && scope.mergedColumns && scope.star) {
                // SQLite orders a merged join's columns otherwise: written out one by one.
                items.pop_back();
                for (const auto& c : *scope.star) {
                    items.push_back(c.sql + " AS " + quoteName(c.column.name));
                    columns.push_back(c.column);
                    if (formats) {
                        Expr shown;
                        shown.sql = quoteName(c.column.name);
                        shown.type = c.column.type;
                        shown.scale = c.column.scale;
                        shown.length = c.column.length;
                        formats->push_back(shownForm(shown));
                    }
                }
                continue;
            }
            // Merged columns without a known column list leave the order of * unknown, so the
            // columns cannot be described.
            if (table.empty() && scope.mergedColumns) complete = false;
            // Computed columns (functions in FROM) are written out, each under its name.
            bool computed = false;
            for (const auto& r : scope.relations)
                if (table.empty() || lower(r.name) == lower(table))
                    for (const auto& c : r.columns) computed = computed || !c.source.empty();
            if (computed) {
                items.pop_back();
                for (const auto& r : scope.relations) {
                    if (!table.empty() && lower(r.name) != lower(table)) continue;
                    if (r.function) refuse("* over a function in FROM is not supported");
                    complete = complete && r.complete;
                    for (const auto& c : r.columns) {
                        columns.push_back(c);
                        // The outer query sees the computed value as a plain named column, so the
                        // source is cleared for it.
                        columns.back().source.clear(); // outside, it is a plain column
                        Expr shown;
                        shown.sql = c.source.empty() ? quoteName(r.name) + "." + quoteName(c.name)
                                                     : c.source;
                        shown.type = c.type;
                        shown.scale = c.scale;
                        shown.length = c.length;
                        std::string form = shownForm(shown);
                        // In RETURNING, or when the caller takes forms inline, the display form
                        // replaces the value in the item. The form list then gets an empty string,
                        // so no outer query applies the form a second time.
                        bool inPlace = formats && (expandStars_ || inlineFormats);
                        items.push_back((inPlace && !form.empty() ? form : shown.sql) + " AS " +
                                        quoteName(c.name));
                        if (formats) {
                            shown.sql = quoteName(c.name);
                            formats->push_back(inPlace ? std::string() : shownForm(shown));
                        }
                    }
                }
                continue;
            }
            // An ordinary * stays as one item. Its columns are taken from every relation it
            // covers, for example both sides of a comma-separated FROM list.
            bool found = false;
            for (const auto& r : scope.relations) {
                if (!table.empty() && lower(r.name) != lower(table)) continue;
                // PostgreSQL names a function's column after the function, SQLite otherwise.
                if (r.function) refuse("* over a function in FROM is not supported");
                found = true;
                complete = complete && r.complete;
                columns.insert(columns.end(), r.columns.begin(), r.columns.end());
                // RETURNING has no outer query to format values, so each column of a known
                // relation is written out with its display form and an empty form entry.
                if (formats && expandStars_ && r.complete) {
                    // No outer query can show the values (RETURNING): each column is shown
                    // in place.
                    items.pop_back();
                    for (const auto& c : r.columns) {
                        Expr shown;
                        shown.sql = quoteName(r.name) + "." + quoteName(c.name);
                        shown.type = c.type;
                        shown.scale = c.scale;
                        shown.length = c.length;
                        std::string form = shownForm(shown);
                        items.push_back((form.empty() ? shown.sql : form) + " AS " +
                                        quoteName(c.name));
                        formats->push_back({});
                    }
                } else if (formats) {
                    for (const auto& c : r.columns) {
                        Expr shown;
                        shown.sql = quoteName(c.name);
                        shown.type = c.type;
                        shown.scale = c.scale;
                        shown.length = c.length;
                        formats->push_back(shownForm(shown));
                    }
                }
            }
            // A qualifier that matches no relation leaves the result's shape unknown.
            if (!found) complete = false;
            continue;
        }
        Expr e = expr(val, scope);
        // An explicit AS name wins; otherwise the expression's own name is used.
        std::string name = t.contains("name") ? t.value("name", "") : e.name;
        if (e.type == unknownType) e.type = T::text;
        // Inexact numbers (avg, division) with no fixed scale cannot be printed as PostgreSQL
        // would. They are allowed only when the expression carries its exact quotient and an outer
        // query will format the value.
        if (formats && e.inexact && !(e.type == T::numeric && e.scale >= 0)) {
            if (!e.quotient || !showsThroughWrapper_)
                refuse("\"" + name + "\": numeric results of avg or division are not supported; " +
                       "round them to a scale");
            // The value stays a number for ORDER BY; its exact parts ride along in columns
            // the outer SELECT reads to write PostgreSQL's digits.
            std::string tag = std::to_string(items.size() + hidden.size());
            std::string n = quoteName(name + "#dividend" + tag),
                        d = quoteName(name + "#divisor" + tag);
            hidden.push_back(e.quotient->dividend + " AS " + n);
            hidden.push_back(e.quotient->divisor + " AS " + d);
            hiddenColumns_ = true;
            // The column stays marked inexact; its form combines the two hidden columns and their
            // scales.
            columns.push_back({name, e.type, -1, true});
            items.push_back(e.sql + " AS " + quoteName(name));
            formats->push_back(
                exactQuotientText(n, e.quotient->dividendScale, d, e.quotient->divisorScale));
            continue;
        }
        // Only numeric columns carry a scale; every other type records -1.
        columns.push_back({name, e.type, e.type == T::numeric ? e.scale : -1, e.inexact});
        // What the statement shows: a numeric constant as PostgreSQL computed it, digits and
        // all; other numerics of a known scale printed with it.
        bool scaled = formats && !shownForm(e).empty();
        // A constant numeric is replaced by its literal text, which holds PostgreSQL's exact
        // digits. A non-aggregated value is formatted in place when there is no ORDER BY to
        // compare numbers. Either way, no outer form is needed.
        if (scaled && (e.number || (inlineFormats && !e.aggregated))) {
            e.sql = e.number ? quoteLiteral(*e.number) : shownForm(e);
            scaled = false;
        }
        items.push_back(e.sql + " AS " + quoteName(name));
        if (formats) {
            Expr shown = e;
            shown.sql = quoteName(name);
            formats->push_back(scaled ? shownForm(shown) : std::string());
        }
    }
    // Helper columns go last, so the visible columns keep their positions for ORDER BY n and for
    // the outer query.
    items.insert(items.end(), hidden.begin(), hidden.end());
    return items;
}

Query StatementGenerator::select(const json& s, const Scope* outer) {
    // The two rewrites produce a whole Query on their own, so they run before any frame or depth
    // is taken.
    if (auto rewritten = setReturningTarget(s, outer)) return *rewritten;
    if (auto rewritten = groupingSets(s, outer)) return *rewritten;
    // The frame collects this query's WITH names. depth_ counts nesting, and Leave lowers it again
    // on every exit, so depth_ == 1 marks only the outermost SELECT.
    CteFrame frame(ctes_);
    ++depth_;
    struct Leave {
        int& depth;
        ~Leave() { --depth; }
    } leave{depth_};
    Query q;
    std::string with;
    // WITH is translated first, so its names are in the frame before FROM resolves relations. Its
    // text is prefixed at the very end.
    if (s.contains("withClause")) with = withClause(s["withClause"], outer);
    if (s.contains("intoClause")) refuse("SELECT INTO is not supported");
    if (s.contains("lockingClause")) refuse("SELECT ... FOR UPDATE is not supported");
    std::string op = s.value("op", "SETOP_NONE");
    Scope scope;
    scope.parent = outer;
    std::vector<std::string> outputNames;
    const json* distinctOn = nullptr; // SELECT DISTINCT ON (...)
    if (op != "SETOP_NONE") {
        // SQLite allows ORDER BY, LIMIT and WITH only on a compound as a whole, so a member that
        // has them, or is itself compound, is wrapped. For example, (SELECT a FROM t LIMIT 1)
        // UNION SELECT 2 becomes SELECT * FROM (SELECT ... LIMIT 1) UNION SELECT 2.
        auto member = [&](const json& m) {
            Query part = select(m, outer);
            bool plain = !m.contains("sortClause") && !m.contains("limitCount") &&
                         !m.contains("limitOffset") && !m.contains("withClause") &&
                         m.value("op", "SETOP_NONE") == "SETOP_NONE";
            if (!plain) part.sql = "SELECT * FROM (" + part.sql + ")";
            return part;
        };
        Query l = member(s["larg"]), r = member(s["rarg"]);
        bool all = s.value("all", false);
        std::string glue = op == "SETOP_UNION"       ? (all ? " UNION ALL " : " UNION ")
                           : op == "SETOP_INTERSECT" ? " INTERSECT "
                                                     : " EXCEPT ";
        if (all && op != "SETOP_UNION")
            refuse(std::string(op == "SETOP_INTERSECT" ? "INTERSECT" : "EXCEPT") +
                   " ALL is not supported");
        q.sql = l.sql + glue + r.sql;
        q.columns = l.columns;
        // The result is described only when both sides are known and have the same number of
        // columns. Each position then takes the common type of the two sides.
        q.complete = l.complete && r.complete && l.columns.size() == r.columns.size();
        for (std::size_t k = 0; q.complete && k < q.columns.size(); ++k)
            q.columns[k].type = commonType(l.columns[k].type, r.columns[k].type);
        for (const auto& c : q.columns) outputNames.push_back(c.name);
        // ORDER BY of a compound names its result columns.
        for (const auto& c : q.columns) scope.relations.push_back({"", {c}, true});
    } else if (s.contains("valuesLists")) {
        // VALUES items are translated with an empty scope, so only constants and outer references
        // can resolve.
        std::vector<std::vector<Expr>> rows;
        for (const auto& row : s["valuesLists"]) {
            rows.emplace_back();
            for (const auto& item : bodyOf(row)["items"]) rows.back().push_back(expr(item, scope));
        }
        q.sql = "VALUES ";
        for (std::size_t r = 0; r < rows.size(); ++r) {
            q.sql += r ? ", (" : "(";
            for (std::size_t c = 0; c < rows[r].size(); ++c)
                q.sql += (c ? ", " : "") + rows[r][c].sql;
            q.sql += ")";
        }
        // Columns are named column1, column2 and so on, as in PostgreSQL. Each takes the common
        // type over all rows, and a column with no known type becomes text. For example, VALUES
        // (1, 'a'), (2, NULL) gives column1 with the integer type and column2 as text.
        for (std::size_t c = 0; !rows.empty() && c < rows[0].size(); ++c) {
            std::int32_t type = unknownType;
            for (const auto& row : rows)
                if (c < row.size()) type = commonType(type, row[c].type);
            q.columns.push_back(
                {"column" + std::to_string(c + 1), type == unknownType ? T::text : type});
        }
    } else {
        std::string from;
        if (s.contains("fromClause")) {
            // The FROM column list starts empty, and each entry's lastStar_ is appended to it. One
            // unknown entry makes the whole list unknown.
            scope.star.emplace();
            for (const auto& item : s["fromClause"]) {
                from += (from.empty() ? "" : ", ") + fromItem(item, scope, outer);
                if (scope.star && lastStar_)
                    scope.star->insert(scope.star->end(), lastStar_->begin(), lastStar_->end());
                else
                    scope.star.reset();
            }
        }
        std::string distinct;
        if (s.contains("distinctClause")) {
            const json& d = s["distinctClause"];
            // Plain DISTINCT arrives as a list holding one empty node; any other list holds the
            // DISTINCT ON expressions.
            if (!(d.size() == 1 && d[0].empty()))
                distinctOn = &d;
            else
                distinct = "DISTINCT ";
        }
        // Only the statement's own result is printed; a subquery's values stay numbers.
        bool top = depth_ == 1;
        // Columns added to the select list would change what DISTINCT compares.
        bool wrapped = showsThroughWrapper_;
        // Turning the wrapper off for subqueries and DISTINCT makes inexact quotients be refused
        // here rather than get hidden columns. The saved value is restored after the select list.
        if (!top || !distinct.empty() || distinctOn) showsThroughWrapper_ = false;
        auto items = targetList(s.value("targetList", json::array()), scope, q.columns, q.complete,
                                top ? &q.formats : nullptr, !s.contains("sortClause"));
        for (const auto& c : q.columns) outputNames.push_back(c.name);
        showsThroughWrapper_ = wrapped;
        q.sql = "SELECT " + distinct;
        for (std::size_t k = 0; k < items.size(); ++k) q.sql += (k ? ", " : "") + items[k];
        // For example, SELECT DISTINCT ON (a) a, b FROM t ORDER BY a, b numbers the rows within
        // each a in the statement's order, keeps number 1, and sorts the survivors by a second row
        // number taken over the whole order.
        if (distinctOn) {
            // The first row of each group in the statement's order: numbered by a window,
            // kept where the number is 1.
            std::set<std::string> names;
            // The outer query lists the columns by name, so they must all be known and have
            // distinct names.
            for (const auto& c : q.columns)
                if (!names.insert(lower(c.name)).second || !q.complete)
                    refuse("DISTINCT ON with unnamed or repeated result columns is not supported");
            std::string partition;
            for (const auto& on : *distinctOn)
                partition += (partition.empty() ? "" : ", ") + expr(on, scope).sql;
            std::string order;
            for (const auto& item : s.value("sortClause", json::array())) {
                const json& node = bodyOf(item)["node"];
                // In a window a number is a constant, not a result column's position.
                if (kindOf(node) == "A_Const")
                    refuse("DISTINCT ON with ORDER BY position is not supported");
            }
            if (s.contains("sortClause"))
                order = " ORDER BY " + orderBy(s["sortClause"], scope, &outputNames);
            // substr(1) drops the leading space of " ORDER BY ...", so the clause fits inside OVER
            // (...).
            q.sql += ", row_number() OVER (PARTITION BY " + partition + order +
                     ") AS \"quillhaven row\"";
            // The statement's order, kept as a number for the outer query, which sees only
            // the result's columns.
            if (!order.empty())
                q.sql += ", row_number() OVER (" + order.substr(1) + ") AS \"quillhaven order\"";
        }
        // The clauses follow the window columns in SQLite's order: FROM, WHERE, GROUP BY, HAVING,
        // WINDOW.
        if (!from.empty()) q.sql += " FROM " + from;
        if (s.contains("whereClause")) q.sql += " WHERE " + condition(s["whereClause"], scope);
        if (s.contains("groupClause")) {
            if (s.value("groupDistinct", false)) refuse("GROUP BY DISTINCT is not supported");
            q.sql += " GROUP BY ";
            bool first = true;
            for (const auto& g : s["groupClause"]) {
                if (kindOf(g) == "GroupingSet")
                    refuse("ROLLUP, CUBE and GROUPING SETS are not supported");
                q.sql += (first ? "" : ", ") + expr(g, scope).sql;
                first = false;
            }
        }
        if (s.contains("havingClause")) q.sql += " HAVING " + condition(s["havingClause"], scope);
        if (s.contains("windowClause")) {
            q.sql += " WINDOW ";
            bool first = true;
            for (const auto& w : s["windowClause"]) {
                const json& def = bodyOf(w);
                // The window's body is translated without its name, so windowSpec produces only
                // the part after AS.
                json unnamed = def;
                unnamed.erase("name");
                q.sql += (first ? "" : ", ") + quoteName(def.value("name", "")) + " AS " +
                         windowSpec(unnamed, scope);
                first = false;
            }
        }
    }
    // The outer DISTINCT ON query selects only the real columns, so the two row numbers are hidden
    // from the result.
    if (distinctOn) {
        std::string columns;
        for (const auto& c : q.columns)
            columns += (columns.empty() ? "" : ", ") + quoteName(c.name);
        q.sql = "SELECT " + columns + " FROM (" + q.sql + ") WHERE \"quillhaven row\" = 1";
        if (s.contains("sortClause")) q.sql += " ORDER BY \"quillhaven order\"";
    } else if (s.contains("sortClause")) {
        q.sql += " ORDER BY " + orderBy(s["sortClause"], scope, &outputNames);
    }
    std::string option = s.value("limitOption", "LIMIT_OPTION_DEFAULT");
    if (option == "LIMIT_OPTION_WITH_TIES") refuse("FETCH ... WITH TIES is not supported");
    // LIMIT NULL means no limit; SQLite reads a negative limit the same way.
    auto limitValue = [&](const json& node) {
        if (kindOf(node) == "A_Const" && bodyOf(node).value("isnull", false))
            return std::string("-1");
        return "(" + expr(node, scope).sql + ")";
    };
    if (s.contains("limitCount")) q.sql += " LIMIT " + limitValue(s["limitCount"]);
    if (s.contains("limitOffset")) {
        // SQLite accepts OFFSET only after LIMIT, so an offset alone gets LIMIT -1 in front.
        if (!s.contains("limitCount")) q.sql += " LIMIT -1";
        q.sql += " OFFSET " + limitValue(s["limitOffset"]);
    }
    q.sql = with + q.sql;
    return q;
}

// ---- data changes ----

SQLTranslator::Translation StatementGenerator::returning(const json& list, const Scope& scope,
                                                         std::string& sql) {
    // RETURNING depends on the target SQLite version.
    if (!target_.has(SQLiteVersion::returning)) refuse("RETURNING needs sqlite3 3.35 or later");
    std::vector<Column> columns;
    bool complete = true;
    std::vector<std::string> formats;
    // expandStars_ makes * in RETURNING be written out with display forms in place. Reset clears
    // it on every exit, so later SELECTs are not affected.
    expandStars_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{expandStars_};
    // Forms are inlined because no outer query wraps RETURNING to format them.
    auto items = targetList(list, scope, columns, complete, &formats, true);
    sql += " RETURNING ";
    for (std::size_t k = 0; k < items.size(); ++k) sql += (k ? ", " : "") + items[k];
    return rowsOf(sql, columns, complete);
}

namespace {

std::size_t characters(const std::string& utf8) {
    // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx). For example, "é" is two
    // bytes but one character, which matches PostgreSQL's length limit in characters.
    std::size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

} // namespace

Expr StatementGenerator::storedAs(Expr value, const std::optional<Column>& column) {
    // Without a known target column, or for NULL, the value is stored exactly as it was
    // translated.
    if (!column || value.isNull) return value;
    const std::int32_t type = column->type;
    // Literals take the column type's input form, as PostgreSQL converts them on the way in.
    static const std::set<std::int32_t> converted{
        T::boolean, T::jsonb, T::date, T::time,   T::timestamp, T::timestamptz,
        T::int2,    T::int4,  T::int8, T::float4, T::float8,    T::numeric};
    // Literals aimed at the listed types are cast, so for example '1' in an int4 column is stored
    // as a number. numeric columns with a scale are left to the rounding below.
    if (value.literal && converted.count(type) && !(type == T::numeric && column->scale >= 0))
        return castTo(value, {type});
    // A fraction written into an integer column rounds, as PostgreSQL's assignment does.
    if (isInteger(type) &&
        (value.type == T::numeric || value.type == T::float8 || value.type == T::float4))
        return castTo(value, {type});
    // A numeric(p,s) column rounds incoming values to s digits. Untyped values (type 0) and
    // literals are rounded too.
    if (type == T::numeric && column->scale >= 0 &&
        (isNumber(value.type) || value.literal || value.type == 0)) {
        // numeric(p,s) keeps s digits: the value rounds on the way in.
        Expr rounded = castTo(value, {T::numeric, column->scale});
        return rounded;
    }
    // varchar(n) and char(n) enforce the length with PostgreSQL's message and SQLSTATE 22001.
    if ((type == T::varchar || type == T::bpchar) && column->length >= 0) {
        std::string shown = std::string(type == T::varchar ? "character varying" : "character") +
                            "(" + std::to_string(column->length) + ")";
        std::string message = "value too long for type " + shown;
        std::string n = std::to_string(column->length);
        if (value.literal) {
            // Spaces past the length are dropped; anything else is too long.
            std::string text = *value.literal;
            // For example, 'ab  ' into varchar(2) is trimmed to 'ab' and stored, while 'abc' is
            // refused. Only trailing spaces may be dropped.
            while (characters(text) > static_cast<std::size_t>(column->length) && !text.empty() &&
                   text.back() == ' ')
                text.pop_back();
            if (characters(text) > static_cast<std::size_t>(column->length))
                refuse(message, "22001");
            value.sql = quoteLiteral(text);
            value.literal = text;
            return value;
        }
        // A textual value that is only known at run time is checked in SQLite. It raises the same
        // error when its length without trailing spaces exceeds n, and otherwise keeps its first n
        // characters.
        if (isTextual(value.type) || value.type == 0)
            value.sql = "CASE WHEN length(rtrim(" + value.sql + ", ' ')) > " + n + " THEN " +
                        TranslatedFailure::raise("22001", message) + " ELSE substr(" + value.sql +
                        ", 1, " + n + ") END";
    }
    return value;
}

// The relation name becomes the alias when one is given, so SET, WHERE and RETURNING refer to the
// target under the name PostgreSQL would accept.
Relation StatementGenerator::targetTable(const json& rangeVar) {
    Relation table;
    std::string name = relationName(rangeVar);
    table.columns = relationColumns(name, table.complete);
    table.name = rangeVar.contains("alias") ? rangeVar["alias"].value("aliasname", name) : name;
    return table;
}

// Matches names case-insensitively and returns the first match, or nullopt when there is none.
std::optional<Column> Relation::column(const std::string& name) const {
    for (const auto& c : columns)
        if (lower(c.name) == lower(name)) return c;
    return std::nullopt;
}

// Returns 0, the code's value for an unknown type, when the column is absent.
std::int32_t Relation::typeOf(const std::string& column) const {
    for (const auto& c : columns)
        if (lower(c.name) == lower(column)) return c.type;
    return 0;
}

std::string StatementGenerator::setList(const json& targets, const Scope& scope,
                                        const Relation& table) {
    std::string sql;
    for (const auto& t : targets) {
        const json& target = bodyOf(t);
        if (kindOf(target["val"]) == "MultiAssignRef") refuse("SET (a, b) = ... is not supported");
        if (target.contains("indirection"))
            refuse("assignments to parts of a column are not supported");
        std::string column = target.value("name", "");
        // SET col = DEFAULT writes the column's declared default expression in parentheses, or
        // NULL when it has none. Unknown columns fail with SQLSTATE 42703, and serial columns are
        // refused.
        if (kindOf(target["val"]) == "SetToDefault") {
            // The default SQLite keeps for the column, NULL when it has none.
            auto declared = table.column(column);
            if (!table.complete || !declared)
                refuse("column \"" + column + "\" of relation \"" + table.name +
                           "\" does not exist",
                       "42703");
            if (declared->serial)
                refuse("SET column = DEFAULT of a serial column is not supported");
            sql += (sql.empty() ? "" : ", ") + quoteName(column) + " = " +
                   (declared->defaultSQL ? "(" + *declared->defaultSQL + ")" : "NULL");
            continue;
        }
        // The value is converted as the column stores it. An unknown column gives nullopt, which
        // leaves the value unchanged.
        Expr v = storedAs(expr(target["val"], scope), table.column(column));
        sql += (sql.empty() ? "" : ", ") + quoteName(column) + " = " + v.sql;
    }
    return sql;
}

SQLTranslator::Translation StatementGenerator::insert(const json& b) {
    // The frame holds the WITH names of this INSERT only; the WITH text leads the statement.
    CteFrame frame(ctes_);
    std::string sql;
    if (b.contains("withClause")) sql = withClause(b["withClause"], nullptr);
    std::string name = relationName(b["relation"]);
    Relation table = targetTable(b["relation"]);
    std::vector<std::string> columnNames;
    for (const auto& c : b.value("cols", json::array())) {
        const json& t = bodyOf(c);
        if (t.contains("indirection")) refuse("assignments to parts of a column are not supported");
        columnNames.push_back(t.value("name", ""));
    }
    // With no column list and a known table, every column is listed in order, so VALUES positions
    // can be matched to column types.
    if (columnNames.empty() && table.complete)
        for (const auto& c : table.columns) columnNames.push_back(c.name);
    Scope scope;
    scope.relations.push_back(table);
    std::string values;
    std::vector<std::string> usedNames = columnNames;
    // With no source query at all, the statement is INSERT ... DEFAULT VALUES and needs no column
    // list.
    if (!b.contains("selectStmt")) {
        values = " DEFAULT VALUES";
        usedNames.clear();
    } else {
        const json& select = bodyOf(b["selectStmt"]);
        // A plain VALUES list is handled by position. With ORDER BY or LIMIT it goes through
        // select instead.
        if (select.contains("valuesLists") && !select.contains("sortClause") &&
            !select.contains("limitCount")) {
            const json& rows = select["valuesLists"];
            // DEFAULT leaves the column out, so that its default applies.
            std::vector<bool> keep;
            for (std::size_t r = 0; r < rows.size(); ++r) {
                const json& items = bodyOf(rows[r])["items"];
                for (std::size_t c = 0; c < items.size(); ++c) {
                    bool isDefault = kindOf(items[c]) == "SetToDefault";
                    if (r == 0)
                        keep.push_back(!isDefault);
                    else if (c < keep.size() && keep[c] == isDefault)
                        refuse("DEFAULT in some rows of a multi-row VALUES only is not supported");
                }
            }
            // Leaving a position out requires knowing which column it is, so DEFAULT past the
            // known column names is refused.
            if (std::find(keep.begin(), keep.end(), false) != keep.end() &&
                keep.size() > columnNames.size())
                refuse("DEFAULT in VALUES needs the table's columns to be known");
            usedNames.clear();
            for (std::size_t c = 0; c < keep.size(); ++c)
                if (keep[c] && c < columnNames.size()) usedNames.push_back(columnNames[c]);
            bool allDefault = std::find(keep.begin(), keep.end(), true) == keep.end();
            // VALUES items see no relations, not even the target table.
            Scope empty;
            for (std::size_t r = 0; r < rows.size() && !allDefault; ++r) {
                values += r ? ", (" : " VALUES (";
                const json& items = bodyOf(rows[r])["items"];
                bool first = true;
                for (std::size_t c = 0; c < items.size(); ++c) {
                    if (!keep[c]) continue;
                    Expr v = storedAs(expr(items[c], empty), c < columnNames.size()
                                                                 ? table.column(columnNames[c])
                                                                 : std::nullopt);
                    values += (first ? "" : ", ") + v.sql;
                    first = false;
                }
                values += ")";
            }
            // When every value is DEFAULT, no VALUES list is written and the row takes all
            // defaults.
            if (allDefault) values = " DEFAULT VALUES";
            // With more values than known names and no DEFAULT, the column list falls back to the
            // known names, which is empty for an unknown table.
            if (usedNames.size() < keep.size() && !keep.empty() && columnNames.size() < keep.size())
                usedNames = columnNames;
        } else {
            Query q = this->select(select, nullptr);
            values = " " + q.sql;
            // SQLite reads "ON CONFLICT" after a bare SELECT as part of a join.
            if (b.contains("onConflictClause") && !select.contains("whereClause"))
                values = " SELECT * FROM (" + q.sql + ") WHERE true";
        }
    }
    sql += "INSERT INTO " + quoteName(name);
    if (b["relation"].contains("alias")) sql += " AS " + quoteName(table.name);
    bool explicitColumns = b.contains("cols");
    // A column list is written when one was given or when DEFAULT positions were dropped. For
    // example, table (a, b, c) with VALUES (1, DEFAULT, 3) gives ("a", "c").
    if (!usedNames.empty() && (explicitColumns || usedNames.size() != columnNames.size())) {
        sql += " (";
        for (std::size_t k = 0; k < usedNames.size(); ++k)
            sql += (k ? ", " : "") + quoteName(usedNames[k]);
        sql += ")";
    }
    sql += values;
    if (b.contains("onConflictClause")) {
        const json& oc =
            bodyOf(b["onConflictClause"]).empty() ? b["onConflictClause"] : b["onConflictClause"];
        std::string action = oc.value("action", "");
        sql += " ON CONFLICT";
        // The conflict target lists plain column names, with an optional WHERE for partial
        // indexes.
        if (oc.contains("infer")) {
            const json& infer = oc["infer"];
            if (infer.contains("conname")) refuse("ON CONFLICT ON CONSTRAINT is not supported");
            sql += " (";
            bool first = true;
            for (const auto& e : infer.value("indexElems", json::array())) {
                const json& elem = bodyOf(e);
                if (!elem.contains("name")) refuse("ON CONFLICT on expressions is not supported");
                sql += (first ? "" : ", ") + quoteName(elem.value("name", ""));
                first = false;
            }
            sql += ")";
            if (infer.contains("whereClause"))
                sql += " WHERE " + condition(infer["whereClause"], scope);
        }
        if (action == "ONCONFLICT_NOTHING") {
            sql += " DO NOTHING";
        } else {
            // DO UPDATE without a conflict target is a syntax error (SQLSTATE 42601), as in
            // PostgreSQL.
            if (!oc.contains("infer"))
                refuse("ON CONFLICT DO UPDATE requires inference specification or constraint "
                       "name",
                       "42601");
            // excluded has the target's columns, so EXCLUDED.col resolves with the target's types
            // in SET and WHERE.
            Scope conflict = scope;
            Relation excluded = table;
            excluded.name = "excluded";
            conflict.relations.push_back(excluded);
            sql += " DO UPDATE SET " + setList(oc["targetList"], conflict, table);
            if (oc.contains("whereClause"))
                sql += " WHERE " + condition(oc["whereClause"], conflict);
        }
    }
    // RETURNING sees only the target table, under its alias if it has one.
    if (b.contains("returningList")) return returning(b["returningList"], scope, sql);
    return {sql, std::nullopt, {}};
}

SQLTranslator::Translation StatementGenerator::update(const json& b) {
    CteFrame frame(ctes_);
    std::string sql;
    if (b.contains("withClause")) sql = withClause(b["withClause"], nullptr);
    std::string name = relationName(b["relation"]);
    Relation table = targetTable(b["relation"]);
    Scope scope;
    scope.relations.push_back(table);
    std::string from;
    if (b.contains("fromClause")) {
        // UPDATE ... FROM depends on the target SQLite version.
        if (!target_.has(SQLiteVersion::updateFrom)) refuse("UPDATE ... FROM needs sqlite3 3.33");
        // FROM entries join the target's scope before SET is translated, so the assignments and
        // WHERE can refer to them.
        for (const auto& item : b["fromClause"])
            from += (from.empty() ? "" : ", ") + fromItem(item, scope, nullptr);
    }
    sql += "UPDATE " + quoteName(name);
    if (b["relation"].contains("alias")) sql += " AS " + quoteName(table.name);
    sql += " SET " + setList(b["targetList"], scope, table);
    if (!from.empty()) sql += " FROM " + from;
    if (b.contains("whereClause")) {
        // WHERE CURRENT OF names a cursor, and cursors are refused here.
        if (kindOf(b["whereClause"]) == "CurrentOfExpr")
            refuse("WHERE CURRENT OF is not supported");
        sql += " WHERE " + condition(b["whereClause"], scope);
    }
    if (b.contains("returningList")) return returning(b["returningList"], scope, sql);
    return {sql, std::nullopt, {}};
}

SQLTranslator::Translation StatementGenerator::remove(const json& b) {
    CteFrame frame(ctes_);
    std::string sql;
    if (b.contains("withClause")) sql = withClause(b["withClause"], nullptr);
    std::string name = relationName(b["relation"]);
    Relation table = targetTable(b["relation"]);
    Scope scope;
    scope.relations.push_back(table);
    sql += "DELETE FROM " + quoteName(name);
    if (b["relation"].contains("alias")) sql += " AS " + quoteName(table.name);
    // DELETE ... USING becomes a correlated EXISTS. The inner scope's parent holds the target, so
    // target columns resolve as outer references. For example, DELETE FROM a USING b WHERE a.id =
    // b.id becomes DELETE FROM "a" WHERE EXISTS (SELECT 1 FROM "b" WHERE ...).
    if (b.contains("usingClause")) {
        // DELETE ... USING: the rows for which some row of the other relations matches.
        Scope inner;
        inner.parent = &scope;
        std::string from;
        for (const auto& item : b["usingClause"])
            from += (from.empty() ? "" : ", ") + fromItem(item, inner, &scope);
        sql += " WHERE EXISTS (SELECT 1 FROM " + from;
        if (b.contains("whereClause")) sql += " WHERE " + condition(b["whereClause"], inner);
        sql += ")";
    } else if (b.contains("whereClause")) {
        if (kindOf(b["whereClause"]) == "CurrentOfExpr")
            refuse("WHERE CURRENT OF is not supported");
        sql += " WHERE " + condition(b["whereClause"], scope);
    }
    // RETURNING sees only the target, not the USING relations.
    if (b.contains("returningList")) return returning(b["returningList"], scope, sql);
    return {sql, std::nullopt, {}};
}

// ---- transactions, tables ----

SQLTranslator::Translation StatementGenerator::transaction(const json& b) {
    std::string kind = b.value("kind", "");
    if (b.value("chain", false)) refuse("AND CHAIN is not supported");
    // The savepoint name is quoted once here and shared by the three savepoint forms.
    std::string savepoint = quoteName(b.value("savepoint_name", ""));
    if (kind == "TRANS_STMT_BEGIN" || kind == "TRANS_STMT_START") {
        // Only isolation, read-only and deferrable options are accepted. They change nothing in
        // the BEGIN that is emitted.
        for (const auto& option : b.value("options", json::array())) {
            const json& def = bodyOf(option);
            std::string name = def.value("defname", "");
            // SQLite's transactions are serializable; the read-only mode is kept by the
            // session itself.
            if (name != "transaction_isolation" && name != "transaction_read_only" &&
                name != "transaction_deferrable")
                refuse("transaction option " + name + " is not supported");
        }
        return {"BEGIN", std::nullopt, {}};
    }
    if (kind == "TRANS_STMT_COMMIT") return {"COMMIT", std::nullopt, {}};
    if (kind == "TRANS_STMT_ROLLBACK") return {"ROLLBACK", std::nullopt, {}};
    if (kind == "TRANS_STMT_SAVEPOINT") return {"SAVEPOINT " + savepoint, std::nullopt, {}};
    if (kind == "TRANS_STMT_RELEASE") return {"RELEASE SAVEPOINT " + savepoint, std::nullopt, {}};
    if (kind == "TRANS_STMT_ROLLBACK_TO")
        return {"ROLLBACK TO SAVEPOINT " + savepoint, std::nullopt, {}};
    // Every remaining kind is a two-phase commit form.
    refuse("two-phase commit is not supported");
}

namespace {

// A column type as SQLite keeps it: PostgreSQL's own name, which the schema reads back.
std::string declaredType(const NamedType& t, const json& typeName) {
    std::string name;
    // Common types are declared under PostgreSQL's own names. Any other type uses the last part of
    // its name, lowercased.
    switch (t.oid) {
    case T::int2:
        name = "smallint";
        break;
    case T::int4:
        name = "integer";
        break;
    case T::int8:
        name = "bigint";
        break;
    case T::float4:
        name = "real";
        break;
    case T::float8:
        name = "double precision";
        break;
    case T::boolean:
        name = "boolean";
        break;
    case T::varchar:
        name = "varchar";
        break;
    case T::bpchar:
        name = "char";
        break;
    case T::timestamptz:
        name = "timestamptz";
        break;
    case T::numeric:
        name = "numeric";
        break;
    default:
        name = text::toLowerASCII(str(typeName["names"].back()));
    }
    std::string mods;
    // Type modifiers are integer constants joined by commas. For example, varchar(20) gives
    // "varchar(20)" and numeric(10,2) gives "numeric(10,2)".
    for (const auto& m : typeName.value("typmods", json::array()))
        mods += (mods.empty() ? "" : ",") + std::to_string(bodyOf(m)["ival"].value("ival", 0));
    if (!mods.empty()) name += "(" + mods + ")";
    return name;
}

std::string referentialAction(const std::string& code) {
    // These are the parser's one-letter action codes. The caller never passes 'a', because NO
    // ACTION is the default and is left out.
    if (code == "c") return "CASCADE";
    if (code == "n") return "SET NULL";
    if (code == "d") return "SET DEFAULT";
    if (code == "r") return "RESTRICT";
    return "NO ACTION";
}

std::string nameList(const json& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + quoteName(str(n));
    return out;
}

} // namespace

SQLTranslator::Translation StatementGenerator::createTable(const json& b) {
    // Inheritance, partitions and typed tables are refused before any column is read.
    if (b.contains("inhRelations") || b.contains("partbound") || b.contains("partspec") ||
        b.contains("ofTypename"))
        refuse("table inheritance and partitions are not supported");
    std::string name = relationName(b["relation"]);
    const json& elements = b.value("tableElts", json::array());
    bool hasColumn = false;
    // A table must have at least one column definition; constraints alone do not count.
    for (const auto& e : elements) hasColumn = hasColumn || kindOf(e) == "ColumnDef";
    if (!hasColumn) refuse("tables without columns are not supported");
    // The columns being defined are what CHECK constraints and defaults see.
    Scope scope;
    // CHECK expressions are translated against the columns being defined. Any type name containing
    // "serial" is given int4 there; for example, bigserial columns are int4 in this scope.
    Relation self{name, {}, true};
    // A table-level PRIMARY KEY decides below whether a serial column may become SQLite's rowid
    // key.
    bool tablePrimaryKey = false;
    for (const auto& e : elements) {
        if (kindOf(e) == "ColumnDef") {
            const json& c = bodyOf(e);
            std::string typeWord = text::toLowerASCII(str(c["typeName"]["names"].back()));
            std::int32_t type = typeWord.find("serial") != std::string::npos
                                    ? T::int4
                                    : typeNamed(c["typeName"]).oid;
            self.columns.push_back({c.value("colname", ""), type});
        } else if (kindOf(e) == "Constraint" &&
                   bodyOf(e).value("contype", "") == "CONSTR_PRIMARY") {
            tablePrimaryKey = true;
        }
    }
    scope.relations.push_back(self);
    // Persistence 't' marks a temporary table; other values create a regular table.
    std::string persistence = b["relation"].value("relpersistence", "p");
    std::string sql = std::string("CREATE ") + (persistence == "t" ? "TEMP " : "") + "TABLE " +
                      (b.value("if_not_exists", false) ? "IF NOT EXISTS " : "") + quoteName(name) +
                      " (";
    bool first = true;
    // At column level the key lists are left out, because the constraint applies to its own
    // column.
    auto constraintText = [&](const json& k, bool columnLevel) -> std::string {
        std::string type = k.value("contype", "");
        std::string prefix;
        if (k.contains("conname")) prefix = "CONSTRAINT " + quoteName(k.value("conname", "")) + " ";
        if (type == "CONSTR_NOTNULL") return prefix + "NOT NULL";
        if (type == "CONSTR_NULL") return "NULL";
        if (type == "CONSTR_PRIMARY")
            return prefix + "PRIMARY KEY" + (columnLevel ? "" : " (" + nameList(k["keys"]) + ")");
        if (type == "CONSTR_UNIQUE")
            return prefix + "UNIQUE" + (columnLevel ? "" : " (" + nameList(k["keys"]) + ")");
        if (type == "CONSTR_CHECK")
            return prefix + "CHECK (" + condition(k["raw_expr"], scope) + ")";
        if (type == "CONSTR_FOREIGN") {
            std::string out = prefix;
            if (!columnLevel) out += "FOREIGN KEY (" + nameList(k["fk_attrs"]) + ") ";
            out += "REFERENCES " + quoteName(relationName(k["pktable"]));
            if (k.contains("pk_attrs")) out += " (" + nameList(k["pk_attrs"]) + ")";
            // 'a' is the default action, so neither ON DELETE nor ON UPDATE is written for it.
            std::string del = k.value("fk_del_action", "a"), upd = k.value("fk_upd_action", "a");
            if (del != "a") out += " ON DELETE " + referentialAction(del);
            if (upd != "a") out += " ON UPDATE " + referentialAction(upd);
            if (k.value("fk_matchtype", "s") == "f") refuse("MATCH FULL is not supported");
            if (k.value("deferrable", false)) out += " DEFERRABLE";
            if (k.value("initdeferred", false)) out += " INITIALLY DEFERRED";
            return out;
        }
        if (type == "CONSTR_DEFAULT") {
            Scope none;
            Expr v = expr(k["raw_expr"], none);
            return prefix + "DEFAULT (" + v.sql + ")";
        }
        // substr(7) drops the "CONSTR_" prefix, so for example CONSTR_EXCLUSION is reported as
        // "EXCLUSION".
        refuse("constraint " + type.substr(7) + " is not supported");
    };
    for (const auto& e : elements) {
        if (kindOf(e) == "ColumnDef") {
            const json& c = bodyOf(e);
            std::string column = c.value("colname", "");
            std::string typeWord = text::toLowerASCII(str(c["typeName"]["names"].back()));
            // serial types are recognized by exact name; an identity constraint makes the column
            // serial too.
            bool serial = typeWord == "serial" || typeWord == "bigserial" ||
                          typeWord == "smallserial" || typeWord == "serial4" ||
                          typeWord == "serial8" || typeWord == "serial2";
            bool primary = false;
            std::vector<std::string> constraints;
            for (const auto& k : c.value("constraints", json::array())) {
                const json& kb = bodyOf(k);
                std::string type = kb.value("contype", "");
                if (type == "CONSTR_IDENTITY") {
                    serial = true;
                    continue;
                }
                if (type == "CONSTR_GENERATED") refuse("generated columns are not supported");
                // PRIMARY KEY is held back. For a serial column it is part of the type; otherwise
                // it is put first among the constraints.
                if (type == "CONSTR_PRIMARY") {
                    primary = true;
                    continue;
                }
                if (type == "CONSTR_DEFAULT") {
                    Scope none;
                    Expr v = expr(kb["raw_expr"], none);
                    // A literal default for a boolean column is cast, so it is stored in boolean
                    // form.
                    std::int32_t declared = serial ? T::int4 : typeNamed(c["typeName"]).oid;
                    if (v.literal && declared == T::boolean) v = castTo(v, {T::boolean});
                    constraints.push_back("DEFAULT (" + v.sql + ")");
                    continue;
                }
                constraints.push_back(constraintText(kb, true));
            }
            std::string type;
            if (serial) {
                // A rowid alias numbers rows 1, 2, ... and AUTOINCREMENT never reuses a number,
                // as a sequence does.
                if (tablePrimaryKey && !primary)
                    refuse("serial columns that are not the primary key are not supported");
                // SQLite makes only a column declared exactly INTEGER PRIMARY KEY an alias of the
                // rowid, and AUTOINCREMENT keeps numbers from being reused.
                type = "INTEGER PRIMARY KEY AUTOINCREMENT";
                if (!primary && tablePrimaryKey) refuse("serial columns beside a primary key");
            } else {
                type = declaredType(typeNamed(c["typeName"]), c["typeName"]);
                if (primary) constraints.insert(constraints.begin(), "PRIMARY KEY");
            }
            if (c.contains("collClause")) refuse("column collations are not supported");
            sql += (first ? "" : ", ") + quoteName(column) + " " + type;
            for (const auto& k : constraints) sql += " " + k;
            first = false;
            continue;
        }
        if (kindOf(e) == "Constraint") {
            // Table constraints are appended with a leading comma after the column definitions.
            sql += ", " + constraintText(bodyOf(e), false);
            continue;
        }
        refuse(std::string(kindOf(e)) + " in CREATE TABLE is not supported");
    }
    sql += ")";
    return {sql, std::nullopt, {}};
}

namespace {

// A result column's type as a column of a new table declares it; nothing for a type the
// schema would not read back as the same.
std::optional<std::string> declaredTypeOf(const Column& c) {
    // A column without a length (-1) is declared with the bare type name.
    auto sized = [&](const char* name) {
        return c.length >= 0 ? std::string(name) + "(" + std::to_string(c.length) + ")"
                             : std::string(name);
    };
    switch (c.type) {
    case T::int2:
        return "smallint";
    case T::int4:
        return "integer";
    case T::int8:
        return "bigint";
    case T::float4:
        return "real";
    case T::float8:
        return "double precision";
    case T::boolean:
        return "boolean";
    case T::text:
    case unknownType:
        return "text";
    case T::varchar:
        return sized("varchar");
    case T::bpchar:
        return sized("char");
    case T::numeric:
        // The precision is not tracked; the scale is what the values show.
        return c.scale >= 0 ? "numeric(1000," + std::to_string(c.scale) + ")" : "numeric";
    case T::date:
        return "date";
    case T::time:
        return "time";
    case T::timestamp:
        return "timestamp";
    case T::timestamptz:
        return "timestamptz";
    case T::json:
        return "json";
    case T::jsonb:
        return "jsonb";
    case T::uuid:
        return "uuid";
    case T::bytea:
        return "bytea";
    default:
        return std::nullopt;
    }
}

} // namespace

SQLTranslator::Translation StatementGenerator::createTableAs(const json& b) {
    // CREATE MATERIALIZED VIEW reaches here with another object type and is refused.
    if (b.value("objtype", "") != "OBJECT_TABLE") refuse("materialized views are not supported");
    const json& into = b["into"];
    if (into.contains("onCommit") && into.value("onCommit", "") != "ONCOMMIT_NOOP")
        refuse("ON COMMIT is not supported");
    if (into.contains("options") || into.contains("tableSpaceName") ||
        into.contains("accessMethod"))
        refuse("storage options are not supported");
    std::string name = relationName(into["rel"]);
    if (kindOf(b["query"]) != "SelectStmt") refuse("CREATE TABLE AS EXECUTE is not supported");
    Query q = select(bodyOf(b["query"]), nullptr);
    std::vector<std::string> names;
    for (const auto& c : into.value("colNames", json::array())) names.push_back(str(c));
    // More names than columns is a syntax error (SQLSTATE 42601). Fewer names rename only the
    // leading columns.
    if (q.complete && names.size() > q.columns.size())
        refuse("too many column names were specified", "42601");
    bool temp = into["rel"].value("relpersistence", "p") == "t";
    bool ifNotExists = b.value("if_not_exists", false);
    // IF NOT EXISTS on a table the schema already has is refused. When the table is absent, the
    // plain CREATE below is emitted.
    if (ifNotExists && schema_.columns(name))
        refuse("CREATE TABLE AS IF NOT EXISTS of a table that exists is not supported");
    std::string sql = std::string("CREATE ") + (temp ? "TEMP " : "") + "TABLE " + quoteName(name);
    // The columns are declared with PostgreSQL's types, so that the new table reads back as
    // PostgreSQL would have made it; the rows follow as an INSERT, whose count is the tag.
    bool typed = q.complete && !q.columns.empty();
    std::vector<std::string> columns;
    for (std::size_t k = 0; typed && k < q.columns.size(); ++k) {
        auto type = declaredTypeOf(q.columns[k]);
        if (!type) typed = false;
        std::string column = k < names.size() ? names[k] : q.columns[k].name;
        if (type) columns.push_back(quoteName(column) + " " + *type);
    }
    std::set<std::string> seen;
    // Duplicate names are checked only for declared columns (SQLSTATE 42701). The fallback lets
    // SQLite name the columns itself.
    for (std::size_t k = 0; typed && k < q.columns.size(); ++k)
        if (!seen.insert(lower(k < names.size() ? names[k] : q.columns[k].name)).second)
            refuse("column \"" + (k < names.size() ? names[k] : q.columns[k].name) +
                       "\" specified more than once",
                   "42701");
    if (typed) {
        sql += " (";
        for (std::size_t k = 0; k < columns.size(); ++k) sql += (k ? ", " : "") + columns[k];
        sql += ")";
    } else {
        if (!names.empty())
            refuse("column names on CREATE TABLE AS of this query are not supported");
        // LIMIT 0 makes SQLite create the columns from the query without copying rows; the rows
        // come from the INSERT that follows.
        sql += " AS SELECT * FROM (" + q.sql + ") LIMIT 0";
    }
    // WITH NO DATA creates the table only, so no rows are copied.
    if (into.value("skipData", false)) return {sql, std::nullopt, {}};
    sql += "; INSERT INTO " + quoteName(name) + " " + q.sql;
    SQLTranslator::Translation t{sql, std::nullopt, {}};
    // The row count is reported as a SELECT count, as PostgreSQL reports CREATE TABLE AS.
    t.countedAs = "SELECT";
    return t;
}

SQLTranslator::Translation StatementGenerator::drop(const json& b) {
    std::string type = b.value("removeType", "");
    // Only tables, views and indexes can be dropped. substr(7) drops "OBJECT_", so for example
    // OBJECT_SEQUENCE is reported as "sequence".
    std::string word = type == "OBJECT_TABLE"   ? "TABLE"
                       : type == "OBJECT_VIEW"  ? "VIEW"
                       : type == "OBJECT_INDEX" ? "INDEX"
                                                : "";
    if (word.empty()) refuse("DROP " + text::toLowerASCII(type.substr(7)) + " is not supported");
    if (b.value("behavior", "") == "DROP_CASCADE") refuse("DROP ... CASCADE is not supported");
    if (b.value("concurrent", false)) refuse("DROP INDEX CONCURRENTLY is not supported");
    bool ifExists = b.value("missing_ok", false);
    const json& objects = b["objects"];
    // Every name in the statement is collected first, so tables that refer only to one another can
    // be dropped together.
    std::set<std::string> dropped;
    for (const auto& object : objects) dropped.insert(lower(str(bodyOf(object)["items"].back())));
    std::string sql;
    for (const auto& object : objects) {
        const json& names = bodyOf(object)["items"];
        // Two-part names are allowed only in schema "public".
        if (names.size() == 2 && str(names[0]) != "public")
            refuse("relations in schema \"" + str(names[0]) + "\" are not supported");
        std::string name = str(names.back());
        // Several relations are dropped all or none, as PostgreSQL does: each must exist.
        if (objects.size() > 1 && !ifExists) {
            if (word == "INDEX") refuse("dropping several indexes at once is not supported");
            if (!schema_.columns(name))
                refuse(text::toLowerASCII(word) + " \"" + name + "\" does not exist", "42P01");
        }
        // Without CASCADE, a table other tables refer to stays, as in PostgreSQL.
        if (word == "TABLE")
            for (const auto& other : schema_.tablesReferencing(name))
                if (!dropped.contains(other))
                    refuse("cannot drop table " + name + " because other objects depend on it",
                           "2BP01");
        // Each object gets its own DROP statement, joined with "; ".
        sql += (sql.empty() ? "" : "; ") + std::string("DROP ") + word + " " +
               (ifExists ? "IF EXISTS " : "") + quoteName(name);
    }
    return {sql, std::nullopt, {}};
}

SQLTranslator::Translation StatementGenerator::statement(const json& node) {
    auto kind = kindOf(node);
    const json& b = bodyOf(node);
    if (kind == "SelectStmt") {
        // The wrapper flag is on only while a top-level SELECT is translated. Selects inside
        // INSERT or CREATE TABLE AS run with it off.
        showsThroughWrapper_ = true;
        Query q = select(b, nullptr);
        showsThroughWrapper_ = false;
        // Numerics of a known scale print with it, outside the query so that its ORDER BY
        // still compares numbers.
        bool format = std::any_of(q.formats.begin(), q.formats.end(),
                                  [](const std::string& f) { return !f.empty(); }) &&
                      q.formats.size() == q.columns.size();
        std::set<std::string> names;
        for (const auto& c : q.columns) format = format && names.insert(lower(c.name)).second;
        // Hidden quotient columns depend on the wrapper, so without it the statement is refused.
        if (hiddenColumns_ && !format)
            refuse("numeric results of avg or division in columns of the same name are not "
                   "supported; round them to a scale");
        // For example, a numeric(10,2) column "price" becomes SELECT <form> AS "price" FROM
        // (inner). Columns without a form are selected by name alone.
        if (format) {
            std::string outer = "SELECT ";
            for (std::size_t k = 0; k < q.columns.size(); ++k)
                outer +=
                    (k ? ", " : "") + (q.formats[k].empty()
                                           ? quoteName(q.columns[k].name)
                                           : q.formats[k] + " AS " + quoteName(q.columns[k].name));
            q.sql = outer + " FROM (" + q.sql + ")";
        }
        return rowsOf(q.sql, q.columns, q.complete);
    }
    // Each remaining statement kind has its own translator; any other kind is refused by name.
    if (kind == "InsertStmt") return insert(b);
    if (kind == "UpdateStmt") return update(b);
    if (kind == "DeleteStmt") return remove(b);
    if (kind == "TruncateStmt") return truncate(b);
    if (kind == "TransactionStmt") return transaction(b);
    if (kind == "CreateStmt") return createTable(b);
    if (kind == "CreateTableAsStmt") return createTableAs(b);
    if (kind == "DropStmt") return drop(b);
    refuse(std::string(kind) + " is not supported");
}

} // namespace quillhaven::translated
