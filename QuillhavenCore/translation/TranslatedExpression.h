#pragma once

// The translator's inner pieces, shared by its source files: typed SQLite expressions, the
// names a query can see, and the generator that walks PostgreSQL's parse tree.

#include "translation/SQLTranslator.h"

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillhaven::translated {

// Types the translator tracks beyond those it reports.
inline constexpr std::int32_t unknownType = 705; // an untyped string literal
inline constexpr std::int32_t intervalType = 1186;
inline constexpr std::int32_t regtypeType = 2206;

[[noreturn]] void refuse(const std::string& message, const std::string& sqlState = "0A000");
// Thrown for a statement the translator leaves as it stands (a function it does not know:
// the shell's own allow-list decides about it).
struct NotTaken {};
std::string quoteLiteral(std::string_view text);
std::string quoteName(std::string_view name);
std::string str(const nlohmann::json& node); // a String node's text
// A PostgreSQL regular expression as the shell's REGEXP reads it, refused outside the subset
// both read alike; `asciiOnly` is set when its meaning holds for ASCII text only.
std::string sqliteRegex(std::string_view pattern, bool caseless, bool& asciiOnly);

// A numeric quotient as exact integers: the dividend and the divisor without their decimal
// points (SQL), and how many of their digits follow the point.
struct Quotient {
    std::string dividend, divisor;
    int dividendScale = 0, divisorScale = 0;
};
// NumericQuotient.cpp: the text PostgreSQL shows for the quotient of two such integers, read
// from the SQL expressions `dividend` and `divisor` (simple names: each is read often).
std::string exactQuotientText(const std::string& dividend, int dividendScale,
                              const std::string& divisor, int divisorScale);

struct Expr;
// A number of known scale as the exact integer of its digits without the point.
std::string scaledInteger(const Expr& x, int scale);

// One SQLite expression with its PostgreSQL type (0: unknown, the values decide).
struct Expr {
    std::string sql;
    std::int32_t type = 0;
    int scale = -1;                     // display scale of a numeric, when known
    std::optional<std::string> literal; // the text of a string literal
    std::optional<std::string> number;  // the value of a numeric constant, as decimal text
    std::optional<std::string> folded;  // the text of an interval or jsonb constant
    std::optional<std::string> seconds; // a computed interval's span in seconds (no months)
    bool isNull = false;                // the NULL literal
    // A numeric SQLite can only approximate (avg, division): fine to compare, refused as a
    // value the statement shows, where PostgreSQL's digits would be owed.
    bool inexact = false;
    std::optional<Quotient> quotient; // an inexact quotient's exact parts, when known
    int length = -1;                  // char(n) of a column: n
    // An aggregate's value: its shown form (an array's text) is computed by an outer query,
    // since SQLite cannot read an aggregate inside a subquery of its own query.
    bool aggregated = false;
    std::string name = "?column?"; // the column name PostgreSQL gives it
    int nameStrength = 0;          // how sure that name is (PostgreSQL's rules)
};

bool isInteger(std::int32_t type);
// A function's result: its SQL, its type and the column name PostgreSQL gives it.
Expr namedResult(const std::string& name, std::int32_t type, std::string sql);
// 42883 unless `args` has from `low` to `high` values, as PostgreSQL finds no such function.
void arity(const std::string& name, const std::vector<Expr>& args, std::size_t low,
           std::size_t high);
bool isNumber(std::int32_t type);
bool isTextual(std::int32_t type); // text, varchar, bpchar, name, unknown
// The type two operands meet in (arithmetic, CASE branches, UNION columns); 0 when unknown.
std::int32_t commonType(std::int32_t a, std::int32_t b);
// A type named in a cast or a column definition: OID and type modifier (numeric(p,s) keeps
// its scale, varchar(n) its length); refuses types SQLite cannot hold faithfully.
struct NamedType {
    std::int32_t oid;
    int scale = -1;  // numeric(p,s)
    int length = -1; // varchar(n), char(n)
};
NamedType typeNamed(const nlohmann::json& typeName);
std::string typeDisplayName(std::int32_t oid); // as pg_typeof answers
// Arrays (ArrayTranslator.cpp): JSON arrays inside SQLite.
std::int32_t arrayTypeOf(std::int32_t element); // refuses elements JSON cannot hold as they are
std::int32_t elementTypeOf(std::int32_t array); // 0: not an array type
bool isArray(std::int32_t type);
std::string arrayText(const Expr& array); // PostgreSQL's text form of the array

struct Column {
    std::string name;
    std::int32_t type = 0;
    int scale = -1; // numeric(p,s): s
    bool inexact = false;
    int length = -1;          // varchar(n), char(n): n
    std::int32_t typmod = -1; // a table column's declared length or precision, as described
    // The SQLite expression that reads it, where that is not the relation's column of this
    // name (a function in FROM, whose values are computed from SQLite's json_each).
    std::string source = {};
    std::optional<std::string> defaultSQL = {}; // a table column's default, as SQLite reads it
    bool serial = false;                        // numbered by the rowid
};

// A relation a query reads: its name there and its columns (complete: all of them known).
struct Relation {
    std::string name;
    std::vector<Column> columns;
    bool complete = false;
    bool function = false;    // one of SQLite's table-valued functions, named as SQLite names
    bool setFunction = false; // PostgreSQL's function in FROM: its alias alone names its value

    // The declared type of a column (names compare in any case), 0 when unknown.
    std::int32_t typeOf(const std::string& column) const;
    // The column of that name (in any case); nothing when unknown.
    std::optional<Column> column(const std::string& name) const;
};

// One column a bare * shows: the SQLite expression that reads it and the column.
struct StarColumn {
    std::string sql;
    Column column;
};

struct Scope {
    std::vector<Relation> relations;
    const Scope* parent = nullptr;
    bool mergedColumns = false; // a USING or NATURAL join: * is not the plain concatenation
    // What a bare * shows, written out, when some join merges columns; nothing when unknown.
    std::optional<std::vector<StarColumn>> star;
};

struct Query {
    std::string sql;
    std::vector<Column> columns;
    bool complete = true; // every column known (a * over an unknown relation is not)
    // By column: how the statement shows it when it is the statement's own result (a
    // numeric of known scale prints with that scale); empty where it shows as it is.
    std::vector<std::string> formats;
};

class StatementGenerator {
public:
    // `sql`: the text the tree was parsed from (constants the tree leaves out are read there).
    StatementGenerator(SchemaSource& schema, const SQLiteTarget& target, std::string_view sql)
        : schema_(schema), target_(target), text_(sql) {}

    SQLTranslator::Translation statement(const nlohmann::json& node);

    // Expressions (ExpressionTranslator.cpp).
    Expr expr(const nlohmann::json& node, const Scope& scope);
    // The value as PostgreSQL's output function writes it, for text contexts.
    std::string asText(const Expr& e);
    // How a result column shows the value when that differs from the value itself (a numeric
    // with its scale, char(n) padded); empty when it shows as it is.
    std::string shownForm(const Expr& e);
    // A WHERE, ON or HAVING condition.
    std::string condition(const nlohmann::json& node, const Scope& scope);

    // Queries (StatementTranslator.cpp).
    Query select(const nlohmann::json& body, const Scope* outer);

private:
    // ExpressionTranslator.cpp
    Expr constant(const nlohmann::json& body);
    Expr columnRef(const nlohmann::json& body, const Scope& scope);
    Expr operation(const nlohmann::json& body, const Scope& scope);
    Expr binary(const std::string& op, Expr left, Expr right);
    Expr cast(Expr value, const nlohmann::json& typeName);
    Expr castTo(Expr value, const NamedType& type);
    Expr like(const nlohmann::json& body, const Scope& scope, bool caseless);
    // RegexTranslator.cpp
    Expr regexMatch(const std::string& op, const Expr& value, const Expr& pattern);
    Expr similarTo(const Expr& value, const Expr& pattern, const std::optional<std::string>& escape,
                   bool negated);
    // StringFunctions.cpp: text functions SQLite lacks, from its core built-ins.
    std::optional<Expr> stringFunction(const std::string& name, std::vector<Expr>& args);
    // RegexFunctions.cpp: regexp_replace, regexp_match ... (constants, or one character).
    std::optional<Expr> regexFunction(const std::string& name, std::vector<Expr>& args);
    // TypeTranslator.cpp
    Expr dateArithmetic(const std::string& op, Expr left, Expr right);
    Expr numericDivision(const std::string& op, Expr left, Expr right);
    Expr jsonbConcat(const Expr& left, const Expr& right);
    Expr subLink(const nlohmann::json& body, const Scope& scope);
    Expr caseExpr(const nlohmann::json& body, const Scope& scope);
    // ArrayTranslator.cpp
    Expr arrayConstructor(const nlohmann::json& body, const Scope& scope);
    Expr arrayLiteral(const std::string& text, std::int32_t element);
    Expr subscript(const nlohmann::json& body, const Scope& scope);
    Expr anyOf(const std::string& op, const Expr& value, Expr array);
    Expr arrayOperator(const std::string& op, Expr left, Expr right);
    std::optional<Expr> arrayFunction(const std::string& name, std::vector<Expr>& args);
    // JsonFunctions.cpp: json and jsonb operators and functions, and array_agg, json_agg
    // and jsonb_agg; nothing when the name or operands are not theirs.
    std::string jsonOf(const Expr& value); // to_jsonb's JSON text of a value
    std::optional<Expr> jsonOperator(const std::string& op, Expr left, Expr right);
    std::optional<Expr> jsonFunction(const std::string& name, std::vector<Expr>& args);
    // row_to_json(t), to_json(t), to_jsonb(t) of a whole row of a FROM item.
    std::optional<Expr> wholeRowJson(const std::string& name, const nlohmann::json& call,
                                     const Scope& scope);
    std::optional<Expr> collectingAggregate(const std::string& name, const nlohmann::json& call,
                                            std::vector<Expr>& args, const Scope& scope);
    // ScalarFunctions.cpp: functions SQLite lacks, from its core built-ins.
    std::optional<Expr> scalarFunction(const std::string& name, std::vector<Expr>& args);
    // MathFunctions.cpp: math functions and the operators ^, # and prefix ~.
    std::optional<Expr> mathFunction(const std::string& name, std::vector<Expr>& args);
    std::optional<Expr> mathOperator(const std::string& op, const Expr& left, const Expr& right);
    // DateFunctions.cpp: date functions and interval operators beyond the plain arithmetic.
    std::optional<Expr> dateFunction(const std::string& name, std::vector<Expr>& args);
    std::optional<Expr> dateOperator(const std::string& op, Expr left, Expr right);
    // FunctionTranslator.cpp
    Expr function(const nlohmann::json& body, const Scope& scope);
    Expr valueFunction(const nlohmann::json& body);
    std::string windowSpec(const nlohmann::json& window, const Scope& scope);
    // WindowFrame.cpp: the frame clause of a window; empty for the default frame.
    std::string frameClause(const nlohmann::json& window, const Scope& scope);

    // SetReturningFunctions.cpp: functions in FROM and LATERAL subqueries, as SQLite
    // table-valued json_each sources (they can see earlier FROM items, as LATERAL does).
    std::optional<std::string> functionInFrom(const nlohmann::json& rangeFunction, Scope& scope);
    std::optional<std::string> lateralSubquery(const nlohmann::json& rangeSubselect, Scope& scope);
    // SetReturningFunctions.cpp: a statement whose one result column is a set-returning
    // function of constants (SELECT generate_series(1, 3)): the same function in FROM.
    std::optional<Query> setReturningTarget(const nlohmann::json& selectBody, const Scope* outer);

    // GroupingSets.cpp: GROUP BY ROLLUP, CUBE, GROUPING SETS as a UNION ALL of groupings.
    std::optional<Query> groupingSets(const nlohmann::json& selectBody, const Scope* outer);

    // StatementTranslator.cpp
    std::string fromItem(const nlohmann::json& node, Scope& scope, const Scope* outer);
    std::string orderBy(const nlohmann::json& sortClause, const Scope& scope,
                        const std::vector<std::string>* outputNames = nullptr);
    std::string withClause(const nlohmann::json& with, const Scope* outer);
    std::string relationName(const nlohmann::json& rangeVar);
    std::optional<std::vector<StarColumn>> starOf(const Relation& r);
    std::optional<std::vector<StarColumn>>
    joinedStar(const nlohmann::json& join, const std::optional<std::vector<StarColumn>>& left,
               const std::optional<std::vector<StarColumn>>& right);
    std::vector<Column> relationColumns(const std::string& name, bool& complete);
    // A value written into a column of a known type: literals take that type's stored form
    // ('t', 'yes' into a boolean column is 1), as PostgreSQL would convert them.
    Expr storedAs(Expr value, const std::optional<Column>& column);
    // The table a statement writes, its columns as the schema has them, named by its alias.
    Relation targetTable(const nlohmann::json& rangeVar);
    // The "column = value, ..." list of an UPDATE or an ON CONFLICT DO UPDATE.
    std::string setList(const nlohmann::json& targets, const Scope& scope, const Relation& table);
    SQLTranslator::Translation insert(const nlohmann::json& body);
    SQLTranslator::Translation update(const nlohmann::json& body);
    SQLTranslator::Translation remove(const nlohmann::json& body);
    SQLTranslator::Translation returning(const nlohmann::json& list, const Scope& scope,
                                         std::string& sql);
    SQLTranslator::Translation transaction(const nlohmann::json& body);
    SQLTranslator::Translation createTable(const nlohmann::json& body);
    SQLTranslator::Translation createTableAs(const nlohmann::json& body);
    SQLTranslator::Translation drop(const nlohmann::json& body);
    SQLTranslator::Translation truncate(const nlohmann::json& body); // TruncateStatement.cpp
    std::vector<std::string> targetList(const nlohmann::json& list, const Scope& scope,
                                        std::vector<Column>& columns, bool& complete,
                                        std::vector<std::string>* formats, bool inlineFormats);

    SchemaSource& schema_;
    const SQLiteTarget& target_;
    std::string_view text_;
    int depth_ = 0; // queries being translated: 1 is the statement's own
    // The statement's own result is shown through an outer SELECT that may read columns it
    // does not show (the exact parts of a quotient), and some were added.
    bool showsThroughWrapper_ = false;
    bool hiddenColumns_ = false;
    bool expandStars_ = false; // RETURNING: * is written out column by column
    bool leftJoined_ = false;  // the FROM item being translated is a LEFT JOIN's right side
    // The columns the FROM item last translated shows for a bare *; nothing when unknown.
    std::optional<std::vector<StarColumn>> lastStar_;
    std::vector<std::map<std::string, Relation>> ctes_; // WITH names, innermost last
};

} // namespace quillhaven::translated
