// The saved review and the decision ledger met in a state the user did not make: a save that stopped between
// its two files, a ledger damaged while the window is open, another copy of the application on the same
// folders. Each row makes the fault, reads what the user sees, follows the way out it names, and finds the
// decisions back with nothing lost. The lines are written out by hand, as the user reads them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "StoreCore/SavedReview/SavedReviewFile.h"
#include "tests/storecore_reviewmodel/AlbumReviewFixture.h"
#include "tests/storecore_reviewmodel/UserLines.h"
#include "tests/support/MakeReviewModel.h"

namespace lumasift {
namespace reviewstores {

namespace fs = std::filesystem;
using concurrency::TaskContext;
using testing::changedElsewhereLine;
using testing::damagedLedgerLine;
using testing::joined;

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void putBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}


std::string disagreeLine(const fs::path& folder) {
    return "The review's files in " + folder.string() +
           " do not belong together: the decision ledger is bound to another review than the saved one. Another "
           "Lumasift open on this library, or a save that was interrupted, left them so. Quit any other Lumasift "
           "open on this library, then scan again here: the saved decisions come back, and nothing was lost.";
}

// A library of four assets in one exact group; every copy of the application opened here keeps its stores in
// the same folder, as copies on one data folder do.
class ReviewStoresTest : public testing::AlbumLibraryReviewTest {
protected:
    fs::path root() const { return folder_.path() / "Library-v1"; }
    fs::path results() const { return root() / "Results"; }
    fs::path trial() const { return root() / "Trial"; }
    fs::path ledger() const { return trial() / TrialDecisionStore::kFileName; }
    fs::path savedReview() const { return results() / kSavedReviewFileName; }

    // A copy of the application as it opens: its saved review restored.
    std::shared_ptr<ReviewModel> open() {
        auto store = std::make_shared<ReviewResultStore>(results(), ReviewScope::photosLibrary);
        auto model = testing::makeReviewModel(executor_, TaskContext(executor_), client_, store,
                                              ReviewScope::photosLibrary,
                                              std::make_shared<TrialDecisionStore>(trial(), ReviewScope::photosLibrary),
                                              std::string(NativeReviewCatalog::kLiveLibraryContext), provider);
        models_.push_back(model);
        stores_[model.get()] = store;
        return model;
    }
    ReviewResultStore& storeOf(const std::shared_ptr<ReviewModel>& model) { return *stores_.at(model.get()); }
    std::map<std::string, LocalReviewDecision> decided(LocalReviewDecision decision) const {
        return {{group.id(), decision}};
    }
    static std::map<std::string, LocalReviewDecision> restoredDecided(LocalReviewDecision decision) {
        return {{"SAVED-GROUP-1", decision}};
    }

    std::map<const ReviewModel*, std::shared_ptr<ReviewResultStore>> stores_;
};

// The saved review and the ledger found at a start not belonging together: the ledger names a review that is
// not the saved one. Two copies whose scans save at once can leave that, and so does a save of this copy whose
// ledger was written while its saved review was not. The line is true of both, and the scan it asks for brings
// the decisions back.
TEST_F(ReviewStoresTest, AReviewAndALedgerThatDoNotBelongTogetherAtAStartAreToldTrulyAndAScanMendsThem) {
    struct Row {
        const char* fault;
        // Leaves the folders in the fault's state; the decision "Review later" is saved before.
        std::function<void(const std::shared_ptr<ReviewModel>& mine)> make;
    };
    const Row rows[] = {
        {"this copy's save stopped after the ledger named the new review, before that review replaced the saved one",
         [&](const std::shared_ptr<ReviewModel>& mine) {
             const std::string earlier = bytesOf(savedReview());
             scan(mine);
             ASSERT_EQ(mine->savedDecisions(), decided(LocalReviewDecision::reviewLater));
             // The new review never landed: the saved review is the earlier one, and no temporary file of the
             // write is left to complete it.
             putBytes(savedReview(), earlier);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        fs::remove_all(root());
        auto mine = open();
        scan(mine);
        ASSERT_EQ(saveDecision(mine, LocalReviewDecision::reviewLater), kDecisionSavedMessage);
        row.make(mine);
        drain(mine);
        const std::string ledgerBytes = bytesOf(ledger());

        auto restarted = open();
        ASSERT_TRUE(restarted->restoredResult());
        EXPECT_EQ(restarted->decisionBindingNotice(), joined(kDecisionIndexUnauthenticatedNotice, disagreeLine(trial())));
        EXPECT_EQ(bytesOf(ledger()), ledgerBytes) << "the restore writes nothing";

        // The way out: no other copy is open; a scan here.
        scan(restarted);
        EXPECT_FALSE(restarted->decisionBindingNotice());
        EXPECT_EQ(restarted->savedDecisions(), decided(LocalReviewDecision::reviewLater));
        EXPECT_EQ(saveDecision(restarted, LocalReviewDecision::keepBoth), kDecisionSavedMessage);
        drain(restarted);
        auto again = open();
        EXPECT_FALSE(again->decisionBindingNotice());
        EXPECT_EQ(again->savedDecisions(), restoredDecided(LocalReviewDecision::keepBoth));
    }
}

// A ledger damaged while the window is open is named at the save that meets it, not only after a restart.
// Either way out the line names works: the good copy put back takes the same save at once; the damaged one
// moved aside, the next scan starts a new ledger that takes decisions, and the moved file keeps what it held.
TEST_F(ReviewStoresTest, ALedgerDamagedWhileTheWindowIsOpenIsNamedAtTheSaveThatMeetsIt) {
    struct Damage {
        const char* name;
        std::function<std::string(std::string)> make;
    };
    const Damage damages[] = {
        {"a flipped bit in the middle",
         [](std::string bytes) {
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
             return bytes;
         }},
        {"cut in half", [](std::string bytes) { return bytes.substr(0, bytes.size() / 2); }},
        {"empty", [](const std::string&) { return std::string(); }},
    };
    for (const Damage& damage : damages) {
        for (const bool putBack : {true, false}) {
            SCOPED_TRACE(std::string(damage.name) + (putBack ? ", the copy put back" : ", moved aside"));
            fs::remove_all(root());
            auto model = open();
            scan(model);
            ASSERT_EQ(saveDecision(model, LocalReviewDecision::reviewLater), kDecisionSavedMessage);
            const std::string good = bytesOf(ledger());
            const std::string damaged = damage.make(good);
            putBytes(ledger(), damaged);

            EXPECT_EQ(saveDecision(model, LocalReviewDecision::keepBoth),
                      joined(kDecisionSaveFailedMessage, damagedLedgerLine(ledger())));
            EXPECT_EQ(bytesOf(ledger()), damaged) << "the damaged ledger is kept as it is";

            if (putBack) {
                putBytes(ledger(), good);
                EXPECT_EQ(saveDecision(model, LocalReviewDecision::keepBoth), kDecisionSavedMessage);
                auto restarted = open();
                EXPECT_FALSE(restarted->decisionBindingNotice());
                EXPECT_EQ(restarted->savedDecisions(), restoredDecided(LocalReviewDecision::keepBoth));
            } else {
                const fs::path moved = trial() / "moved-aside.json";
                fs::rename(ledger(), moved);
                // The choice that could not be saved is a draft: a scan asks to save or discard it first.
                model->discardDrafts();
                scan(model);
                EXPECT_FALSE(model->decisionBindingNotice());
                EXPECT_EQ(saveDecision(model, LocalReviewDecision::keepBoth), kDecisionSavedMessage);
                EXPECT_EQ(bytesOf(moved), damaged) << "what the old ledger held stays in the moved file";
            }
        }
    }
}

// Two copies of the application on one data folder. Whichever way the other copy took this one's files
// (it bound the ledger to its own review, or wrote its own review over this one's), every step of this copy
// that meets it says so, under the step's own text (a selection or a preparation, whose own text asks for
// what the user has done, under one saying it did not happen), with the way out: quit the other one and scan
// here.
// Followed, the saved decision and the queued selection come back and the same step goes through.
TEST_F(ReviewStoresTest, EveryStepOfTheCopyThatLostItsFilesToAnotherNamesThatCopyAndAScanHereMendsIt) {
    enum class Other { boundTheLedger, wroteItsReview };
    enum class Step { decide, undo, select, prepare, send };
    struct Row {
        Other other;
        Step step;
        std::string_view heading;
    };
    const Row rows[] = {
        {Other::boundTheLedger, Step::decide, kDecisionSaveFailedMessage},
        {Other::boundTheLedger, Step::undo, kDecisionUndoFailedMessage},
        {Other::boundTheLedger, Step::select, testing::selectionNotSaved},
        {Other::boundTheLedger, Step::prepare, testing::preparationNotDone},
        {Other::boundTheLedger, Step::send, kAlbumStoppedNotice},
        {Other::wroteItsReview, Step::decide, kDecisionSaveFailedMessage},
        {Other::wroteItsReview, Step::undo, kDecisionUndoFailedMessage},
        {Other::wroteItsReview, Step::select, testing::selectionNotSaved},
        {Other::wroteItsReview, Step::prepare, testing::preparationNotDone},
    };
    const auto settled = [&](const std::shared_ptr<ReviewModel>& model) {
        return executor_.runUntil([&] {
            return !model->decisionSaveInProgress() && !model->albumPlanningInProgress() &&
                   !model->albumExecutionInProgress() && !model->navigationSaveInProgress() && model->storeViewsSettled();
        });
    };
    const auto selectionRead = [&](const std::shared_ptr<ReviewModel>& model) {
        return executor_.runUntil([&] {
            model->selectionHistory(group.id());
            return model->selectedAlbumMembers().contains(group.id()) && model->storeViewsSettled();
        });
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.other == Other::boundTheLedger ? "bound the ledger, " : "wrote its review, ") +
                     std::string(row.heading));
        fs::remove_all(root());
        const std::set<std::string> earlierAlbums = albums();
        std::shared_ptr<ReviewModel> other;
        std::string othersReview;
        auto mine = open();
        if (row.other == Other::wroteItsReview) {
            other = open();
            scan(other);
            othersReview = bytesOf(savedReview());
        }
        scan(mine);
        testing::queueReviewLater(*mine, storeOf(mine), group, {0, 1},
                                  [&](auto pred) { return executor_.runUntil(pred); });
        ASSERT_EQ(mine->savedDecisions(), decided(LocalReviewDecision::reviewLater));
        if (row.step == Step::send) {
            ASSERT_TRUE(mine->prepareAlbum(group.id()));
            ASSERT_TRUE(settled(mine));
            ASSERT_EQ(mine->albumActionState(), AlbumActionState::of(AlbumActionState::Kind::prepared));
        }
        fs::path folder = trial();
        if (row.other == Other::boundTheLedger) {
            other = open();
            scan(other);
        } else {
            // Its review saved again over this one's, as its save writes it.
            putBytes(savedReview(), othersReview);
            folder = results();
        }

        std::optional<std::string> seen;
        switch (row.step) {
            case Step::decide: seen = saveDecision(mine, LocalReviewDecision::keepBoth); break;
            case Step::undo:
                ASSERT_TRUE(mine->undoDecision(group.id()));
                ASSERT_TRUE(settled(mine));
                seen = mine->decisionMessage();
                break;
            case Step::select:
                mine->setAlbumMember(group.members[2].id(), true, group.id());
                ASSERT_TRUE(mine->saveAlbumSelection(group.id()));
                ASSERT_TRUE(settled(mine));
                seen = mine->albumGateMessage();
                break;
            case Step::prepare:
                ASSERT_TRUE(mine->prepareAlbum(group.id()));
                ASSERT_TRUE(settled(mine));
                seen = mine->albumGateMessage();
                break;
            case Step::send:
                ASSERT_TRUE(mine->sendPreparedAlbum());
                ASSERT_TRUE(settled(mine));
                seen = mine->albumGateMessage();
                EXPECT_EQ(albums(), earlierAlbums) << "nothing was sent";
                break;
        }
        EXPECT_EQ(seen, joined(row.heading, changedElsewhereLine(folder)));

        // The way out: the other one quit, a scan here. The decision and the queued selection are back, and
        // the step goes through.
        drain(other);
        mine->discardDrafts();
        scan(mine);
        EXPECT_FALSE(mine->decisionBindingNotice());
        EXPECT_EQ(mine->savedDecisions(), decided(LocalReviewDecision::reviewLater));
        ASSERT_TRUE(selectionRead(mine));
        EXPECT_EQ(mine->selectedAlbumMembers().at(group.id()),
                  (std::set<std::string>{group.members[0].id(), group.members[1].id()}));
        switch (row.step) {
            case Step::decide:
            case Step::undo: EXPECT_EQ(saveDecision(mine, LocalReviewDecision::keepBoth), kDecisionSavedMessage); break;
            case Step::select:
                mine->setAlbumMember(group.members[2].id(), true, group.id());
                ASSERT_TRUE(mine->saveAlbumSelection(group.id()));
                ASSERT_TRUE(settled(mine));
                EXPECT_EQ(mine->albumGateMessage(),
                          "Selection saved: 3 selected, 1 kept. Choose a review album, then prepare and send.");
                break;
            case Step::prepare:
            case Step::send:
                ASSERT_TRUE(mine->prepareAlbum(group.id()));
                ASSERT_TRUE(settled(mine));
                ASSERT_TRUE(mine->sendPreparedAlbum());
                ASSERT_TRUE(settled(mine));
                EXPECT_EQ(mine->albumActionState(), AlbumActionState::completed(2));
                EXPECT_EQ(albums().size(), earlierAlbums.size() + 1) << "one album made";
                break;
        }
        drain(mine);
    }
}

// Another copy bound the ledger to its own review just as this copy's scan read its decisions back: the
// binding notice names that copy, and so does the refusal of a save pressed after it, which no longer has a
// bound group. Quitting the other one and scanning here brings the decision back and saves again.
TEST_F(ReviewStoresTest, ASaveRefusedForABindingAnotherCopyTookSaysWhy) {
    auto model = open();
    scan(model);
    ASSERT_EQ(saveDecision(model, LocalReviewDecision::reviewLater), kDecisionSavedMessage);
    model->setDecisionReadBackHookForTesting([&](bool read) {
        if (read) return;
        // What another copy's binding leaves in the ledger: another receipt of the same ledger.
        TrialDecisionStore other(trial(), ReviewScope::photosLibrary);
        other.withLock([&] {
            TrialLedger ledger = *other.load();
            ledger.activeBinding->snapshotID = "0F0F0F0F-0000-4000-8000-000000000001";
            other.save(ledger, {});
        });
    });
    scan(model);
    model->setDecisionReadBackHookForTesting(nullptr);
    const std::string line = changedElsewhereLine(trial());
    EXPECT_EQ(model->decisionBindingNotice(), joined(kDecisionBindingUnavailableNotice, line));
    EXPECT_TRUE(model->decisionGroups().empty());
    EXPECT_EQ(saveDecision(model, LocalReviewDecision::keepBoth), joined(kDecisionSaveRefusedMessage, line));

    scan(model);
    EXPECT_FALSE(model->decisionBindingNotice());
    EXPECT_EQ(model->savedDecisions(), decided(LocalReviewDecision::reviewLater));
    EXPECT_EQ(saveDecision(model, LocalReviewDecision::keepBoth), kDecisionSavedMessage);
}

// A selection saved, or an album selection prepared, while the disk is full or a write is refused (this
// account may not write there, or the disk is mounted read-only): when the failing write names no path of the
// album queue (the library's own read needed room, say), the step's requirements still held, so what the user
// reads is that the step did not happen and why, never what the step needs, nor that a file is damaged, nor
// that the album queue, which the step never reached, could not be written. Freeing space (or making the
// folder writable) and trying again saves it, and the selection is sent whole.
TEST_F(ReviewStoresTest, ASelectionUnwrittenOnAFullDiskOrARefusedWriteSaysSoWhateverPathWasRefused) {
    const std::string full = "The disk is full. Free some space and try again; nothing was lost.";
    const std::string refused =
        "A file could not be written: this account may not write there. Make the data folder writable and try "
        "again; nothing was lost.";
    struct Case {
        int error;  // what the write that names no path met
        const std::string& line;
        bool preparing;
    };
    std::vector<Case> cases;
    for (const bool preparing : {false, true}) {
        for (const int error : {ENOSPC, EDQUOT}) cases.push_back({error, full, preparing});
        for (const int error : {EACCES, EPERM, EROFS}) cases.push_back({error, refused, preparing});
    }
    for (const Case& c : cases) {
        const bool preparing = c.preparing;
        SCOPED_TRACE(std::string(preparing ? "preparing, " : "saving, ") + std::strerror(c.error));
        fs::remove_all(root());
        const std::set<std::string> earlierAlbums = albums();
        auto model = open();
        scan(model);
        testing::queueReviewLater(*model, storeOf(model), group, {0, 1},
                                  [&](auto pred) { return executor_.runUntil(pred); });
        const std::string queued = bytesOf(model->albumQueueStore()->fileURL());
        model->setAlbumMember(group.members[2].id(), true, group.id());

        // The write fails while the step reads the library, and names no folder.
        library->onBulkCheck = [error = c.error] { throw std::system_error(error, std::generic_category(), "write"); };
        if (preparing) {
            ASSERT_TRUE(model->prepareAlbum(group.id()));
            ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
            EXPECT_EQ(model->albumGateMessage(), joined(testing::preparationNotDone, c.line));
        } else {
            ASSERT_TRUE(model->saveAlbumSelection(group.id()));
            ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
            EXPECT_EQ(model->albumGateMessage(), joined(testing::selectionNotSaved, c.line));
        }
        library->onBulkCheck = nullptr;
        EXPECT_EQ(bytesOf(model->albumQueueStore()->fileURL()), queued) << "the earlier selection is unchanged";

        // The way out: space freed or the write allowed, the same step again.
        if (!preparing) {
            ASSERT_TRUE(model->saveAlbumSelection(group.id()));
            ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
            EXPECT_EQ(model->albumGateMessage(),
                      "Selection saved: 3 selected, 1 kept. Choose a review album, then prepare and send.");
        }
        ASSERT_TRUE(model->prepareAlbum(group.id()));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(AlbumActionState::Kind::prepared));
        ASSERT_TRUE(model->sendPreparedAlbum());
        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumExecutionInProgress(); }));
        EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(3));
        EXPECT_EQ(albums().size(), earlierAlbums.size() + 1);
        drain(model);
    }
}

}  // namespace reviewstores
}  // namespace lumasift
