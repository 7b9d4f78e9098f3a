/*
 * Checks how folders come from the environment. The XDG config, data and runtime variables are
 * used only when they hold an absolute path. Otherwise config and data fall back under HOME and
 * the runtime folder is absent. An empty HOME counts as unset, and home() then falls back to the
 * account. EnvironmentValue puts each variable back when it leaves scope.
 */
#include "support/Paths.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>

using namespace quillhaven;

namespace {

// Sets (or with nothing, unsets) an environment variable for the life of the object.
class EnvironmentValue {
public:
    EnvironmentValue(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Restores the value captured in the constructor, or unsets the variable if it had none, so
    // one case cannot leak into the next.
    ~EnvironmentValue() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Paths, XDGFoldersFollowTheEnvironmentAndIgnoreRelativeValues) {
    EnvironmentValue home("HOME", "/home/ann");
    struct Case {
        std::optional<std::string> value;
        std::string config, data;
    } cases[] = {
        {std::nullopt, "/home/ann/.config", "/home/ann/.local/share"},
        {"", "/home/ann/.config", "/home/ann/.local/share"},
        {"relative/dir", "/home/ann/.config", "/home/ann/.local/share"},
        {"/srv/x", "/srv/x", "/srv/x"},
    };
    for (const auto& c : cases) {
        EnvironmentValue config("XDG_CONFIG_HOME", c.value);
        EnvironmentValue data("XDG_DATA_HOME", c.value);
        EnvironmentValue runtime("XDG_RUNTIME_DIR", c.value);
        EXPECT_EQ(paths::configHome(), c.config) << c.value.value_or("(unset)");
        EXPECT_EQ(paths::dataHome(), c.data) << c.value.value_or("(unset)");
        // The runtime folder exists only when the value starts with '/', e.g. /srv/x but not "" or
        // relative/dir; unlike config and data it has no fallback under HOME.
        EXPECT_EQ(paths::runtimeDir().has_value(), c.value.value_or("").rfind('/', 0) == 0);
    }
}

TEST(Paths, HomeFallsBackToTheAccountWhenHOMEIsEmpty) {
    EnvironmentValue home("HOME", "");
    EXPECT_FALSE(paths::fromEnvironment("HOME"));
    auto fallback = paths::home();
    EXPECT_TRUE(fallback.is_absolute()) << fallback;
    EXPECT_NE(fallback, "");
}

} // namespace
