#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/concurrency/StoreLockCheck.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/StoredFileRead.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_reviewmodel/AlbumReviewFixture.h"
#include "tests/storecore_reviewmodel/UserLines.h"
#include "tests/support/MakeReviewModel.h"
#include "tests/support/StoreFileDamage.h"

namespace lumasift {
namespace {

using concurrency::MainTask;
using concurrency::TaskContext;
using testing::FakeAlbumProvider;
using Kind = AlbumActionState::Kind;

// A gate a provider call waits at on its worker until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    // Blocks until a call waits at the gate.
    void awaitReached() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return reached_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

// A library result of one group of four assets, the first two queued for the album, with an album provider
// over an in-memory library that holds the same assets under the same live-session binding.
class ReviewModelAlbumTest : public testing::AlbumLibraryReviewTest {
protected:
    void TearDown() override {
        setLockOpenFaultForTesting({}, 0);
        setBoundedWriteFaultForTesting(0);
        AlbumLibraryReviewTest::TearDown();
    }
    // The model after the scan, bound, with the group saved "Review later" and its selection queued.
    // The same review's stores again (a restart) when review names an earlier one.
    std::shared_ptr<ReviewModel> reviewLaterModel(std::shared_ptr<AlbumExecutionProvider> albumProvider,
                                                  std::optional<int> review = std::nullopt) {
        const PreviewReport report = testing::albumReport(*client_, library, sources, binding);
        group = report.allGroups()[0];
        // Each review keeps its own stores.
        const auto root = folder_.path() / ("Review-" + std::to_string(review ? *review : ++reviews));
        store = std::make_shared<ReviewResultStore>(root / "Results", ReviewScope::photosLibrary);
        auto model = lumasift::testing::makeReviewModel(
            executor_, TaskContext(executor_), client_, store, ReviewScope::photosLibrary,
            std::make_shared<TrialDecisionStore>(root / "Trial", ReviewScope::photosLibrary),
            std::string(NativeReviewCatalog::kLiveLibraryContext), std::move(albumProvider));
        models_.push_back(model);
        EXPECT_TRUE(model->startScan());
        answer(client_->waitForCall(), report);
        // The bound groups come first; the scan ends once their saved decisions are read back.
        EXPECT_TRUE(
            executor_.runUntil([&] { return model->decisionGroups().size() == 1 && !model->scanTaskInProgress(); }));
        testing::queueReviewLater(*model, *store, group, queued, [&](auto pred) { return executor_.runUntil(pred); });
        return model;
    }
    std::shared_ptr<ReviewModel> reviewLaterModel() { return reviewLaterModel(provider); }

    void prepare(const std::shared_ptr<ReviewModel>& model) {
        ASSERT_TRUE(model->prepareAlbum(group.id()));
        EXPECT_TRUE(model->albumPlanningInProgress());
        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();
    }
    void send(const std::shared_ptr<ReviewModel>& model) {
        ASSERT_TRUE(model->sendPreparedAlbum());
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::executing));
        EXPECT_FALSE(model->canSendPreparedAlbum());
        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumExecutionInProgress(); }));
    }
    // Prepared and sent while the library makes the album but does not confirm it: the outcome stays open.
    void sendLeftOpen(const std::shared_ptr<ReviewModel>& model) {
        prepare(model);
        provider->createFailsAfterReserve = true;
        send(model);
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    }
    // The library holds the one album, made once, with every selected asset once.
    void expectOnlyAlbumHoldsTheSelection(const std::string& album) {
        EXPECT_EQ(albums(), std::set<std::string>{album});
        EXPECT_EQ(provider->members(album), selectedNativeIDs());
        EXPECT_EQ(provider->count("createAlbum"), 1u);
    }
    std::set<std::string> selectedNativeIDs() const { return {sources[0].nativeID, sources[1].nativeID}; }
    // A new review with its selection prepared, then `before` run on its queue and the selection sent, the
    // provider's log cleared first; `earlier` gets the albums the library held before.
    std::shared_ptr<ReviewModel> sentAfter(const std::function<void(const AlbumQueueStore&)>& before,
                                           std::set<std::string>& earlier) {
        earlier = albums();
        provider->clearLog();
        auto model = reviewLaterModel();
        prepare(model);
        before(*model->albumQueueStore());
        send(model);
        return model;
    }
    // Since the provider's log was cleared, with the albums in `earlier` there then: one album was made, once,
    // and it holds every selected asset.
    void expectOneAlbumMadeSince(const std::set<std::string>& earlier) {
        std::set<std::string> made = albums();
        for (const std::string& album : earlier) made.erase(album);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(provider->members(*made.begin()), selectedNativeIDs());
        EXPECT_EQ(provider->count("createAlbum"), 1u);
    }
    std::vector<std::size_t> queued = {0, 1};  // the members of the group queued for the album
    std::shared_ptr<ReviewResultStore> store;
    int reviews = 0;
};

TEST_F(ReviewModelAlbumTest, PreparedAlbumIsSentThenReconciledWithoutAddingTwice) {
    auto model = reviewLaterModel();
    ASSERT_TRUE(model->albumPicker());
    EXPECT_EQ(model->selectedAlbumMembers().at(group.id()),
              (std::set<std::string>{group.members[0].id(), group.members[1].id()}));
    EXPECT_FALSE(model->sendPreparedAlbum());  // nothing prepared yet
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::idle));

    prepare(model);
    EXPECT_EQ(model->albumGateMessage(), kAlbumPreparedNotice);
    EXPECT_EQ(model->selectedAlbumPlanCount(), 2);
    EXPECT_TRUE(model->isPreparedAlbumGroup(group.id()));
    EXPECT_TRUE(albums().empty()) << "preparing changes nothing in the library";
    EXPECT_EQ(provider->count("addAssets"), 0u);

    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(model->albumGateMessage(), "Review album operation verified: 2 selected assets.");
    ASSERT_EQ(provider->titles().size(), 1u);
    const std::string album = provider->titles().begin()->first;
    EXPECT_EQ(provider->titles().begin()->second, "Lumasift Review");
    EXPECT_EQ(provider->members(album), selectedNativeIDs());
    EXPECT_EQ(model->heldTaskCount(), 0u);

    // The handle stays: sending again reconciles against the album and adds nothing.
    EXPECT_TRUE(model->isPreparedAlbumGroup(group.id()));
    provider->clearLog();
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(provider->count("addAssets"), 0u);
    EXPECT_EQ(provider->count("createAlbum"), 0u);
    EXPECT_EQ(provider->members(album), selectedNativeIDs());
    EXPECT_EQ(model->albumGateMessage(),
              "Review album operation verified: the album already holds the 2 selected assets.");
}

TEST_F(ReviewModelAlbumTest, ASendOfOneAssetSaysAssetInTheSingular) {
    queued = {2};
    auto model = reviewLaterModel();
    prepare(model);
    EXPECT_EQ(model->selectedAlbumPlanCount(), 1);
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(1));
    EXPECT_EQ(model->albumGateMessage(), "Review album operation verified: 1 selected asset.");
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(1));
    EXPECT_EQ(model->albumGateMessage(), "Review album operation verified: the album already holds the selected asset.");
}

// A tick drops a prepared operation, and its "send it" notice with it: nothing is left to send.
TEST_F(ReviewModelAlbumTest, ATickAfterAPreparationLeavesNoNoticeAskingForASend) {
    auto model = reviewLaterModel();
    prepare(model);
    ASSERT_TRUE(model->isPreparedAlbumGroup(group.id()));
    ASSERT_EQ(model->albumGateMessage(), kAlbumPreparedNotice);
    model->setAlbumMember(group.members[2].id(), true, group.id());
    EXPECT_FALSE(model->canSendPreparedAlbum());
    EXPECT_EQ(model->albumGateMessage(), std::nullopt);
}

// A member ticked in a group saved "Review later" is an unsaved change even with no decision draft: a new
// scan, which would drop it, is refused until it is saved or discarded.
TEST_F(ReviewModelAlbumTest, AMemberTickedInASavedReviewLaterGroupRefusesAScan) {
    auto model = reviewLaterModel();
    ASSERT_FALSE(model->hasUnsavedDrafts());
    model->setAlbumMember(group.members[2].id(), true, group.id());
    ASSERT_TRUE(model->hasUnsavedDrafts());
    const std::shared_ptr<const PreviewReport> shown = model->report();
    EXPECT_FALSE(model->startScan());
    EXPECT_EQ(model->decisionMessage(), kDraftsBlockScanMessage);
    EXPECT_EQ(model->report(), shown);
    EXPECT_EQ(model->scansStarted(), 1);

    model->discardDrafts();
    EXPECT_FALSE(model->hasUnsavedDrafts());
    client_->honourCancellation = true;  // the scan below is left to the drain at the end
    EXPECT_TRUE(model->startScan());
}

TEST_F(ReviewModelAlbumTest, SendOutcomesSetTheirStatesAndAnOpenOutcomeIsReconciledExplicitly) {
    auto model = reviewLaterModel();

    // Stopped before any write: nothing to reconcile, the user prepares again.
    prepare(model);
    provider->setEnvironment({std::string(NativeReviewCatalog::kLiveLibraryContext), AlbumPermission::authorized, false});
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
    EXPECT_EQ(model->albumGateMessage(), kAlbumStoppedNotice);
    EXPECT_TRUE(albums().empty());
    provider->setEnvironment({std::string(NativeReviewCatalog::kLiveLibraryContext), AlbumPermission::authorized, true});

    // The album was made but its creation was not confirmed: the outcome stays open, nothing retries.
    provider->createFailsAfterReserve = true;
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    EXPECT_EQ(model->albumGateMessage(), kAlbumCompletionUncertainNotice);
    ASSERT_EQ(albums().size(), 1u);
    const std::string album = *albums().begin();
    EXPECT_TRUE(provider->members(album).empty());
    provider->createFailsAfterReserve = false;

    // A reconcile that is stopped after the operation started leaves the outcome open.
    provider->setEnvironment({std::string(NativeReviewCatalog::kLiveLibraryContext), AlbumPermission::authorized, false});
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    EXPECT_EQ(model->albumGateMessage(), kAlbumOutcomeOpenNotice);
    provider->setEnvironment({std::string(NativeReviewCatalog::kLiveLibraryContext), AlbumPermission::authorized, true});

    // Opening another group keeps the open outcome on screen.
    model->navigate(ReviewRoute::group(group.id()));
    EXPECT_EQ(model->albumGateMessage(), kAlbumOutcomeOpenNotice);

    // The reconcile finishes the recorded album: no second album, every asset once.
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    expectOnlyAlbumHoldsTheSelection(album);
}

// After a restart, the group whose send was left open offers it for reconcile, which completes the album
// the library holds: no second album, every asset once.
TEST_F(ReviewModelAlbumTest, AfterARestartTheGroupOffersItsOpenSendForReconcile) {
    auto first = reviewLaterModel();
    ASSERT_NO_FATAL_FAILURE(sendLeftOpen(first));
    provider->createFailsAfterReserve = false;
    ASSERT_EQ(albums().size(), 1u);
    const std::string album = *albums().begin();

    auto restarted = reviewLaterModel(provider, reviews);
    ASSERT_TRUE(executor_.runUntil([&] { return restarted->isPreparedAlbumGroup(group.id()); }));
    EXPECT_EQ(restarted->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    EXPECT_EQ(restarted->albumGateMessage(), kAlbumOutcomeOpenNotice);
    send(restarted);
    EXPECT_EQ(restarted->albumActionState(), AlbumActionState::completed(2));
    expectOnlyAlbumHoldsTheSelection(album);
}

TEST_F(ReviewModelAlbumTest, SendWhoseStartCannotBeReadCountsAsOpen) {
    auto model = reviewLaterModel();
    prepare(model);
    // The send fails at its first library call, and by then the queue can no longer be read.
    const auto queueFile = model->albumQueueStore()->fileURL();
    provider->before = [&](const std::string&) {
        std::ofstream(queueFile, std::ios::trunc) << "damaged";
        throw std::runtime_error("library went away");
    };
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    EXPECT_EQ(model->albumGateMessage(),
              std::string(kAlbumOutcomeOpenNotice) + "\nThe album queue " + queueFile.string() +
                  " is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy you kept, or "
                  "move it aside to start a new queue; what it held stays in the moved file. A new queue does not "
                  "know the albums sent from this one: to add photos to one of them, choose it under \"Use an "
                  "existing album\".")
        << "the open outcome stays, with the damaged queue named under it";
}

// A queue or key file that fails its check is named, every selection and album step refuses with that
// reason, and the files stay as they are.
TEST_F(ReviewModelAlbumTest, ADamagedQueueIsNamedAndEveryStepRefusesWithIt) {
    for (const char* damaged : {"queue", "key"}) {
        SCOPED_TRACE(damaged);
        auto model = reviewLaterModel();
        prepare(model);
        const auto queue = model->albumQueueStore();
        const auto file = std::string(damaged) == "queue" ? queue->fileURL() : queue->keyURL();
        std::string bytes;
        {
            std::ifstream in(file, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), {});
        }
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        const auto unchanged = [&] {
            std::ifstream in(file, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {}) == bytes;
        };

        // A key with a bit flipped still has its size: changed after the queue file, it is the key the queue's
        // code no longer matches, and the key is named, with the queue's folder as its way out.
        const bool key = std::string(damaged) == "key";
        if (key) {
            ASSERT_TRUE(testing::changedAfter(file, queue->fileURL()));
        }
        const std::string line =
            key ? "The album queue's key " + file.string() +
                      " is damaged or is not a regular file, so the queue beside it cannot be checked. Move the folder " +
                      queue->folder().string() +
                      " aside; the queue starts anew and what it held stays in the moved folder. A new queue does not know the albums sent from this one: to add photos to one of them, choose it under \"Use an existing album\"."
                : "The album queue " + file.string() +
                      " is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy you kept, or "
                      "move it aside to start a new queue; what it held stays in the moved file. A new queue does not "
                      "know the albums sent from this one: to add photos to one of them, choose it under \"Use an "
                      "existing album\".";
        const std::string notice = std::string(kAlbumQueueUnverifiedNotice) + "\n" + line;
        send(model);
        // No outcome was open before this send, and the queue itself refused it: the queue is what to mend.
        EXPECT_EQ(model->albumGateMessage(), notice);
        EXPECT_TRUE(albums().empty());
        model->setAlbumMember(group.members[2].id(), true, group.id());
        model->saveAlbumSelection(group.id());
        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
        EXPECT_EQ(model->albumGateMessage(), notice);
        model->planReviewAlbum(group.id());
        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
        EXPECT_EQ(model->albumGateMessage(), notice);
        EXPECT_TRUE(unchanged()) << "the damaged file is kept as it is";
    }
}

// A queue lock file that is not a small regular file refuses the send before it begins: nothing reaches the
// library, the notice names the queue and the lock file, and once the entry is removed the same selection
// is sent. A model opened meanwhile names it from its first read of the queue.
TEST_F(ReviewModelAlbumTest, ADamagedQueueLockFileIsNamedAndRemovingItSendsTheSameSelection) {
    for (const char* lockName : {".state-lock", ".execution-lock"}) {
        for (const testing::LockFileDamage& damage : testing::lockFileDamages()) {
            SCOPED_TRACE(std::string(lockName) + ", " + damage.name);
            const std::set<std::string> earlier = albums();
            auto model = reviewLaterModel();
            prepare(model);
            const std::filesystem::path lock = model->albumQueueStore()->folder() / lockName;
            testing::removeLockEntry(lock);
            damage.make(lock);
            const std::string named = std::string(kAlbumQueueUnverifiedNotice) + "\nThe lock file " + lock.string() +
                                      " is damaged: it must be a small regular file. Remove it; it is made again and "
                                      "nothing else is lost.";
            send(model);
            EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
            EXPECT_EQ(model->albumGateMessage(), named);
            EXPECT_EQ(albums(), earlier);

            if (std::string(lockName) == ".state-lock") {
                auto reopened = lumasift::testing::makeReviewModel(
                    executor_, TaskContext(executor_), client_, store, ReviewScope::photosLibrary,
                    std::make_shared<TrialDecisionStore>(store->folder().parent_path() / "Trial",
                                                         ReviewScope::photosLibrary),
                    std::string(NativeReviewCatalog::kLiveLibraryContext), provider);
                models_.push_back(reopened);
                ASSERT_TRUE(executor_.runUntil([&] { return reopened->albumGateMessage().has_value(); }));
                EXPECT_EQ(reopened->albumGateMessage(), named);
            }

            testing::removeLockEntry(lock);
            prepare(model);
            send(model);
            EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
            std::set<std::string> made = albums();
            for (const std::string& album : earlier) made.erase(album);
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(provider->members(*made.begin()), selectedNativeIDs());
        }
    }
}

// The album queue does not take a send: one of its lock files (or the decision ledger's, which the send takes
// to check the queued decisions) this account may not open for writing (another owner's, on a read-only
// mount), or the ledger's lock file damaged, refuses it before its first step, or a full disk refuses its first
// write. The
// notice says the send did not start, with the line that names the file or folder and its way out; the same
// send stays offered and nothing reaches the library. Taking the way out as the line says, the same send makes
// the one album.
TEST_F(ReviewModelAlbumTest, ASendTheQueueDidNotTakeSaysItDidNotStartAndItsWayOutSends) {
    const std::string kSendDidNotStart = "The album send did not start. Nothing was sent. No Photos changes.";
    struct Row {
        const char* name;
        std::function<void(const AlbumQueueStore&)> refuse;
        std::function<void(const AlbumQueueStore&)> wayOut;
        std::function<std::string(const AlbumQueueStore&)> line;
    };
    const auto lockRow = [](const char* name, const char* lockName) {
        return Row{name,
                   [lockName](const AlbumQueueStore& queue) { testing::makeLockReadOnly(queue.folder() / lockName); },
                   [lockName](const AlbumQueueStore& queue) { testing::makeLockWritable(queue.folder() / lockName); },
                   [lockName](const AlbumQueueStore& queue) { return testing::readOnlyLine(queue.folder() / lockName); }};
    };
    // The decision ledger's lock file, which the send takes to check the queued decisions before its first step.
    const auto ledgerLock = [this] { return store->folder().parent_path() / "Trial" / TrialDecisionStore::kLockFileName; };
    const std::vector<Row> rows = {
        lockRow("the state lock file not writable", AlbumQueueStore::kStateLockName),
        lockRow("the execution lock file not writable", AlbumQueueStore::kExecutionLockName),
        {"the decision ledger's lock file not writable",
         [&](const AlbumQueueStore&) { testing::makeLockReadOnly(ledgerLock()); },
         [&](const AlbumQueueStore&) { testing::makeLockWritable(ledgerLock()); },
         [&](const AlbumQueueStore&) { return testing::readOnlyLine(ledgerLock()); }},
        {"the decision ledger's lock file damaged (a folder in its place)",
         [&](const AlbumQueueStore&) {
             testing::removeLockEntry(ledgerLock());
             std::filesystem::create_directory(ledgerLock());
         },
         [&](const AlbumQueueStore&) { testing::removeLockEntry(ledgerLock()); },
         [&](const AlbumQueueStore&) { return testing::damagedLockLine(ledgerLock()); }},
        {"the disk full at the send's first write", [](const AlbumQueueStore&) { setBoundedWriteFaultForTesting(ENOSPC); },
         [](const AlbumQueueStore&) { setBoundedWriteFaultForTesting(0); },
         [](const AlbumQueueStore& queue) {
             return "The disk is full: " + queue.folder().string() +
                    " could not be written. Free some space and try again; nothing was lost.";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::set<std::string> earlier;
        auto model = sentAfter(row.refuse, earlier);
        const AlbumQueueStore& queue = *model->albumQueueStore();
        row.wayOut(queue);
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
        EXPECT_EQ(model->albumGateMessage(), kSendDidNotStart + "\n" + row.line(queue));
        EXPECT_TRUE(model->isPreparedAlbumGroup(group.id())) << "the same send is the way on";
        EXPECT_EQ(albums(), earlier);
        EXPECT_EQ(provider->count("createAlbum"), 0u);

        send(model);
        EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
        expectOneAlbumMadeSince(earlier);
    }
}

// Two copies of the application send from the same album queue at once (another store on the same folder,
// the same library): the send that finds the queue's execution lock held names the other copy under its
// notice. Whether or not the other copy's send has begun, this one did not start and stays offered: the queue
// did not take it, and what the other makes of the same selection is the other's outcome. Trying again
// here once the other has finished, as the line says, leaves one album, made once, with every selected asset.
TEST_F(ReviewModelAlbumTest, ASendWhileAnotherCopySendsFromTheQueueNamesItAndTryingAgainMakesOneAlbum) {
    const std::string kSendDidNotStart = "The album send did not start. Nothing was sent. No Photos changes.";
    for (const bool otherMakesTheAlbum : {false, true}) {
        SCOPED_TRACE(otherMakesTheAlbum ? "the other copy is making the album" : "the other copy has not begun");
        const std::set<std::string> earlier = albums();
        provider->clearLog();
        auto model = reviewLaterModel();
        prepare(model);
        const std::shared_ptr<AlbumQueueStore> queue = model->albumQueueStore();
        auto otherQueue = std::make_shared<AlbumQueueStore>(queue->folder(), queue->scope(), queue->libraryContext());
        std::shared_ptr<AlbumExecutionLease> otherLease;
        Gate gate;
        std::thread other;
        std::optional<AlbumExecutionResult> otherResult;
        // Lets the other copy's send finish, however this row ends.
        struct Finish {
            Gate& gate;
            std::thread& thread;
            ~Finish() {
                gate.open();
                if (thread.joinable()) thread.join();
            }
        } finish{gate, other};
        if (otherMakesTheAlbum) {
            provider->before = [&](const std::string& call) {
                if (call == "createAlbum") gate.wait();
            };
            auto workflow = std::make_shared<AlbumWorkflow>(otherQueue, model->decisionPolicy(), provider);
            std::set<std::string> ids;
            for (const AlbumQueuedGroup& queued : otherQueue->queuedGroups()) ids.insert(queued.id);
            const AlbumOperationHandle handle =
                workflow->prepare(ids, AlbumDestination::newAlbum(std::string(kAlbumPickerDefaultTitle)));
            EXPECT_EQ(otherQueue->read([](const AlbumQueueState& state, const Bytes&) { return state.operations.size(); }),
                      1u)
                << "the same selection is the same operation";
            other = std::thread([workflow, handle, &otherResult] { otherResult = workflow->execute(handle); });
            gate.awaitReached();
        } else {
            otherLease = otherQueue->acquireExecutionLease();
        }

        send(model);
        const std::string line = testing::heldElsewhereLine(queue->folder());
        EXPECT_TRUE(model->isPreparedAlbumGroup(group.id()));
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
        EXPECT_EQ(model->albumGateMessage(), kSendDidNotStart + "\n" + line);
        EXPECT_EQ(provider->count("addAssets"), 0u);

        // The other copy finishes; then the same button here.
        gate.open();
        if (other.joinable()) other.join();
        otherLease.reset();
        provider->before = nullptr;
        EXPECT_EQ(otherResult.has_value(), otherMakesTheAlbum);
        send(model);
        EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
        EXPECT_EQ(model->albumGateMessage(),
                  otherMakesTheAlbum ? "Review album operation verified: the album already holds the 2 selected assets."
                                     : "Review album operation verified: 2 selected assets.");
        expectOneAlbumMadeSince(earlier);
    }
}

// Two copies over the same review: this one's send is left open, then the other scans (binding the decisions to
// its own review) and offers the same open operation. The reconcile here is refused by the other's binding and
// names it, with its way out: quit the other, scan here. Once that is followed, the group read again shows what
// the queue holds now: an operation the other completed meanwhile is shown made (no open outcome, no reconcile,
// no line about the other copy); one still open is offered for reconcile, which completes the one album.
TEST_F(ReviewModelAlbumTest, AnOpenOutcomeAnotherCopySettledMeanwhileIsShownMadeOnceItsWayOutIsFollowed) {
    for (const bool otherCompletes : {true, false}) {
        SCOPED_TRACE(otherCompletes ? "the other copy completed the album" : "the other copy quit with it open");
        const std::set<std::string> earlier = albums();
        provider->clearLog();
        auto here = reviewLaterModel();
        ASSERT_NO_FATAL_FAILURE(sendLeftOpen(here));
        provider->createFailsAfterReserve = false;
        const std::string ledgerFolder = (store->folder().parent_path() / "Trial").string();

        auto other = reviewLaterModel(provider, reviews);
        ASSERT_TRUE(executor_.runUntil([&] { return other->isPreparedAlbumGroup(group.id()); }));
        send(here);
        EXPECT_EQ(here->albumActionState(), AlbumActionState::of(Kind::indeterminate));
        EXPECT_EQ(here->albumGateMessage(),
                  std::string(kAlbumOutcomeOpenNotice) + "\n" + testing::changedElsewhereLine(ledgerFolder));
        EXPECT_EQ(provider->count("addAssets"), 0u);

        if (otherCompletes) {
            send(other);
            ASSERT_EQ(other->albumActionState(), AlbumActionState::completed(2));
        }
        // The way out, as the line words it: the other quits, then a scan here.
        drain(other);
        ASSERT_NO_FATAL_FAILURE(scan(here));
        ASSERT_EQ(here->decisionGroups().size(), 1u) << "the decisions are back";
        here->navigate(ReviewRoute::group(group.id()));
        ASSERT_TRUE(executor_.runUntil([&] {
            here->selectionHistory(group.id());
            return here->groupStoreViewCurrent(group.id()) && here->storeViewsSettled();
        }));

        const std::optional<std::string> shown = here->albumGateMessage();
        EXPECT_TRUE(!shown || shown->find("Quit the other one") == std::string::npos) << *shown;
        if (otherCompletes) {
            EXPECT_EQ(here->albumActionState(), AlbumActionState::completed(2));
            EXPECT_EQ(shown, "Review album operation verified: the album already holds the 2 selected assets.");
            EXPECT_FALSE(here->isPreparedAlbumGroup(group.id())) << "nothing is left to reconcile";
        } else {
            EXPECT_EQ(here->albumActionState(), AlbumActionState::of(Kind::indeterminate));
            EXPECT_EQ(shown, kAlbumOutcomeOpenNotice);
            ASSERT_TRUE(here->isPreparedAlbumGroup(group.id())) << "the reconcile is offered, enabled";
            send(here);
            EXPECT_EQ(here->albumActionState(), AlbumActionState::completed(2));
        }
        expectOneAlbumMadeSince(earlier);
    }
}

// A send stopped by something other than the queue's own lock file or folder, at a point where it may have
// started, ends open to reconcile: the state is indeterminate (the group's button then reads "Reconcile album
// result") and the button stays enabled. So it does when the queue file turns out damaged (nobody can read
// whether the operation had started) and when the library went away or another took its place after the album
// was made. Taking the way out and reconciling completes the one album, with every selected asset once.
TEST_F(ReviewModelAlbumTest, ASendStoppedWhereItMayHaveStartedStaysOpenToReconcileWhateverStoppedIt) {
    const std::string context(NativeReviewCatalog::kLiveLibraryContext);
    const AlbumEnvironment here{context, AlbumPermission::authorized, true};
    // The environment becomes `then` at the first look at the album the send just made.
    const auto onceTheAlbumIsMade = [&](AlbumEnvironment then) {
        auto changed = std::make_shared<std::atomic<bool>>(false);
        provider->before = [this, then, changed](const std::string& call) {
            if (call == "collection" && !changed->exchange(true)) provider->setEnvironment(then);
        };
    };
    std::string kept;
    const auto bytesOf = [](const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Row {
        const char* name;
        std::function<void(const AlbumQueueStore&)> stop;
        std::function<void(const AlbumQueueStore&)> wayOut;
        std::function<std::string(const AlbumQueueStore&)> notice;
    };
    const std::vector<Row> rows = {
        {"the queue file damaged",
         [&](const AlbumQueueStore& queue) {
             kept = bytesOf(queue.fileURL());
             std::string damaged = kept;
             damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
             std::ofstream(queue.fileURL(), std::ios::binary | std::ios::trunc) << damaged;
         },
         [&](const AlbumQueueStore& queue) { std::ofstream(queue.fileURL(), std::ios::binary | std::ios::trunc) << kept; },
         [](const AlbumQueueStore& queue) {
             return std::string(kAlbumQueueUnverifiedNotice) + "\n" + testing::damagedQueueLine(queue.fileURL());
         }},
        {"the library gone after the album was made",
         [&](const AlbumQueueStore&) {
             onceTheAlbumIsMade({context, AlbumPermission::authorized, false});
         },
         [&](const AlbumQueueStore&) { provider->setEnvironment(here); },
         [](const AlbumQueueStore&) { return std::string(kAlbumOutcomeOpenNotice); }},
        {"another library in its place after the album was made",
         [&](const AlbumQueueStore&) {
             onceTheAlbumIsMade({"another-library", AlbumPermission::authorized, true});
         },
         [&](const AlbumQueueStore&) { provider->setEnvironment(here); },
         [](const AlbumQueueStore&) { return std::string(kAlbumOutcomeOpenNotice); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::set<std::string> earlier;
        auto model = sentAfter(row.stop, earlier);
        const AlbumQueueStore& queue = *model->albumQueueStore();
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
        EXPECT_TRUE(model->isPreparedAlbumGroup(group.id())) << "the reconcile is offered";
        EXPECT_EQ(model->albumGateMessage(), row.notice(queue));
        EXPECT_EQ(provider->count("addAssets"), 0u);

        provider->before = nullptr;
        row.wayOut(queue);
        send(model);
        EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
        expectOneAlbumMadeSince(earlier);
    }
}

// Another window saved another selection of the group, which dropped the prepared operation: the send
// says the selection changed, not that an outcome is open.
TEST_F(ReviewModelAlbumTest, APreparedOperationDroppedWithItsSelectionReportsTheChange) {
    auto model = reviewLaterModel();
    prepare(model);
    testing::queueReviewLater(*model, *store, group, {0, 2}, [&](auto pred) { return executor_.runUntil(pred); });
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
    EXPECT_EQ(model->albumGateMessage(), kAlbumSelectionChangedNotice);
    EXPECT_TRUE(albums().empty());
}

// The decision ledger moved aside between the preparation and the send: the selection did not change, so the
// send says it did not start and names the ledger gone, keeps the operation, and the way out the line gives
// (the ledger put back, the send tried again) makes the album once.
TEST_F(ReviewModelAlbumTest, ALedgerGoneBeforeTheSendIsNamedAndPuttingItBackLetsTheSameSendGoThrough) {
    auto model = reviewLaterModel();
    prepare(model);
    const std::filesystem::path ledger = model->decisionPolicy()->store().fileURL();
    const std::filesystem::path aside = ledger.string() + ".aside";
    std::filesystem::rename(ledger, aside);
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
    EXPECT_EQ(model->albumGateMessage(),
              "The album send did not start. Nothing was sent. No Photos changes.\nThe decision ledger " +
                  ledger.string() +
                  " is gone, so decisions cannot be saved or undone; those shown stay as they are. Put it back and "
                  "try again; nothing was lost. Without it, discard any unsaved drafts (\"Discard unsaved review "
                  "drafts\" under \"Review settings and sessions\"), then scan again: the scan starts a new ledger "
                  "without the decisions it held.");
    EXPECT_TRUE(albums().empty());
    EXPECT_TRUE(model->isPreparedAlbumGroup(group.id())) << "the same send is offered again";

    std::filesystem::rename(aside, ledger);
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    expectOneAlbumMadeSince({});
}

// The session history shown as unreadable while the ledger could not be read: once the ledger reads again and
// a send went through (it read the ledger), the history is read again and its line goes.
TEST_F(ReviewModelAlbumTest, AHistoryShownUnreadableIsReadAgainOnceASendWentThrough) {
    auto model = reviewLaterModel();
    prepare(model);
    const std::filesystem::path ledger = model->decisionPolicy()->store().fileURL();
    struct LiftFault {
        ~LiftFault() { setStoredFileReadFaultForTesting({}, 0); }
    } lift;
    // Mode 000; root, whom no mode refuses, is refused the read by the seam as well.
    ASSERT_EQ(::chmod(ledger.c_str(), 0), 0);
    setStoredFileReadFaultForTesting(ledger, EACCES);
    model->reloadSessions();
    ASSERT_TRUE(executor_.runUntil([&] { return model->sessionsSettled(); }));
    ASSERT_TRUE(model->sessionNotice());
    EXPECT_TRUE(model->sessionNotice()->starts_with(kSessionHistoryUnavailableNotice)) << *model->sessionNotice();

    setStoredFileReadFaultForTesting({}, 0);
    ASSERT_EQ(::chmod(ledger.c_str(), 0600), 0);
    send(model);
    ASSERT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    ASSERT_TRUE(executor_.runUntil([&] { return model->sessionsSettled(); }));
    EXPECT_EQ(model->sessionNotice(), std::nullopt);
}

// Preparing writes the selection into the queue before the operation: whatever that later step meets, the
// queue holds the new selection, so the model shows it saved (no draft to discard, its plan count, the
// queue's totals and the group's history) and names the failure. Each fault is made once the model shows the
// selection saved, and put away once the preparation has ended.
TEST_F(ReviewModelAlbumTest, AFailureAfterTheSelectionIsSavedLeavesTheModelAgreeingWithTheQueue) {
    struct Fault {
        const char* name;
        std::function<void(ReviewModel&)> make;
        std::function<void(ReviewModel&)> putAway;
        std::function<std::string(ReviewModel&)> notice;
    };
    const auto stateLock = [](ReviewModel& model) {
        return model.albumQueueStore()->folder() / AlbumQueueStore::kStateLockName;
    };
    // Another process binds the ledger to its own review; the same process binds it back.
    std::string ownSnapshot;
    const auto bindLedger = [&](bool toAnother) {
        TrialDecisionStore other(store->folder().parent_path() / "Trial", ReviewScope::photosLibrary);
        other.withLock([&] {
            TrialLedger ledger = *other.load();
            ASSERT_TRUE(ledger.activeBinding);
            if (toAnother) ownSnapshot = ledger.activeBinding->snapshotID;
            ledger.activeBinding->snapshotID = toAnother ? "0F0F0F0F-0000-4000-8000-000000000001" : ownSnapshot;
            other.save(ledger, {});
        });
    };
    NativeAssetSource edited = sources[0];
    edited.metadataRevision = "rev-2";
    const std::string failed(kAlbumPreparationFailedNotice);
    const std::vector<Fault> faults = {
        {"the queue read after the write",
         [&](ReviewModel& model) {
             testing::removeLockEntry(stateLock(model));
             std::filesystem::create_directory(stateLock(model));
         },
         [&](ReviewModel& model) { testing::removeLockEntry(stateLock(model)); },
         [&](ReviewModel& model) {
             return std::string(kAlbumQueueUnverifiedNotice) + "\nThe lock file " + stateLock(model).string() +
                    " is damaged: it must be a small regular file. Remove it; it is made again and nothing else is "
                    "lost.";
         }},
        {"the ledger bound by another process", [&](ReviewModel&) { bindLedger(true); },
         [&](ReviewModel&) { bindLedger(false); },
         [&](ReviewModel&) {
             return testing::preparationNotDone + "\nThe review's files in " +
                    (store->folder().parent_path() / "Trial").string() +
                    " were changed by another Lumasift open on this library. Quit the other one, then scan again "
                    "here: the saved decisions come back, and nothing was lost.";
         }},
        {"an asset changed", [&](ReviewModel&) { library->add(edited); }, [&](ReviewModel&) { library->add(sources[0]); },
         [&](ReviewModel&) { return failed; }},
        {"the disk full at the second write", [](ReviewModel&) { setBoundedWriteFaultForTesting(ENOSPC); },
         [](ReviewModel&) { setBoundedWriteFaultForTesting(0); },
         [&](ReviewModel& model) {
             return std::string(kAlbumPreparationUnwrittenNotice) + "\nThe disk is full: " +
                    model.albumQueueStore()->folder().string() +
                    " could not be written. Free some space and try again; nothing was lost.";
         }},
        // What the atomic writer throws when a write would take the queue file over its cap.
        {"the queue at its cap",
         [](ReviewModel& model) {
             model.albumQueueStore()->beforeCommit = [] { fail(SavedReviewError::invalid, "content exceeds the cap"); };
         },
         [](ReviewModel& model) { model.albumQueueStore()->beforeCommit = nullptr; },
         [&](ReviewModel&) { return failed; }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        auto model = reviewLaterModel();
        const std::shared_ptr<AlbumQueueStore> queue = model->albumQueueStore();
        const auto historyRead = [&] {
            ASSERT_TRUE(executor_.runUntil([&] {
                model->selectionHistory(group.id());
                return model->groupStoreViewCurrent(group.id()) && model->storeViewsSettled();
            }));
        };
        ASSERT_NO_FATAL_FAILURE(historyRead());
        const std::vector<SelectionHistoryEntry> earlier = model->selectionHistory(group.id());
        ASSERT_EQ(earlier.size(), 1u);

        model->setAlbumMember(group.members[2].id(), true, group.id());
        ASSERT_TRUE(model->hasUnsavedDrafts());
        const std::set<std::string> saved = {group.members[0].id(), group.members[1].id(), group.members[2].id()};
        bool made = false;
        auto subscription = model->changed().subscribe([&] {
            if (made || !model->albumPlanningInProgress() || model->selectedAlbumPlanCount() != 3) return;
            made = true;
            EXPECT_FALSE(model->hasUnsavedDrafts());
            EXPECT_EQ(model->persistedAlbumMemberCount(), 3);
            fault.make(*model);
        });
        ASSERT_TRUE(model->prepareAlbum(group.id()));
        const bool ended = executor_.runUntil([&] { return !model->albumPlanningInProgress(); });
        if (made) fault.putAway(*model);
        ASSERT_TRUE(ended);
        ASSERT_TRUE(made) << "the saved selection is shown before the operation is prepared";

        EXPECT_EQ(model->albumGateMessage(), fault.notice(*model));
        EXPECT_FALSE(model->isPreparedAlbumGroup(group.id()));
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::idle));
        // The queue holds the new selection and no operation; the model shows the same.
        const auto [queuedSelection, operations] = queue->read([](const AlbumQueueState& state, const Bytes&) {
            std::set<std::string> selected;
            for (const AlbumQueuedGroup& queued : state.groups) {
                for (const AlbumQueueMember& member : queued.members) {
                    if (member.sendToAlbum) selected.insert(member.source.nativeID);
                }
            }
            return std::pair(selected, state.operations.size());
        });
        EXPECT_EQ(queuedSelection, (std::set<std::string>{sources[0].nativeID, sources[1].nativeID, sources[2].nativeID}));
        EXPECT_EQ(operations, 0u);
        EXPECT_FALSE(model->hasUnsavedDrafts());
        EXPECT_EQ(model->selectedAlbumPlanCount(), 3);
        EXPECT_EQ(model->persistedAlbumMemberCount(), 3);
        EXPECT_EQ(model->persistedAlbumKeeperCount(), 1);
        ASSERT_NO_FATAL_FAILURE(historyRead());
        const std::vector<SelectionHistoryEntry> history = model->selectionHistory(group.id());
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history.front().beforeCount, 2);
        EXPECT_EQ(history.front().afterCount, 3);

        // Discarding drafts keeps the saved selection, and a new scan is not held back by it.
        model->discardDrafts();
        EXPECT_EQ(model->selectedAlbumMembers().at(group.id()), saved);
        ASSERT_TRUE(model->startScan());
        answer(client_->waitForCall(), std::nullopt, std::make_exception_ptr(CancellationError()));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->scanTaskInProgress(); }));
    }
}

TEST_F(ReviewModelAlbumTest, StaleBindingRefusesTheSendAndKeepsAnOpenOutcome) {
    auto model = reviewLaterModel();
    ASSERT_NO_FATAL_FAILURE(sendLeftOpen(model));

    authority->markNeedsRevalidation();
    EXPECT_FALSE(model->canSendPreparedAlbum());
    EXPECT_FALSE(model->sendPreparedAlbum());
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));  // an open outcome stays
    EXPECT_EQ(model->albumGateMessage(), kAlbumCompletionUncertainNotice);

    // A second review under a fresh lease, made stale after its preparation.
    binding = AlbumLibraryBinding::make(binding.context, authority->activate(authority->generation()));
    provider->binding = binding;
    auto other = reviewLaterModel();
    prepare(other);
    authority->markNeedsRevalidation();
    EXPECT_FALSE(other->sendPreparedAlbum());
    EXPECT_EQ(other->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
    EXPECT_FALSE(other->albumExecutionInProgress());
}

// Another holder of the album queue's lock (a send's write, another window) keeps it across its I/O: saving a
// plan and a new model's first read of the totals return at once and finish on workers once it is free.
TEST_F(ReviewModelAlbumTest, APlanAndTheFirstTotalsReadNeverWaitForTheQueueOnTheMainThread) {
    auto model = reviewLaterModel(nullptr);
    const std::filesystem::path root = store->folder().parent_path();
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&, queue = model->albumQueueStore()] {
        queue->withStateLock([&] {
            held.set_value();
            // Bounded only so that a main thread that did wait fails the test instead of hanging it.
            released.wait_for(std::chrono::minutes(2));
        });
    });
    held.get_future().wait();

    EXPECT_TRUE(model->saveAlbumPlan(group.id(), ReviewAlbumTarget::newReviewAlbum));
    EXPECT_TRUE(model->albumPlanningInProgress());
    EXPECT_FALSE(model->selectedAlbumPlanCount());
    auto restarted = lumasift::testing::makeReviewModel(
        executor_, TaskContext(executor_), client_,
        std::make_shared<ReviewResultStore>(root / "Results", ReviewScope::photosLibrary), ReviewScope::photosLibrary,
        std::make_shared<TrialDecisionStore>(root / "Trial", ReviewScope::photosLibrary),
        std::string(NativeReviewCatalog::kLiveLibraryContext), nullptr);
    models_.push_back(restarted);
    EXPECT_EQ(restarted->persistedAlbumMemberCount(), 0) << "not read yet";
    release.set_value();
    holder.join();

    ASSERT_TRUE(executor_.runUntil(
        [&] { return !model->albumPlanningInProgress() && restarted->persistedAlbumMemberCount() == 2; }));
    EXPECT_EQ(model->selectedAlbumPlanCount(), 2);
    EXPECT_EQ(restarted->persistedAlbumKeeperCount(), 2);
}

TEST_F(ReviewModelAlbumTest, PlansAndPreparationsAreRefusedWhereTheModelDoesNotAllowThem) {
    // Without a provider a new-album plan is only saved.
    {
        auto model = reviewLaterModel(nullptr);
        EXPECT_FALSE(model->albumPicker());
        {
            // The plan's ledger questions and queue write are a worker's, never the main thread's.
            concurrency::MainThreadMark mainThread;
            model->planReviewAlbum(group.id());
            EXPECT_TRUE(model->albumPlanningInProgress());
            ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
        }
        EXPECT_EQ(model->selectedAlbumPlanCount(), 2);
        EXPECT_EQ(model->albumGateMessage(),
                  "Saved selection of 2 asset for a new review album plan. No Photos changes. Reopen requires "
                  "revalidation before execution.");
        EXPECT_FALSE(model->albumPlanningInProgress());
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::idle));
        EXPECT_FALSE(model->prepareAlbum(group.id()));  // no picker
        EXPECT_TRUE(model->saveAlbumPlan(group.id(), ReviewAlbumTarget::existingReviewAlbum));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
        EXPECT_EQ(model->selectedAlbumPlanCount(), 2);
        EXPECT_NE(model->albumGateMessage()->find("for an existing review album plan"), std::string::npos);
        EXPECT_EQ(model->persistedAlbumMemberCount(), 2);
        EXPECT_EQ(model->persistedAlbumKeeperCount(), 2);
        drain(model);
    }

    // With one, "New album" prepares an operation for the default title without asking the picker.
    auto model = reviewLaterModel();
    model->albumPicker()->setNewTitle("   ");
    EXPECT_FALSE(model->canPrepareAlbum(group.id()));
    EXPECT_FALSE(model->prepareAlbum(group.id()));
    model->planReviewAlbum(group.id());
    ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared));
    EXPECT_NE(model->albumGateMessage()->find("for a new review album plan"), std::string::npos);
    EXPECT_TRUE(model->isPreparedAlbumGroup(group.id()));
    EXPECT_EQ(model->persistedAlbumMemberCount(), 2);
    send(model);
    EXPECT_EQ(provider->titles().begin()->second, "Lumasift Review");
    // What the completed write sent no longer waits in the saved queue.
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(model->persistedAlbumMemberCount(), 0);
    EXPECT_EQ(model->persistedAlbumKeeperCount(), 0);

    // A group saved "Keep both" gets no plan; a blocked plan also blocks the review plan.
    model->decisionPolicy()->saveDecision(LocalReviewDecision::keepBoth, model->decisionGroups().at(group.id()), *store);
    model->applyDecisionBinding({model->decisionGroups().at(group.id())});
    model->saveAlbumPlan(group.id(), ReviewAlbumTarget::newReviewAlbum);
    ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
    EXPECT_EQ(model->albumGateMessage(), kAlbumPlanBlockedNotice);
    EXPECT_FALSE(model->selectedAlbumPlanCount());
    EXPECT_FALSE(model->isPreparedAlbumGroup(group.id()));
    model->planReviewAlbum(group.id());
    ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
    EXPECT_EQ(model->albumGateMessage(), kReviewAlbumPlanBlockedNotice);
    EXPECT_FALSE(model->canPrepareAlbum(group.id()));

    // Cancelling while nothing runs changes nothing.
    int announced = 0;
    auto subscription = model->changed().subscribe([&] { ++announced; });
    model->cancelAlbumOperation();
    EXPECT_EQ(announced, 0);
}

TEST_F(ReviewModelAlbumTest, TitleChangeDuringPreparationCancelsItAndItsLateEndChangesNothing) {
    auto model = reviewLaterModel();
    Gate gate;
    int environmentCalls = 0;
    provider->before = [&](const std::string& call) {
        if (call == "environment" && ++environmentCalls == 1) gate.wait();
    };
    ASSERT_TRUE(model->prepareAlbum(group.id()));
    ASSERT_TRUE(executor_.runUntil([&] { return gate.reached(); }));

    model->albumPicker()->setNewTitle("Second look");
    // Cancelled, but busy until its task has ended: no other preparation starts meanwhile.
    EXPECT_TRUE(model->albumPlanningInProgress());
    EXPECT_FALSE(model->canPrepareAlbum(group.id()));
    EXPECT_FALSE(model->albumGateMessage());
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::idle));

    // The first one ends late and changes nothing but the busy flag.
    gate.open();
    ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
    EXPECT_FALSE(model->albumGateMessage());
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::idle));

    // The next preparation takes the new title; the prepared state is the second's.
    prepare(model);
    EXPECT_EQ(model->albumGateMessage(), kAlbumPreparedNotice);
    drain(model);
    EXPECT_EQ(model->albumGateMessage(), kAlbumPreparedNotice);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared));
    EXPECT_EQ(model->heldTaskCount(), 0u);
    const std::vector<AlbumOperation> operations =
        model->albumQueueStore()->mutate([](AlbumQueueState& state, const Bytes&) { return state.operations; });
    ASSERT_EQ(operations.size(), 1u);
    EXPECT_EQ(operations[0].destination, AlbumDestination::newAlbum("Second look"));
}

TEST_F(ReviewModelAlbumTest, PickerChangeAfterPreparationDropsThePreparedOperation) {
    auto model = reviewLaterModel();
    prepare(model);
    ASSERT_TRUE(model->isPreparedAlbumGroup(group.id()));
    model->albumPicker()->setNewTitle("Another album");
    EXPECT_FALSE(model->isPreparedAlbumGroup(group.id()));
    EXPECT_FALSE(model->sendPreparedAlbum());
    EXPECT_TRUE(albums().empty());
}

TEST_F(ReviewModelAlbumTest, DrainDuringASendWaitsForItBeforeClosingTheCatalogAndLeavesNothingRunning) {
    auto model = reviewLaterModel();
    prepare(model);
    Gate gate;
    provider->before = [&](const std::string& call) {
        if (call == "addAssets") gate.wait();
    };
    ASSERT_TRUE(model->sendPreparedAlbum());
    ASSERT_TRUE(executor_.runUntil([&] { return gate.reached(); }));

    MainTask<void> drained = model->drain();
    executor_.drain();
    EXPECT_FALSE(drained.done());
    EXPECT_TRUE(client_->nativeCatalog->active()) << "the catalog stays open while the send runs";
    EXPECT_EQ(client_->releases, 0);

    gate.open();
    ASSERT_TRUE(executor_.runUntil([&] { return drained.done(); }));
    EXPECT_EQ(model->heldTaskCount(), 0u);
    EXPECT_FALSE(model->albumExecutionInProgress() || model->albumPlanningInProgress());
    EXPECT_FALSE(model->albumPicker());
    EXPECT_FALSE(client_->nativeCatalog->active());
    EXPECT_EQ(client_->releases, 1);
    EXPECT_FALSE(model->isPreparedAlbumGroup(group.id()));
    // The send was stopped by the drain; it still recorded what it may have done.
    EXPECT_NE(model->albumActionState(), AlbumActionState::of(Kind::executing));
}

TEST_F(ReviewModelAlbumTest, DrainWaitsForTheAlbumListLoadOfAPickerReplacedByANewScan) {
    auto model = reviewLaterModel();
    Gate gate;
    provider->before = [&](const std::string& call) {
        if (call == "currentBinding") gate.wait();
    };
    ASSERT_TRUE(model->albumPicker()->loadChoices());
    ASSERT_TRUE(executor_.runUntil([&] { return gate.reached(); }));
    ASSERT_TRUE(model->startScan());
    EXPECT_FALSE(model->albumPicker());
    auto scan = client_->waitForCall();

    MainTask<void> drained = model->drain();
    answer(scan, std::nullopt, std::make_exception_ptr(CancellationError()));
    EXPECT_FALSE(drained.done()) << "the replaced picker's load still runs";
    gate.open();
    ASSERT_TRUE(executor_.runUntil([&] { return drained.done(); }));
    EXPECT_EQ(model->heldTaskCount(), 0u);
}

}  // namespace
}  // namespace lumasift
