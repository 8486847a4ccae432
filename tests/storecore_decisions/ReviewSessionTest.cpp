/*
 * Checks the review sessions kept inside the decision ledger: starting and ending them, their
 * titles and times, and the counts in their summaries. The tests work on a real store in a fresh
 * folder and move time by setting now_. Choices go through save(), which changes the ledger as a
 * bound save would, so a change made while a session is open carries that session's id. Most
 * results are read back from the file, which shows that they were stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/storecore_decisions/LedgerFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using namespace lumasift::testing;

namespace {

// Thai KO KAI is three bytes in UTF-8: 53 of them and one letter make 160 bytes.
std::string thaiTitle(std::size_t asciiTail) {
    std::string title;
    for (int i = 0; i < 53; ++i) title += "\xE0\xB8\x81";
    return title + std::string(asciiTail, 'a');
}

class ReviewSessionTest : public DecisionStoreFixture {
protected:
    void SetUp() override {
        DecisionStoreFixture::SetUp();
        store_ = std::make_unique<TrialDecisionStore>(folder_, ReviewScope::synthetic);
        // Reads now_ at each call, so a test can move the time forwards or backwards after the
        // store is made.
        store_->clock = [this] { return now_; };
    }

    // What a bound save does at the ledger level.
    std::string save(const std::string& group, LocalReviewDecision decision) {
        // Loading, changing and writing happen under one lock, so no other writer can come in
        // between. The id returned is that of the newest history entry, whatever entry that is.
        return store_->withLock([&] {
            TrialLedger ledger = store_->loadOrCreate();
            ledger.recordChange(decision, group, store_->clock());
            store_->save(ledger, store_->beforeCommit);
            return ledger.history->back().id;
        });
    }
    TrialLedger ledger() {
        return *store_->withLock([&] { return store_->load(); });
    }

    std::unique_ptr<TrialDecisionStore> store_;
    double now_ = 1000;
};

}  // namespace

TEST_F(ReviewSessionTest, StartingCreatesTheLedgerAndStoresTheTrimmedTitleAsVersion4) {
    // Trimming covers Unicode spaces such as U+2003 as well as line ends; the space inside the
    // title stays.
    ReviewSessionRecord started = store_->startSession(" \n\t Week one\u2003\r\n");
    EXPECT_EQ(started.title, "Week one");
    EXPECT_TRUE(isUpperUuid(started.id));
    EXPECT_EQ(started.startedAt, 1000);
    EXPECT_EQ(started.endedAt, std::nullopt);

    json::Json written = json::parse(read(file_));
    EXPECT_EQ(written["schemaVersion"], 4);
    EXPECT_EQ(written["history"], json::Json::array());
    EXPECT_EQ(ledger().reviewSessions, std::vector<ReviewSessionRecord>{started});
    EXPECT_EQ(store_->openSession(), started.id);

    // Changes made while it is open carry its id.
    save(kA, kKeep);
    EXPECT_EQ(ledger().history->back().sessionID, started.id);
}

TEST_F(ReviewSessionTest, TitlesOutsideTheRulesStoreNoSession) {
    // In order: nothing left after trimming, 161 bytes (159 Thai and 2 letters), a tab inside, an
    // invisible zero width space, and a byte that can never occur in UTF-8.
    for (const std::string& title : {std::string("   \n "), thaiTitle(2), std::string("Week\tone"),
                                     std::string("Week\u200Bone"), std::string("Week \xFF")}) {
        SCOPED_TRACE(title);
        EXPECT_EQ(failureOf<DecisionPolicyError>([&] { store_->startSession(title); }), DecisionPolicyError::invalidState);
        // The ledger made by the first attempt stays; no session is in it.
        EXPECT_EQ(ledger().reviewSessions, std::nullopt);
    }
    // The limit counts bytes, not characters, and applies after trimming: the text passed in is
    // 163 bytes long and is still accepted.
    ASSERT_EQ(thaiTitle(1).size(), 160u);
    EXPECT_EQ(store_->startSession("  " + thaiTitle(1) + " ").title, thaiTitle(1));
}

TEST_F(ReviewSessionTest, OnlyTheOpenSessionEndsAndOnlyOneIsOpen) {
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { store_->endSession("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"); }),
              DecisionHistoryError::staleHistory);  // no ledger at all
    EXPECT_EQ(store_->openSession(), std::nullopt);

    ReviewSessionRecord first = store_->startSession("First");
    // Kept to show that a refused start or end leaves the file unchanged to the byte.
    const std::string text = read(file_);
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { store_->startSession("Second"); }),
              DecisionHistoryError::staleHistory);
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { store_->endSession("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"); }),
              DecisionHistoryError::staleHistory);
    EXPECT_EQ(read(file_), text);

    now_ = 1500;
    store_->endSession(first.id);
    EXPECT_EQ(ledger().reviewSessions->front().endedAt, 1500);
    EXPECT_EQ(store_->openSession(), std::nullopt);
    // An ended session cannot be ended twice, so its end time stays as first written.
    EXPECT_EQ(failureOf<DecisionHistoryError>([&] { store_->endSession(first.id); }), DecisionHistoryError::staleHistory);
    ReviewSessionRecord second = store_->startSession("Second");
    EXPECT_EQ(store_->openSession(), second.id);
}

TEST_F(ReviewSessionTest, EventTimesNeverRunBackwardsWithinASessionWhenTheClockDoes) {
    ReviewSessionRecord session = store_->startSession("Clock");
    now_ = 2000;
    save(kA, kKeep);
    // The session has already seen 2000, so the later change and the end are both lifted from 500
    // to 2000. Without this, a session's events could lie before one another's start.
    now_ = 500;  // the clock was set back
    save(kA, kLater);
    EXPECT_EQ(ledger().history->back().at, 2000);
    store_->endSession(session.id);
    EXPECT_EQ(ledger().reviewSessions->front().endedAt, 2000);
    // Outside a session the clock is taken as it is.
    save(kB, kKeep);
    EXPECT_EQ(ledger().history->back().at, 500);
}

TEST_F(ReviewSessionTest, SummariesListNewestFirstWithTheirCounts) {
    EXPECT_TRUE(store_->reviewSessions().empty());
    ReviewSessionRecord first = store_->startSession("First");
    save(kA, kKeep);
    const std::string laterID = save(kB, kLater);
    // Works on the ledger directly, since save() only records choices. The recovery names two
    // entries: the undo just added at the back, and the choice that it took away.
    store_->withLock([&] {
        TrialLedger l = store_->load().value();
        l.undoLastChange(kB, laterID, 1001);
        l.recoverDecision(kB, l.history->back().id, laterID, 1002);
        store_->save(l, nullptr);
    });
    store_->endSession(first.id);
    ReviewSessionRecord second = store_->startSession("Second");
    // The first session left this group at the same choice, so there is no change to record.
    save(kA, kKeep);  // unchanged: counts nothing

    std::vector<ReviewSessionSummary> summaries = store_->reviewSessions();
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].session, second);
    EXPECT_EQ(summaries[0].savedChoices + summaries[0].undoCount + summaries[0].distinctGroups, 0);
    EXPECT_EQ(summaries[1].session.id, first.id);
    // Three saved choices: one for kA, one for kB and the recovery, which also counts as
    // recovered. The undo is counted apart, and the groups are two.
    EXPECT_EQ(summaries[1].savedChoices, 3);
    EXPECT_EQ(summaries[1].recoveredChoices, 1);
    EXPECT_EQ(summaries[1].undoCount, 1);
    EXPECT_EQ(summaries[1].distinctGroups, 2);
    EXPECT_EQ(summaries[1].memberSelectionSaves, 0);
}

TEST_F(ReviewSessionTest, FrozenTotalsStandInForChangesThatCompactionRemoved) {
    ReviewSessionRecord first = store_->startSession("First");
    // The choices alternate, so each save is a real change. The last, at i = 39, is kLater, which
    // makes the kKeep in the second session a change too.
    for (int i = 0; i < 40; ++i) save(kA, i % 2 ? kLater : kKeep);
    store_->endSession(first.id);
    store_->startSession("Second");
    save(kA, kKeep);  // the write compacts: the 9 oldest of the first session's changes go

    TrialLedger stored = ledger();
    // Of 41 changes 9 are gone, so 31 of the first session's are left in the history. The total
    // still says 40, because it was stored before they went.
    EXPECT_EQ(stored.reviewSessions->front().totals, (ReviewSessionTotals{40, 0, 0, 1}));
    std::vector<ReviewSessionSummary> summaries = store_->reviewSessions();
    EXPECT_EQ(summaries[1].savedChoices, 40);
    EXPECT_EQ(summaries[0].savedChoices, 1);
}
