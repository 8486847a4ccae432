#include "StoreCore/LiveSession/LiveSessionCoordinator.h"

#include "StoreCore/Shared/Album.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

LiveSessionCoordinator::LiveSessionCoordinator(std::shared_ptr<LiveSessionObservationProvider> provider,
                                               std::string libraryContext, std::shared_ptr<LiveSessionAuthority> authority)
    : authority_(std::move(authority)), libraryContext_(std::move(libraryContext)), provider_(std::move(provider)) {
    if (!authority_ || !provider_) fail(AlbumWorkflowError::invalid, "coordinator needs an authority and a provider");
    if (!isValidToken(libraryContext_)) fail(AlbumWorkflowError::invalid, "library context");
}

LiveSessionCoordinator::~LiveSessionCoordinator() {
    // Leases handed out live on in other objects and keep the authority alive; once nobody watches the
    // library they could no longer learn of a change, so they must stop validating now.
    stop();
}

bool LiveSessionCoordinator::observing() const {
    std::lock_guard lock(mutex_);
    return observing_;
}

void LiveSessionCoordinator::start() {
    if (observing()) return;
    authority_->markNeedsRevalidation();
    auto strongAuthority = authority_;
    try {
        // The callback keeps the authority alive, so a late notification always has somewhere to land.
        provider_->startObserving(
            [strongAuthority](LiveSessionInvalidation reason) { strongAuthority->invalidate(reason); });
    } catch (...) {
        provider_->stopObserving();
        authority_->invalidate(LiveSessionInvalidation::unavailable);
        throw;
    }
    std::lock_guard lock(mutex_);
    observing_ = true;
}

void LiveSessionCoordinator::stop() noexcept {
    provider_->stopObserving();
    {
        std::lock_guard lock(mutex_);
        observing_ = false;
        lease_.reset();
        baseline_.reset();
    }
    authority_->invalidate(LiveSessionInvalidation::cancelled);
}

void LiveSessionCoordinator::requireUsable(const LiveSessionObservation& observation) {
    if (observation.usable()) return;
    const bool permitted = observation.authorization == LiveSessionAuthorization::authorized ||
                           observation.authorization == LiveSessionAuthorization::limited;
    authority_->invalidate(permitted ? LiveSessionInvalidation::unavailable
                                     : LiveSessionInvalidation::authorizationChanged);
    fail(LiveSessionError::needsRevalidation, permitted ? "library unavailable" : "authorization");
}

LiveSessionLease LiveSessionCoordinator::begin() {
    {
        std::lock_guard lock(mutex_);
        if (!observing_) fail(LiveSessionError::needsRevalidation, "not observing");
        lease_.reset();
        baseline_.reset();
    }
    authority_->markNeedsRevalidation();
    // Activation with this generation fails if anything (an availability callback on another thread)
    // advanced it while the observations below were taken.
    const std::uint64_t expected = authority_->generation();
    const LiveSessionObservation first = provider_->currentObservation();
    requireUsable(first);
    const LiveSessionObservation second = provider_->currentObservation();
    requireUsable(second);
    if (first != second) {
        authority_->invalidate(LiveSessionInvalidation::authorizationChanged);
        fail(LiveSessionError::needsRevalidation, "observations differ");
    }
    LiveSessionLease lease = authority_->activate(expected);
    std::lock_guard lock(mutex_);
    // A stop meanwhile invalidated the authority, so the lease is already refused; it is not kept.
    if (observing_) {
        lease_ = lease;
        baseline_ = second;
    }
    return lease;
}

LiveSessionLease LiveSessionCoordinator::currentLease() {
    std::optional<LiveSessionLease> lease;
    std::optional<LiveSessionObservation> baseline;
    {
        std::lock_guard lock(mutex_);
        if (!observing_ || !lease_) fail(LiveSessionError::needsRevalidation, "no session");
        lease = lease_;
        baseline = baseline_;
    }
    try {
        authority_->validate(*lease);
        const LiveSessionObservation observation = provider_->currentObservation();
        requireUsable(observation);
        if (!baseline || observation != *baseline) {
            authority_->invalidate(LiveSessionInvalidation::authorizationChanged);
            fail(LiveSessionError::needsRevalidation, "observation changed");
        }
        authority_->validate(*lease);
        return *lease;
    } catch (...) {
        {
            // Only the lease this call checked: a fresh one begun meanwhile stays.
            std::lock_guard lock(mutex_);
            if (lease_ == lease) lease_.reset();
        }
        if (authority_->current().kind() == LiveSessionState::Kind::active) {
            authority_->invalidate(LiveSessionInvalidation::unavailable);
        }
        throw;
    }
}

}  // namespace lumasift
