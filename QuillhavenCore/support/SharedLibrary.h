#pragma once

#include <string>

namespace quillhaven {

// A shared library opened at run time, for a desktop piece (the Secret Service, GLib) that a
// program must still start and serve without. Opened once and kept for the life of the
// process: GLib's type system cannot be unloaded.
class SharedLibrary {
public:
    // Opens the library by its soname; a library that cannot be loaded yields a handle whose
    // loaded() is false and whose error() says why.
    explicit SharedLibrary(const char* soname);

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    // The named function from the library or the libraries it depends on; null when the
    // library is not loaded or has no such symbol (error() then says which).
    template <typename Function> Function* symbol(const char* name) {
        return reinterpret_cast<Function*>(address(name));
    }

private:
    void* address(const char* name);

    void* handle_ = nullptr;
    std::string error_;
};

} // namespace quillhaven
