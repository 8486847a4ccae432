/*
 * Decides whether a lease still belongs to the active live session. Each state change advances a
 * generation under the mutex, and activation also draws a new session ID and copies both into the
 * lease it returns. Validation compares those copies with the present values, so a later change
 * makes earlier leases stale without tracking them.
 */
#include "StoreCore/LiveSession/LiveSessionAuthority.h"

#include <limits>

#include "platform/core/Identifiers.h"

namespace lumasift {

template <>
const char* failureName<LiveSessionError>(LiveSessionError) {
    return "needsRevalidation";
}

std::shared_ptr<LiveSessionAuthority> LiveSessionAuthority::create() {
    // A shared_ptr must own the object, because activate() calls shared_from_this().
    return std::shared_ptr<LiveSessionAuthority>(new LiveSessionAuthority());
}

LiveSessionAuthority::LiveSessionAuthority() : owner_(newUuid()), session_(newUuid()) {}

LiveSessionState LiveSessionAuthority::current() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::uint64_t LiveSessionAuthority::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// The caller must hold mutex_.
void LiveSessionAuthority::advanceLocked() {
    // A wrapped counter must never make an old lease current again, so the wrap draws a new session.
    if (generation_ == std::numeric_limits<std::uint64_t>::max()) {
        generation_ = 0;
        session_ = newUuid();
    } else {
        ++generation_;
    }
}

void LiveSessionAuthority::invalidate(LiveSessionInvalidation reason) {
    std::lock_guard lock(mutex_);
    advanceLocked();
    current_ = LiveSessionState::invalidated(reason);
}

void LiveSessionAuthority::markNeedsRevalidation() {
    std::lock_guard lock(mutex_);
    advanceLocked();
    current_ = LiveSessionState::needsRevalidation();
}

LiveSessionLease LiveSessionAuthority::activate(std::uint64_t expectedGeneration) {
    std::lock_guard lock(mutex_);
    // With generation 4 read by the caller and an invalidation since, the value is 5 and
    // activate(4) fails; activate(5) succeeds and its lease carries 6.
    if (expectedGeneration != generation_) fail(LiveSessionError::needsRevalidation, "generation moved");
    advanceLocked();
    session_ = newUuid();
    current_ = LiveSessionState::active();
    return LiveSessionLease{shared_from_this(), owner_, session_, generation_};
}

bool LiveSessionAuthority::isCurrentLocked(const LiveSessionLease& lease) const {
    return lease.owner == owner_ && lease.sessionID == session_ && lease.observedGeneration == generation_;
}

LiveSessionState LiveSessionAuthority::state(const LiveSessionLease& lease) const {
    std::lock_guard lock(mutex_);
    if (isCurrentLocked(lease)) return current_;
    // The active state belongs to a newer session, so the holder of a stale lease must not be told
    // it is active.
    if (current_.kind() == LiveSessionState::Kind::active) return LiveSessionState::needsRevalidation();
    return current_;
}

void LiveSessionAuthority::validate(const LiveSessionLease& lease) const {
    std::lock_guard lock(mutex_);
    if (current_.kind() != LiveSessionState::Kind::active || !isCurrentLocked(lease)) {
        fail(LiveSessionError::needsRevalidation);
    }
}

// Leaves session and state alone; set to the maximum, the next advance takes the wrap branch.
void LiveSessionAuthority::setGenerationForTesting(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    generation_ = generation;
}

void LiveSessionLease::validate() const {
    if (!authority) fail(LiveSessionError::needsRevalidation);
    authority->validate(*this);
}

}  // namespace lumasift
