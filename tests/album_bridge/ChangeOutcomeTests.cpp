/*
 * Pins what a caller of createAlbum or addAssets is told when something goes wrong between the
 * call's first checks and the end of the library change. A blocking change is queued first, the
 * call runs on another thread, and a pending timer shows that it is waiting. The test then applies
 * the row's disturbance, lets the change thread go and compares the text from outcomeOf with the
 * row's expectation. Library, editor, session, clock and timers belong to the fixture and live
 * across the rows of a test, so a row must reset what the row before it may have changed.
 */
#include <gtest/gtest.h>

#include "album_bridge/Reading/LocalPhotoChunks.h"
#include "tests/album_bridge/AlbumAdapterFixture.h"

namespace lumasift {
namespace {

using photos::AuthorizationStatus;
using namespace std::chrono_literals;

// Thrown by the test's own reserve callback. A separate type lets a row prove that the caller gets
// that very exception back, even when the library is set to fail the same change with an error.
struct ReserveRefused : std::runtime_error {
    ReserveRefused() : std::runtime_error("reserve refused") {}
};

// What the caller received, as one comparable text.
template <typename F>
std::string outcomeOf(F&& call) {
    try {
        call();
        return "success";
    } catch (const LibraryChangeRefusedFailure& refused) {
        return refused.cause() == LibraryChangeRefusedFailure::Cause::libraryMissing ? "library gone, nothing committed"
                                                                                     : "library refused";
    } catch (const Failure<AlbumWorkflowError>& error) {
        return error.what();
    } catch (const PhotosRequestError& error) {
        return "library error " + std::to_string(error.error.code);
    } catch (const ReserveRefused&) {
        return "reserve refused";
    }
}

class ChangeOutcomes : public testsupport::AlbumAdapterTest {};

// The change thread is held while the call passes its guard and arms its deadline, so whatever a row
// changes then happens between the guard and the change block.
TEST_F(ChangeOutcomes, CreateAlbumOutcomeTable) {
    enum class Then { nothing, expireDeadline, cancel };
    struct Case {
        const char* name;
        photos::FaultKnobs knobs;
        // Runs on the test thread once the deadline is armed and before the change thread is let
        // go. Setting it also means that the block must refuse before reserving: the check on
        // reservations below expects 0 for such a row and 1 for the others.
        std::function<void()> beforeBlock;
        bool reserveFails;
        Then then;
        std::string expected;
        // Counted after the change thread has been let go, so a commit that comes after the caller
        // got its answer is included: the row held past its deadline expects completionUncertain
        // and still 1 album.
        std::size_t albumsAfter;
        std::function<void()> afterCall = nullptr;  // puts back what beforeBlock changed
    };
    photos::FaultKnobs none;
    photos::FaultKnobs failAfterCommit;
    failAfterCommit.failChangeAfterCommit = true;
    photos::FaultKnobs withoutError;
    withoutError.failChangeWithoutError = true;
    photos::FaultKnobs slowCommit;
    slowCommit.changeCommitDelay = 1h;  // never within the test: dropped with the library
    photos::FaultKnobs lost;
    lost.dropChangeCompletion = true;
    auto invalidateSession = [&] {
        session->coordinator()->authority()->invalidate(LiveSessionInvalidation::libraryChanged);
    };
    auto lowerToLimited = [&] { editor->setAuthorization(AuthorizationStatus::limited); };
    const std::filesystem::path aside = dir.path() / "Aside";
    auto moveAway = [&] { std::filesystem::rename(folder, aside); };
    auto putBack = [&] {
        // The library's watch has seen it gone (the session ended with it) before it comes back.
        ASSERT_TRUE(library->awaitWatchPassForTesting());
        std::filesystem::rename(aside, folder);
    };
    const Case cases[] = {
        {"success", none, nullptr, false, Then::nothing, "success", 1},
        {"session invalidated before the block", none, invalidateSession, false, Then::nothing, "sessionNeedsRevalidation",
         0},
        {"access lowered before the block", none, lowerToLimited, false, Then::nothing, "permissionRequired", 0},
        // Nothing is asked of a library gone from its folder: the refusal says that nothing was committed.
        {"library moved away before the block", none, moveAway, false, Then::nothing, "library gone, nothing committed", 0,
         putBack},
        // A reservation that fails withdraws the change: no album exists that the caller did not record.
        {"reserve fails", none, nullptr, true, Then::nothing, "reserve refused", 0},
        {"reserve fails, library fails with an error", failAfterCommit, nullptr, true, Then::nothing, "reserve refused",
         0},
        {"library fails with an error", failAfterCommit, nullptr, false, Then::nothing, "library error 3204", 1},
        {"library fails without an error", withoutError, nullptr, false, Then::nothing, "completionUncertain", 0},
        {"change held past the deadline, then committed", none, nullptr, false, Then::expireDeadline,
         "completionUncertain", 1},
        {"slow commit past the deadline", slowCommit, nullptr, false, Then::expireDeadline, "completionUncertain", 0},
        {"completion lost", lost, nullptr, false, Then::expireDeadline, "completionUncertain", 1},
        {"cancelled first, then committed", none, nullptr, false, Then::cancel, "completionUncertain", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // albumsAfter is an absolute count, so albums of the previous row must go. Access, fault
        // knobs and session are renewed for the same reason: a row may have lowered, set or ended
        // them.
        for (const auto& album : editor->albums()) editor->deleteAlbum(album.localIdentifier);
        editor->setAuthorization(AuthorizationStatus::authorized);
        library->setFaultKnobs(c.knobs);
        session->coordinator()->begin();

        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        library->performChanges([held](photos::ChangeTransaction&) { held.wait(); }, nullptr);

        concurrency::CancellationSource cancellation;
        std::atomic<int> reservations = 0;
        auto call = std::async(std::launch::async, [&] {
            return outcomeOf([&] {
                adapter->createAlbum(
                    "Review",
                    [&](const std::string&) {
                        ++reservations;
                        if (c.reserveFails) throw ReserveRefused();
                    },
                    cancellation.token());
            });
        });
        // Waiting for the timer fixes the order: a disturbance that came earlier could be caught
        // by the guard, and the check inside the block would go untested.
        ASSERT_TRUE(main->runUntil([&] { return timers.pendingCount() == 1; })) << "the deadline is armed";
        if (c.beforeBlock) c.beforeBlock();
        // Deadline and cancellation come while the change is still held: its later report must be ignored.
        if (c.then == Then::expireDeadline) {
            // The two steps add up to exactly kDeadline: 1 ms short of it the call must still be
            // waiting, and the last millisecond ends it.
            clock.advance(ChangeCompletion::kDeadline - 1ms);
            EXPECT_NE(call.wait_for(0s), std::future_status::ready);
            clock.advance(1ms);
        } else if (c.then == Then::cancel) {
            cancellation.cancel();
        }
        // These rows must get their answer while the change is still held, so get() comes before
        // the release. The others can finish only after it, and a future gives its value once,
        // hence the two opposite conditions.
        if (c.then != Then::nothing) {
            EXPECT_EQ(call.get(), c.expected);
        }
        release.set_value();
        if (c.then == Then::nothing) {
            EXPECT_EQ(call.get(), c.expected);
        }
        if (c.afterCall) c.afterCall();
        // The callback counts before it throws, so a refused reservation is 1 too. The wait is
        // needed because after a deadline or cancellation the call has returned before the block
        // ran.
        const int reserved = c.beforeBlock ? 0 : 1;
        ASSERT_TRUE(testsupport::waitUntil([&] { return reservations.load() == reserved; }));
        // Every change request, late ones included, has reached the database before counting.
        ASSERT_TRUE(testsupport::waitUntil([&] { return editor->albums().size() == c.albumsAfter; }));
        // A timer left over here would satisfy the next row's wait for one pending timer too
        // early.
        EXPECT_EQ(timers.pendingCount(), 0u);
    }
}

TEST_F(ChangeOutcomes, AddAssetsInsideTheChangeRechecksTheAlbumAndTheSession) {
    const auto a = addPhoto("a", 1000);
    // Captured by reference below, as each row makes a new album and the hook must delete that
    // one.
    std::string album;
    struct Case {
        const char* name;
        std::function<void()> beforeBlock;
        std::string expected;
    };
    const Case cases[] = {
        {"album deleted meanwhile", [&] { editor->deleteAlbum(album); }, "collectionReadOnly"},
        {"session invalidated meanwhile",
         [&] { session->coordinator()->authority()->invalidate(LiveSessionInvalidation::contentChanged); },
         "sessionNeedsRevalidation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& existing : editor->albums()) editor->deleteAlbum(existing.localIdentifier);
        album = editor->createAlbum("Trip");
        session->coordinator()->begin();
        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        library->performChanges([held](photos::ChangeTransaction&) { held.wait(); }, nullptr);
        auto call = std::async(std::launch::async, [&] { return outcomeOf([&] { adapter->addAssets({a}, album, {}); }); });
        ASSERT_TRUE(main->runUntil([&] { return timers.pendingCount() == 1; }));
        c.beforeBlock();
        release.set_value();
        EXPECT_EQ(call.get(), c.expected);
        // Only the row that ends the session still has an album; it must have received nothing.
        if (!editor->albums().empty()) {
            EXPECT_TRUE(editor->albumMembers(album).empty());
        }
    }
}

}  // namespace
}  // namespace lumasift
