// The user's review preferences and the named review sessions of the decision ledger. These operations
// answer at once, and a new scan closes the open session before it starts, so their store work is done
// here on the main thread: the preferences file is a few hundred bytes, and a session start or end is one
// ledger write under the store's lock.
#include <string>
#include <utility>
#include <vector>

#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

bool ReviewModel::storeWorkRunning() const {
    return decisionSaveInProgress_ || albumExecutionInProgress_ || albumPlanningInProgress_;
}

bool ReviewModel::savePreferences(const ReviewPreferences& preferences) {
    if (isShutdown_ || phase_ == ReviewPhase::scanning() || storeWorkRunning()) return false;
    if (preferencesStore_) {
        try {
            preferencesStore_->save(preferences);
        } catch (...) {
            preferencesNotice_ = std::string(kPreferencesUnsavedNotice);
            announce();
            return false;
        }
    }
    ReviewPreferences sameLanguage = preferences;
    sameLanguage.language = preferences_.language;
    const bool adviceChanged = sameLanguage != preferences_;
    preferences_ = preferences;
    preferencesNotice_.reset();
    // The protection advice and the automatic safe draft of what is on screen follow the new mode and
    // protections; the language alone changes neither.
    if (adviceChanged) {
        automaticDraftRefused_.clear();
        if (phase_ == ReviewPhase::ready()) refreshPresentations();
    }
    announce();
    return true;
}

void ReviewModel::reloadSessions() {
    std::vector<ReviewSessionSummary> summaries;
    try {
        if (decisionPolicy_) summaries = decisionPolicy_->reviewSessionSummaries();
        if (albumQueueStore_) {
            for (ReviewSessionSummary& summary : summaries) {
                const SelectionSessionTotals totals = albumQueueStore_->readSelectionTotals(summary.session.id);
                summary.memberSelectionSaves = totals.saves;
                summary.memberSelectionRecoveries = totals.recoveries;
                summary.memberSelectionUndo = totals.undos;
            }
        }
    } catch (...) {
        sessionNotice_ = std::string(kSessionHistoryUnavailableNotice);
        announce();
        return;
    }
    reviewSessions_ = std::move(summaries);
    sessionNotice_.reset();
    announce();
}

bool ReviewModel::startSession(const std::string& title) {
    if (!idleForDecisions() || !decisionPolicy_) return false;
    try {
        // The ledger trims the title and refuses one it cannot store; the open session is found again
        // through the reloaded list.
        decisionPolicy_->startReviewSession(title);
    } catch (...) {
        sessionNotice_ = std::string(kSessionNotStartedNotice);
        announce();
        return false;
    }
    reloadSessions();
    return true;
}

std::optional<ReviewSessionSummary> ReviewModel::activeSession() const {
    for (const ReviewSessionSummary& summary : reviewSessions_) {
        if (!summary.session.endedAt) return summary;
    }
    return std::nullopt;
}

bool ReviewModel::endSession() {
    if (storeWorkRunning()) return false;
    const std::optional<ReviewSessionSummary> open = activeSession();
    if (!open || !decisionPolicy_) return false;
    try {
        decisionPolicy_->endReviewSession(open->session.id);
    } catch (...) {
        sessionNotice_ = std::string(kSessionNotClosedNotice);
        announce();
        return false;
    }
    reloadSessions();
    return true;
}

}  // namespace lumasift
