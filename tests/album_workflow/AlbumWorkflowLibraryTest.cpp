/*
 * Sends prepared albums through the workflow, the adapter and the test library together, and
 * checks the stored operation against the album that results. The provider stands between workflow
 * and adapter: it counts creations and additions and calls its before hook with the step's name,
 * which is where the tests switch on a fault or block the change thread. A send runs on another
 * thread while the test thread drives the main loop and the clock. After a failed send the same
 * handle is executed again by a new workflow over the same queue, and the operation must not end
 * up with two albums.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "tests/album_bridge/AlbumAdapterFixture.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

using lumasift::testing::failureOf;
using lumasift::testing::QueuedMember;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

using CountingProvider = testing::ForwardingSelectionProvider;

// Adds a queue with one group of four photos to the adapter fixture. The first three are marked as
// selected and get sent; the fourth belongs to the group only, so a test can change a photo that
// is not itself sent.
class AlbumWorkflowLibraryTest : public testsupport::AlbumAdapterTest {
protected:
    void SetUp() override {
        AlbumAdapterTest::SetUp();
        queue = std::make_unique<testing::SyntheticQueue>(dir.path() / "Review");
        provider = std::make_shared<CountingProvider>(adapter);
        // The order must match the bytes array below: digest and size are worked out from bytes[i]
        // for photos[i]. For i = 2 that is charlie, 7 bytes, selected; for i = 3 delta, 5 bytes,
        // not selected.
        for (const char* bytes : {"alpha", "bravo", "charlie", "delta"}) photos.push_back(addPhoto(bytes, 1000));
        std::vector<QueuedMember> members;
        const char* const bytes[] = {"alpha", "bravo", "charlie", "delta"};
        for (std::size_t i = 0; i < photos.size(); ++i) {
            const NativeAssetSource source{photos[i], "original-photo-0", sha256DigestHex(std::string(bytes[i])),
                                           static_cast<std::int64_t>(std::string(bytes[i]).size()),
                                           PhotoKitAssetCapture::capture(*library, editor->asset(photos[i])).revision};
            members.push_back({photos[i], i < 3, source});
        }
        queuedMembers = members;
        group = queue->addGroup('a', members);
        selected = {photos[0], photos[1], photos[2]};
        std::sort(selected.begin(), selected.end());
    }

    // Takes the queue and the session's binding as they are at the time of the call, so tests call
    // it after begin() and after replacing the queue. Separate workflows share the queue and its
    // service, which is how a later send finds what an earlier one recorded.
    AlbumWorkflow workflow() { return AlbumWorkflow(queue->queue, queue->service, provider, adapter->currentBinding({})); }
    std::vector<std::string> sortedMembers(const std::string& album) {
        auto members = editor->albumMembers(album);
        std::sort(members.begin(), members.end());
        return members;
    }

    std::unique_ptr<testing::SyntheticQueue> queue;
    std::shared_ptr<CountingProvider> provider;
    std::vector<std::string> photos;
    std::vector<std::string> selected;
    // Kept so that a test can fill a second queue with the same members.
    std::vector<QueuedMember> queuedMembers;
    std::string group;
};

TEST_F(AlbumWorkflowLibraryTest, APreparedAlbumIsSentIntoTheLibrary) {
    auto wf = workflow();
    const auto handle = wf.prepare({group}, AlbumDestination::newAlbum("Review later"));
    // The 3 is the number of selected photos. The flag is false as this send had to add them; the
    // reconcile test below expects true when they were already in the album.
    EXPECT_EQ(onWorker([&] { return wf.execute(handle); }), (AlbumExecutionResult{3, false}));
    const auto albums = editor->albums();
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].localizedTitle, "Review later");
    EXPECT_EQ(sortedMembers(albums[0].localIdentifier), selected);
    EXPECT_EQ(wf.collectionID(handle), albums[0].localIdentifier);
    EXPECT_EQ(queue->stored(handle.id).phase, AlbumOperationPhase::completed);

    // A photo changed since it was queued stops a later send before any change.
    auto again = workflow();
    const auto second = again.prepare({group}, AlbumDestination::newAlbum("Second"));
    // Not one of the selected photos, yet it stops the send: its queued revision counts as well.
    // The operation stays prepared, and the one album left is that of the first send.
    editor->setFavorite(photos[3], true);
    EXPECT_EQ(failureOf<PhotoResourceContractError>([&] { onWorker([&] { return again.execute(second); }); }),
              PhotoResourceContractError::revisionChanged);
    EXPECT_EQ(queue->stored(second.id).phase, AlbumOperationPhase::prepared);
    EXPECT_EQ(editor->albums().size(), 1u);
}

// A change whose outcome the library does not report in time leaves the operation uncertain; the send that
// follows reconciles it against the album and never adds an asset twice.
TEST_F(AlbumWorkflowLibraryTest, UncertainOutcomesAreReconciled) {
    struct Case {
        const char* name;
        const char* step;  // the change the knobs apply to
        photos::FaultKnobs knobs;
        bool expireDeadline;
        bool committed;  // whether the additions reached the album before the reconcile
        // Calls to add assets made by the second send, not assets added: 1 call brings in all
        // three, 0 means that the album already had them.
        int reconcileAdditions;
    };
    photos::FaultKnobs slowCommit;
    slowCommit.changeCommitDelay = 1h;  // never within the test: dropped with the library
    photos::FaultKnobs lost;
    lost.dropChangeCompletion = true;
    photos::FaultKnobs failAfterCommit;
    failAfterCommit.failChangeAfterCommit = true;
    // In the creation rows the first send ends before it gets to the additions, so the album
    // exists but is empty and the second send adds once. Only lost additions leave nothing to do.
    const Case cases[] = {
        {"additions commit after the deadline", "addAssets", slowCommit, true, false, 1},
        {"completion of the additions lost", "addAssets", lost, true, true, 0},
        {"album creation fails after its commit", "createAlbum", failAfterCommit, false, false, 1},
        {"completion of the album creation lost", "createAlbum", lost, true, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& album : editor->albums()) editor->deleteAlbum(album.localIdentifier);
        library->setFaultKnobs({});
        session->coordinator()->begin();
        auto wf = workflow();
        const auto handle = wf.prepare({group}, AlbumDestination::newAlbum(std::string("Review ") + c.name));
        std::atomic<bool> reached = false;
        // The knobs go on when the named step starts, so in the addAssets rows the album has been
        // created without a fault. reached is set last, so a test thread that sees it knows that
        // the fault is in place.
        provider->before = [&](const std::string& call) {
            if (call != c.step) return;
            library->setFaultKnobs(c.knobs);
            reached = true;
        };
        auto send = std::async(std::launch::async, [&] { return wf.execute(handle); });
        if (c.expireDeadline) {
            // The timer alone would not do: in the addAssets rows it could be the deadline of the
            // creation before.
            ASSERT_TRUE(main->runUntil([&] { return reached && timers.pendingCount() == 1; }, 60s));
            if (c.knobs.dropChangeCompletion) {
                // A lost completion means the change did commit: let it, before the deadline passes.
                ASSERT_TRUE(main->runUntil(
                    [&] {
                        const auto albums = editor->albums();
                        return albums.size() == 1 && (std::string_view(c.step) == "createAlbum" ||
                                                      sortedMembers(albums[0].localIdentifier) == selected);
                    },
                    60s));
            }
            clock.advance(ChangeCompletion::kDeadline);
        }
        // The main loop is kept running until the send has ended; a plain get() would stop it
        // meanwhile.
        ASSERT_TRUE(main->runUntil([&] { return send.wait_for(0s) == std::future_status::ready; }, 60s));
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { send.get(); }), AlbumWorkflowError::completionUncertain);
        EXPECT_EQ(queue->stored(handle.id).phase, AlbumOperationPhase::uncertain);
        const std::optional<std::string> album = queue->stored(handle.id).collectionID;
        ASSERT_TRUE(album) << "the album's identifier was reserved before the commit";
        ASSERT_TRUE(testsupport::waitUntil([&] { return editor->albums().size() == 1; }));
        if (c.committed) {
            ASSERT_TRUE(testsupport::waitUntil([&] { return sortedMembers(*album) == selected; }));
        } else {
            EXPECT_TRUE(editor->albumMembers(*album).empty());
        }

        provider->before = nullptr;
        library->setFaultKnobs({});
        const int additionsBefore = provider->additions;
        auto reconcile = workflow();
        // With 1 addition the result is {3, false}, with 0 it is {3, true}: the flag tells that
        // the photos were found rather than added. In the first row the earlier additions are
        // still uncommitted, and that must not keep this send out.
        EXPECT_EQ(onWorker([&] { return reconcile.execute(handle); }),
                  (AlbumExecutionResult{3, c.reconcileAdditions == 0}));
        EXPECT_EQ(provider->additions - additionsBefore, c.reconcileAdditions);
        EXPECT_EQ(editor->albums().size(), 1u) << "no second album";
        EXPECT_EQ(editor->albumMembers(*album).size(), 3u) << "every asset once";
        EXPECT_EQ(sortedMembers(*album), selected);
        EXPECT_EQ(queue->stored(handle.id).phase, AlbumOperationPhase::completed);
    }
}

// Through the library itself: a reservation the queue cannot store leaves no album behind, and a change
// that missed its deadline keeps every later send out until it has committed or been dropped, so the
// operation never gets a second album.
TEST_F(AlbumWorkflowLibraryTest, AnOperationNeverGetsASecondAlbumFromTheLibrary) {
    // The three places where a creation gets stuck: while its reservation is stored, before its
    // block has run, and after the block but before the commit.
    enum class Fault { reservationNotStored, changeHeldPastDeadline, commitPastDeadline };
    struct Case {
        const char* name;
        Fault fault;
        std::size_t albumsAfterFirst;
    };
    const Case cases[] = {
        {"the reservation cannot be stored", Fault::reservationNotStored, 0},
        {"the change is held past its deadline", Fault::changeHeldPastDeadline, 0},
        {"the commit comes after the deadline", Fault::commitPastDeadline, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& album : editor->albums()) editor->deleteAlbum(album.localIdentifier);
        library->setFaultKnobs({});
        session->coordinator()->begin();
        // A fresh queue in a directory named after the row starts a new operation. It must be in
        // place before workflow() and prepare(), which use it and its group.
        queue = std::make_unique<testing::SyntheticQueue>(dir.path() / c.name);
        group = queue->addGroup('a', queuedMembers);
        const int creationsBefore = provider->creations;
        auto wf = workflow();
        const auto handle = wf.prepare({group}, AlbumDestination::newAlbum("Review"));

        std::promise<void> release;
        std::shared_future<void> held = release.get_future().share();
        std::atomic<bool> reached = false;
        provider->before = [&](const std::string& call) {
            if (call != "createAlbum") return;
            if (c.fault == Fault::reservationNotStored) {
                // Installed only when the creation starts, so what the send stored before that is
                // not hit. It stays until the send has ended and is then cleared for the next one.
                queue->queue->beforeCommit = [] { throw std::runtime_error("disk full"); };
            } else if (c.fault == Fault::changeHeldPastDeadline) {
                // Queued from the hook, thus ahead of the creation, which then waits behind it on
                // the change thread.
                library->performChanges([held](photos::ChangeTransaction&) { held.wait(); }, nullptr);
            } else {
                photos::FaultKnobs slowCommit;
                slowCommit.changeCommitDelay = 1h;  // never within the test: dropped with the library
                library->setFaultKnobs(slowCommit);
            }
            reached = true;
        };
        auto send = std::async(std::launch::async, [&] { return wf.execute(handle); });
        if (c.fault != Fault::reservationNotStored) {
            ASSERT_TRUE(main->runUntil([&] { return reached && timers.pendingCount() == 1; }, 60s));
            if (c.fault == Fault::commitPastDeadline) {
                // The block has run (the identity is on record); only the commit waits.
                ASSERT_TRUE(main->runUntil([&] { return queue->stored(handle.id).collectionID.has_value(); }, 60s));
            }
            clock.advance(ChangeCompletion::kDeadline);
        }
        ASSERT_TRUE(main->runUntil([&] { return send.wait_for(0s) == std::future_status::ready; }, 60s));
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { send.get(); }), AlbumWorkflowError::completionUncertain);
        queue->queue->beforeCommit = nullptr;
        provider->before = nullptr;
        EXPECT_EQ(editor->albums().size(), c.albumsAfterFirst);

        if (c.fault == Fault::reservationNotStored) {
            // Nothing was made and nothing can be: a later session makes the one album.
            auto later = workflow();
            EXPECT_EQ(onWorker([&] { return later.execute(handle); }), (AlbumExecutionResult{3, false}));
        } else {
            // While the change may still commit, every later send is refused before it asks for anything.
            auto later = workflow();
            EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { onWorker([&] { return later.execute(handle); }); }),
                      AlbumWorkflowError::busy);
            EXPECT_EQ(provider->creations - creationsBefore, 1);
            if (c.fault == Fault::commitPastDeadline) continue;  // the commit is dropped with the library
            release.set_value();
            ASSERT_TRUE(testsupport::waitUntil([&] { return editor->albums().size() == 1; }));
            // The change has let go of the send: the next one reconciles the album it made.
            auto reconcile = workflow();
            std::optional<AlbumExecutionResult> result;
            // The album can be visible shortly before the change lets go of the operation, so busy
            // is retried; another error is rethrown and fails the test.
            ASSERT_TRUE(testsupport::waitUntil([&] {
                try {
                    result = onWorker([&] { return reconcile.execute(handle); });
                    return true;
                } catch (const Failure<AlbumWorkflowError>& error) {
                    return error.code() == AlbumWorkflowError::busy ? false : throw;
                }
            }));
            // False, because the first send did not get to the additions: this one adds all three
            // to the album it found.
            EXPECT_EQ(result, (AlbumExecutionResult{3, false}));
        }
        // The failed reservation counts as a creation too, so that row has 2: one attempt without
        // an album and one that made it.
        EXPECT_EQ(provider->creations - creationsBefore, c.fault == Fault::reservationNotStored ? 2 : 1);
        ASSERT_EQ(editor->albums().size(), 1u) << "one album";
        EXPECT_EQ(sortedMembers(editor->albums()[0].localIdentifier), selected);
        EXPECT_EQ(queue->stored(handle.id).collectionID, editor->albums()[0].localIdentifier);
    }
}

TEST_F(AlbumWorkflowLibraryTest, ASecondSendWhileOneRunsIsBusy) {
    auto wf = workflow();
    const auto handle = wf.prepare({group}, AlbumDestination::newAlbum("Review later"));
    // The library's change thread is held, so the first send waits inside its album creation.
    std::promise<void> release;
    std::shared_future<void> held = release.get_future().share();
    library->performChanges([held](photos::ChangeTransaction&) { held.wait(); }, nullptr);
    std::atomic<bool> creating = false;
    provider->before = [&](const std::string& call) { creating = creating || call == "createAlbum"; };
    auto first = std::async(std::launch::async, [&] { return wf.execute(handle); });
    ASSERT_TRUE(main->runUntil([&] { return creating && timers.pendingCount() == 1; }, 60s));

    // Called on the test thread itself, with the change thread still held: the refusal has to come
    // before the library is asked for anything.
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }), AlbumWorkflowError::busy);
    EXPECT_EQ(provider->creations, 1);

    release.set_value();
    ASSERT_TRUE(main->runUntil([&] { return first.wait_for(0s) == std::future_status::ready; }, 60s));
    EXPECT_EQ(first.get(), (AlbumExecutionResult{3, false}));
    ASSERT_EQ(editor->albums().size(), 1u);
    EXPECT_EQ(sortedMembers(editor->albums()[0].localIdentifier), selected);
}

}  // namespace
}  // namespace lumasift
