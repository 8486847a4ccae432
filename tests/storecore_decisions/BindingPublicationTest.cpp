// Publishing a newly bound result over an earlier one: whatever fails or stops the publication, the next
// start finds either the earlier saved review with its decisions or the new one with its binding.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "StoreCore/Decisions/DecisionPolicyService.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "tests/storecore_decisions/LedgerFixture.h"
#include "tests/storecore_saved_review/SavedReviewFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using namespace lumasift::testing;
namespace fs = std::filesystem;

namespace {

// Where a publication is stopped or fails.
struct Faults {
    std::function<void()> beforeCommit;  // the saved review's file is complete, the ledger not yet written
    std::function<void()> afterCommit;   // the ledger names the new review, the file is not renamed yet
    std::function<void()> afterSave;     // the new file is in place
    std::function<void()> afterFailure;  // the store's save failed
};

class BindingPublicationTest : public DecisionStoreFixture {
protected:
    // The earlier review, bound and saved over whatever the folders hold, with one decision.
    void bindEarlier() {
        auto service = makeService();
        auto results = makeResults();
        BoundSavedReview bound = service->bindFixtureSavedReview(smallReport(), smallResult(), FixtureScenario::matches,
                                                                 publishTo(*results, {}));
        earlier_ = *bound.saved->decisionBinding;
        service->saveDecision(kLater, bound.groups[2], *results);
    }
    std::unique_ptr<DecisionPolicyService> makeService() {
        auto store = std::make_shared<TrialDecisionStore>(folder_, ReviewScope::synthetic);
        store->clock = [] { return 700000000.0; };
        return std::make_unique<DecisionPolicyService>(store);
    }
    std::unique_ptr<ReviewResultStore> makeResults() {
        return std::make_unique<ReviewResultStore>(root_ / "PhotosLibrary-v1" / "Results", ReviewScope::synthetic);
    }
    // The publication as the review model makes it: the ledger commit armed on the store's full write.
    static BoundPublication publishTo(ReviewResultStore& results, Faults faults) {
        return [&results, faults](const SavedReviewResult& bound, const BeforeCommit& commit) {
            results.setBeforeCommit(faults.beforeCommit);
            results.armCommit(bound.decisionBinding->snapshotID, [&commit, faults] {
                commit();
                if (faults.afterCommit) faults.afterCommit();
            });
            try {
                results.save(bound);
            } catch (...) {
                results.disarmCommit();
                if (faults.afterFailure) faults.afterFailure();
                return false;
            }
            if (faults.afterSave) faults.afterSave();
            return true;
        };
    }
    // Binds a new result over the earlier one with the faults given.
    void publishNew(Faults faults) {
        auto service = makeService();
        auto results = makeResults();
        service->bindFixtureSavedReview(smallReport(), smallResult(), FixtureScenario::matches,
                                        publishTo(*results, std::move(faults)));
    }
    // What the next start finds: the saved review's receipt, after its decisions were listed as the earlier
    // review's.
    DecisionBindingReceipt restart() {
        auto service = makeService();
        auto results = makeResults();
        service->completeInterruptedPublication(*results);
        std::optional<SavedReviewResult> restored = results->load();
        EXPECT_TRUE(restored && restored->decisionBinding);
        if (!restored || !restored->decisionBinding) return {};
        EXPECT_EQ(service->restoredDecisions(*results, *restored),
                  (std::map<std::string, LocalReviewDecision>{{"SAVED-GROUP-3", kLater}}));
        std::optional<TrialLedger> ledger = service->store().withLock([&] { return service->store().load(); });
        EXPECT_TRUE(ledger && ledger->activeBinding == restored->decisionBinding);
        return *restored->decisionBinding;
    }

    DecisionBindingReceipt earlier_;
};

}  // namespace

TEST_F(BindingPublicationTest, ProcessKilledAnywhereInThePublicationLeavesOneWholeBoundReview) {
    const auto killed = [] { ::raise(SIGKILL); };
    struct Case {
        const char* name;
        Faults faults;
        bool newReview;
    };
    const Case cases[] = {
        {"killed once the new file is complete, before the ledger names it", {killed, {}, {}, {}}, false},
        {"killed between the ledger write and the file's rename", {{}, killed, {}, {}}, true},
        {"killed after both writes", {{}, {}, killed, {}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bindEarlier();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                publishNew(c.faults);
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(3);  // the fault point was never reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        const DecisionBindingReceipt found = restart();
        if (c.newReview) {
            EXPECT_NE(found.snapshotID, earlier_.snapshotID);
        } else {
            EXPECT_EQ(found, earlier_);
        }
        // A second start changes nothing.
        EXPECT_EQ(restart(), found);
    }
}

TEST_F(BindingPublicationTest, FailedPublicationKeepsTheEarlierBindingAndRefusesTheNewOne) {
    struct Case {
        const char* name;
        Faults faults;
    };
    // A folder in the saved review's place makes its rename fail; the earlier file is put back afterwards.
    const fs::path file = root_ / "PhotosLibrary-v1" / "Results" / "saved-review-v1.json";
    const fs::path aside = root_ / "aside.json";
    const Case cases[] = {
        {"the new file's write fails before the ledger is written",
         {[] { throw std::runtime_error("EROFS"); }, {}, {}, {}}},
        {"the new file's rename fails after the ledger was written",
         {{},
          [&] {
              fs::rename(file, aside);
              fs::create_directories(file / "occupied");
          },
          {},
          [&] {
              fs::remove_all(file);
              fs::rename(aside, file);
          }}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bindEarlier();
        EXPECT_EQ(failureOf<DecisionBindingError>([&] { publishNew(c.faults); }), DecisionBindingError::invalid);
        EXPECT_EQ(restart(), earlier_);
    }
}
