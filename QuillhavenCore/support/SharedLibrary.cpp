/*
 * Opens a library with dlopen and looks up symbols with dlsym, keeping the latest failure's text
 * in error_ for callers to report.
 */
#include "support/SharedLibrary.h"

#include <dlfcn.h>

namespace quillhaven {

SharedLibrary::SharedLibrary(const char* soname)
    : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
        const char* why = ::dlerror();
        error_ = why ? why : std::string(soname) + ": cannot be loaded";
    }
}

void* SharedLibrary::address(const char* name) {
    if (!handle_) return nullptr;
    ::dlerror();
    void* found = ::dlsym(handle_, name);
    if (!found) {
        const char* why = ::dlerror();
        error_ = why ? why : std::string(name) + ": not found";
    }
    return found;
}

} // namespace quillhaven
