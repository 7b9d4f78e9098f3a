/*
 * Answers the translator's schema questions from a catalog mirror that is fetched through the
 * backend on the first question and kept for later ones. Without a backend, every question gets an
 * empty answer. Only columns() passes true to catalogFor, and only it records a failed fetch in
 * unread_ before rethrowing.
 */
#include "translation/MirrorSchema.h"

#include "translation/CatalogMirror.h"

namespace quillhaven {

std::optional<std::vector<SchemaSource::Column>>
MirrorSchema::columns(const std::string& relation) {
    if (!backend_) return std::nullopt;
    if (!mirror_) {
        try {
            mirror_ = catalogFor(*backend_, true);
        } catch (...) {
            // mirror_ stays empty after a throw, so a later question tries the fetch again.
            unread_ = true;
            throw;
        }
    }
    auto found = mirror_->userColumns(relation);
    if (!found) return std::nullopt;
    std::vector<Column> out;
    for (const auto& c : *found)
        // A column declared without a type is typed by its values.
        out.push_back({c.name, c.declaredType.empty() ? 0 : c.type.oid, c.type.typmod, c.defaultSQL,
                       c.serial});
    return out;
}

std::vector<std::string> MirrorSchema::tablesReferencing(const std::string& table) {
    if (!backend_) return {};
    if (!mirror_) mirror_ = catalogFor(*backend_);
    return mirror_->tablesReferencing(table);
}

bool MirrorSchema::hasSequence(const std::string& table) {
    if (!backend_) return false;
    if (!mirror_) mirror_ = catalogFor(*backend_);
    return mirror_->hasSequence(table);
}

} // namespace quillhaven
