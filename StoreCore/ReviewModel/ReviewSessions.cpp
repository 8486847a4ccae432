/*
 * Reads, changes and publishes the list of review sessions. Workers run readSessions and
 * writeSessionChange, which return failures as values, and the main thread then passes the outcome
 * to publishSessions or changeFailed. Neither of those discards the list already shown when
 * something failed.
 */
#include "StoreCore/ReviewModel/ReviewSessions.h"

#include "platform/core/ProgrammingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

std::optional<ReviewSessionSummary> ReviewSessions::active() const {
    for (const ReviewSessionSummary& summary : reviewSessions_) {
        if (!summary.session.endedAt) return summary;
    }
    return std::nullopt;
}

ReviewSessions::SessionsRead ReviewSessions::readSessions(const SessionSources& sources) {
    std::vector<ReviewSessionSummary> summaries;
    try {
        if (sources.policy) summaries = sources.policy->reviewSessionSummaries();
        // Without a queue the summaries keep the counts the policy gave them.
        if (sources.queue) {
            for (ReviewSessionSummary& summary : summaries) {
                const SelectionSessionTotals totals = sources.queue->readSelectionTotals(summary.session.id);
                summary.memberSelectionSaves = totals.saves;
                summary.memberSelectionRecoveries = totals.recoveries;
                summary.memberSelectionUndo = totals.undos;
            }
        }
    } catch (...) {
        rethrowProgrammingError();
        // Starts from an empty result, so summaries whose counts were only partly filled in are
        // dropped: a failure on the third session discards the first two as well.
        SessionsRead unread;
        unread.failure = std::current_exception();
        return unread;
    }
    return summaries;
}

ReviewSessions::SessionChange ReviewSessions::writeSessionChange(const SessionSources& sources,
                                                                 const std::optional<std::string>& title,
                                                                 const std::string& closing) {
    SessionChange done;
    try {
        // The presence of a title decides, not its text: an empty title still starts a session,
        // and closing is then ignored. The policy must be set here, while readSessions accepts
        // none.
        if (title) {
            sources.policy->startReviewSession(*title);
        } else {
            sources.policy->endReviewSession(closing);
        }
        done.written = true;
    } catch (...) {
        rethrowProgrammingError();
        // Refused or not written: the ledger is as it was.
        done.failure = std::current_exception();
    }
    // Stays outside the try block: readSessions reports its own failure in sessions, so a change
    // that was written is not reported as failed because the list could not be read afterwards.
    if (done.written) done.sessions = readSessions(sources);
    return done;
}

void ReviewSessions::publishSessions(SessionsRead sessions) {
    if (!sessions.list) {
        sessionNotice_ = withCauseLine(kSessionHistoryUnavailableNotice, storeCauseLine(sessions.failure));
        return;
    }
    reviewSessions_ = std::move(*sessions.list);
    sessionNotice_.reset();
}

void ReviewSessions::changeFailed(bool starting, const std::optional<std::string>& causeLine) {
    sessionNotice_ = std::string(starting ? kSessionNotStartedNotice : kSessionNotClosedNotice);
    if (causeLine) *sessionNotice_ += "\n" + *causeLine;
}

}  // namespace lumasift
