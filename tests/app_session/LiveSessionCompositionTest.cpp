// The live composition over the library layer: what it makes, what a failure at any step leaves
// behind, and the stale runtime caches it sweeps before making its own.
#include <stdexcept>
#include <system_error>

#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/Shared/Album.h"
#include "tests/app_session/CompositionFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift::apptest {
namespace {

using namespace std::chrono_literals;
using testing::failureOf;

// The hook is called before a composition step with the coordinator made so far, which is null at
// first, so the last one that isn't null is kept. Holding it here lets the test ask whether it
// still observes after the session has shut down.
TEST_F(CompositionTest, ComposedSessionOwnsAPrivateRuntimeCacheUntilItsShutdownRemovesIt) {
    std::shared_ptr<LiveSessionCoordinator> coordinator;
    LiveSessionOptions options = this->options();
    options.beforeStep = [&](LiveCompositionStep, const std::shared_ptr<LiveSessionCoordinator>& made) {
        if (made) coordinator = made;
    };
    auto session = compose(std::move(options));

    const auto runtime = runtimeFolders();
    // Must stop the test on failure, because the lines below index the first folder.
    ASSERT_EQ(runtime.size(), 1u);
    EXPECT_TRUE(isRuntimeCacheName(runtime[0].filename().string()));
    EXPECT_EQ(modeOf(runtime[0]), 0700u);
    EXPECT_EQ(modeOf(parent()), 0700u);
    EXPECT_TRUE(fs::is_directory(runtime[0] / "Album"));  // the album adapter's folder inside it
    ASSERT_TRUE(coordinator);
    EXPECT_TRUE(coordinator->observing());
    EXPECT_EQ(coordinator->libraryContext(), "local-photos-library-v1");
    EXPECT_EQ(session->mode(), CustomerReviewDataMode::photosLibraryReadOnly);
    EXPECT_EQ(session->review()->scope(), ReviewScope::photosLibrary);
    EXPECT_EQ(session->review()->scansStarted(), 0);

    shutDown(session);
    EXPECT_EQ(session->shutdownState(), CustomerReviewSession::ShutdownState::complete);
    EXPECT_FALSE(coordinator->observing());
    EXPECT_TRUE(runtimeFolders().empty());
    // Shutdown takes away the session's own folder and leaves the parent, where a later run puts
    // its cache.
    EXPECT_TRUE(fs::is_directory(parent()));
}

// Runs the composition once for each listed step and throws from the hook just before that step is
// done. The caller has to get the injected error itself, no runtime folder may stay behind, and a
// coordinator that was already running must have stopped observing.
TEST_F(CompositionTest, AFailureAtAnyStepUndoesWhatWasMade) {
    const std::vector<LiveCompositionStep> steps = {
        LiveCompositionStep::runtimeParent,   LiveCompositionStep::staleSweep,   LiveCompositionStep::runtimeCache,
        LiveCompositionStep::capturedSession, LiveCompositionStep::albumAdapter, LiveCompositionStep::librarySource,
        LiveCompositionStep::engineBridge,    LiveCompositionStep::scanKey,      LiveCompositionStep::scanClient,
        LiveCompositionStep::dependencies,    LiveCompositionStep::session,
    };
    for (const LiveCompositionStep failing : steps) {
        SCOPED_TRACE(static_cast<int>(failing));
        std::shared_ptr<LiveSessionCoordinator> coordinator;
        LiveSessionOptions options = this->options();
        options.beforeStep = [&](LiveCompositionStep step, const std::shared_ptr<LiveSessionCoordinator>& made) {
            // Recorded before the throw: when albumAdapter is the failing step, this same call is
            // the first to bring a coordinator, and the check after the composition expects to
            // find it.
            if (made) coordinator = made;
            if (step == failing) throw std::runtime_error("injected");
        };
        EXPECT_THROW(compose(std::move(options)), std::runtime_error);
        // The comparison rests on the enumerators standing in the order the steps are taken. A
        // failure at capturedSession comes before the coordinator is made and gives false on both
        // sides; one at albumAdapter, the next step, gives true on both.
        EXPECT_TRUE(runtimeFolders().empty());
        // Once the coordinator runs, it is stopped again; before that there is none.
        EXPECT_EQ(coordinator != nullptr, failing > LiveCompositionStep::capturedSession);
        if (coordinator) {
            EXPECT_FALSE(coordinator->observing());
        }
    }
}

TEST_F(CompositionTest, WithoutReadWriteAccessNoRuntimeCacheRemains) {
    for (const auto status : {photos::AuthorizationStatus::denied, photos::AuthorizationStatus::restricted,
                              photos::AuthorizationStatus::notDetermined}) {
        editor->setAuthorization(status);
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { compose(); }), AlbumWorkflowError::permissionRequired);
        EXPECT_TRUE(runtimeFolders().empty());
    }
    // Limited access is enough for a session.
    editor->setAuthorization(photos::AuthorizationStatus::limited);
    compose();
    EXPECT_EQ(runtimeFolders().size(), 1u);
}

TEST_F(CompositionTest, AnUnusableRuntimeParentStopsTheCompositionBeforeAnythingIsMade) {
    // Something else stands where the parent folder belongs.
    testsupport::writeFile(parent(), "not a folder");
    EXPECT_THROW(compose(), std::system_error);
    EXPECT_TRUE(fs::is_regular_file(parent()));
    // Clears the path, since the second half needs a real folder there.
    fs::remove(parent());

    // A parent that others may write to is refused by the sweep.
    fs::create_directory(parent());
    fs::permissions(parent(), fs::perms::owner_all | fs::perms::group_all);
    // Owner and group bits together make mode 0770, and the group's write bit is what gets the
    // folder refused. That it is still empty shows the refusal came before a cache was made in it.
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { compose(); }), CacheOwnershipError::invalidParent);
    EXPECT_TRUE(fs::is_empty(parent()));
}

// A runtime cache left behind as a crashed run leaves it: folder, markers and record, no locks.
fs::path abandonedCache(const fs::path& parent, bool externalWork) {
    // The cache object goes out of scope on return while its folder stays on disk, which is what
    // the callers then find. The new identifier in the name keeps two abandoned caches from
    // meeting at one path.
    OwnedCacheDirectory cache(parent, "Runtime-" + newUuid(), true);
    // The token that would end the work is dropped, so the marker stays in the folder.
    if (externalWork) cache.beginExternalWork();
    testsupport::writeFile(cache.directory() / "original.jpg", "copied original");
    return cache.directory();
}

// Reads when the external work marker was last written, as a time of the lease's own clock type,
// so a test can place "now" at an exact distance from it. Seconds and nanoseconds are added first
// and then cast to that clock's precision, which may be coarser. If the marker can't be read, the
// expectation fails and the zeroed struct gives the epoch.
RecoverableCacheLease::WallTime markerTime(const fs::path& cache) {
    struct stat st {};
    EXPECT_EQ(::lstat((cache / ".session-cache-external-work").c_str(), &st), 0);
    return RecoverableCacheLease::WallTime(std::chrono::duration_cast<RecoverableCacheLease::WallTime::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

TEST_F(CompositionTest, StaleRuntimeCachesOfACrashedRunAreSweptBeforeTheNewOne) {
    // Made private by hand, since the sweep refuses a parent that others may write to.
    ASSERT_TRUE(paths::makeDirectories(parent(), 0700));
    const fs::path stale = abandonedCache(parent(), false);
    testsupport::writeFile(parent() / "notes.txt", "kept");

    auto session = compose();
    // Without an external work marker the abandoned folder goes at once, with no age to wait for.
    // The text file beside it stays, as it is no runtime cache.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(parent() / "notes.txt"));
    ASSERT_EQ(runtimeFolders().size(), 1u);
}

// The two ages lie an hour on either side of the limit of one day: at 23 hours the folder and its
// copied original stay, at 25 hours both are gone.
TEST_F(CompositionTest, AnAbandonedCacheMarkedForExternalWorkIsSweptOnceItsMarkerIsADayOld) {
    ASSERT_TRUE(paths::makeDirectories(parent(), 0700));
    struct Case {
        std::chrono::hours age;
        bool kept;
    };
    for (const Case& c : {Case{23h, true}, Case{25h, false}}) {
        SCOPED_TRACE(c.age.count());
        const fs::path stale = abandonedCache(parent(), true);
        LiveSessionOptions options = this->options();
        // Counted from the marker's own time and handed in as the session's clock, so the age is
        // exact and the test needs no waiting.
        const auto now = markerTime(stale) + c.age;
        options.now = [now] { return now; };
        auto session = compose(std::move(options));
        EXPECT_EQ(fs::exists(stale / "original.jpg"), c.kept);
        EXPECT_EQ(fs::exists(stale), c.kept);
        shutDown(session);
        // A kept folder is removed by hand, so that the next case starts with its own folder
        // alone.
        if (c.kept) fs::remove_all(stale);
    }
}

TEST_F(CompositionTest, ACacheMarkedForExternalWorkIsKeptWhileItsOwnerLives) {
    ASSERT_TRUE(paths::makeDirectories(parent(), 0700));
    // Another owner holds its cache's locks: its work is never swept, however old its marker.
    auto owner = OwnedCacheDirectory::create(parent(), "Runtime-" + newUuid(), true);
    const std::string token = owner->beginExternalWork();
    LiveSessionOptions options = this->options();
    // Twice the day after which an abandoned cache is swept, so the age alone would let this one
    // go; the locks its owner holds are what keep it.
    const auto now = markerTime(owner->directory()) + 48h;
    options.now = [now] { return now; };
    compose(std::move(options));
    EXPECT_TRUE(fs::exists(owner->directory() / ".session-cache-external-work"));
    // The work is ended with the token its start returned, while the owner still holds the cache,
    // and then the cache is closed.
    owner->endExternalWork(token);
    owner->close();
}

}  // namespace
}  // namespace lumasift::apptest
