// What the notices say when the stores held but something stood in their way: each row makes the damage or
// the fault, reads the line under the notice, then takes the way out that line names and finds the store
// back with nothing lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/FileLock.h"
#include "StoreCore/Shared/StoredFileRead.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_reviewmodel/AlbumReviewFixture.h"
#include "tests/storecore_reviewmodel/UserLines.h"
#include "tests/support/MakeReviewModel.h"
#include "tests/support/StoreFileDamage.h"

namespace lumasift {
namespace causelines {

using concurrency::TaskContext;
using ActionKind = AlbumActionState::Kind;
using testing::changedElsewhereLine;
using testing::damagedFileLine;
using testing::damagedLedgerLine;
using testing::damagedLockLine;
using testing::joined;

std::string bytesOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void putBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}


// The lines as the user reads them, written out by hand.
std::string damagedKeyLine(const std::filesystem::path& key) {
    return "The album queue's key " + key.string() +
           " is damaged or is not a regular file, so the queue beside it cannot be checked. Move the folder " +
           key.parent_path().string() +
           " aside; the queue starts anew and what it held stays in the moved folder. A new queue does not know the albums sent from this one: to add photos to one of them, choose it under \"Use an existing album\".";
}
std::string missingKeyLine(const std::filesystem::path& key) {
    return "The album queue's key " + key.string() +
           " is gone, so the queue beside it cannot be checked. Put back a copy of the key you kept, or move the "
           "folder " +
           key.parent_path().string() +
           " aside; the queue starts anew and what it held stays in the moved folder. A new queue does not know the albums sent from this one: to add photos to one of them, choose it under \"Use an existing album\".";
}
std::string unreadableKeyLine(const std::filesystem::path& key) {
    return "The album queue's key " + key.string() +
           " cannot be read by this account, so the queue beside it cannot be checked. Make it readable by this "
           "account and try again; nothing was lost.";
}
std::string unwritableLine(int error, const std::filesystem::path& folder) {
    if (error == EACCES) {
        return folder.string() +
               " cannot be written: this account may not write there. Make it writable and try "
               "again; nothing was lost.";
    }
    return "The disk is full: " + folder.string() +
           " could not be written. Free some space and try again; nothing "
           "was lost.";
}

// A library of four assets in one exact group, with an album provider over the same assets; each review
// keeps its stores in a folder of its own.
class CauseLineTest : public testing::AlbumLibraryReviewTest {
protected:
    void TearDown() override {
        setBoundedWriteFaultForTesting(0);
        setStoredFileReadFaultForTesting({}, 0);
        ReviewModelTest::TearDown();
    }

    std::filesystem::path root(int review) const { return folder_.path() / ("Review-" + std::to_string(review)); }
    std::filesystem::path ledgerFolder(int review) const { return root(review) / "Trial"; }
    std::filesystem::path ledgerFile(int review) const { return ledgerFolder(review) / TrialDecisionStore::kFileName; }

    // A model over the review's stores, as the application opens it: its saved review restored.
    std::shared_ptr<ReviewModel> open(int review) {
        store = std::make_shared<ReviewResultStore>(root(review) / "Results", ReviewScope::photosLibrary);
        auto model = testing::makeReviewModel(
            executor_, TaskContext(executor_), client_, store, ReviewScope::photosLibrary,
            std::make_shared<TrialDecisionStore>(ledgerFolder(review), ReviewScope::photosLibrary),
            std::string(NativeReviewCatalog::kLiveLibraryContext), provider);
        models_.push_back(model);
        return model;
    }
    // The group saved "Review later" with its first two members queued for the album.
    std::shared_ptr<ReviewModel> queuedModel() {
        auto model = open(++reviews);
        scan(model);
        testing::queueReviewLater(*model, *store, group, {0, 1}, [&](auto pred) { return executor_.runUntil(pred); });
        return model;
    }
    void prepare(const std::shared_ptr<ReviewModel>& model) {
        ASSERT_TRUE(model->prepareAlbum(group.id()));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
    }
    void send(const std::shared_ptr<ReviewModel>& model) {
        ASSERT_TRUE(model->sendPreparedAlbum());
        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumExecutionInProgress(); }));
    }
    // Opens the group, asks for its selection history as its screen does, and waits until what the stores hold
    // for it has been read.
    void openGroup(const std::shared_ptr<ReviewModel>& model) {
        model->navigate(ReviewRoute::group(group.id()));
        model->selectionHistory(group.id());
        ASSERT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled(); }));
    }
    // What a restore or a scan does: the bound groups' decisions and views read back, the group opened again.
    void readBackAndOpen(const std::shared_ptr<ReviewModel>& model) {
        std::vector<BoundDecisionGroup> groups;
        for (const auto& entry : model->decisionGroups()) groups.push_back(entry.second);
        model->applyDecisionBinding(groups);
        openGroup(model);
    }
    // A send whose album was reserved but whose creation was refused after it: its outcome stays open.
    void leaveSendOpen(const std::shared_ptr<ReviewModel>& model) {
        openGroup(model);
        prepare(model);
        provider->createFailsAfterReserve = true;
        send(model);
        provider->createFailsAfterReserve = false;
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::indeterminate));
    }
    // Ticks the members at the positions (and only those) and saves the selection.
    void saveSelection(const std::shared_ptr<ReviewModel>& model, const std::vector<std::size_t>& positions) {
        for (std::size_t m = 0; m < group.members.size(); ++m) {
            model->setAlbumMember(group.members[m].id(), std::ranges::count(positions, m) > 0, group.id());
        }
        ASSERT_TRUE(model->saveAlbumSelection(group.id()));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
    }
    // The albums made since earlier, which must be one: its members.
    std::set<std::string> theOneNewAlbum(const std::set<std::string>& earlier) {
        std::set<std::string> made = albums();
        for (const std::string& album : earlier) made.erase(album);
        EXPECT_EQ(made.size(), 1u);
        return made.empty() ? std::set<std::string>{} : provider->members(*made.begin());
    }
    std::shared_ptr<ReviewResultStore> store;
    int reviews = 0;
};

// A ledger that fails its checks is named and kept, at the restore and at the scan that cannot bind it, and
// again after that scan (no "a new scan brings them back": it would fail the same way). Moving it aside lets
// the next scan start a new ledger that takes decisions; putting the good copy back brings its decisions back.
TEST_F(CauseLineTest, ADamagedLedgerIsNamedAndEitherWayOutItNamesWorks) {
    auto first = open(1);
    scan(first);
    ASSERT_EQ(saveDecision(first, LocalReviewDecision::reviewLater), kDecisionSavedMessage);
    const std::filesystem::path ledger = ledgerFile(1);
    const std::string good = bytesOf(ledger);
    ASSERT_FALSE(good.empty());

    struct Damage {
        const char* name;
        std::function<std::string(std::string)> make;
    };
    const std::vector<Damage> damages = {
        {"a flipped bit in the middle",
         [](std::string bytes) {
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
             return bytes;
         }},
        {"a flipped digit of the seal",
         [](std::string bytes) {
             const std::size_t digit = bytes.find("\"integrity\":\"") + 13;
             bytes[digit] = bytes[digit] == '0' ? '1' : '0';
             return bytes;
         }},
        {"cut in half", [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); }},
        {"the last byte cut", [](std::string bytes) { return bytes.substr(0, bytes.size() - 1); }},
        {"a byte after the document", [](std::string bytes) { return bytes + "x"; }},
        {"empty", [](const std::string&) { return std::string(); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        const std::string damaged = damage.make(good);
        putBytes(ledger, damaged);
        const std::string line = damagedLedgerLine(ledger);

        auto restarted = open(1);
        EXPECT_EQ(restarted->decisionBindingNotice(), joined(kDecisionIndexUnauthenticatedNotice, line));
        scan(restarted);
        EXPECT_EQ(restarted->decisionBindingNotice(), joined(kBindingFailedNotice, line));
        EXPECT_TRUE(restarted->decisionGroups().empty());
        auto again = open(1);
        EXPECT_EQ(again->decisionBindingNotice(), joined(kDecisionIndexUnauthenticatedNotice, line));
        EXPECT_EQ(bytesOf(ledger), damaged) << "the damaged ledger is kept as it is";

        // Moved aside: the next scan starts a new ledger and binds to it; decisions are saved again.
        const std::filesystem::path moved = ledger.parent_path() / "moved-aside.json";
        std::filesystem::rename(ledger, moved);
        scan(again);
        EXPECT_FALSE(again->decisionBindingNotice());
        ASSERT_EQ(again->decisionGroups().size(), 1u);
        EXPECT_TRUE(again->savedDecisions().empty()) << "a new ledger";
        EXPECT_EQ(saveDecision(again, LocalReviewDecision::keepBoth), kDecisionSavedMessage);
        EXPECT_EQ(bytesOf(moved), damaged) << "what the old ledger held stays in the moved file";

        // The good copy put back: the next scan binds it, with the decision it held.
        putBytes(ledger, good);
        std::filesystem::remove(moved);
        scan(again);
        EXPECT_FALSE(again->decisionBindingNotice());
        EXPECT_EQ(again->savedDecisions(),
                  (std::map<std::string, LocalReviewDecision>{{group.id(), LocalReviewDecision::reviewLater}}));
        EXPECT_EQ(saveDecision(again, LocalReviewDecision::reviewLater), kDecisionAlreadySavedMessage);
    }
}

// A review saved bound to a ledger that was then moved away says the ledger is gone and that putting it
// back brings the decisions back (a new scan would not: it starts a new, empty ledger); put back, it does.
TEST_F(CauseLineTest, ALedgerMovedAwayFromABoundReviewIsNamedAndPuttingItBackBringsTheDecisionsBack) {
    auto first = open(1);
    scan(first);
    ASSERT_EQ(saveDecision(first, LocalReviewDecision::reviewLater), kDecisionSavedMessage);
    const std::filesystem::path ledger = ledgerFile(1);
    const std::filesystem::path moved = ledger.parent_path() / "moved-aside.json";
    std::filesystem::rename(ledger, moved);

    auto restarted = open(1);
    EXPECT_EQ(restarted->decisionBindingNotice(),
              joined(kDecisionIndexUnauthenticatedNotice,
                     "The decision ledger " + ledger.string() +
                         " is gone, so the decisions saved with this review are not shown. Put it back to bring "
                         "them back; a new scan starts a new ledger without them."));
    EXPECT_FALSE(std::filesystem::exists(ledger)) << "the restore writes no ledger";

    std::filesystem::rename(moved, ledger);
    auto back = open(1);
    EXPECT_FALSE(back->decisionBindingNotice());
    EXPECT_EQ(back->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{"SAVED-GROUP-1", LocalReviewDecision::reviewLater}}));
}

// Another copy of the application bound the ledger to its own review: the copy that lost it says so, and a
// group opened there writes nothing over the other's review, so after a restart the two files still belong
// together and the decisions are there; a scan here, with the other one closed, binds them to this review.
TEST_F(CauseLineTest, ALedgerAnotherCopyBoundIsNamedAndAScanHereBringsTheDecisionsBack) {
    auto mine = open(1);
    scan(mine);
    ASSERT_EQ(saveDecision(mine, LocalReviewDecision::reviewLater), kDecisionSavedMessage);
    const std::string line = changedElsewhereLine(ledgerFolder(1));

    auto other = open(1);
    scan(other);
    ASSERT_EQ(other->decisionGroups().size(), 1u);

    // What the read-back of a result does when the ledger it was bound to no longer holds it.
    std::vector<BoundDecisionGroup> groups;
    for (const auto& entry : mine->decisionGroups()) groups.push_back(entry.second);
    mine->applyDecisionBinding(groups);
    EXPECT_EQ(mine->decisionBindingNotice(), joined(kDecisionBindingUnavailableNotice, line));

    const std::string othersReview = bytesOf(root(1) / "Results" / "saved-review-v1.json");
    mine->navigate(ReviewRoute::group(group.id()));
    settleNavigation(mine);
    EXPECT_EQ(bytesOf(root(1) / "Results" / "saved-review-v1.json"), othersReview);
    drain(other);
    drain(mine);
    auto restarted = open(1);
    EXPECT_FALSE(restarted->decisionBindingNotice());
    EXPECT_EQ(restarted->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{"SAVED-GROUP-1", LocalReviewDecision::reviewLater}}));

    scan(restarted);
    EXPECT_FALSE(restarted->decisionBindingNotice());
    EXPECT_EQ(restarted->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{group.id(), LocalReviewDecision::reviewLater}}));
    EXPECT_EQ(saveDecision(restarted, LocalReviewDecision::keepBoth), kDecisionSavedMessage);
}

// A send refused by a damaged execution lock wrote nothing: after a completed send it does not leave the
// outcome open, and once the lock is removed the same operation reconciles with nothing added.
TEST_F(CauseLineTest, ASendRefusedByADamagedExecutionLockSaysNothingWasWritten) {
    for (const testing::LockFileDamage& damage : testing::lockFileDamages()) {
        SCOPED_TRACE(damage.name);
        const std::set<std::string> earlier = albums();
        auto model = queuedModel();
        prepare(model);
        send(model);
        ASSERT_EQ(model->albumActionState(), AlbumActionState::completed(2));
        std::set<std::string> made = albums();
        for (const std::string& album : earlier) made.erase(album);
        ASSERT_EQ(made.size(), 1u);
        const std::string album = *made.begin();

        const std::filesystem::path lock = model->albumQueueStore()->folder() / AlbumQueueStore::kExecutionLockName;
        testing::removeLockEntry(lock);
        damage.make(lock);
        provider->clearLog();
        send(model);
        EXPECT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::needsRevalidation));
        EXPECT_EQ(model->albumGateMessage(), joined(kAlbumQueueUnverifiedNotice, damagedLockLine(lock)));
        EXPECT_EQ(provider->count("createAlbum") + provider->count("addAssets"), 0u);

        testing::removeLockEntry(lock);
        send(model);
        EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
        EXPECT_EQ(provider->count("createAlbum") + provider->count("addAssets"), 0u);
        EXPECT_EQ(provider->members(album), (std::set<std::string>{sources[0].nativeID, sources[1].nativeID}));
    }
}

// An album queue that cannot be written (a full disk, a queue this account may not write, the queue file
// alone read-only: EBUSY, as its own read-only bind mount refuses its replacement) refused a step whose
// requirements held: the notice says the queue was not written, not what the step needs, and names the
// queue's folder, or the queue file when it alone refused; once it writes again the same steps succeed.
TEST_F(CauseLineTest, AnUnwritableAlbumQueueIsNamedUnderATrueNotice) {
    for (const int error : {ENOSPC, EACCES, EBUSY}) {
        SCOPED_TRACE(error);
        auto model = queuedModel();
        const std::filesystem::path queue = model->albumQueueStore()->fileURL();
        const std::string line =
            error == EBUSY ? unwritableLine(EACCES, queue) : unwritableLine(error, model->albumQueueStore()->folder());
        const std::string before = bytesOf(queue);
        const auto setFault = [&](int set) {
            if (error == EBUSY) {
                setTargetReplaceFaultForTesting(queue, set);
            } else {
                setBoundedWriteFaultForTesting(set);
            }
        };

        model->setAlbumMember(group.members[2].id(), true, group.id());
        setFault(error);
        ASSERT_TRUE(model->saveAlbumSelection(group.id()));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
        setFault(0);
        EXPECT_EQ(model->albumGateMessage(), joined(kSelectionUnwrittenNotice, line));
        EXPECT_EQ(bytesOf(queue), before);

        ASSERT_TRUE(model->saveAlbumSelection(group.id()));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
        EXPECT_EQ(model->albumGateMessage(),
                  "Selection saved: 3 selected, 1 kept. Choose a review album, then prepare and send.");

        setFault(error);
        prepare(model);
        setFault(0);
        EXPECT_EQ(model->albumGateMessage(), joined(kAlbumPreparationUnwrittenNotice, line));
        EXPECT_NE(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));

        prepare(model);
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));
        send(model);
        EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(3));
    }
}

// The decision ledger's lock file in the way of a selection step or an album preparation (this account may
// not write it, or a folder stands in its place): the step needed nothing more of the user, so its heading
// says only that it did not happen and nothing changed, never what the step needs and never that the album
// queue, which the step never reached, could not be written; the line under it names the lock file. Followed
// as written, the same step succeeds.
TEST_F(CauseLineTest, AStepRefusedByTheLedgersLockFileSaysItDidNotHappenAndNamesTheLockFile) {
    enum class Step { save, undo, recover, prepare, planForExisting, planForNew };
    struct Row {
        const char* name;
        Step step;
        std::string heading;
        std::string succeeded;  // once the lock file is mended
    };
    const std::string prepared = "Review album selection prepared. Send it explicitly to continue.";
    const std::vector<Row> rows = {
        {"save", Step::save, testing::selectionNotSaved,
         "Selection saved: 3 selected, 1 kept. Choose a review album, then prepare and send."},
        {"undo", Step::undo, testing::selectionNotUndone, "Local member selection undone. Photos albums are unchanged."},
        {"recover", Step::recover, testing::selectionNotRecovered,
         "Local member selection recovered. Undo remains available. No Photos changes."},
        {"prepare", Step::prepare, testing::preparationNotDone, prepared},
        {"plan for an existing album", Step::planForExisting, testing::planNotSaved,
         "Saved selection of 2 asset for an existing review album plan. No Photos changes. Reopen requires "
         "revalidation before execution."},
        {"plan for a new album", Step::planForNew, testing::preparationNotDone,
         "Saved selection of 2 asset for a new review album plan. No Photos changes. Reopen requires revalidation "
         "before execution."},
    };
    struct LiftFault {
        ~LiftFault() { setLockOpenFaultForTesting({}, 0); }
    } lift;
    for (const bool folderInItsPlace : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(folderInItsPlace ? "a folder in its place, " : "not writable, ") + row.name);
            auto model = queuedModel();
            openGroup(model);
            const std::filesystem::path lock = ledgerFolder(reviews) / ".trial-lock";
            const std::filesystem::path queue = model->albumQueueStore()->fileURL();
            const std::string queued = bytesOf(queue);
            if (row.step == Step::save) model->setAlbumMember(group.members[2].id(), true, group.id());

            // The step as the window offers it: its button enabled, the history entry listed.
            const auto take = [&] {
                ASSERT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled(); }));
                switch (row.step) {
                    case Step::save:
                        ASSERT_TRUE(model->canSaveAlbumSelection(group.id()));
                        ASSERT_TRUE(model->saveAlbumSelection(group.id()));
                        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
                        break;
                    case Step::undo:
                        ASSERT_TRUE(model->canUndoAlbumSelection(group.id()));
                        ASSERT_TRUE(model->undoAlbumSelection(group.id()));
                        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
                        break;
                    case Step::recover: {
                        const std::vector<SelectionHistoryEntry> history = model->selectionHistory(group.id());
                        ASSERT_FALSE(history.empty());
                        ASSERT_TRUE(model->recoverAlbumSelection(group.id(), history.front().id));
                        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
                        break;
                    }
                    case Step::prepare:
                        ASSERT_TRUE(model->canPrepareAlbum(group.id()));
                        prepare(model);
                        break;
                    case Step::planForExisting:
                    case Step::planForNew:
                        if (row.step == Step::planForNew) {
                            model->planReviewAlbum(group.id());
                        } else {
                            ASSERT_TRUE(model->saveAlbumPlan(group.id(), ReviewAlbumTarget::existingReviewAlbum));
                        }
                        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
                        break;
                }
            };
            std::string line;
            if (folderInItsPlace) {
                testing::removeLockEntry(lock);
                std::filesystem::create_directory(lock);
                line = damagedLockLine(lock);
            } else {
                setLockOpenFaultForTesting(lock, EACCES);
                line = lock.string() +
                       " cannot be written: this account may not write there. Make it writable and try again; "
                       "nothing was lost.";
            }
            ASSERT_NO_FATAL_FAILURE(take());
            EXPECT_EQ(model->albumGateMessage(), row.heading + "\n" + line);
            EXPECT_EQ(bytesOf(queue), queued);
            EXPECT_NE(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));

            // The way out: the lock file writable again, or the folder in its place removed.
            if (folderInItsPlace) {
                testing::removeLockEntry(lock);
            } else {
                setLockOpenFaultForTesting(lock, 0);
            }
            ASSERT_NO_FATAL_FAILURE(take());
            EXPECT_EQ(model->albumGateMessage(), row.succeeded);
            if (row.step == Step::prepare || row.step == Step::planForNew) {
                EXPECT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));
            }
            drain(model);
        }
    }
}

// A selection the queue took whose totals could not be read back right after the write is the group's saved
// selection: it is no draft to save again or discard, and the notice names why it could not be confirmed as
// the queue's trouble, never as a selection the queue did not take, also when the queue's lock file stopped
// being writable. Once the lock file is mended the saved selection is sent whole.
TEST_F(CauseLineTest, ASavedSelectionWhoseTotalsCannotBeReadIsNoLongerADraft) {
    struct LiftFault {
        ~LiftFault() { setLockOpenFaultForTesting({}, 0); }
    } lift;
    for (const bool folderInItsPlace : {true, false}) {
        SCOPED_TRACE(folderInItsPlace ? "a folder in the lock file's place" : "the lock file not writable");
        auto model = queuedModel();
        const std::shared_ptr<AlbumQueueStore> queue = model->albumQueueStore();
        const std::filesystem::path lock = queue->folder() / AlbumQueueStore::kStateLockName;
        model->setAlbumMember(group.members[2].id(), true, group.id());
        ASSERT_TRUE(model->hasUnsavedDrafts());
        // Once the queue file is in place: a lock file replaced before that refuses the write itself.
        queue->beforeDurabilityBarrier = [&] {
            if (folderInItsPlace) {
                testing::removeLockEntry(lock);
                std::filesystem::create_directory(lock);
            } else {
                setLockOpenFaultForTesting(lock, EACCES);
            }
        };
        ASSERT_TRUE(model->saveAlbumSelection(group.id()));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
        queue->beforeDurabilityBarrier = nullptr;
        const std::string line = folderInItsPlace ? damagedLockLine(lock)
                                                  : lock.string() +
                                                        " cannot be written: this account may not write there. Make "
                                                        "it writable and try again; nothing was lost.";
        EXPECT_EQ(model->albumGateMessage(), joined(kAlbumQueueUnverifiedNotice, line));
        EXPECT_FALSE(model->hasUnsavedDrafts());

        // Discarding keeps what the queue holds; with the lock file mended the saved selection is sent whole.
        model->discardDrafts();
        const std::set<std::string> saved = {group.members[0].id(), group.members[1].id(), group.members[2].id()};
        EXPECT_EQ(model->selectedAlbumMembers().at(group.id()), saved);
        if (folderInItsPlace) {
            testing::removeLockEntry(lock);
        } else {
            setLockOpenFaultForTesting(lock, 0);
        }
        const std::set<std::string> earlier = albums();
        prepare(model);
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));
        send(model);
        EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(3));
        EXPECT_EQ(theOneNewAlbum(earlier),
                  (std::set<std::string>{sources[0].nativeID, sources[1].nativeID, sources[2].nativeID}));
        drain(model);
    }
}

// The album queue's key damaged each way it can be: the notice names the key and its way out at a restart,
// again after a new scan and in the group, and when a selection is saved or prepared there (no step is
// refused without it), and under the outcome of a send in a window that was open meanwhile. Following the way
// out as written, in the same window, the selection is saved and sent, the queue's notice is gone from every
// group, and what the queue held is kept (in the moved folder, or in the queue the key was put back beside).
TEST_F(CauseLineTest, ADamagedAlbumQueueKeyIsNamedWithItsWayOutAndFollowingItSendsTheSelection) {
    enum class Line { damaged, gone, unreadable };
    enum class WayOut { moveFolderAside, putBackTheKey, makeItReadable };
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path& key)> damage;
        Line line;
        WayOut wayOut;
    };
    const auto rewritten = [](const std::function<std::string(std::string)>& edit) {
        return [edit](const std::filesystem::path& key) {
            putBytes(key, edit(bytesOf(key)));
            // Changed after the queue file, as by hand.
            ASSERT_TRUE(testing::changedAfter(key, key.parent_path() / AlbumQueueStore::kFileName));
        };
    };
    const std::vector<Row> rows = {
        {"a flipped byte", rewritten([](std::string key) {
             key[16] = static_cast<char>(key[16] ^ 0x20);
             return key;
         }),
         Line::damaged, WayOut::moveFolderAside},
        {"a cut file", rewritten([](std::string key) { return key.substr(0, 16); }), Line::damaged,
         WayOut::moveFolderAside},
        {"an empty file", rewritten([](std::string) { return std::string(); }), Line::damaged, WayOut::moveFolderAside},
        {"a wrong length", rewritten([](std::string key) { return key + "k"; }), Line::damaged, WayOut::moveFolderAside},
        {"a folder",
         [](const std::filesystem::path& key) {
             std::filesystem::remove(key);
             std::filesystem::create_directory(key);
         },
         Line::damaged, WayOut::moveFolderAside},
        {"a link",
         [](const std::filesystem::path& key) {
             std::filesystem::rename(key, key.parent_path() / "key-elsewhere");
             std::filesystem::create_symlink(key.parent_path() / "key-elsewhere", key);
         },
         Line::damaged, WayOut::moveFolderAside},
        {"a fifo",
         [](const std::filesystem::path& key) {
             std::filesystem::remove(key);
             ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
         },
         Line::damaged, WayOut::moveFolderAside},
        {"missing while the queue exists, the folder moved aside",
         [](const std::filesystem::path& key) { std::filesystem::remove(key); }, Line::gone, WayOut::moveFolderAside},
        {"missing while the queue exists, a copy put back",
         [](const std::filesystem::path& key) { std::filesystem::remove(key); }, Line::gone, WayOut::putBackTheKey},
        // As a key of mode 000 refuses an account other than root.
        {"unreadable to this account",
         [](const std::filesystem::path& key) { setStoredFileReadFaultForTesting(key, EACCES); }, Line::unreadable,
         WayOut::makeItReadable},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::set<std::string> earlier = albums();
        auto open1 = queuedModel();
        const int review = reviews;
        prepare(open1);
        ASSERT_EQ(open1->albumActionState(), AlbumActionState::of(ActionKind::prepared));
        const std::filesystem::path folder = open1->albumQueueStore()->folder();
        const std::filesystem::path key = folder / AlbumQueueStore::kKeyFileName;
        const std::filesystem::path queueFile = folder / AlbumQueueStore::kFileName;
        const std::string keyBytes = bytesOf(key);
        const std::string queued = bytesOf(queueFile);
        ASSERT_NO_FATAL_FAILURE(row.damage(key));
        const std::string line = row.line == Line::gone         ? missingKeyLine(key)
                                 : row.line == Line::unreadable ? unreadableKeyLine(key)
                                                                : damagedKeyLine(key);
        const std::string notice = joined(kAlbumQueueUnverifiedNotice, line);

        // The window open meanwhile: its send is refused, and says why.
        send(open1);
        ASSERT_TRUE(open1->albumGateMessage());
        EXPECT_TRUE(open1->albumGateMessage()->ends_with("\n" + line)) << *open1->albumGateMessage();
        EXPECT_EQ(albums(), earlier);
        // Quit before the restart: a read of its own still under way would otherwise meet the way out below.
        drain(open1);

        // A restart, a new scan, the group, a selection saved and prepared there: each names the key.
        auto window = open(review);
        ASSERT_TRUE(executor_.runUntil([&] { return window->albumTotalsSettled(); }));
        EXPECT_EQ(window->albumGateMessage(), notice);
        scan(window);
        EXPECT_EQ(window->albumGateMessage(), notice);
        openGroup(window);
        EXPECT_EQ(window->albumGateMessage(), notice);
        EXPECT_FALSE(window->selectedAlbumMembers().contains(group.id()));
        EXPECT_FALSE(window->prepareAlbum(group.id()));
        EXPECT_EQ(window->albumGateMessage(), notice);
        saveSelection(window, {0, 1});
        EXPECT_EQ(window->albumGateMessage(), notice);
        EXPECT_EQ(albums(), earlier);

        // The way out, as the line puts it.
        if (row.wayOut == WayOut::makeItReadable) {
            setStoredFileReadFaultForTesting(key, 0);
            EXPECT_EQ(bytesOf(queueFile), queued);
        } else if (row.wayOut == WayOut::putBackTheKey) {
            putBytes(key, keyBytes);
            EXPECT_EQ(bytesOf(queueFile), queued);
        } else {
            const std::filesystem::path moved = folder.string() + ".moved";
            std::filesystem::rename(folder, moved);
            EXPECT_EQ(bytesOf(moved / AlbumQueueStore::kFileName), queued) << "what the queue held is kept";
        }
        // Opening the group again reads the queue again: the notice is gone before any step is tried.
        window->navigate(ReviewRoute::results());
        openGroup(window);
        EXPECT_EQ(window->albumGateMessage(), std::nullopt);
        saveSelection(window, {0, 1});
        EXPECT_EQ(window->albumGateMessage(),
                  "Selection saved: 2 selected, 2 kept. Choose a review album, then prepare and send.");
        prepare(window);
        ASSERT_EQ(window->albumActionState(), AlbumActionState::of(ActionKind::prepared)) << *window->albumGateMessage();
        send(window);
        EXPECT_EQ(window->albumActionState(), AlbumActionState::completed(2));
        EXPECT_EQ(theOneNewAlbum(earlier), (std::set<std::string>{sources[0].nativeID, sources[1].nativeID}));
        // Nothing of the queue's notice is left in any group.
        window->navigate(ReviewRoute::results());
        openGroup(window);
        EXPECT_EQ(window->albumGateMessage(), std::nullopt);
    }
}

// The damaged state lock the queue's notice named is removed as told: from the next read of the queue on, the
// line is gone (a new scan, the group opened), the selection the queue held is back, a later failure that has
// nothing to do with the queue keeps its own text, and the selection is sent.
TEST_F(CauseLineTest, TheQueueLineIsGoneOnceTheQueueReadsAgainAndNeverStandsUnderAnotherFailure) {
    const std::set<std::string> earlier = albums();
    const std::filesystem::path lock = queuedModel()->albumQueueStore()->folder() / AlbumQueueStore::kStateLockName;
    testing::removeLockEntry(lock);
    std::filesystem::create_directory(lock);
    auto window = open(reviews);
    ASSERT_TRUE(executor_.runUntil([&] { return window->albumTotalsSettled(); }));
    EXPECT_EQ(window->albumGateMessage(), joined(kAlbumQueueUnverifiedNotice, damagedLockLine(lock)));

    testing::removeLockEntry(lock);
    scan(window);
    openGroup(window);
    EXPECT_EQ(window->albumGateMessage(), std::nullopt);
    EXPECT_EQ(window->selectedAlbumMembers().at(group.id()),
              (std::set<std::string>{group.members[0].id(), group.members[1].id()}));

    NativeAssetSource edited = sources[0];
    edited.metadataRevision = "rev-2";
    library->add(edited);
    prepare(window);
    EXPECT_EQ(window->albumGateMessage(), kAlbumPreparationFailedNotice);
    library->add(sources[0]);

    prepare(window);
    ASSERT_EQ(window->albumActionState(), AlbumActionState::of(ActionKind::prepared));
    send(window);
    EXPECT_EQ(window->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(theOneNewAlbum(earlier), (std::set<std::string>{sources[0].nativeID, sources[1].nativeID}));
}

// A send left open stays on screen when the queue then refuses to be read: a read of the group's stores does not
// put the queue's notice in its place, and a reconcile refused by the queue names it under the open outcome.
// Once the way out is taken, the reconcile completes the one album.
TEST_F(CauseLineTest, AnOpenSendOutcomeIsNeverReplacedByTheQueuesNotice) {
    const std::set<std::string> earlier = albums();
    auto model = queuedModel();
    ASSERT_NO_FATAL_FAILURE(leaveSendOpen(model));
    ASSERT_EQ(model->albumGateMessage(), kAlbumCompletionUncertainNotice);

    const std::filesystem::path lock = model->albumQueueStore()->folder() / AlbumQueueStore::kStateLockName;
    testing::removeLockEntry(lock);
    std::filesystem::create_directory(lock);
    readBackAndOpen(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::indeterminate));
    EXPECT_EQ(model->albumGateMessage(), kAlbumCompletionUncertainNotice);

    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::indeterminate));
    EXPECT_EQ(model->albumGateMessage(), joined(kAlbumOutcomeOpenNotice, damagedLockLine(lock)));

    testing::removeLockEntry(lock);
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(theOneNewAlbum(earlier), (std::set<std::string>{sources[0].nativeID, sources[1].nativeID}));
    EXPECT_EQ(provider->count("createAlbum"), 1u);
}

// A read the queue refused keeps the group's earlier selection answers, but never the album operation an earlier
// read found open: that send may have completed since, and is not offered for reconcile again.
TEST_F(CauseLineTest, ARefusedReadDoesNotOfferAgainAnOperationAnEarlierReadFoundOpen) {
    auto model = queuedModel();
    ASSERT_NO_FATAL_FAILURE(leaveSendOpen(model));
    // The group read again, as a restore reads it: its operation is found open and offered.
    readBackAndOpen(model);
    ASSERT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::indeterminate));
    send(model);
    ASSERT_EQ(model->albumActionState(), AlbumActionState::completed(2));

    // The queue's lock refuses the read after the group's next change.
    const std::filesystem::path lock = model->albumQueueStore()->folder() / AlbumQueueStore::kStateLockName;
    testing::removeLockEntry(lock);
    std::filesystem::create_directory(lock);
    EXPECT_EQ(saveDecision(model, LocalReviewDecision::keepBoth), kDecisionSavedMessage);
    ASSERT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled(); }));
    EXPECT_EQ(model->selectionHistory(group.id()).size(), 1u) << "the selection read before is kept";
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(provider->count("createAlbum"), 1u);
    testing::removeLockEntry(lock);
    drain(model);
}

// A scan that has to close the open session on a full disk says the disk is full under the close's notice;
// with room again the same start closes the session and scans.
TEST_F(CauseLineTest, ASessionCloseOnAFullDiskNamesTheDisk) {
    auto model = makeModel(resultStore(), ReviewScope::synthetic, decisionStore());
    ASSERT_TRUE(model->startScan());
    answer(client_->waitForCall(), testing::smallReport());
    ASSERT_TRUE(model->startSession("Evening"));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress() && model->sessionsSettled(); }));
    ASSERT_TRUE(model->activeSession());

    setBoundedWriteFaultForTesting(ENOSPC);
    ASSERT_TRUE(model->startScan());
    ASSERT_TRUE(executor_.runUntil([&] { return !model->scanStartPending(); }));
    setBoundedWriteFaultForTesting(0);
    EXPECT_EQ(model->sessionNotice(), joined(kSessionNotClosedNotice, unwritableLine(ENOSPC, folder_.path() / "Trial")));
    EXPECT_TRUE(model->activeSession());

    ASSERT_TRUE(model->startScan());
    ASSERT_TRUE(executor_.runUntil([&] { return model->phase() == ReviewPhase::scanning(); }));
    answer(client_->waitForCall(), testing::smallReport());
    EXPECT_FALSE(model->activeSession());
    EXPECT_FALSE(model->sessionNotice());
    ASSERT_EQ(model->reviewSessions().size(), 1u);
    EXPECT_TRUE(model->reviewSessions().front().session.endedAt);
}

// A step refused because a store file could not be read (this account may not read it, or a socket stands in
// its place) leaves the group with the buttons that trying again needs: once the way out under the notice is
// followed as it is worded, the same button of the same running model goes through, with no new scan. At
// start the group is read with the file already refused (as the read-back of a scan or restore reads it);
// at bind a new scan's result is bound to the ledger with the file already refused, so nothing of the group
// was read; while running the group was read before and the file is refused only when the step is taken.
TEST_F(CauseLineTest, AStepRefusedByAStoreFileGoesThroughOnceItsWayOutIsFollowed) {
    enum class Store { ledger, savedReview, albumQueue };
    enum class Step { save, undo, recover, select, undoSelection, prepare, send, pageChange, memberPageChange };
    enum class Fault { unreadable, socket, movedAway, diskFull };
    enum class When { atStart, atBind, whileRunning };
    struct Row {
        Store store;
        Step step;
        Fault fault;
        When when;
    };
    const auto name = [](const Row& row) {
        const char* stores[] = {"decision ledger", "saved review", "album queue"};
        const char* steps[] = {"save", "undo",        "recover",           "select", "undo selection", "prepare",
                               "send", "page change", "member page change"};
        return std::string(stores[static_cast<int>(row.store)]) + " × " + steps[static_cast<int>(row.step)] +
               (row.fault == Fault::unreadable ? ", unreadable"
                : row.fault == Fault::socket   ? ", a socket"
                : row.fault == Fault::diskFull ? ", the disk full"
                                               : ", moved away") +
               (row.when == When::atStart  ? ", at start"
                : row.when == When::atBind ? ", at bind"
                                           : ", while running");
    };
    std::vector<Row> rows;
    for (Step step :
         {Step::save, Step::undo, Step::recover, Step::select, Step::undoSelection, Step::prepare, Step::send}) {
        rows.push_back({Store::ledger, step, Fault::unreadable, When::whileRunning});
    }
    // The ledger the group was read from is gone: nothing starts anew in its place, it is put back.
    for (Step step : {Step::save, Step::undo, Step::prepare})
        rows.push_back({Store::ledger, step, Fault::movedAway, When::whileRunning});
    // Nothing of the ledger is left to put back: moved aside, the next scan starts a new one, once the drafts
    // the refused save kept are discarded.
    rows.push_back({Store::ledger, Step::save, Fault::socket, When::whileRunning});
    for (Step step : {Step::save, Step::undo, Step::select, Step::undoSelection, Step::prepare, Step::pageChange,
                      Step::memberPageChange}) {
        rows.push_back({Store::savedReview, step, Fault::unreadable, When::whileRunning});
    }
    for (When when : {When::atStart, When::whileRunning}) {
        for (Step step : {Step::select, Step::prepare, Step::send}) {
            rows.push_back({Store::albumQueue, step, Fault::unreadable, when});
        }
        // The queue moved aside starts anew: a selection is saved into it and prepared from it.
        for (Step step : {Step::select, Step::prepare}) rows.push_back({Store::albumQueue, step, Fault::socket, when});
    }
    rows.push_back({Store::albumQueue, Step::undoSelection, Fault::unreadable, When::whileRunning});
    for (Store store : {Store::ledger, Store::savedReview}) {
        for (Step step : {Step::save, Step::undo}) rows.push_back({store, step, Fault::unreadable, When::atBind});
    }
    // The saved review refused at the scan's save, not its read: the result is bound again once there is room.
    rows.push_back({Store::savedReview, Step::save, Fault::diskFull, When::atBind});
    // A result waiting to be bound again offers the group's selection and preparation too: each binds it and shows
    // the group's saved state first.
    for (Step step : {Step::select, Step::prepare}) rows.push_back({Store::ledger, step, Fault::unreadable, When::atBind});

    struct LiftFault {
        ~LiftFault() { setStoredFileReadFaultForTesting({}, 0); }
    } lift;
    for (const Row& row : rows) {
        SCOPED_TRACE(name(row));
        auto model = queuedModel();
        openGroup(model);
        if (row.step == Step::send) prepare(model);
        const std::filesystem::path path = row.store == Store::ledger       ? ledgerFile(reviews)
                                           : row.store == Store::albumQueue ? model->albumQueueStore()->fileURL()
                                                                            : store->resultFileURL();
        std::string line;
        if (row.fault == Fault::unreadable) {
            // Mode 000; root, whom no mode refuses, is refused the read by the seam as well. The scan writes
            // the saved review anew: one refused at bind is refused by the seam after that write, as a file
            // whose mode is changed again behind the scan.
            ASSERT_EQ(::chmod(path.c_str(), 0), 0);
            if (::geteuid() == 0 || (row.store == Store::savedReview && row.when == When::atBind))
                setStoredFileReadFaultForTesting(path, EACCES);
            line = path.string() +
                   " cannot be read: this account may not read it. Make it readable and try again; nothing was lost.";
        } else if (row.fault == Fault::diskFull) {
            setBoundedWriteFaultForTesting(ENOSPC);
            line = unwritableLine(ENOSPC, path.parent_path());
        } else if (row.fault == Fault::movedAway) {
            std::filesystem::rename(path, path.string() + ".moved");
            line = "The decision ledger " + path.string() +
                   " is gone, so decisions cannot be saved or undone; those shown stay as they are. Put it back and "
                   "try again; nothing was lost. Without it, discard any unsaved drafts (\"Discard unsaved review "
                   "drafts\" under \"Review settings and sessions\"), then scan again: the scan starts a new ledger "
                   "without the decisions it held.";
        } else {
            std::filesystem::remove(path);
            testing::bindSocketAt(path);
            line = row.store == Store::ledger
                       ? "The decision ledger " + path.string() +
                             " is not a regular file: a folder, a link or a special file stands in its place, so the "
                             "decisions saved in it cannot be read. Put back a copy of the ledger you kept and try "
                             "again. Without a copy, move it aside, discard any unsaved drafts (\"Discard unsaved "
                             "review drafts\" under \"Review settings and sessions\"), then scan again: the scan "
                             "starts a new ledger without the earlier decisions."
                       : path.string() +
                             " is not a regular file: a folder, a link or a special file stands in its place. Move it "
                             "aside; the file is made again and nothing else is lost.";
        }
        if (row.when == When::atStart) {
            readBackAndOpen(model);
        } else if (row.when == When::atBind) {
            scan(model);
            // The result says it waits to be bound, with the file's line; opening a group does not bind it
            // again (a binding runs over the whole result): the step pressed does.
            if (row.fault == Fault::diskFull) {
                EXPECT_EQ(model->persistenceNotice(),
                          "This preview could not be saved. It remains in memory; any earlier saved review is "
                          "unchanged.\n" +
                              line);
            } else {
                EXPECT_EQ(model->decisionBindingNotice(),
                          "This result is not bound to its decisions yet, so none is shown. Once the line below is "
                          "followed, the next decision or album step binds it and shows the group's saved decision; "
                          "press the step again to take it.\n" +
                              line);
            }
            model->navigate(ReviewRoute::group(group.id()));
            EXPECT_FALSE(model->scanTaskInProgress());
            openGroup(model);
        }
        // Whether the group shows what is saved for it: a result waiting to be bound shows no decision.
        bool bound = row.when != When::atBind;
        // The step as the window offers it: its button enabled, then pressed; the notice it ends with.
        const auto take = [&]() -> std::optional<std::string> {
            // A binding under way lands first; the group's screen then asks for what the stores hold for it.
            EXPECT_TRUE(executor_.runUntil([&] { return !model->scanTaskInProgress(); }));
            model->selectionHistory(group.id());
            EXPECT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled(); }));
            switch (row.step) {
                case Step::save:
                    EXPECT_TRUE(model->canSaveDecision(group.id()));
                    if (!bound) {
                        // Pressed as the group first shows it: the draft it starts with, untouched.
                        EXPECT_EQ(model->decisionDraft(group.id()), LocalReviewDecision::keepBoth);
                        if (!model->saveDecision(group.id())) return model->decisionMessage();
                        EXPECT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
                        return model->decisionMessage();
                    }
                    return saveDecision(model, LocalReviewDecision::keepBoth);
                case Step::undo:
                    EXPECT_TRUE(model->canUndoDecision(group.id()));
                    EXPECT_TRUE(model->undoDecision(group.id()));
                    EXPECT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
                    return model->decisionMessage();
                case Step::recover: {
                    // The history's one entry, the "Review later" saved with the group, restored as a new change.
                    const std::vector<LocalDecisionHistoryEntry> history = model->decisionHistory(group.id());
                    EXPECT_FALSE(history.empty());
                    if (history.empty()) return std::nullopt;
                    EXPECT_TRUE(model->recoverDecision(history.back().id, group.id()));
                    EXPECT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
                    return model->decisionMessage();
                }
                case Step::select:
                    model->setAlbumMember(group.members[2].id(), true, group.id());
                    EXPECT_TRUE(model->canSaveAlbumSelection(group.id()));
                    EXPECT_TRUE(model->saveAlbumSelection(group.id()));
                    EXPECT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
                    return model->albumGateMessage();
                case Step::undoSelection:
                    EXPECT_TRUE(model->canUndoAlbumSelection(group.id()));
                    EXPECT_TRUE(model->undoAlbumSelection(group.id()));
                    EXPECT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
                    return model->albumGateMessage();
                case Step::prepare:
                    EXPECT_TRUE(model->canPrepareAlbum(group.id()));
                    EXPECT_TRUE(model->prepareAlbum(group.id()));
                    // A binding the press started first holds the decision steps until the preparation begins.
                    EXPECT_TRUE(executor_.runUntil(
                        [&] { return !model->decisionSaveInProgress() && !model->albumPlanningInProgress(); }));
                    return model->albumGateMessage();
                case Step::send:
                    EXPECT_TRUE(model->canSendPreparedAlbum());
                    EXPECT_TRUE(model->sendPreparedAlbum());
                    EXPECT_TRUE(executor_.runUntil([&] { return !model->albumExecutionInProgress(); }));
                    return model->albumGateMessage();
                case Step::pageChange:
                case Step::memberPageChange:
                    model->navigate(ReviewRoute::results());
                    settleNavigation(model);
                    model->navigate(ReviewRoute::group(group.id()));
                    settleNavigation(model);
                    return model->persistenceNotice();
            }
            return std::nullopt;
        };
        const std::optional<std::string> refused = take();
        ASSERT_TRUE(refused);
        // The notice names the file and its way out under the step's own heading, or the queue's.
        EXPECT_TRUE(refused->ends_with("\n" + line)) << *refused;
        // A recovery refused so says that nothing was recovered: its own heading asks for a valid snapshot, source
        // and history, which the line's way out does not need.
        if (row.step == Step::recover) {
            EXPECT_EQ(refused, joined(kDecisionNotRecoveredMessage, line));
        }

        // The way out, exactly as the line words it.
        if (row.fault == Fault::unreadable) {
            setStoredFileReadFaultForTesting({}, 0);
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        } else if (row.fault == Fault::diskFull) {
            setBoundedWriteFaultForTesting(0);
        } else if (row.fault == Fault::movedAway) {
            ASSERT_FALSE(std::filesystem::exists(path)) << "no ledger is made in place of the one moved away";
            std::filesystem::rename(path.string() + ".moved", path);
        } else {
            std::filesystem::rename(path, path.string() + ".moved");
            if (row.store == Store::ledger) {
                // No save makes a ledger in its place: the way on is the scan, which the drafts hold back.
                EXPECT_FALSE(model->startScan());
                EXPECT_EQ(model->decisionMessage(), kDraftsBlockScanMessage);
                model->discardDrafts();
                scan(model);
                EXPECT_TRUE(std::filesystem::is_regular_file(path));
                openGroup(model);
            }
        }
        if (row.step == Step::pageChange || row.step == Step::memberPageChange) {
            // A page change alone, of the results or of the open group's members, tries the refused save again:
            // the notice goes once the review reads, before any other group is opened.
            if (row.step == Step::pageChange) {
                model->showResultPage(0);
            } else {
                model->showMemberPage(0, group);
            }
            settleNavigation(model);
            EXPECT_FALSE(model->persistenceNotice());
        }
        if (!bound) {
            // Pressed on a group that showed no saved state: the press binds the result and shows what is saved
            // for the group, with a line saying so, and takes no step; the next press takes it.
            const std::optional<std::string> shown = take();
            EXPECT_EQ(shown,
                      "This group now shows its saved decision and selection, read when the result was bound. Nothing "
                      "was changed: check them, then press the step again to take it.");
            EXPECT_FALSE(model->decisionBindingNotice());
            EXPECT_EQ(model->savedDecisions().at(group.id()), LocalReviewDecision::reviewLater);
            EXPECT_EQ(model->decisionDraft(group.id()), LocalReviewDecision::reviewLater);
            EXPECT_EQ(model->decisionHistory(group.id()).size(), 1u);
            EXPECT_EQ(model->selectedAlbumMembers().at(group.id()),
                      (std::set<std::string>{group.members[0].id(), group.members[1].id()}));
            EXPECT_NE(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));
            bound = true;
        }
        const std::optional<std::string> after = take();
        switch (row.step) {
            case Step::save:
                EXPECT_EQ(after, kDecisionSavedMessage);
                // What was saved is what the group shows, with no draft left that the user never chose.
                EXPECT_EQ(model->savedDecisions().at(group.id()), LocalReviewDecision::keepBoth);
                EXPECT_EQ(model->decisionDraft(group.id()), LocalReviewDecision::keepBoth);
                EXPECT_FALSE(model->hasUnsavedDrafts());
                break;
            case Step::undo: EXPECT_EQ(after, kDecisionUndoneMessage); break;
            case Step::recover: EXPECT_EQ(after, kDecisionRecoveredMessage); break;
            case Step::select:
                // A queue started anew says so under the saved selection. The tick adds to the saved selection,
                // at bind as anywhere.
                EXPECT_TRUE(after && after->starts_with("Selection saved: 3 selected, 1 kept. Choose a review album, "
                                                        "then prepare and send."))
                    << after.value_or("");
                break;
            case Step::undoSelection: EXPECT_EQ(after, kSelectionUndoneNotice); break;
            case Step::prepare:
                EXPECT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));
                EXPECT_TRUE(after && after->starts_with(kAlbumPreparedNotice)) << after.value_or("");
                break;
            case Step::send: EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2)); break;
            case Step::pageChange:
            case Step::memberPageChange: EXPECT_FALSE(after); break;
        }
        drain(model);
    }
}

// A view read while the album queue refused its read keeps the earlier answer only for the questions the queue
// answers (the selection's); the ledger's answers are the fresh ones. So a decision saved with the queue
// unreadable shows its own history and undo, and that undo goes through; likewise when the queue was unreadable
// before the group was first read, when there is no earlier answer at all.
TEST_F(CauseLineTest, ADecisionSavedWhileTheAlbumQueueRefusesItsReadShowsItsOwnHistoryAndUndo) {
    struct LiftFault {
        ~LiftFault() { setStoredFileReadFaultForTesting({}, 0); }
    } lift;
    for (const bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "queue unreadable at start" : "queue unreadable while running");
        auto model = queuedModel();
        openGroup(model);
        const std::vector<SelectionHistoryEntry> selections = model->selectionHistory(group.id());
        ASSERT_EQ(selections.size(), 1u);
        const std::filesystem::path queue = model->albumQueueStore()->fileURL();
        ASSERT_EQ(::chmod(queue.c_str(), 0), 0);
        if (::geteuid() == 0) setStoredFileReadFaultForTesting(queue, EACCES);
        if (atStart) {
            // Read back as a restore or a scan reads it: no earlier answer kept.
            readBackAndOpen(model);
            // The ledger reads: the "Review later" saved with the group can be undone.
            EXPECT_TRUE(model->canUndoDecision(group.id()));
            ASSERT_EQ(model->decisionHistory(group.id()).size(), 1u);
        }

        // The group read again, still "Review later", the queue refusing: the selection's undo read before is
        // kept, so "Undo selection" stays on.
        EXPECT_EQ(saveDecision(model, LocalReviewDecision::reviewLater), kDecisionAlreadySavedMessage);
        openGroup(model);
        EXPECT_EQ(model->canUndoAlbumSelection(group.id()), !atStart);

        EXPECT_EQ(saveDecision(model, LocalReviewDecision::keepBoth), kDecisionSavedMessage);
        openGroup(model);
        const std::vector<LocalDecisionHistoryEntry> history = model->decisionHistory(group.id());
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[0].after, LocalReviewDecision::keepBoth);  // newest first
        EXPECT_EQ(history[1].after, LocalReviewDecision::reviewLater);
        // The selection's answers are the ones read before the queue refused its read.
        EXPECT_EQ(model->selectionHistory(group.id()).size(), atStart ? 0u : 1u);

        ASSERT_TRUE(model->canUndoDecision(group.id()));
        ASSERT_TRUE(model->undoDecision(group.id()));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
        EXPECT_EQ(model->decisionMessage(), kDecisionUndoneMessage);
        EXPECT_EQ(model->savedDecisions().at(group.id()), LocalReviewDecision::reviewLater);

        // Made readable: opening the group reads its refused view again, and the selection shows.
        setStoredFileReadFaultForTesting({}, 0);
        ASSERT_EQ(::chmod(queue.c_str(), 0600), 0);
        model->navigate(ReviewRoute::results());
        openGroup(model);
        EXPECT_EQ(model->selectionHistory(group.id()).size(), 1u);
        drain(model);
    }
}

// A result whose binding the unreadable ledger refused, the ledger then moved aside rather than made readable:
// the next look at the result names the ledger gone, not unreadable, and no step (opening the group, a save)
// starts a new ledger in its place, which would hide the decisions saved in it. The save says the ledger is gone and how to put it back; put back, the same save goes through with the
// ledger's decisions. A draft chosen while the result waited is kept through its binding.
TEST_F(CauseLineTest, AResultWaitingToBeBoundToALedgerMovedAsideStartsNoLedgerAndBindsOnceItIsBack) {
    struct LiftFault {
        ~LiftFault() { setStoredFileReadFaultForTesting({}, 0); }
    } lift;
    auto model = queuedModel();
    openGroup(model);
    const std::filesystem::path ledger = ledgerFile(reviews);
    const std::filesystem::path aside = ledger.string() + ".moved";
    ASSERT_EQ(::chmod(ledger.c_str(), 0), 0);
    if (::geteuid() == 0) setStoredFileReadFaultForTesting(ledger, EACCES);
    scan(model);
    openGroup(model);
    const std::string waits =
        "This result is not bound to its decisions yet, so none is shown. Once the line below is followed, the next "
        "decision or album step binds it and shows the group's saved decision; press the step again to take it.\n";
    // None is shown while the result waits to be bound: the line says nothing of decisions shown.
    const std::string gone = "The decision ledger " + ledger.string() +
                             " is gone, so decisions cannot be shown, saved or undone. Put it back and try again; "
                             "nothing was lost. Without it, discard any unsaved drafts (\"Discard unsaved review "
                             "drafts\" under \"Review settings and sessions\"), then scan again: the scan starts a "
                             "new ledger without the decisions it held.";
    EXPECT_EQ(model->decisionBindingNotice(), waits + testing::unreadableLine(ledger));
    setStoredFileReadFaultForTesting({}, 0);
    std::filesystem::rename(ledger, aside);
    ASSERT_EQ(::chmod(aside.c_str(), 0600), 0);

    // The user's choice while the result waits: keep both, though "Review later" is saved in the ledger.
    model->setDecisionDraft(LocalReviewDecision::keepBoth, group.id());
    model->navigate(ReviewRoute::results());
    openGroup(model);
    EXPECT_FALSE(std::filesystem::exists(ledger)) << "opening a group starts no ledger";
    // The next look names the ledger as it stands now: moved aside, as the line said, it is no longer unreadable.
    EXPECT_EQ(model->decisionBindingNotice(), waits + gone);
    ASSERT_TRUE(model->canPrepareAlbum(group.id()));
    ASSERT_TRUE(model->prepareAlbum(group.id()));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress() && !model->scanTaskInProgress(); }));
    EXPECT_FALSE(std::filesystem::exists(ledger)) << "a step bound again starts no ledger";
    EXPECT_TRUE(model->decisionGroups().empty());
    EXPECT_EQ(model->albumGateMessage(),
              "Review album selection was not prepared. Nothing was sent. No Photos changes.\n" + gone);
    EXPECT_EQ(model->decisionDraft(group.id()), LocalReviewDecision::keepBoth);

    // Put back, as the line says; the same button binds and shows the group's saved state, then prepares.
    std::filesystem::rename(aside, ledger);
    ASSERT_TRUE(model->canPrepareAlbum(group.id()));
    ASSERT_TRUE(model->prepareAlbum(group.id()));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress() && !model->albumPlanningInProgress(); }));
    EXPECT_EQ(model->albumGateMessage(), kSavedStateShownMessage);
    EXPECT_NE(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));
    ASSERT_TRUE(model->canPrepareAlbum(group.id()));
    ASSERT_TRUE(model->prepareAlbum(group.id()));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));
    EXPECT_FALSE(model->decisionBindingNotice());
    // The ledger's decision is back, and the draft chosen meanwhile stands over it, unsaved.
    EXPECT_EQ(model->savedDecisions().at(group.id()), LocalReviewDecision::reviewLater);
    EXPECT_EQ(model->decisionDraft(group.id()), LocalReviewDecision::keepBoth);
    EXPECT_TRUE(model->hasUnsavedDrafts());
    EXPECT_EQ(model->decisionHistory(group.id()).size(), 1u);
    drain(model);
}

// A step pressed while the result waits to be bound, which the group's saved state refuses once bound, says why
// in its own words under the line that the saved state is shown: an undo where nothing was ever saved, a
// selection or a preparation of a group saved "Keep both". Nothing is written, and the button is then off.
TEST_F(CauseLineTest, AStepTheSavedStateRefusesSaysWhyOnceTheResultIsBound) {
    enum class Step { undo, select, prepare };
    struct Row {
        const char* name;
        Step step;
        bool keepBothSaved;
        std::string_view cause;
    };
    const Row rows[] = {
        {"undo, nothing saved", Step::undo, false, "This group has no saved decision change to undo."},
        {"selection, saved Keep both", Step::select, true, kSelectionSaveFailedNotice},
        {"preparation, saved Keep both", Step::prepare, true, kAlbumPlanBlockedNotice},
    };
    struct LiftFault {
        ~LiftFault() { setStoredFileReadFaultForTesting({}, 0); }
    } lift;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = open(++reviews);
        scan(model);
        if (row.keepBothSaved) {
            ASSERT_EQ(saveDecision(model, LocalReviewDecision::keepBoth), kDecisionSavedMessage);
        }
        const std::filesystem::path ledger = ledgerFile(reviews);
        setStoredFileReadFaultForTesting(ledger, EACCES);
        scan(model);
        ASSERT_TRUE(model->decisionBindingNotice() && model->decisionBindingNotice()->starts_with(kBindingWaitsNotice));
        setStoredFileReadFaultForTesting({}, 0);
        openGroup(model);

        std::optional<std::string> said;
        switch (row.step) {
            case Step::undo:
                ASSERT_TRUE(model->canUndoDecision(group.id()));
                ASSERT_TRUE(model->undoDecision(group.id()));
                break;
            case Step::select:
                ASSERT_TRUE(model->canSaveAlbumSelection(group.id()));
                ASSERT_TRUE(model->saveAlbumSelection(group.id()));
                break;
            case Step::prepare:
                ASSERT_TRUE(model->canPrepareAlbum(group.id()));
                ASSERT_TRUE(model->prepareAlbum(group.id()));
                break;
        }
        ASSERT_TRUE(executor_.runUntil([&] {
            return !model->scanTaskInProgress() && !model->decisionSaveInProgress() && !model->albumPlanningInProgress();
        }));
        said = row.step == Step::undo ? model->decisionMessage() : model->albumGateMessage();
        EXPECT_EQ(said, joined("This group now shows its saved decision and selection, read when the result was bound. "
                               "Nothing was changed.",
                               std::string(row.cause)));
        EXPECT_FALSE(model->decisionBindingNotice());
        openGroup(model);
        EXPECT_EQ(model->canUndoDecision(group.id()), row.keepBothSaved);
        EXPECT_FALSE(model->canSaveAlbumSelection(group.id()));
        EXPECT_FALSE(model->canPrepareAlbum(group.id()));
        EXPECT_NE(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));
        EXPECT_EQ(model->decisionHistory(group.id()).size(), row.keepBothSaved ? 1u : 0u);
        drain(model);
    }
}

// A decision chosen while the result waits to be bound is the user's whatever its value: "Keep both" over a saved
// "Review later" holds a new scan back, and outlives a binding whose read of the saved decisions is refused. Once
// the result binds, its save saves it as chosen, at the first press.
TEST_F(CauseLineTest, AKeepBothChosenWhileTheResultWaitsIsADraftThatOutlivesAFailedReadBack) {
    struct LiftFault {
        ~LiftFault() { setStoredFileReadFaultForTesting({}, 0); }
    } lift;
    auto model = queuedModel();
    const std::filesystem::path ledger = ledgerFile(reviews);
    setStoredFileReadFaultForTesting(ledger, EACCES);
    scan(model);
    ASSERT_TRUE(model->decisionBindingNotice() && model->decisionBindingNotice()->starts_with(kBindingWaitsNotice));
    openGroup(model);
    model->setDecisionDraft(LocalReviewDecision::keepBoth, group.id());
    EXPECT_TRUE(model->hasUnsavedDrafts());
    EXPECT_FALSE(model->startScan());
    EXPECT_EQ(model->decisionMessage(), kDraftsBlockScanMessage);

    // Readable for the binding, refused again for the read of the saved decisions that follows it.
    setStoredFileReadFaultForTesting({}, 0);
    std::atomic<bool> refuseReadBack = true;
    model->setDecisionReadBackHookForTesting([&](bool read) {
        if (!read && refuseReadBack) setStoredFileReadFaultForTesting(ledger, EACCES);
    });
    ASSERT_TRUE(model->canSaveDecision(group.id()));
    ASSERT_TRUE(model->saveDecision(group.id()));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->scanTaskInProgress() && !model->decisionSaveInProgress(); }));
    ASSERT_TRUE(model->decisionBindingNotice() && model->decisionBindingNotice()->starts_with(kBindingWaitsNotice));
    EXPECT_EQ(model->decisionDraft(group.id()), LocalReviewDecision::keepBoth);
    EXPECT_TRUE(model->hasUnsavedDrafts());
    EXPECT_FALSE(model->startScan());
    EXPECT_EQ(model->decisionMessage(), kDraftsBlockScanMessage);

    refuseReadBack = false;
    setStoredFileReadFaultForTesting({}, 0);
    ASSERT_TRUE(model->saveDecision(group.id()));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->scanTaskInProgress() && !model->decisionSaveInProgress(); }));
    EXPECT_EQ(model->decisionMessage(), kDecisionSavedMessage);
    EXPECT_EQ(model->savedDecisions().at(group.id()), LocalReviewDecision::keepBoth);
    EXPECT_FALSE(model->hasUnsavedDrafts());
    openGroup(model);
    EXPECT_EQ(model->decisionHistory(group.id()).size(), 2u);
    model->setDecisionReadBackHookForTesting({});
    drain(model);
}

// A binding tried again starts a ledger where none stood when the scan bound: the library's first scan on a full
// disk, a damaged ledger or a socket moved aside as its line says. Where a ledger stood then and is gone since, it
// names the ledger gone and starts none in its place.
TEST_F(CauseLineTest, ABindingTriedAgainStartsALedgerOnlyWhereNoneStoodWhenTheScanBound) {
    enum class Before { nothing, damagedMovedAside, socketMovedAside, ledgerMovedAway };
    struct Row {
        const char* name;
        Before before;
    };
    const Row rows[] = {
        {"first scan, the disk full", Before::nothing},
        {"a damaged ledger moved aside, then the disk full", Before::damagedMovedAside},
        {"a socket in the ledger's place, moved aside", Before::socketMovedAside},
        {"the ledger moved away after a scan on a full disk", Before::ledgerMovedAway},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto model = row.before == Before::nothing ? open(++reviews) : queuedModel();
        const std::filesystem::path ledger = ledgerFile(reviews);
        const std::filesystem::path aside = ledger.string() + ".moved";
        if (row.before == Before::damagedMovedAside) {
            const std::string good = bytesOf(ledger);
            putBytes(ledger, good.substr(0, good.size() / 2));
            scan(model);
            ASSERT_EQ(model->decisionBindingNotice(), joined(kBindingFailedNotice, damagedLedgerLine(ledger)));
            std::filesystem::rename(ledger, aside);
        }
        if (row.before == Before::socketMovedAside) {
            std::filesystem::remove(ledger);
            testing::bindSocketAt(ledger);
            scan(model);
            std::filesystem::rename(ledger, aside);
        } else {
            setBoundedWriteFaultForTesting(ENOSPC);
            scan(model);
            setBoundedWriteFaultForTesting(0);
            if (row.before == Before::ledgerMovedAway) std::filesystem::rename(ledger, aside);
        }
        // A ledger that stood binds inside the saved review's save, which the full disk refused.
        const std::optional<std::string>& waits = row.before == Before::ledgerMovedAway ? model->persistenceNotice()
                                                                                        : model->decisionBindingNotice();
        ASSERT_TRUE(waits && waits->starts_with(row.before == Before::ledgerMovedAway ? kResultUnsavedNotice
                                                                                      : kBindingWaitsNotice));
        openGroup(model);
        ASSERT_TRUE(model->canSaveDecision(group.id()));
        ASSERT_TRUE(model->saveDecision(group.id()));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->scanTaskInProgress() && !model->decisionSaveInProgress(); }));
        if (row.before == Before::ledgerMovedAway) {
            EXPECT_EQ(model->decisionMessage(),
                      joined(kDecisionNotSavedMessage,
                             "The decision ledger " + ledger.string() +
                                 " is gone, so decisions cannot be shown, saved or undone. Put it back and try "
                                 "again; nothing was lost. Without it, discard any unsaved drafts (\"Discard unsaved "
                                 "review drafts\" under \"Review settings and sessions\"), then scan again: the scan "
                                 "starts a new ledger without the decisions it held."));
            EXPECT_FALSE(std::filesystem::exists(ledger)) << "no ledger in place of the one that stood";
            drain(model);
            continue;
        }
        EXPECT_TRUE(std::filesystem::is_regular_file(ledger)) << "a new ledger";
        EXPECT_FALSE(model->decisionBindingNotice());
        EXPECT_EQ(model->decisionMessage(), kSavedStateShownMessage);
        EXPECT_TRUE(model->savedDecisions().empty());
        EXPECT_EQ(saveDecision(model, LocalReviewDecision::reviewLater), kDecisionSavedMessage);
        EXPECT_EQ(model->savedDecisions().at(group.id()), LocalReviewDecision::reviewLater);
        openGroup(model);
        EXPECT_EQ(model->decisionHistory(group.id()).size(), 1u);
        drain(model);
    }
}

// The ledger replaced between the preparation and the send, then moved aside as the send's line says: each
// step names what stands at the ledger's path, and the kept ledger put back lets the preparation and the send
// go through.
TEST_F(CauseLineTest, ALedgerReplacedBeforeTheSendIsNamedByTheNextPreparationUntilItIsPutBack) {
    auto model = queuedModel();
    openGroup(model);
    prepare(model);
    const std::filesystem::path ledger = ledgerFile(reviews);
    const std::filesystem::path kept = ledger.string() + ".kept";
    std::filesystem::rename(ledger, kept);
    testing::bindSocketAt(ledger);
    ASSERT_TRUE(model->canSendPreparedAlbum());
    ASSERT_TRUE(model->sendPreparedAlbum());
    ASSERT_TRUE(executor_.runUntil([&] { return !model->albumExecutionInProgress(); }));
    const std::string socketLine =
        "The decision ledger " + ledger.string() +
        " is not a regular file: a folder, a link or a special file stands in its place, so the decisions saved in "
        "it cannot be read. Put back a copy of the ledger you kept and try again. Without a copy, move it aside, "
        "discard any unsaved drafts (\"Discard unsaved review drafts\" under \"Review settings and sessions\"), "
        "then scan again: the scan starts a new ledger without the earlier decisions.";
    EXPECT_TRUE(model->albumGateMessage().value_or("").ends_with("\n" + socketLine)) << *model->albumGateMessage();
    EXPECT_TRUE(albums().empty());

    std::filesystem::rename(ledger, ledger.string() + ".moved");
    ASSERT_TRUE(model->canPrepareAlbum(group.id()));
    ASSERT_TRUE(model->prepareAlbum(group.id()));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
    EXPECT_EQ(model->albumGateMessage(),
              "Review album selection was not prepared. Nothing was sent. No Photos changes.\n" +
                  filledNotice(kDecisionLedgerGoneNotice, ledger.string()));
    EXPECT_FALSE(std::filesystem::exists(ledger)) << "no ledger is made in place of the one gone";

    // The way out: the ledger kept put back.
    std::filesystem::rename(kept, ledger);
    ASSERT_TRUE(model->canPrepareAlbum(group.id()));
    prepare(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::of(ActionKind::prepared));
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    drain(model);
}

// A read of the group's stores that saw a send's operation open and lands after that send completed does not
// offer the completed send for reconcile: a read older than the send may not reopen it.
TEST_F(CauseLineTest, AGroupReadOlderThanACompletedSendDoesNotReopenIt) {
    auto model = queuedModel();
    openGroup(model);
    prepare(model);
    // The group read again as a restore or scan reads it back; returns once the read has begun.
    const auto readGroupAgain = [&] {
        std::vector<BoundDecisionGroup> groups;
        for (const auto& entry : model->decisionGroups()) groups.push_back(entry.second);
        model->applyDecisionBinding(groups);
        model->selectionHistory(group.id());
    };
    // The library's checks of one whole read: its last one comes after the read of the queue.
    std::atomic<int> checks = 0;
    library->onBulkCheck = [&] { ++checks; };
    readGroupAgain();
    ASSERT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled(); }));
    const int lastCheck = checks.load();
    ASSERT_GT(lastCheck, 0);

    std::mutex mutex;
    std::condition_variable changed;
    bool creating = false;
    bool created = false;
    bool readHeld = false;
    bool readGoesOn = false;
    provider->before = [&](const std::string& call) {
        if (call != "createAlbum") return;
        std::unique_lock lock(mutex);
        creating = true;
        changed.notify_all();
        changed.wait(lock, [&] { return created; });
    };
    const auto holds = [&](bool& flag) {
        std::lock_guard lock(mutex);
        return flag;
    };
    const auto let = [&](bool& flag) {
        std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    };
    ASSERT_TRUE(model->sendPreparedAlbum());
    ASSERT_TRUE(executor_.runUntil([&] { return holds(creating); }));
    // While the album is being made, the group's read takes the queue and is held after it.
    checks = 0;
    library->onBulkCheck = [&] {
        if (++checks != lastCheck) return;
        std::unique_lock lock(mutex);
        readHeld = true;
        changed.notify_all();
        changed.wait(lock, [&] { return readGoesOn; });
    };
    readGroupAgain();
    ASSERT_TRUE(executor_.runUntil([&] { return holds(readHeld); }));
    let(created);
    ASSERT_TRUE(executor_.runUntil([&] { return !model->albumExecutionInProgress(); }));
    ASSERT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    const std::optional<std::string> sent = model->albumGateMessage();

    let(readGoesOn);
    ASSERT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled(); }));
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(model->albumGateMessage(), sent);
    library->onBulkCheck = nullptr;
    provider->before = nullptr;
}

}  // namespace causelines
}  // namespace lumasift
