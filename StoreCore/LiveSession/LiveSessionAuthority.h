#pragma once
// The live-session authority decides whether work against the photo library may still rely on what it
// read. Work holds a LiveSessionLease issued at activation and validates it before and after each step;
// every invalidation advances the generation so that all earlier leases fail from then on.
//
// Threads: every operation takes the authority's own mutex for its whole duration and calls nothing
// outside while holding it, so it may be used from any thread (invalidations arrive on the library
// layer's threads) and is never taken together with another lock. Leases are immutable values.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/Failure.h"

namespace lumasift {

// Why a session can no longer be relied on. Case order is fixed.
enum class LiveSessionInvalidation {
    authorizationChanged,
    libraryChanged,
    contentChanged,
    unavailable,
    lifecycleChanged,
    cancelled,
};

class LiveSessionState {
public:
    enum class Kind { invalidated, needsRevalidation, active };

    static LiveSessionState invalidated(LiveSessionInvalidation reason) { return {Kind::invalidated, reason}; }
    static LiveSessionState needsRevalidation() { return {Kind::needsRevalidation, {}}; }
    static LiveSessionState active() { return {Kind::active, {}}; }

    Kind kind() const { return kind_; }
    // The reason of an invalidated state; meaningless for the other kinds.
    LiveSessionInvalidation reason() const { return reason_; }

    // Same kind and, for invalidated, the same reason.
    bool operator==(const LiveSessionState& other) const {
        return kind_ == other.kind_ && (kind_ != Kind::invalidated || reason_ == other.reason_);
    }

private:
    LiveSessionState(Kind kind, LiveSessionInvalidation reason) : kind_(kind), reason_(reason) {}
    Kind kind_;
    LiveSessionInvalidation reason_;
};

// Every refusal of the authority; the reason is only visible through state(for:).
enum class LiveSessionError { needsRevalidation };
template <>
const char* failureName<LiveSessionError>(LiveSessionError code);

class LiveSessionAuthority;

// A ticket from one activation of one authority. Copies are freely passed between threads; equality
// compares owner, session and generation, not the authority object.
struct LiveSessionLease {
    std::shared_ptr<LiveSessionAuthority> authority;
    std::string owner;
    std::string sessionID;
    std::uint64_t observedGeneration = 0;

    // Asks the issuing authority; throws Failure<LiveSessionError>(needsRevalidation) unless current.
    void validate() const;

    bool operator==(const LiveSessionLease& other) const {
        return owner == other.owner && sessionID == other.sessionID && observedGeneration == other.observedGeneration;
    }
};

class LiveSessionAuthority : public std::enable_shared_from_this<LiveSessionAuthority> {
public:
    // Leases keep their authority alive, so it always lives in a shared_ptr.
    static std::shared_ptr<LiveSessionAuthority> create();

    LiveSessionAuthority(const LiveSessionAuthority&) = delete;
    LiveSessionAuthority& operator=(const LiveSessionAuthority&) = delete;

    LiveSessionState current() const;
    std::uint64_t generation() const;
    // The owner UUID drawn at creation; never changes.
    const std::string& owner() const { return owner_; }

    // Both never fail and may be called from any thread.
    void invalidate(LiveSessionInvalidation reason);
    void markNeedsRevalidation();

    // The only way to obtain a lease. Fails with needsRevalidation, changing nothing, when the generation
    // moved since the caller read expectedGeneration.
    LiveSessionLease activate(std::uint64_t expectedGeneration);

    // The state as the holder of this lease sees it: a stale lease never sees `active`.
    LiveSessionState state(const LiveSessionLease& lease) const;
    // Succeeds only while the lease is current; else Failure<LiveSessionError>(needsRevalidation).
    void validate(const LiveSessionLease& lease) const;

    // Tests reach the wrap of the counter without 2^64 events.
    void setGenerationForTesting(std::uint64_t generation);

private:
    LiveSessionAuthority();
    void advanceLocked();
    bool isCurrentLocked(const LiveSessionLease& lease) const;

    mutable std::mutex mutex_;
    const std::string owner_;
    std::string session_;
    std::uint64_t generation_ = 0;
    LiveSessionState current_ = LiveSessionState::needsRevalidation();
};

// The review model's album action state, declared beside the session types it is published with.
class AlbumActionState {
public:
    enum class Kind { completed, idle, prepared, executing, needsRevalidation, indeterminate };
    static AlbumActionState completed(std::int64_t count) { return {Kind::completed, count}; }
    static AlbumActionState of(Kind kind) { return {kind, 0}; }
    Kind kind() const { return kind_; }
    bool operator==(const AlbumActionState& other) const {
        return kind_ == other.kind_ && (kind_ != Kind::completed || count_ == other.count_);
    }

private:
    AlbumActionState(Kind kind, std::int64_t count) : kind_(kind), count_(count) {}
    Kind kind_;
    std::int64_t count_;
};

}  // namespace lumasift
