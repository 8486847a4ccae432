#pragma once
// The review model's result binding: the scan task whose finished result is being bound and saved, the
// preparation's progress while a native result's identities are prepared and bound, and the read-back of
// the bound groups' saved decisions, with the groups a decision change set before it landed.
//
// Thread rules: main thread only, as its model, except readDecisionBinding, which runs on a worker under
// the ledger's lock, and the read-back hook, which the result task's worker steps call. The binding runs as
// the model's scan task, whose steps publish into the decisions, the presentations and the saved review, so
// the model reaches this state directly; what touches it alone lives here.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "StoreCore/Decisions/DecisionBindingRecords.h"
#include "StoreCore/Decisions/DecisionPolicyService.h"
#include "StoreCore/Decisions/TrialLedger.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"

namespace lumasift {

class ReviewModel;

class ReviewResultBinding {
public:
    // The decision state of a bound result: its groups by id, their saved decisions and the drafts that
    // start from them. A new result's is read and built on a worker.
    struct BoundDecisionState {
        std::map<std::string, BoundDecisionGroup> groups;
        std::map<std::string, LocalReviewDecision> saved;
        std::map<std::string, LocalReviewDecision> drafts;
    };

    ReviewResultBinding() = default;
    ReviewResultBinding(const ReviewResultBinding&) = delete;
    ReviewResultBinding& operator=(const ReviewResultBinding&) = delete;

    // From the result's arrival until its binding is done (a native library's result).
    bool preparationInProgress() const { return resultPreparationInProgress_; }
    // How far that preparation is, from 0 to 1, rising while it runs; 1 once the binding is done.
    double preparationProgress() const { return resultPreparationProgress_; }
    // The catalog serves the identity preparation's slices: the presentations wait until they end.
    bool identitiesPreparing() const { return identitiesPreparing_; }
    // Bound groups are published and their saved decisions not read back yet.
    bool readBackDue() const { return decisionReadBackDue_; }
    void setReadBackHook(std::function<void(bool read)> hook) { decisionReadBackHook_ = std::move(hook); }

    // On a worker, under the ledger's lock: throws what the policy's decision read throws. Without
    // withGroups the state's groups stay empty, for a caller that holds them already.
    static BoundDecisionState readDecisionBinding(DecisionPolicyService& policy, ReviewResultStore& store,
                                                  const std::vector<BoundDecisionGroup>& groups, bool withGroups = true);
    // A new scan begins: no preparation runs and no read-back is due.
    void reset();
    // A native result's identities are being prepared and bound, from no progress on.
    void beginPreparation();
    // The binding is done: a preparation that ran ends at 1.
    void endPreparation();
    // Raises the running preparation's progress to value, clamped to [0, 1]; false, changing nothing, when
    // no preparation runs, value is not finite or it is not above the progress so far.
    bool raiseProgress(double value);
    // Bound groups were published: their saved decisions are to be read back.
    void awaitReadBack();
    // A whole decision state supersedes a read-back still on its way.
    void dropReadBack();
    // The read-back landed: the groups a change decided meanwhile, which keep their decision; none when no
    // read-back was due.
    std::optional<std::set<std::string>> takeReadBack();
    // A change set the group's decision: it is kept over what a read-back still due finds.
    void noteDecided(const std::string& groupID);

private:
    // The model's result task and shutdown coordinate this state with the rest of the review.
    friend class ReviewModel;

    // The scan task whose result is being bound and saved; the next one awaits it before binding, so an
    // abandoned binding never lands after a newer one.
    concurrency::TaskHandle resultBindingTask_;
    bool resultPreparationInProgress_ = false;
    double resultPreparationProgress_ = 0;
    bool identitiesPreparing_ = false;
    // The groups whose decision a change set while the read-back was due keep it when the read-back lands.
    bool decisionReadBackDue_ = false;
    std::set<std::string> decidedBeforeReadBack_;
    std::function<void(bool read)> decisionReadBackHook_;
    // The shown result's binding was refused by a store's own file, folder or lock file (or the disk): once
    // that path is mended the result is bound again, without a new scan, at the next step that needs it.
    bool bindAgainDue_ = false;
    // The line naming what refused that binding (or the saved review's save), for a step pressed meanwhile.
    std::optional<std::string> bindAgainCause_;
    // The read of what stands at the ledger now, while the result waits to be bound again.
    concurrency::TaskHandle causeReadTask_;
    // The next binding is such a one: it starts no ledger where one stood when the scan bound, so a ledger gone
    // since is named rather than replaced by an empty one.
    bool bindingAgain_ = false;
    // A ledger stood when the scan's binding ran (a regular file at its path), or a binding tried again since
    // found or started one; true until a scan's binding says otherwise.
    bool ledgerStoodAtScan_ = true;
    // The drafts chosen while the result waited to be bound again, kept over what its read-back finds.
    std::map<std::string, LocalReviewDecision> draftsWhileUnbound_;
};

}  // namespace lumasift
