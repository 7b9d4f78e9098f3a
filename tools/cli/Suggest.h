#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillhaven::cli {

// The candidate a mistyped word most likely meant: the nearest by edits (a swap of two
// neighbouring letters counts as one), ASCII case ignored, when it is near enough to be a
// slip (at most two edits, and fewer than half the word's letters); nothing otherwise or when
// two candidates are equally near.
std::optional<std::string> closestMatch(const std::string& typed,
                                        const std::vector<std::string>& candidates);

} // namespace quillhaven::cli
