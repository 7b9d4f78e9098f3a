#pragma once

// What one client session keeps beyond its identity: the settings it changed (at startup, with
// SET, SET LOCAL and set_config), the channels it listens on and the notifications it sent in
// its open transaction, and the server's services the statement hooks reach on its behalf
// (the other sessions of the same server). The front end owns one per session and makes it
// current on its thread while a hook runs, as it does the identity; the translation layer reads
// and changes it through current().

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillhaven {

// One row of pg_stat_activity: a session of this server as the others see it.
struct SessionActivity {
    std::int32_t pid = 0;
    std::string user;
    std::string database;
    std::string applicationName;
    std::string state;        // "active", "idle", "idle in transaction", ...
    std::string query;        // the last statement, or the running one
    std::string backendStart; // "YYYY-MM-DD HH:MM:SS.ffffff+00"
    std::string stateChange;
};

struct Notification {
    std::int32_t pid = 0; // the notifying session's
    std::string channel;
    std::string payload;
    bool operator==(const Notification&) const = default;
};

class SessionContext {
public:
    // A setting's effective value as this session changed it; nothing when it reads as the
    // server's default. Names are matched without regard to case.
    std::optional<std::string> setting(std::string_view name) const;
    // SET (session) or SET LOCAL / SET TRANSACTION (transaction): the value as it is to be shown.
    // displayName is PostgreSQL's spelling, which ParameterStatus uses.
    void set(std::string_view displayName, std::string value, bool local = false);
    // A value given at startup: what RESET returns to.
    void setStartup(std::string_view displayName, std::string value);
    void reset(std::string_view name);
    void resetAll();
    // The transaction ended: SET LOCAL values go; a rolled back transaction takes its SETs too.
    void beginTransaction();
    void endTransaction(bool committed);

    // Settings whose shown value changed since the last call: PostgreSQL's spelling and the
    // new value (nothing: back to the server's default), each once, in order of change.
    std::vector<std::pair<std::string, std::optional<std::string>>> takeChanges();

    // LISTEN / UNLISTEN; read by the server's notification delivery from other threads.
    void listen(const std::string& channel);
    void unlisten(const std::string& channel); // "*": every channel
    bool listensTo(const std::string& channel) const;
    // NOTIFY: queued until the transaction commits (at once outside one).
    void notify(const std::string& channel, const std::string& payload);
    std::vector<Notification> takeNotifications(); // the committed transaction's, in order
    void dropNotifications();                      // rolled back

    std::int32_t processId = 0;      // as in BackendKeyData
    bool inTransactionBlock = false; // set by the session before each statement

    // The server's other sessions. Absent outside a server (tests, tools calling the hooks).
    struct Services {
        // Cancels (or ends, terminate) the session with this pid; false when there is none.
        std::function<bool(std::int32_t pid, bool terminate)> signal;
        std::function<std::vector<SessionActivity>()> activity;
    } services;

    // The context of the session the calling thread runs a hook for, or nothing.
    static SessionContext* current();
    class Use {
    public:
        explicit Use(SessionContext* context);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        SessionContext* previous_;
    };

private:
    struct Value {
        std::string name; // display spelling
        std::string value;
    };
    using Values = std::map<std::string, Value>; // by lower-case name
    std::optional<Value> effective(const std::string& key) const;
    // Runs change, then notes every setting whose shown value it changed.
    template <class F> void changing(F change);

    Values startup_, session_, local_;
    std::optional<Values> sessionAtBegin_;
    std::vector<std::pair<std::string, std::optional<std::string>>> changes_;

    mutable std::mutex listenMutex_;
    std::set<std::string> channels_;
    std::vector<Notification> pending_;
};

} // namespace quillhaven
