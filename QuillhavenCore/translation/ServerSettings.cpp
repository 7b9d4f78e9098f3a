#include "translation/ServerSettings.h"

#include "model/SessionIdentity.h"
#include "support/Text.h"
#include "translation/generated/PgCatalogData.h"

namespace quillhaven {

std::optional<ShownValue> shownSetting(std::string_view rawName) {
    std::string name = text::toLowerASCII(std::string(rawName));
    // SHOW's own spellings of three settings.
    if (name == "time zone") name = "timezone";
    if (name == "transaction isolation level") name = "transaction_isolation";
    if (name == "session authorization") name = "session_authorization";
    for (const auto& setting : serverSettings)
        if (text::toLowerASCII(std::string(setting.name)) == name) {
            if (setting.name == "session_authorization")
                return ShownValue{std::string(setting.name), SessionIdentity::current().user};
            return ShownValue{std::string(setting.name), std::string(setting.value)};
        }
    for (std::size_t k = 0; k < pgcatalog::shownSettingCount; ++k) {
        const auto& setting = pgcatalog::shownSettings[k];
        if (text::toLowerASCII(std::string(setting.name)) == name)
            return ShownValue{std::string(setting.name), std::string(setting.value)};
    }
    return std::nullopt;
}

} // namespace quillhaven
