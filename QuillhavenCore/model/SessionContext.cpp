/*
 * Keeps a session's settings in three layers (startup, session, local), its listened channels
 * under a mutex, and the NOTIFYs of its open transaction. Every settings change runs inside
 * changing(), which records each key whose shown value the change altered, for takeChanges().
 * current() reads a thread-local pointer that each Use sets and restores, so nested scopes unwind
 * to the outer context.
 */
#include "model/SessionContext.h"

#include <algorithm>
#include <cctype>

namespace quillhaven {
namespace {

// Null on any thread with no Use alive.
thread_local SessionContext* currentContext = nullptr;

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

SessionContext* SessionContext::current() {
    return currentContext;
}

SessionContext::Use::Use(SessionContext* context) : previous_(currentContext) {
    currentContext = context;
}

SessionContext::Use::~Use() {
    currentContext = previous_;
}

std::optional<SessionContext::Value> SessionContext::effective(const std::string& key) const {
    // Local outranks session, which outranks startup: with startup "UTC" and SET "GMT", effective
    // gives "GMT" until a SET LOCAL is made.
    for (const Values* level : {&local_, &session_, &startup_})
        if (auto found = level->find(key); found != level->end()) return found->second;
    return std::nullopt;
}

std::optional<std::string> SessionContext::setting(std::string_view name) const {
    if (auto value = effective(lower(name))) return value->value;
    return std::nullopt;
}

template <class F> void SessionContext::changing(F change) {
    // Effective values of every key present in any layer, taken before the change; a key found in
    // several layers is stored once.
    std::map<std::string, std::optional<Value>> before;
    for (const Values* level : {&local_, &session_, &startup_})
        for (const auto& [key, value] : *level) before.emplace(key, effective(key));
    change();
    // Keys from before and after, so a setting the change added or removed is compared too.
    std::set<std::string> keys;
    for (const auto& [key, value] : before) keys.insert(key);
    for (const Values* level : {&local_, &session_, &startup_})
        for (const auto& [key, value] : *level) keys.insert(key);
    for (const auto& key : keys) {
        // A key that first appears after the change had no value before.
        auto was = before.count(key) ? before[key] : std::nullopt;
        auto now = effective(key);
        std::optional<std::string> wasValue, nowValue;
        if (was) wasValue = was->value;
        if (now) nowValue = now->value;
        // Only the value is compared, so a change of spelling alone is not reported.
        if (wasValue == nowValue) continue;
        // The two values differ, so at least one side exists to supply the spelling.
        std::string name = now ? now->name : was->name;
        // Drops an earlier pending entry for the same setting, so each setting appears once, at
        // the position of its latest change.
        std::erase_if(changes_, [&](const auto& c) { return lower(c.first) == key; });
        changes_.emplace_back(name, nowValue);
    }
}

void SessionContext::set(std::string_view displayName, std::string value, bool local) {
    changing([&] {
        std::string key = lower(displayName);
        Value v{std::string(displayName), std::move(value)};
        if (local) {
            local_[key] = std::move(v);
        } else {
            // A session-wide SET inside the transaction outranks an earlier SET LOCAL.
            local_.erase(key);
            session_[key] = std::move(v);
        }
    });
}

void SessionContext::setStartup(std::string_view displayName, std::string value) {
    // If a session or local value exists, the effective value stays the same and nothing is
    // reported.
    changing([&] { startup_[lower(displayName)] = {std::string(displayName), std::move(value)}; });
}

// Falls back to the startup value, or to nothing when none was given.
void SessionContext::reset(std::string_view name) {
    changing([&] {
        std::string key = lower(name);
        local_.erase(key);
        session_.erase(key);
    });
}

void SessionContext::resetAll() {
    changing([&] {
        local_.clear();
        session_.clear();
    });
}

void SessionContext::beginTransaction() {
    // Snapshot for a rollback to restore; a second call replaces it.
    sessionAtBegin_ = session_;
}

void SessionContext::endTransaction(bool committed) {
    changing([&] {
        local_.clear();
        // Without a prior beginTransaction there is no snapshot, and a rollback keeps the session
        // values.
        if (!committed && sessionAtBegin_) session_ = *sessionAtBegin_;
    });
    sessionAtBegin_.reset();
}

std::vector<std::pair<std::string, std::optional<std::string>>> SessionContext::takeChanges() {
    return std::exchange(changes_, {});
}

void SessionContext::listen(const std::string& channel) {
    // Locked because notification delivery calls listensTo from other threads.
    std::lock_guard lock(listenMutex_);
    channels_.insert(channel);
}

void SessionContext::unlisten(const std::string& channel) {
    std::lock_guard lock(listenMutex_);
    if (channel == "*")
        channels_.clear();
    else
        channels_.erase(channel);
}

bool SessionContext::listensTo(const std::string& channel) const {
    std::lock_guard lock(listenMutex_);
    return channels_.count(channel) > 0;
}

void SessionContext::notify(const std::string& channel, const std::string& payload) {
    // PostgreSQL sends one of several identical notifications of one transaction.
    Notification n{processId, channel, payload};
    // Same pid, channel and payload counts as a duplicate; the first copy keeps its place in the
    // order.
    if (std::find(pending_.begin(), pending_.end(), n) == pending_.end()) pending_.push_back(n);
}

std::vector<Notification> SessionContext::takeNotifications() {
    return std::exchange(pending_, {});
}

void SessionContext::dropNotifications() {
    pending_.clear();
}

} // namespace quillhaven
