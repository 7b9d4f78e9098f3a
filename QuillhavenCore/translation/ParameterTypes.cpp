/*
 * Infers PostgreSQL type OIDs for a statement's numbered parameters by walking its libpg_query
 * JSON tree. inferParameterTypes parses the text, accepts exactly one statement, and hands it to
 * an Inference object. That object first records every RangeVar under its alias. It then types
 * parameters from the written table's INSERT values or UPDATE targets, and finally walks every
 * A_Expr so a parameter takes the type of the operand it meets. Column types come from a
 * CatalogMirror fetched lazily from the backend; a slot keeps the first type it receives, unknown
 * slots stay 0, and any failure yields all zeros.
 */
#include "translation/ParameterTypes.h"

#include "translation/CatalogMirror.h"
#include "translation/PgParser.h"
#include "translation/SchemaTranslator.h"

#include <cctype>
#include <functional>
#include <map>
#include <memory>

namespace quillhaven {
namespace {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;

// Gives the sval of a String node, or an empty string for any node without one.
std::string str(const json& node) {
    const json& body = bodyOf(node);
    if (body.contains("sval")) return body["sval"].get<std::string>();
    return {};
}

class Inference {
public:
    // One slot per parameter: $n lives at index n-1, and 0 means not yet typed.
    Inference(std::size_t count, Backend& backend) : types_(count, 0), backend_(backend) {}

    std::vector<std::int32_t> run(const json& statement) {
        // Tables are collected first so that column references met by the INSERT, UPDATE and walk
        // steps can be resolved.
        collectTables(statement);
        auto kind = kindOf(statement);
        const json& body = bodyOf(statement);
        // The table an INSERT, UPDATE or DELETE writes, whatever else it reads (the tree
        // gives it without the node's kind).
        if (body.contains("relation") && body["relation"].is_object()) {
            const json& r = body["relation"].contains("RangeVar") ? body["relation"]["RangeVar"]
                                                                  : body["relation"];
            relation_ = r.value("relname", "");
            std::string alias =
                r.contains("alias") ? r["alias"].value("aliasname", relation_) : relation_;
            if (!relation_.empty()) {
                tables_[alias] = relation_;
                // Put at the front so an unqualified column is looked up in the written table
                // before any other table the statement reads.
                order_.insert(order_.begin(), relation_);
            }
        }
        // INSERT and UPDATE targets are typed before walk, and since a slot keeps its first type,
        // they win. For example, in UPDATE t SET a = $1 WHERE b = $1, $1 gets a's type.
        if (kind == "InsertStmt") insert(body);
        if (kind == "UpdateStmt")
            for (const auto& target : body.value("targetList", json::array())) {
                const json& t = bodyOf(target);
                // SET col = $1 gives $1 the declared type of col in the written table.
                if (t.contains("val")) assign(t["val"], columnType(relation_, t.value("name", "")));
            }
        walk(statement);
        return types_;
    }

private:
    // Tables by the names the statement calls them (alias or name), in order.
    void collectTables(const json& node) {
        if (node.is_array()) {
            for (const auto& item : node) collectTables(item);
            return;
        }
        if (!node.is_object()) return;
        for (auto it = node.begin(); it != node.end(); ++it) {
            // A RangeVar is keyed by its alias, or by its name when it has none, and is not
            // descended into. A later RangeVar with the same key replaces the earlier one.
            if (it.key() == "RangeVar" && it.value().is_object()) {
                const json& b = it.value();
                std::string name = b.value("relname", "");
                std::string alias =
                    b.contains("alias") ? b["alias"].value("aliasname", name) : name;
                tables_[alias] = name;
                order_.push_back(name);
                continue;
            }
            collectTables(it.value());
        }
    }

    CatalogMirror& mirror() {
        // The catalog is fetched only when a column type is first needed, then reused for the rest
        // of the statement.
        if (!mirror_) mirror_ = catalogFor(backend_, true);
        return *mirror_;
    }

    std::int32_t columnType(const std::string& table, const std::string& column) {
        // Empty names give 0 without touching the catalog.
        if (table.empty() || column.empty()) return 0;
        auto type = mirror().columnType(table, column);
        return type ? type->oid : 0;
    }

    // The declared type of a column reference, searching the statement's tables.
    std::int32_t columnRefType(const json& body) {
        const json& fields = body.value("fields", json::array());
        // The last field must be a String, so `t.*`, whose last field is not one, gives 0.
        if (fields.empty() || kindOf(fields.back()) != "String") return 0;
        std::string column = str(fields.back());
        // Qualified reference: the field before the column is the alias, so o.id looks up
        // tables_["o"]. An unknown qualifier gives 0 rather than a search.
        if (fields.size() >= 2) {
            auto it = tables_.find(str(fields[fields.size() - 2]));
            return it == tables_.end() ? 0 : columnType(it->second, column);
        }
        // Unqualified: the first table in order_ that declares the column wins.
        for (const auto& table : order_)
            if (auto type = columnType(table, column)) return type;
        return 0;
    }

    // The type an expression has, where it is plain: a column, a cast, a typed parameter,
    // a constant, or an operator over one of those.
    std::int32_t typeOf(const json& node) {
        auto kind = kindOf(node);
        const json& b = bodyOf(node);
        if (kind == "ColumnRef") return columnRefType(b);
        if (kind == "TypeCast" && b.contains("typeName")) {
            const json& names = b["typeName"].value("names", json::array());
            // Array types give 0, and only the last name part is used, so pg_catalog.int4 looks up
            // "int4".
            if (names.empty() || b["typeName"].contains("arrayBounds")) return 0;
            return CatalogMirror::typeOidByName(str(names.back()));
        }
        if (kind == "ParamRef") {
            int n = b.value("number", 0);
            // A parameter's type as inferred so far, so the result depends on which expressions
            // were visited first.
            return n >= 1 && static_cast<std::size_t>(n) <= types_.size() ? types_[n - 1] : 0;
        }
        if (kind == "A_Const") {
            // A string constant falls through to 0, leaving the other operand untyped by it.
            if (b.contains("ival")) return PGTypeOID::int4;
            if (b.contains("fval")) return PGTypeOID::numeric;
            if (b.contains("boolval")) return PGTypeOID::boolean;
            return 0;
        }
        if (kind == "A_Expr" && b.value("kind", "") == "AEXPR_OP") {
            std::string op = b.contains("name") && !b["name"].empty() ? str(b["name"].back()) : "";
            // Arithmetic takes the left operand's type and falls back to the right one; for
            // example, price * 2 has price's column type.
            if (op == "+" || op == "-" || op == "*" || op == "/" || op == "%") {
                std::int32_t left = b.contains("lexpr") ? typeOf(b["lexpr"]) : 0;
                return left ? left : (b.contains("rexpr") ? typeOf(b["rexpr"]) : 0);
            }
        }
        return 0;
    }

    // A parameter standing where a value of `type` belongs takes that type.
    void assign(const json& node, std::int32_t type) {
        // Only a bare parameter is typed. One inside a function call, or under a cast, is left
        // alone.
        if (!type || kindOf(node) != "ParamRef") return;
        int n = bodyOf(node).value("number", 0);
        // Numbers outside 1..count are ignored, and an already typed slot is never overwritten.
        if (n >= 1 && static_cast<std::size_t>(n) <= types_.size() && types_[n - 1] == 0)
            types_[n - 1] = type;
    }

    void insert(const json& body) {
        std::vector<std::string> columns;
        for (const auto& target : body.value("cols", json::array()))
            columns.push_back(bodyOf(target).value("name", ""));
        if (columns.empty() && !relation_.empty()) {
            // No column list: the table's columns in order.
            try {
                auto rows = backend_.execute("SELECT name FROM pragma_table_info(" +
                                             SchemaTranslator::quoteIdentifier(relation_) + ")");
                if (rows)
                    for (const auto& row : rows->rows)
                        columns.push_back(SchemaTranslator::textualForm(row[0]));
            } catch (...) {
            }
        }
        if (!body.contains("selectStmt")) return;
        const json& select = bodyOf(body["selectStmt"]);
        // Item k of each row takes column k's type. INSERT INTO t(a,b) VALUES ($1,$2),($3,$4)
        // types $1 and $3 as a, and $2 and $4 as b. Items beyond the known columns stay untyped.
        for (const auto& list : select.value("valuesLists", json::array())) {
            const json& items = bodyOf(list).value("items", json::array());
            for (std::size_t k = 0; k < items.size() && k < columns.size(); ++k)
                assign(items[k], columnType(relation_, columns[k]));
        }
    }

    // Comparisons and arithmetic: a parameter takes the type of what it meets.
    void walk(const json& node) {
        if (node.is_array()) {
            for (const auto& item : node) walk(item);
            return;
        }
        if (!node.is_object()) return;
        for (auto it = node.begin(); it != node.end(); ++it) {
            // The expression is handled before the recursion, so an outer expression is typed
            // before the ones nested in it.
            if (it.key() == "A_Expr" && it.value().is_object()) expression(it.value());
            walk(it.value());
        }
    }

    void expression(const json& b) {
        std::string kind = b.value("kind", "");
        // Expressions missing an operand on either side are skipped.
        if (!b.contains("lexpr") || !b.contains("rexpr")) return;
        const json& left = b["lexpr"];
        const json& right = b["rexpr"];
        if (kind == "AEXPR_OP" || kind == "AEXPR_LIKE" || kind == "AEXPR_ILIKE") {
            // Both directions are tried, so id = $1 and $1 = id each give $1 the type of id.
            assign(right, typeOf(left));
            assign(left, typeOf(right));
        } else if (kind == "AEXPR_IN" || kind == "AEXPR_BETWEEN" || kind == "AEXPR_NOT_BETWEEN") {
            std::int32_t type = typeOf(left);
            // IN gives its right side as an array, while BETWEEN may give a node holding items.
            // Every parameter in either takes the left side's type.
            const json& list = right.is_array() ? right : bodyOf(right).value("items", json());
            if (list.is_array())
                for (const auto& item : list) assign(item, type);
        }
    }

    std::vector<std::int32_t> types_;
    Backend& backend_;
    std::shared_ptr<CatalogMirror> mirror_;
    // Maps the name the statement uses (alias or table name) to the table name.
    std::map<std::string, std::string> tables_;
    // Table names in the order they appear, with the written table put first.
    std::vector<std::string> order_;
    std::string relation_; // the table an INSERT, UPDATE or DELETE writes
};

} // namespace

std::vector<std::int32_t> inferParameterTypes(const std::string& sql, std::size_t count,
                                              Backend& backend) {
    // Returned on every failure path, so the caller always gets count slots.
    std::vector<std::int32_t> none(count, 0);
    if (count == 0) return none;
    try {
        auto parsed = pgparse::parse(sql);
        if (!parsed.ok()) return none;
        auto statements = parsed.statements();
        // Zero statements, or more than one, give all zeros.
        if (statements.size() != 1) return none;
        Inference inference(count, backend);
        auto types = inference.run(*statements[0]);
        // Only the types a parameter can be bound as.
        for (auto& type : types)
            if (type && !findPGType(type)) type = 0;
        return types;
    } catch (...) {
        // Any exception, including one from the backend or the catalog, gives all zeros.
        return none;
    }
}

} // namespace quillhaven
