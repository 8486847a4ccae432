/*
 * Checks how a live session over a photo library ends when the library becomes unavailable, is
 * swapped for another instance or loses its permission. The fixture tests create a session for the
 * fixture's library, take a lease with begin() and then read that lease's state from the
 * coordinator's authority. A change reaches the session by a notification delivered by hand,
 * through the library's own watcher thread, or at the next lease check. The last test needs no
 * library and covers the mapping of raw permission values.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "album_bridge/Reading/CapturedSession.h"
#include "StoreCore/Shared/Album.h"
#include "tests/library_read/LibraryFixture.h"

namespace lumasift {
namespace {

using photos::AuthorizationStatus;
using photos::PhotosError;
using Inv = LiveSessionInvalidation;

class CapturedSessionTest : public testsupport::LibraryTest {};

// Domain and code must both match: 3143 in the Photos error domain counts as a changed library,
// while 3143 in another domain, or 3141 in the right one, is plain unavailability.
TEST_F(CapturedSessionTest, UnavailabilityReasonTable) {
    struct Case {
        const char* name;
        std::optional<PhotosError> reason;
        Inv expected;
    };
    // The reasons are delivered by hand below; the library's own watcher, which would report the state
    // flips between cases on its own schedule and with whatever reason it read, stays out of the way.
    library->setWatchInterval(std::chrono::hours(1));
    const std::string domain(photos::kPhotosErrorDomain);
    const Case cases[] = {
        {"handed to another writer", PhotosError{domain, 3142, ""}, Inv::libraryChanged},
        {"system library switched", PhotosError{domain, 3143, ""}, Inv::libraryChanged},
        {"network required", PhotosError{domain, 3164, ""}, Inv::unavailable},
        {"other code", PhotosError{domain, 3141, ""}, Inv::unavailable},
        {"3143 of another domain", PhotosError{"SomeOtherDomain", 3143, ""}, Inv::unavailable},
        {"no reason", std::nullopt, Inv::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        editor->setUnavailable(c.reason);
        auto session = CapturedPhotoKitSession::create("local-photos-library-v1", library);
        auto& coordinator = *session->coordinator();
        // A session cannot begin while a reason stands. The case without a reason skips this,
        // because setting nullopt leaves the library available. Once the reason is cleared, the
        // same coordinator must still be able to begin.
        if (c.reason) {
            EXPECT_THROW(coordinator.begin(), Failure<LiveSessionError>);
            editor->setUnavailable(std::nullopt);
        }
        auto lease = coordinator.begin();
        // The reason has to be in place before the notification, which carries only a library and
        // no reason.
        editor->setUnavailable(c.reason);
        library->notifyUnavailableForTesting(library);
        EXPECT_EQ(coordinator.authority()->state(lease), LiveSessionState::invalidated(c.expected));
        EXPECT_THROW(coordinator.currentLease(), Failure<LiveSessionError>);
        coordinator.stop();
        editor->setUnavailable(std::nullopt);
    }
}

TEST_F(CapturedSessionTest, AnotherLibraryInstanceIsALibraryChange) {
    auto session = CapturedPhotoKitSession::create("local-photos-library-v1", library);
    auto lease = session->coordinator()->begin();
    auto other = photos::PhotoLibrary::open(folder);
    // No reason is set here and the second instance is open on the same folder, so the differing
    // instance alone decides the result.
    library->notifyUnavailableForTesting(other);
    EXPECT_EQ(session->coordinator()->authority()->state(lease), LiveSessionState::invalidated(Inv::libraryChanged));
    session->coordinator()->stop();
}

// The library's own watcher thread reports a change made from outside while the session runs.
TEST_F(CapturedSessionTest, WatcherThreadInvalidatesALiveLease) {
    library->setWatchInterval(std::chrono::milliseconds(10));
    auto session = CapturedPhotoKitSession::create("local-photos-library-v1", library);
    auto lease = session->coordinator()->begin();
    auto control = photos::LibraryEditor::open(folder);
    control.setUnavailable(PhotosError{std::string(photos::kPhotosErrorDomain), 3143, "switching"});
    // The watcher reports from its own thread, so the state is polled for instead of being
    // expected at once.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        return session->coordinator()->authority()->state(lease) == LiveSessionState::invalidated(Inv::libraryChanged);
    }));
    EXPECT_THROW(lease.validate(), Failure<LiveSessionError>);
    session->coordinator()->stop();
}

TEST_F(CapturedSessionTest, SessionNeedsReadWriteAccess) {
    // 99 lies outside the named values and must be refused just like a denial.
    for (const auto status : {AuthorizationStatus::notDetermined, AuthorizationStatus::denied,
                              AuthorizationStatus::restricted, static_cast<AuthorizationStatus>(99)}) {
        editor->setAuthorization(status);
        try {
            CapturedPhotoKitSession::create("local-photos-library-v1", library);
            ADD_FAILURE() << static_cast<int>(status);
        } catch (const Failure<AlbumWorkflowError>& e) {
            EXPECT_EQ(e.code(), AlbumWorkflowError::permissionRequired);
        }
    }
    editor->setAuthorization(AuthorizationStatus::limited);
    auto session = CapturedPhotoKitSession::create("local-photos-library-v1", library);
    EXPECT_NO_THROW(session->coordinator()->begin());
    // Revoking access shows at the next lease check.
    editor->setAuthorization(AuthorizationStatus::denied);
    // The authority's state is read only after this check, so that the revoked access has been
    // noticed by then.
    EXPECT_THROW(session->coordinator()->currentLease(), Failure<LiveSessionError>);
    EXPECT_EQ(session->coordinator()->authority()->current(), LiveSessionState::invalidated(Inv::authorizationChanged));
    session->coordinator()->stop();
}

TEST(LiveSessionAuthorizationMapping, RawValuesOutsideTheKnownOnesAreUnknown) {
    EXPECT_EQ(liveSessionAuthorization(AuthorizationStatus::authorized), LiveSessionAuthorization::authorized);
    EXPECT_EQ(liveSessionAuthorization(AuthorizationStatus::limited), LiveSessionAuthorization::limited);
    EXPECT_EQ(liveSessionAuthorization(AuthorizationStatus::notDetermined), LiveSessionAuthorization::notDetermined);
    EXPECT_EQ(liveSessionAuthorization(static_cast<AuthorizationStatus>(7)), LiveSessionAuthorization::unknown);
}

}  // namespace
}  // namespace lumasift
