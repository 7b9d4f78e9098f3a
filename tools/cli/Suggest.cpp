/*
 * Suggests the candidate nearest a mistyped word. closestMatch trims and lowercases the word,
 * scores each lowercased candidate with the editDistance helper (optimal string alignment), and
 * keeps only a strictly nearest candidate within a limit set by the word's length. A tie at that
 * distance gives nothing.
 */
#include "Suggest.h"

#include "support/Text.h"

#include <algorithm>

namespace quillhaven::cli {

namespace {

// Levenshtein distance with adjacent transpositions (optimal string alignment).
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of two neighbouring letters costs one edit: for "ab" against "ba" the steps
            // above give 2, and this step lowers it to d[0][0] + 1 = 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

std::optional<std::string> closestMatch(const std::string& typed,
                                        const std::vector<std::string>& candidates) {
    const std::string wanted = text::toLowerASCII(text::trimWhitespace(typed));
    // Words under two characters get no suggestion. For 2 letters the limit below is min(2, 0) + 1
    // = 1, so only an exact case-insensitive match counts; for 5 letters it is min(2, 2) + 1 = 3,
    // so up to two edits.
    if (wanted.size() < 2) return std::nullopt;
    std::optional<std::string> best;
    // One more than the most edits allowed.
    std::size_t bestDistance = std::min<std::size_t>(2, (wanted.size() - 1) / 2) + 1;
    bool tie = false;
    for (const auto& candidate : candidates) {
        std::size_t distance = editDistance(wanted, text::toLowerASCII(candidate));
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
            tie = false;
        } else if (distance == bestDistance && best) {
            tie = true;
        }
    }
    // A tie is only set against an existing best, and a later strictly nearer candidate clears it,
    // so nothing is returned only when two candidates share the smallest distance.
    return tie ? std::nullopt : best;
}

} // namespace quillhaven::cli
