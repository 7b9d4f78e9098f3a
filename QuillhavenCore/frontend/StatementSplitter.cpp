/*
 * Splits SQL text into statements and cuts only at semicolons outside literals and comments. It
 * checks each candidate with sqlite3_complete, so the inner semicolons of a CREATE TRIGGER body do
 * not end it.
 */
#include "frontend/StatementSplitter.h"

#include "frontend/BindParameters.h"
#include "support/Text.h"

#include <cctype>
#include <sqlite3.h>

namespace quillhaven::StatementSplitter {

std::vector<std::string> split(std::string_view sql) {
    std::vector<std::string> statements;
    std::size_t start = 0, i = 0;
    auto add = [&](std::size_t end) {
        // end excludes the semicolon itself.
        std::string statement = text::trimWhitespace(sql.substr(start, end - start));
        // Only comments: nothing to run.
        bool onlyComments = true;
        for (std::size_t k = 0; k < statement.size() && onlyComments;) {
            // Only spans starting with '-' or '/' are skipped as comments; a quoted literal ends
            // the check.
            if (std::size_t e = SQLText::endOfQuotedOrComment(statement, k);
                e && (statement[k] == '-' || statement[k] == '/'))
                k = e;
            else if (std::isspace(static_cast<unsigned char>(statement[k])))
                ++k;
            else
                onlyComments = false;
        }
        // Trimmed empty text also ends up here with onlyComments true and is dropped.
        if (!onlyComments) statements.push_back(std::move(statement));
    };
    while (i < sql.size()) {
        // A nonzero end means a literal, quoted identifier or comment starts at i; it is skipped
        // whole.
        if (std::size_t end = SQLText::endOfQuotedOrComment(sql, i)) {
            i = end;
            continue;
        }
        if (sql[i] == ';') {
            std::string candidate(sql.substr(start, i + 1 - start));
            if (sqlite3_complete(candidate.c_str())) {
                add(i);
                start = i + 1;
            }
        }
        ++i;
    }
    // Text after the last cut, with or without a semicolon, still becomes a statement.
    add(sql.size());
    return statements;
}

} // namespace quillhaven::StatementSplitter
