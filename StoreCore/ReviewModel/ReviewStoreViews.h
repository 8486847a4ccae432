#pragma once
// The review model's store views: what the stores last answered for each group shown (its decision and
// selection histories, whether a decision can be saved or undone, the undo targets, the persisted
// selection, an album operation left open), the groups whose read is due, the task reading them with the
// generation it serves, and the count of store changes the model made, under which each view was read.
//
// Thread rules: main thread only, as its model. The views are read on workers by the model's read task
// and by its decision and selection changes, which take what a read works with (the bound group, the
// selection target) from the rest of the model, so the model's steps reach this state directly; what
// touches it alone lives here.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "StoreCore/Album/AlbumQueueState.h"
#include "StoreCore/AlbumWorkflow/AlbumWorkflow.h"
#include "StoreCore/Decisions/TrialLedger.h"

namespace lumasift {

class ReviewModel;

class ReviewStoreViews {
public:
    // What the stores last answered for one group, read on a worker; replaced whole, never changed in place.
    struct GroupStoreView {
        bool canSaveDecision = false;
        std::optional<std::string> decisionUndoTarget;
        std::vector<LocalDecisionHistoryEntry> decisionHistory;
        bool savedReviewLater = false;
        std::optional<std::string> selectionUndoTarget;
        std::vector<SelectionHistoryEntry> selectionHistory;
        std::optional<std::set<std::string>> persistedSelection;
        // An operation of the group that a send left open (after a restart, say): offered for reconcile.
        std::optional<AlbumOperationHandle> openAlbumOperation;
        // The group showed an open outcome when the read began, and the queue holds none open for it now: what
        // the send that completed its latest operation made (another copy's reconcile, say).
        std::optional<AlbumExecutionResult> openOutcomeSent;
        // The first failure of a question that was not refused on the stores' own paths: the library gone,
        // replaced or shut off, or the session with it lapsed. Such an answer is left empty, its step disabled.
        std::exception_ptr unanswered;
        // The line that names what happened to the library and the way out, when that is what the failure met:
        // shown with the group, so that a disabled step says why.
        std::optional<std::string> libraryLine;
        // The line that names the album queue's own file or lock file when it stood in the way of the read.
        std::optional<std::string> queueCauseLine;
        // A store's own file, folder or lock file (or the disk) stood in the way of some answer: that answer
        // says nothing of what the stores hold, so the group keeps the answer it had for that question (and
        // may save), takes the fresh answers of the others, and is read again at its next step.
        bool refused = false;
        // The questions whose own read was refused so, as a set of Answer bits.
        unsigned refusedAnswers = 0;
        enum Answer : unsigned {
            canSave = 1u << 0,
            decisionUndo = 1u << 1,
            decisionHistoryAnswer = 1u << 2,
            reviewLater = 1u << 3,
            selectionHistoryAnswer = 1u << 4,
            selectionUndo = 1u << 5,
            openOperation = 1u << 6,
            persisted = 1u << 7,
        };
        bool refusedAnswer(Answer answer) const { return (refusedAnswers & answer) != 0; }
        void refuse(Answer answer) {
            refused = true;
            refusedAnswers |= answer;
        }
    };

    // The failure came from one of the stores' own files, folders or lock files, or the disk, and its way out
    // is to mend that path and try again: what the stores hold is unchanged and unknown. A binding another copy
    // took, or a library gone or shut off, is not: its way out is a scan, which reads every view anew.
    static bool refusedOnTheWay(const std::exception_ptr& failure);
    // A binding so refused is bound again at the next step pressed, but for a damaged ledger: its way out is a
    // scan, which starts a new ledger once the damaged one is moved aside, and binding again never does.
    static bool bindsAgainAfter(const std::exception_ptr& failure);

    ReviewStoreViews() = default;
    ReviewStoreViews(const ReviewStoreViews&) = delete;
    ReviewStoreViews& operator=(const ReviewStoreViews&) = delete;

    // The group's view as last read; none before its first read or once views were dropped.
    const GroupStoreView* view(const std::string& groupID) const;
    // The group's view has been read and no newer read of it is due.
    bool current(const std::string& groupID) const {
        return groupStoreViews_.contains(groupID) && !dueGroupStoreViews_.contains(groupID);
    }
    // The group's view is one whose read the stores' own paths refused.
    bool refused(const std::string& groupID) const {
        const GroupStoreView* shown = view(groupID);
        return shown && shown->refused;
    }
    // No view is due or being read.
    bool settled() const { return dueGroupStoreViews_.empty() && !storeViewTask_; }
    // The store changes the model made so far: a view read under an earlier count is out of date.
    std::uint64_t epoch() const { return storeEpoch_; }

    // A read of the group's view is due.
    void markDue(const std::string& groupID) { dueGroupStoreViews_.insert(groupID); }
    // Takes the next group whose read is due off the due ones; none when none is due.
    std::optional<std::string> takeDue();
    // A read task runs for this generation: it reads every group due meanwhile.
    bool readingFor(std::uint64_t generation) const {
        return storeViewTask_ && !storeViewTask_.done() && storeViewGeneration_ == generation;
    }
    // Holds the read task started for generation (nothing when it has already ended).
    void startedRead(std::uint64_t generation, concurrency::TaskHandle task);
    // Cancels the running read, which ends at its next step, and returns it for the drain to await; empty
    // when none runs. Either way no read task is held afterwards.
    concurrency::TaskHandle stopRead();
    // Installs a view read under `epoch`; false, installing nothing, when a later store change made it out
    // of date (it is to be read again). A refused view keeps, for each question whose own read was refused, the
    // answer of the view it replaces, but for the open operation, which only a read that reached the queue may
    // offer; every other answer, the open operation's too, is the fresh one.
    bool publish(const std::string& groupID, GroupStoreView view, std::uint64_t epoch);
    // Every view is out of date after a store change of the model: returns the groups with a view, to be read
    // again.
    std::vector<std::string> noteChange();
    // An album send began or ended: a read under way may have seen its operation open, so it lands out of
    // date and is read again. Views already shown are not: a send changes no decision or selection.
    void noteSend() { ++storeEpoch_; }
    // Drops every view (a new result or session); a read under way lands with the old epoch and is dropped.
    // stopReading (a new scan) also stops the running read: returned for the drain to await (empty when
    // none ran).
    concurrency::TaskHandle forget(bool stopReading);

private:
    // The model's read task, its changes' reads and its shutdown steps hold the task.
    friend class ReviewModel;

    // Store views by group id, the groups whose read is due, the read task and the store changes so far.
    std::map<std::string, std::shared_ptr<const GroupStoreView>> groupStoreViews_;
    std::set<std::string> dueGroupStoreViews_;
    concurrency::TaskHandle storeViewTask_;
    std::uint64_t storeViewGeneration_ = 0;  // the generation the read task serves
    std::uint64_t storeEpoch_ = 0;
};

}  // namespace lumasift
