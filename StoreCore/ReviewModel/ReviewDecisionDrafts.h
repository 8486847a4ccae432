#pragma once
// The review model's decision drafts: the saved decision of each group of the shown result, the unsaved
// choice per group, the groups where the two differ and the groups already considered for an automatic
// safe draft.
//
// Thread rules: main thread only, as its model. The model's decision, restore and result steps replace the
// saved decisions and drafts they read, so the model reaches them directly; what keeps drafts and saved
// decisions consistent lives here.
#include <map>
#include <set>
#include <string>

#include "StoreCore/Decisions/TrialLedger.h"

namespace lumasift {

class ReviewModel;

class ReviewDecisionDrafts {
public:
    using Decisions = std::map<std::string, LocalReviewDecision>;

    const Decisions& drafts() const { return decisionDrafts_; }
    const Decisions& saved() const { return savedDecisions_; }
    // The group's unsaved choice; keepBoth when it has none.
    LocalReviewDecision draft(const std::string& groupID) const;
    // The group's saved decision is "Review later".
    bool savedReviewLater(const std::string& groupID) const;
    // Some group's draft differs from its saved decision (keep both when none), or was chosen while its saved
    // decision was unknown.
    bool hasUnsaved() const { return !unsavedDraftGroups_.empty(); }
    bool unsaved(const std::string& groupID) const { return unsavedDraftGroups_.contains(groupID); }

    // Keeps the unsaved groups after the draft or saved decision of one group changed, or of any.
    void note(const std::string& groupID);
    // The group's draft was chosen while its saved decision is unknown (its result waits to be bound): it is
    // the user's choice whatever its value, unsaved until the saved decision is known to match it.
    void noteUnknownSaved(const std::string& groupID) { unsavedDraftGroups_.insert(groupID); }
    void recount();
    // Puts every draft back to its saved decision.
    void discard();
    // Drops the drafts and saved decisions (a result with no decision index).
    void clear();

private:
    // The model's decision, restore and result steps replace what they read.
    friend class ReviewModel;

    Decisions decisionDrafts_;
    Decisions savedDecisions_;
    // The groups whose draft differs from their saved decision (keep both when none), kept with every change
    // of either, so a refresh asks about unsaved drafts without walking every group of the result.
    std::set<std::string> unsavedDraftGroups_;
    // The groups an automatic safe draft was considered for in this result.
    std::set<std::string> automaticDraftConsidered_;
};

}  // namespace lumasift
