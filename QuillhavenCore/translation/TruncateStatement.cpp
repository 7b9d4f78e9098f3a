// TRUNCATE: every row of the named tables deleted, all or none, with PostgreSQL's refusals
// (a table other tables refer to by foreign key must be truncated with them).

#include "support/Text.h"
#include "translation/PgParser.h"
#include "translation/TranslatedExpression.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace quillhaven::translated {

using nlohmann::json;

SQLTranslator::Translation StatementGenerator::truncate(const json& b) {
    if (b.value("behavior", "") == "DROP_CASCADE") refuse("TRUNCATE ... CASCADE is not supported");
    std::vector<std::string> tables;
    std::set<std::string> named;
    for (const auto& relation : b["relations"]) {
        std::string name = relationName(pgparse::bodyOf(relation));
        if (!schema_.columns(name)) refuse("relation \"" + name + "\" does not exist", "42P01");
        if (named.insert(text::toLowerASCII(name)).second) tables.push_back(name);
    }
    // Tables that refer to a truncated one are truncated first, so that the foreign keys the
    // shell enforces hold after each step.
    std::map<std::string, std::vector<std::string>> referencing;
    for (const auto& table : tables) {
        for (const auto& other : schema_.tablesReferencing(table)) {
            if (!named.contains(other))
                refuse("cannot truncate a table referenced in a foreign key constraint");
            referencing[text::toLowerASCII(table)].push_back(other);
        }
    }
    std::vector<std::string> ordered;
    std::set<std::string> placed, visiting;
    std::function<void(const std::string&)> place = [&](const std::string& table) {
        std::string key = text::toLowerASCII(table);
        if (placed.contains(key) || !visiting.insert(key).second) return;
        for (const auto& other : referencing[key])
            for (const auto& t : tables)
                if (text::toLowerASCII(t) == other) place(t);
        placed.insert(key);
        ordered.push_back(table);
    };
    for (const auto& table : tables) place(table);

    std::string sql;
    std::vector<std::string> sequences;
    for (const auto& table : ordered) {
        sql += (sql.empty() ? "" : "; ") + ("DELETE FROM " + quoteName(table));
        if (b.value("restart_seqs", false) && schema_.hasSequence(table))
            sequences.push_back(quoteLiteral(table));
    }
    if (!sequences.empty()) {
        std::string list;
        for (const auto& s : sequences) list += (list.empty() ? "" : ", ") + s;
        sql += "; DELETE FROM sqlite_sequence WHERE name IN (" + list + ")";
    }
    SQLTranslator::Translation t{sql, std::nullopt, {}};
    t.tag = "TRUNCATE TABLE";
    return t;
}

} // namespace quillhaven::translated
