#pragma once

#include "translation/SQLTranslator.h"

#include <memory>

namespace quillhaven {

class Backend;
class CatalogMirror;

// The translator's view of the schema, read through the catalog mirror of the database
// behind a backend; the mirror is fetched on the first question only, so a statement that
// names no relation costs no round trip. No backend: no relations.
class MirrorSchema : public SchemaSource {
public:
    explicit MirrorSchema(Backend* backend) : backend_(backend) {}
    std::optional<std::vector<Column>> columns(const std::string& relation) override;
    // Whether a question found the schema unreadable (a locked file): asking again for the
    // same statement would only wait as long once more.
    bool unread() const { return unread_; }
    std::vector<std::string> tablesReferencing(const std::string& table) override;
    bool hasSequence(const std::string& table) override;

private:
    Backend* backend_;
    std::shared_ptr<CatalogMirror> mirror_;
    bool unread_ = false;
};

} // namespace quillhaven
