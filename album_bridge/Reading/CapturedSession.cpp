/*
 * Connects a photo library's access status and availability to a live session coordinator.
 * CapturedPhotoKitSession::create builds the chain from the library through the provider to the
 * coordinator, and starts it before handing it out. When the library reports that it became
 * unavailable, the observer has invalidationFor sort the report and passes the result to the
 * callback given at the start. The objects share the library through shared pointers, and the
 * provider keeps the observer alive.
 */
#include "album_bridge/Reading/CapturedSession.h"

#include <stdexcept>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/Shared/Album.h"

namespace lumasift {

using photos::AuthorizationStatus;

LiveSessionAuthorization liveSessionAuthorization(AuthorizationStatus status) {
    switch (status) {
        case AuthorizationStatus::authorized: return LiveSessionAuthorization::authorized;
        case AuthorizationStatus::limited: return LiveSessionAuthorization::limited;
        case AuthorizationStatus::denied: return LiveSessionAuthorization::denied;
        case AuthorizationStatus::restricted: return LiveSessionAuthorization::restricted;
        case AuthorizationStatus::notDetermined: return LiveSessionAuthorization::notDetermined;
    }
    // The switch has no default; a raw value outside the named ones falls through to here.
    return LiveSessionAuthorization::unknown;
}

LiveSessionInvalidation invalidationFor(const std::shared_ptr<photos::PhotoLibrary>& observed,
                                        const std::shared_ptr<photos::PhotoLibrary>& reported) {
    // Compares instances, not folders: a second object for the same folder counts as a changed
    // library.
    if (reported.get() != observed.get()) return LiveSessionInvalidation::libraryChanged;
    // Asks for the reason now, not when the notice was sent. If none is left by then, the result
    // is unavailable.
    const auto reason = observed->unavailabilityReason();
    if (reason && reason->domain == photos::kPhotosErrorDomain &&
        (reason->code == photos::kErrorLibraryHandedOff || reason->code == photos::kErrorLibrarySwitched)) {
        return LiveSessionInvalidation::libraryChanged;
    }
    return LiveSessionInvalidation::unavailable;
}

CapturedObserver::CapturedObserver(std::shared_ptr<photos::PhotoLibrary> library, Receive receive)
    : library_(std::move(library)), receive_(std::move(receive)) {
    // Refused here because an empty receiver would otherwise throw only later, on the library's
    // watcher thread.
    if (!library_ || !receive_) throw std::invalid_argument("CapturedObserver needs a library and a receiver");
}

void CapturedObserver::libraryDidBecomeUnavailable(const std::shared_ptr<photos::PhotoLibrary>& library) {
    receive_(invalidationFor(library_, library));
}

CapturedObservationProvider::CapturedObservationProvider(std::shared_ptr<photos::PhotoLibrary> library)
    : library_(std::move(library)) {
    if (!library_) throw std::invalid_argument("CapturedObservationProvider needs a library");
}

CapturedObservationProvider::~CapturedObservationProvider() { stopObserving(); }

void CapturedObservationProvider::startObserving(Callback callback) {
    auto observer = std::make_shared<CapturedObserver>(library_, std::move(callback));
    library_->registerAvailabilityObserver(observer);
    // Stored after registering, so if that throws, observer_ still holds what it held before.
    observer_ = std::move(observer);
}

void CapturedObservationProvider::stopObserving() noexcept {
    // Makes repeated calls harmless, such as a stop followed by the destructor's own.
    if (!observer_) return;
    try {
        library_->unregisterAvailabilityObserver(observer_);
    } catch (...) {
        // This method is noexcept, so a programming error rethrown here ends the process; other
        // failures are swallowed.
        rethrowProgrammingError();
        // Unregistering is best effort: the library holds the observer weakly, so dropping it below
        // ends the notifications anyway.
    }
    observer_.reset();
}

LiveSessionObservation CapturedObservationProvider::currentObservation() {
    // Access and availability are reported separately: a library can be authorized and yet
    // unavailable.
    return LiveSessionObservation{liveSessionAuthorization(library_->authorizationStatus(photos::AccessLevel::readWrite)),
                                  !library_->unavailabilityReason().has_value()};
}

std::shared_ptr<CapturedPhotoKitSession> CapturedPhotoKitSession::create(const std::string& libraryContext,
                                                                         std::shared_ptr<photos::PhotoLibrary> library) {
    if (!library) fail(AlbumWorkflowError::permissionRequired, "no library");
    const auto status = library->authorizationStatus(photos::AccessLevel::readWrite);
    // Limited access is enough for a session, though the album adapter's guard asks for full
    // access.
    if (status != AuthorizationStatus::authorized && status != AuthorizationStatus::limited) {
        fail(AlbumWorkflowError::permissionRequired);
    }
    auto provider = std::make_shared<CapturedObservationProvider>(library);
    auto coordinator = std::make_shared<LiveSessionCoordinator>(provider, libraryContext, LiveSessionAuthority::create());
    // Started before the session exists, so if this throws, no caller gets a session that is not
    // observing.
    coordinator->start();
    // The constructor is private, which make_shared cannot reach, hence the plain new.
    return std::shared_ptr<CapturedPhotoKitSession>(
        new CapturedPhotoKitSession(std::move(library), std::move(coordinator)));
}

}  // namespace lumasift
