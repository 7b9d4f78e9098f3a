#pragma once

#include "model/Backend.h"

namespace quillhaven {

// The database as one client session sees it, for the schema and type questions asked on
// the session's behalf: they go through the session (BackendSession::lookup), so inside a
// transaction they run on the transaction's own shell and see its changes. It shares the
// caches of the backend it came from. Lives no longer than the session.
class SessionBackend : public Backend {
public:
    // afterFailure: the reads word the error of the statement that just failed
    // (BackendSession::lookupAfterFailure).
    SessionBackend(const Backend& backend, BackendSession& session, bool afterFailure = false)
        : Backend(SameDatabase{backend.instanceId()}), backend_(backend), session_(session),
          afterFailure_(afterFailure) {}

    void connect() override {}
    std::optional<QueryResult> execute(const std::string& sql) override {
        return afterFailure_ ? session_.lookupAfterFailure(sql) : session_.lookup(sql);
    }
    void close() override {}
    bool isAlive() override { return true; }
    int shellVersion() const override { return backend_.shellVersion(); }
    std::optional<std::uint64_t> schemaGeneration() const override {
        return backend_.schemaGeneration();
    }

private:
    const Backend& backend_;
    BackendSession& session_;
    bool afterFailure_;
};

} // namespace quillhaven
