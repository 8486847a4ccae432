#pragma once
// The live session's link to the photo library: an availability observer that turns the library's
// notifications into invalidations, the observation provider that the coordinator drives, and the
// session object that bundles the shared library with its coordinator.
//
// Threads: the observer is called on the library's watcher thread and only calls `receive`, which
// touches the authority (guarded by its own lock). The provider and the session are used on the main
// thread.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/LiveSession/LiveSessionCoordinator.h"

namespace lumasift {

// The read-write status as the coordinator knows it; raw values outside the five known ones: unknown.
LiveSessionAuthorization liveSessionAuthorization(photos::AuthorizationStatus status);

// Why the observed library is no longer usable: another library instance, or a handed-off (3142) or
// switched (3143) library of the library's error domain, is libraryChanged; anything else unavailable.
LiveSessionInvalidation invalidationFor(const std::shared_ptr<photos::PhotoLibrary>& observed,
                                        const std::shared_ptr<photos::PhotoLibrary>& reported);

class CapturedObserver final : public photos::AvailabilityObserver {
public:
    using Receive = std::function<void(LiveSessionInvalidation)>;
    // Both are required; throws std::invalid_argument without them.
    CapturedObserver(std::shared_ptr<photos::PhotoLibrary> library, Receive receive);
    void libraryDidBecomeUnavailable(const std::shared_ptr<photos::PhotoLibrary>& library) override;

private:
    std::shared_ptr<photos::PhotoLibrary> library_;
    Receive receive_;
};

class CapturedObservationProvider final : public LiveSessionObservationProvider {
public:
    explicit CapturedObservationProvider(std::shared_ptr<photos::PhotoLibrary> library);
    ~CapturedObservationProvider() override;
    void startObserving(Callback callback) override;
    void stopObserving() noexcept override;
    LiveSessionObservation currentObservation() override;

private:
    std::shared_ptr<photos::PhotoLibrary> library_;
    std::shared_ptr<CapturedObserver> observer_;
};

// The live session's library and coordinator. Failure<AlbumWorkflowError>(permissionRequired) without
// authorized or limited read-write access, (invalid) for a bad library context.
class CapturedPhotoKitSession {
public:
    static std::shared_ptr<CapturedPhotoKitSession> create(
        const std::string& libraryContext, std::shared_ptr<photos::PhotoLibrary> library = photos::sharedPhotoLibrary());

    const std::shared_ptr<photos::PhotoLibrary>& library() const { return library_; }
    const std::shared_ptr<LiveSessionCoordinator>& coordinator() const { return coordinator_; }

private:
    CapturedPhotoKitSession(std::shared_ptr<photos::PhotoLibrary> library,
                            std::shared_ptr<LiveSessionCoordinator> coordinator)
        : library_(std::move(library)), coordinator_(std::move(coordinator)) {}
    std::shared_ptr<photos::PhotoLibrary> library_;
    std::shared_ptr<LiveSessionCoordinator> coordinator_;
};

}  // namespace lumasift
