/*
 * Tracks, per thread, which session's identity the hooks see, through a thread-local pointer that
 * each Scope sets and then restores, so scopes nest.
 */
#include "model/SessionIdentity.h"

namespace quillhaven {
namespace {

thread_local const SessionIdentity* currentIdentity = nullptr;

} // namespace

const SessionIdentity& SessionIdentity::current() {
    static const SessionIdentity fallback{"postgres", "postgres"};
    return currentIdentity ? *currentIdentity : fallback;
}

SessionIdentity::Scope::Scope(const SessionIdentity& identity) : previous_(currentIdentity) {
    currentIdentity = &identity;
}

SessionIdentity::Scope::~Scope() {
    currentIdentity = previous_;
}

} // namespace quillhaven
