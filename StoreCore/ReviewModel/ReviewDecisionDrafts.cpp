/*
 * Keeps the user's draft and the saved decision side by side by group id, and derives from them
 * the set of groups whose draft is unsaved. A group absent from either map counts as keepBoth.
 * Whoever changes a map has to bring the set up to date, with note() for one group or recount()
 * after a wholesale change, or hasUnsaved() answers from a stale set.
 */
#include "StoreCore/ReviewModel/ReviewDecisionDrafts.h"

namespace lumasift {

LocalReviewDecision ReviewDecisionDrafts::draft(const std::string& groupID) const {
    auto found = decisionDrafts_.find(groupID);
    return found == decisionDrafts_.end() ? LocalReviewDecision::keepBoth : found->second;
}

bool ReviewDecisionDrafts::savedReviewLater(const std::string& groupID) const {
    auto saved = savedDecisions_.find(groupID);
    return saved != savedDecisions_.end() && saved->second == LocalReviewDecision::reviewLater;
}

void ReviewDecisionDrafts::note(const std::string& groupID) {
    auto draft = decisionDrafts_.find(groupID);
    auto saved = savedDecisions_.find(groupID);
    const LocalReviewDecision baseline = saved == savedDecisions_.end() ? LocalReviewDecision::keepBoth : saved->second;
    // Without a saved entry a keepBoth draft equals the baseline and is not unsaved, while a
    // reviewLater draft is.
    if (draft != decisionDrafts_.end() && draft->second != baseline) {
        unsavedDraftGroups_.insert(groupID);
    } else {
        unsavedDraftGroups_.erase(groupID);
    }
}

void ReviewDecisionDrafts::recount() {
    unsavedDraftGroups_.clear();
    for (const auto& [groupID, draft] : decisionDrafts_) note(groupID);
}

void ReviewDecisionDrafts::discard() {
    for (auto& [groupID, draft] : decisionDrafts_) {
        auto saved = savedDecisions_.find(groupID);
        draft = saved == savedDecisions_.end() ? LocalReviewDecision::keepBoth : saved->second;
    }
    unsavedDraftGroups_.clear();
}

void ReviewDecisionDrafts::clear() {
    savedDecisions_.clear();
    decisionDrafts_.clear();
    unsavedDraftGroups_.clear();
}

}  // namespace lumasift
