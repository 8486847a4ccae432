#pragma once
// The coordinator drives one LiveSessionAuthority from what the photo library layer reports: it starts
// observing the library once, begins a fresh session after two equal usable observations, re-checks the
// kept lease for every caller and stops when the review session shuts down. Single-asset changes are
// not observed; revision checks catch them when an asset is read again.
//
// Threads: any thread. The kept lease and its baseline observation sit under a leaf lock that is never
// held across a call out (the provider, the authority), so a worker re-checks the lease itself instead of
// asking the main thread, whatever locks it holds. The observation callback arrives on a library thread
// and touches only the authority, which guards itself.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "StoreCore/LiveSession/LiveSessionAuthority.h"

namespace lumasift {

// What is known of the read-write permission; case order is fixed.
enum class LiveSessionAuthorization { authorized, limited, denied, restricted, notDetermined, unknown };

struct LiveSessionObservation {
    LiveSessionAuthorization authorization = LiveSessionAuthorization::unknown;
    bool available = false;  // the library reports no unavailability reason

    bool usable() const {
        return available && (authorization == LiveSessionAuthorization::authorized ||
                             authorization == LiveSessionAuthorization::limited);
    }
    bool operator==(const LiveSessionObservation&) const = default;
};

// What watches the library. The callback of startObserving may be invoked later on any thread.
class LiveSessionObservationProvider {
public:
    using Callback = std::function<void(LiveSessionInvalidation)>;
    virtual ~LiveSessionObservationProvider() = default;
    virtual void startObserving(Callback callback) = 0;       // may throw
    virtual void stopObserving() noexcept = 0;                // harmless when nothing is registered
    virtual LiveSessionObservation currentObservation() = 0;  // may throw
};

class LiveSessionCoordinator {
public:
    // Throws Failure<AlbumWorkflowError>(invalid) when the library context fails the token check.
    LiveSessionCoordinator(std::shared_ptr<LiveSessionObservationProvider> provider, std::string libraryContext,
                           std::shared_ptr<LiveSessionAuthority> authority);
    // Stops as stop() does: observation ends and every lease of the authority stops validating.
    ~LiveSessionCoordinator();
    LiveSessionCoordinator(const LiveSessionCoordinator&) = delete;
    LiveSessionCoordinator& operator=(const LiveSessionCoordinator&) = delete;

    const std::shared_ptr<LiveSessionAuthority>& authority() const { return authority_; }
    const std::string& libraryContext() const { return libraryContext_; }
    bool observing() const;

    // Begins observation once; a failure of the provider is passed on after the authority is invalidated.
    void start();
    // Ends observation and cancels the session; never fails and may be repeated.
    void stop() noexcept;
    // A lease for a freshly activated session; Failure<LiveSessionError> or the provider's error.
    LiveSessionLease begin();
    // The kept lease after re-checking the authority and a fresh observation.
    LiveSessionLease currentLease();

private:
    void requireUsable(const LiveSessionObservation& observation);

    std::shared_ptr<LiveSessionAuthority> authority_;
    std::string libraryContext_;
    std::shared_ptr<LiveSessionObservationProvider> provider_;
    // Leaf: guards the three fields below and nothing else is called while it is held.
    mutable std::mutex mutex_;
    bool observing_ = false;
    std::optional<LiveSessionLease> lease_;
    std::optional<LiveSessionObservation> baseline_;
};

}  // namespace lumasift
