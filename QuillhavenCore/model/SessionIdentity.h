#pragma once

#include <string>

namespace quillhaven {

// The user and database a client named in its startup packet. The statement hooks are shared
// by every session of a server, so a session makes its identity current on its own thread
// while a hook runs for it, and the catalog answers current_user, current_database() and the
// like from there.
struct SessionIdentity {
    std::string user;
    std::string database;

    bool operator==(const SessionIdentity&) const = default;

    // The identity of the session the calling thread runs a hook for; without one (a tool or a
    // test calling the hooks directly), user and database "postgres".
    static const SessionIdentity& current();

    // Makes `identity` current on this thread until the scope ends.
    class Scope {
    public:
        explicit Scope(const SessionIdentity& identity);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const SessionIdentity* previous_;
    };
};

} // namespace quillhaven
