/*
 * Opens libsecret once and resolves every function on the shared list into one
 * SecretServiceLibrary. The first symbol that cannot be found stops loading and keeps the
 * library's error text. The result, success or failure, is cached in a function-local static, so
 * later calls never retry.
 */
#include "secrets/SecretServiceLibrary.h"

#include "support/SharedLibrary.h"

#include <optional>

namespace quillhaven {

namespace {

struct Loaded {
    std::optional<SecretServiceLibrary> functions;
    std::string error;
};

Loaded load() {
    Loaded result;
    // libsecret brings GIO, GObject and GLib with it; their functions are found through it.
    SharedLibrary library("libsecret-1.so.0");
    SecretServiceLibrary functions;
// On a missing symbol the macro returns early, leaving functions empty and the error set.
#define QUILLHAVEN_SECRET_LOAD(name)                                                               \
    functions.name = library.symbol<std::remove_pointer_t<decltype(functions.name)>>(#name);       \
    if (!functions.name) {                                                                         \
        result.error = library.error();                                                            \
        return result;                                                                             \
    }
    QUILLHAVEN_SECRET_SERVICE_FUNCTIONS(QUILLHAVEN_SECRET_LOAD)
#undef QUILLHAVEN_SECRET_LOAD
    result.functions = functions;
    return result;
}

} // namespace

const SecretServiceLibrary* secretServiceLibrary(std::string& error) {
    // Initialization of a local static runs once even when several threads call at the same time.
    static const Loaded loaded = load();
    if (!loaded.functions) {
        error = loaded.error;
        return nullptr;
    }
    return &*loaded.functions;
}

} // namespace quillhaven
