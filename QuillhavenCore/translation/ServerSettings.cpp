#include "translation/ServerSettings.h"

#include "model/SessionContext.h"
#include "model/SessionIdentity.h"
#include "support/Text.h"
#include "translation/generated/PgCatalogData.h"

namespace quillhaven {

std::optional<ShownValue> shownSetting(std::string_view rawName, bool sessions) {
    std::string name = text::toLowerASCII(std::string(rawName));
    // SHOW's own spellings of three settings.
    if (name == "time zone") name = "timezone";
    if (name == "transaction isolation level") name = "transaction_isolation";
    if (name == "session authorization") name = "session_authorization";
    // What the session changed, over the server's default.
    if (auto* context = sessions ? SessionContext::current() : nullptr) {
        std::optional<std::string> value = context->setting(name);
        // A transaction's own mode defaults to the session's default for transactions.
        if (!value && (name == "transaction_isolation" || name == "transaction_read_only" ||
                       name == "transaction_deferrable"))
            return shownSetting("default_" + name);
        if (value) {
            if (auto builtIn = shownSetting(name, false)) return ShownValue{builtIn->name, *value};
            // A custom setting ("myapp.tenant") exists once the session gave it a value.
            if (name.find('.') != std::string::npos) return ShownValue{name, *value};
        }
    }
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
