#pragma once
// The review model's review sessions: the list of the ledger's named sessions with their member-selection
// counts, the notice of the last failed read or change, the coalesced read of the list and the running
// start or end of a session.
//
// Thread rules: main thread only, as its model, except readSessions and writeSessionChange, which run on
// workers with the sources they are given: the sessions live in the ledger and the album queue, whose locks
// workers hold across writes and fsync. A start or an end runs as the model's decision task, and the read
// is one of the model's tasks, so the model's steps reach this state directly; what touches it alone lives
// here.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "StoreCore/Album/AlbumQueueStore.h"
#include "StoreCore/Decisions/DecisionPolicyService.h"
#include "StoreCore/Decisions/TrialLedger.h"
#include "StoreCore/ReviewModel/CoalescedRead.h"

namespace lumasift {

inline constexpr std::string_view kSessionHistoryUnavailableNotice =
    "Review session history is unavailable. Existing work was not replaced.";
inline constexpr std::string_view kSessionNotStartedNotice =
    "Session could not be started. Close the current session or check local storage.";
inline constexpr std::string_view kSessionNotClosedNotice = "Session could not be closed. History remains unchanged.";

class ReviewModel;

class ReviewSessions {
public:
    // The sessions as read on a worker; no list when the ledger or the album queue could not be read, with
    // why when a read failed.
    struct SessionsRead {
        SessionsRead() = default;
        SessionsRead(std::nullopt_t) {}
        SessionsRead(std::vector<ReviewSessionSummary> sessions) : list(std::move(sessions)) {}
        std::optional<std::vector<ReviewSessionSummary>> list;
        std::exception_ptr failure;
    };
    // What a read or a change of the sessions works with, taken on the main thread.
    struct SessionSources {
        std::shared_ptr<DecisionPolicyService> policy;
        std::shared_ptr<AlbumQueueStore> queue;
    };

    ReviewSessions() = default;
    ReviewSessions(const ReviewSessions&) = delete;
    ReviewSessions& operator=(const ReviewSessions&) = delete;

    const std::vector<ReviewSessionSummary>& list() const { return reviewSessions_; }
    const std::optional<std::string>& notice() const { return sessionNotice_; }
    // The first listed session without an end.
    std::optional<ReviewSessionSummary> active() const;
    // No read is due or running.
    bool readSettled() const { return sessionRead_.settled(); }
    // A start or an end is still being written: whether a session is open is not known.
    bool changing() const { return sessionChangeTask_ && !sessionChangeTask_.done(); }

    // On a worker: the summaries with their member-selection counts; none when either store fails.
    static SessionsRead readSessions(const SessionSources& sources);
    // What a start or an end of a session did: whether it was written, the list read again after it, and
    // why it was not (the ledger is then as it was).
    struct SessionChange {
        bool written = false;
        SessionsRead sessions;
        std::exception_ptr failure;
    };
    // On a worker: starts the titled session, or ends `closing` when there is no title, then reads the list
    // again.
    static SessionChange writeSessionChange(const SessionSources& sources, const std::optional<std::string>& title,
                                            const std::string& closing);
    // Publishes what a read found: the list, or the unavailable notice with the earlier list kept.
    void publishSessions(SessionsRead sessions);
    // A change that did not start a session (with a title) or close one: the list stays as it was; the
    // line that names what stood in the way goes under the notice.
    void changeFailed(bool starting, const std::optional<std::string>& causeLine = std::nullopt);

private:
    // The model's read, change and shutdown steps hold the tasks.
    friend class ReviewModel;

    std::vector<ReviewSessionSummary> reviewSessions_;
    std::optional<std::string> sessionNotice_;
    CoalescedRead sessionRead_;
    // The running session start or end (also the decision task): until it ends, whether a session is open
    // is not known, so a new scan is refused meanwhile.
    concurrency::TaskHandle sessionChangeTask_;
};

}  // namespace lumasift
