/*
 * Tracks a result from the start of its preparation until its saved decisions have been read back.
 * Progress can rise only between beginPreparation and endPreparation. Separately, awaitReadBack
 * opens a window in which noteDecided collects group ids, and takeReadBack or dropReadBack closes
 * it, so that a decision made while the stored ones are still being read is not overwritten by
 * them.
 */
#include "StoreCore/ReviewModel/ReviewResultBinding.h"

#include <algorithm>
#include <cmath>

namespace lumasift {

ReviewResultBinding::BoundDecisionState ReviewResultBinding::readDecisionBinding(
    DecisionPolicyService& policy, ReviewResultStore& store, const std::vector<BoundDecisionGroup>& groups,
    bool withGroups) {
    BoundDecisionState state;
    state.saved = policy.decisions(groups, store);
    for (const BoundDecisionGroup& group : groups) {
        if (withGroups) state.groups.emplace(group.viewID, group);
        auto saved = state.saved.find(group.viewID);
        // A group without a saved decision drafts as keepBoth but gets no entry in saved, so the
        // default stays distinguishable from a stored choice.
        state.drafts[group.viewID] = saved == state.saved.end() ? LocalReviewDecision::keepBoth : saved->second;
    }
    return state;
}

void ReviewResultBinding::reset() {
    resultPreparationInProgress_ = false;
    resultPreparationProgress_ = 0;
    identitiesPreparing_ = false;
    decisionReadBackDue_ = false;
    decidedBeforeReadBack_.clear();
    bindAgainDue_ = false;
    bindingAgain_ = false;
    ledgerStoodAtScan_ = true;
    bindAgainCause_.reset();
    draftsWhileUnbound_.clear();
}

void ReviewResultBinding::beginPreparation() {
    resultPreparationInProgress_ = true;
    resultPreparationProgress_ = 0;
    identitiesPreparing_ = true;
}

void ReviewResultBinding::endPreparation() {
    // Tests the flag before it is cleared below: without a running preparation the progress keeps
    // its value.
    if (resultPreparationInProgress_) resultPreparationProgress_ = 1;
    resultPreparationInProgress_ = false;
}

bool ReviewResultBinding::raiseProgress(double value) {
    // NaN must be turned away before the comparison below, which is false for NaN and would let it
    // become the progress.
    if (!resultPreparationInProgress_ || !std::isfinite(value)) return false;
    const double next = std::clamp(value, 0.0, 1.0);
    if (next <= resultPreparationProgress_) return false;
    resultPreparationProgress_ = next;
    return true;
}

void ReviewResultBinding::awaitReadBack() {
    decidedBeforeReadBack_.clear();
    decisionReadBackDue_ = true;
}

void ReviewResultBinding::dropReadBack() {
    decisionReadBackDue_ = false;
    draftsWhileUnbound_.clear();
    decidedBeforeReadBack_.clear();
}

std::optional<std::set<std::string>> ReviewResultBinding::takeReadBack() {
    if (!decisionReadBackDue_) return std::nullopt;
    decisionReadBackDue_ = false;
    // An empty set means a read-back was due and nothing was decided meanwhile, unlike nullopt
    // above.
    return std::exchange(decidedBeforeReadBack_, {});
}

void ReviewResultBinding::noteDecided(const std::string& groupID) {
    if (decisionReadBackDue_) decidedBeforeReadBack_.insert(groupID);
}

}  // namespace lumasift
