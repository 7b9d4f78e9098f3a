#include "model/ShellPragmas.h"

#include <array>

namespace quillhaven::ShellPragmas {
namespace {

// The one list of PRAGMAs that reach a shell: the read-only questions Quillhaven itself
// asks (table_info, table_xinfo, index_list, index_info, foreign_key_list, schema_version)
// and those clients ask. None may be set yet: a setting would stay with a pooled shell.
constexpr std::array rules{
    Rule{"application_id", false, false},   Rule{"collation_list", false, false},
    Rule{"compile_options", false, false},  Rule{"data_version", false, false},
    Rule{"database_list", false, false},    Rule{"encoding", false, false},
    Rule{"foreign_key_check", true, false}, Rule{"foreign_key_list", true, false},
    Rule{"foreign_keys", false, false},     Rule{"freelist_count", false, false},
    Rule{"function_list", false, false},    Rule{"index_info", true, false},
    Rule{"index_list", true, false},        Rule{"index_xinfo", true, false},
    Rule{"integrity_check", true, false},   Rule{"page_count", false, false},
    Rule{"page_size", false, false},        Rule{"pragma_list", false, false},
    Rule{"quick_check", true, false},       Rule{"schema_version", false, false},
    Rule{"table_info", true, false},        Rule{"table_list", true, false},
    Rule{"table_xinfo", true, false},       Rule{"user_version", false, false},
};

} // namespace

const Rule* find(std::string_view lowerName) {
    for (const Rule& rule : rules)
        if (rule.name == lowerName) return &rule;
    return nullptr;
}

} // namespace quillhaven::ShellPragmas
