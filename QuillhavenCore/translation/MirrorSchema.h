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
    std::vector<std::string> tablesReferencing(const std::string& table) override;
    bool hasSequence(const std::string& table) override;

private:
    Backend* backend_;
    std::shared_ptr<CatalogMirror> mirror_;
};

} // namespace quillhaven
