// ROLLUP, CUBE and GROUPING SETS as SQLite has none: one grouped query per set, joined by
// UNION ALL, where the expressions a set leaves out are NULL. Exact where every result column
// is a grouped expression, an aggregate or a constant.

#include "support/Text.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"

#include <algorithm>
#include <set>

namespace quillhaven::translated {

using nlohmann::json;
using pgparse::bodyOf;
using pgparse::kindOf;

namespace {

// A node without its positions in the text, to compare expressions.
json withoutLocations(json node) {
    // Erases "location" at every depth, in objects and arrays alike, and returns the changed copy,
    // so the same expression written at two places in the text compares equal with ==.
    if (node.is_object()) {
        node.erase("location");
        for (auto& [key, value] : node.items()) value = withoutLocations(value);
    } else if (node.is_array()) {
        for (auto& item : node) item = withoutLocations(item);
    }
    return node;
}

using Set = std::vector<json>;

// The body of a node ({"ResTarget": {...}}), to change it.
json& bodyToChange(json& node) {
    // Assumes the node is an object whose one key is its kind; the reference points into the node,
    // so writes through it change that target list entry in place.
    return node.begin().value();
}

} // namespace

// Returns nothing when the statement has no GROUP BY or no grouping set in it, leaving the caller
// to translate it as usual; otherwise builds one branch per set and hands their UNION ALL to
// select with the same outer scope.
std::optional<Query> StatementGenerator::groupingSets(const json& s, const Scope* outer) {
    if (!s.contains("groupClause")) return std::nullopt;
    const json* grouping = nullptr;
    Set plain;
    // Ordinary GROUP BY items are kept apart because every branch groups by them as well as by its
    // own set; a second grouping set is refused.
    for (const auto& g : s["groupClause"]) {
        if (kindOf(g) != "GroupingSet") {
            plain.push_back(g);
            continue;
        }
        if (grouping)
            refuse("several ROLLUP, CUBE or GROUPING SETS in one GROUP BY are not supported");
        grouping = &bodyOf(g);
    }
    if (!grouping) return std::nullopt;
    if (s.contains("havingClause") || s.contains("distinctClause") || s.contains("windowClause") ||
        s.value("groupDistinct", false))
        refuse("ROLLUP, CUBE and GROUPING SETS with HAVING, DISTINCT or windows are not supported");
    const std::string kind = grouping->value("kind", "");
    const json content = grouping->value("content", json::array());
    std::vector<Set> sets;
    // Each prefix from the whole list down to the empty one: for (a, b), n runs 2, 1, 0 and gives
    // (a, b), (a), ().
    if (kind == "GROUPING_SET_ROLLUP") {
        for (std::size_t n = content.size() + 1; n-- > 0;)
            sets.emplace_back(content.begin(), content.begin() + static_cast<long>(n));
    } else if (kind == "GROUPING_SET_CUBE") {
        // At most sixteen branches. For (a, b), size 2 takes mask 3 for (a, b), size 1 takes masks
        // 1 and 2 for (a) then (b), and size 0 gives the empty set.
        if (content.size() > 4) refuse("CUBE of more than four expressions is not supported");
        // Larger sets first, as PostgreSQL lists them.
        for (std::size_t size = content.size() + 1; size-- > 0;)
            for (unsigned mask = 0; mask < (1u << content.size()); ++mask) {
                if (static_cast<std::size_t>(__builtin_popcount(mask)) != size) continue;
                Set set;
                for (std::size_t k = 0; k < content.size(); ++k)
                    if (mask & (1u << k)) set.push_back(content[k]);
                sets.push_back(set);
            }
    } else if (kind == "GROUPING_SET_SETS") {
        // A bare expression is a set of its own, () is the empty set and a parenthesised list is
        // one set: GROUPING SETS ((a, b), c, ()) gives (a, b), (c) and ().
        for (const auto& item : content) {
            if (kindOf(item) != "GroupingSet") {
                sets.push_back({item});
                continue;
            }
            const json& inner = bodyOf(item);
            std::string innerKind = inner.value("kind", "");
            if (innerKind == "GROUPING_SET_EMPTY")
                sets.push_back({});
            else if (innerKind == "GROUPING_SET_SIMPLE")
                sets.push_back(inner.value("content", json::array()).get<Set>());
            else
                refuse("nested ROLLUP or CUBE in GROUPING SETS is not supported");
        }
    } else {
        refuse("ROLLUP, CUBE and GROUPING SETS are not supported");
    }

    // Every expression that any set names, once each and without locations; in a branch whose set
    // lacks one, result columns equal to it become NULL.
    std::vector<json> rolled;
    for (const auto& set : sets)
        for (const auto& item : set) {
            json bare = withoutLocations(item);
            if (std::find(rolled.begin(), rolled.end(), bare) == rolled.end())
                rolled.push_back(bare);
        }
    static const std::set<std::string> aggregates{
        "count",     "sum",      "min",       "max",      "avg",     "string_agg",
        "array_agg", "json_agg", "jsonb_agg", "bool_and", "bool_or", "every"};
    // Checks the result columns before any branch is built: grouped expressions gain a name, and a
    // column that is none of a rolled expression, a listed aggregate without OVER, an ordinary
    // GROUP BY item or a constant is refused.
    json targets = s.value("targetList", json::array());
    for (auto& target : targets) {
        json& t = bodyToChange(target);
        json bare = withoutLocations(t["val"]);
        std::string valKind(kindOf(t["val"]));
        if (std::find(rolled.begin(), rolled.end(), bare) != rolled.end()) {
            // Its name is kept where a set leaves it out (NULL would be ?column?).
            if (!t.contains("name")) {
                if (valKind != "ColumnRef")
                    refuse("grouped expressions without a name under ROLLUP, CUBE or GROUPING "
                           "SETS are not supported");
                // Takes the last field of the column reference, so t.a is named a.
                t["name"] = str(bodyOf(t["val"])["fields"].back());
            }
            continue;
        }
        // Only the last part of the function name is compared, lower-cased, so pg_catalog.SUM
        // counts as sum.
        bool aggregate =
            valKind == "FuncCall" && !bodyOf(t["val"]).contains("over") &&
            aggregates.count(text::toLowerASCII(str(bodyOf(t["val"])["funcname"].back())));
        bool grouped = false;
        for (const auto& p : plain) grouped = grouped || withoutLocations(p) == bare;
        if (!aggregate && !grouped && valKind != "A_Const")
            refuse("result columns under ROLLUP, CUBE or GROUPING SETS must be grouped "
                   "expressions, aggregates or constants here");
    }

    json top;
    for (const auto& set : sets) {
        // Each branch copies the statement without ORDER BY, LIMIT, OFFSET and WITH, which are put
        // back on the combined query below.
        json branch = s;
        for (const char* key :
             {"sortClause", "limitCount", "limitOffset", "withClause", "limitOption"})
            branch.erase(key);
        json group = json::array();
        for (const auto& p : plain) group.push_back(p);
        for (const auto& item : set) group.push_back(item);
        // With nothing left to group by, GROUP BY is dropped and the branch's aggregates run over
        // the whole input as one row.
        if (group.empty())
            branch.erase("groupClause");
        else
            branch["groupClause"] = group;
        // Every branch starts from the checked target list with its added names, so a column keeps
        // its name even where it is replaced.
        branch["targetList"] = targets;
        for (auto& target : branch["targetList"]) {
            json& t = bodyToChange(target);
            json bare = withoutLocations(t["val"]);
            bool inRolled = std::find(rolled.begin(), rolled.end(), bare) != rolled.end();
            bool inSet = false;
            for (const auto& item : set) inSet = inSet || withoutLocations(item) == bare;
            // NULL of the expression's own type: NULLIF(x, x).
            if (inRolled && !inSet)
                t["val"] = {{"A_Expr",
                             {{"kind", "AEXPR_NULLIF"},
                              {"name", json::array({{{"String", {{"sval", "="}}}}})},
                              {"lexpr", t["val"]},
                              {"rexpr", t["val"]}}}};
        }
        // Branches fold to the left, ((first UNION ALL second) UNION ALL third), so rows come in
        // the order of the sets; a single set leaves one branch and no union.
        if (top.is_null()) {
            top = branch;
            continue;
        }
        top = json{{"op", "SETOP_UNION"},
                   {"all", true},
                   {"larg", top},
                   {"rarg", branch},
                   {"limitOption", "LIMIT_OPTION_DEFAULT"}};
    }
    // Restored on the outermost query so that ordering, limits and CTEs apply to the combined rows
    // rather than to each branch.
    for (const char* key : {"sortClause", "limitCount", "limitOffset", "withClause", "limitOption"})
        if (s.contains(key)) top[key] = s[key];
    return select(top, outer);
}

} // namespace quillhaven::translated
