// The user's review preferences and the named review sessions of the decision ledger. A preferences save
// answers at once: the file is a few hundred bytes and no worker holds its lock. The sessions live in the
// ledger and the album queue, whose locks workers hold across writes and fsync, so they are read, started
// and closed on workers and the main thread only publishes the list a worker read. A start or an end runs
// as the model's decision task, so no decision or selection change is recorded meanwhile; a new scan closes
// the open session the same way before it drops the shown result, and does not start when the close fails.
#include <string>
#include <utility>
#include <vector>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

using concurrency::currentStopToken;
using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;

bool ReviewModel::storeWorkRunning() const { return decisions_.inProgress() || album_.busy(); }

bool ReviewModel::savePreferences(const ReviewPreferences& preferences) {
    if (isShutdown_ || phase_ == ReviewPhase::scanning() || storeWorkRunning()) return false;
    const ReviewPreferences earlier = preferencesState_.current();
    if (!preferencesState_.save(preferences)) {
        announce();
        return false;
    }
    // The protection advice and the automatic safe draft of what is on screen follow the new mode and
    // protections; the language alone changes neither.
    if (preferencesState_.adviceChangedFrom(earlier)) {
        advice_.clearDraftRefusals();
        if (phase_ == ReviewPhase::ready()) refreshPresentations();
    }
    announce();
    return true;
}

void ReviewModel::reloadSessions() {
    if (isShutdown_) return;
    sessions_.sessionRead_.ask([this] {
        auto state = [](ReviewModel& model) -> CoalescedRead& { return model.sessions_.sessionRead_; };
        auto take = [](ReviewModel& model) { return model.sessionSources(); };
        auto read = [](const SessionSources& sources) { return ReviewSessions::readSessions(sources); };
        auto publish = [](ReviewModel& model, SessionsRead sessions) {
            model.sessions_.publishSessions(std::move(sessions));
            model.announce();
        };
        // A read the pool refused publishes no list: read as unavailable.
        return runCoalescedReads(context_, weak_from_this(), state, take, read, publish,
                                 CoalescedRead::Refused::publishEmpty)
            .handle();
    });
}

bool ReviewModel::startSession(const std::string& title) {
    if (!idleForDecisions() || !decisionPolicy_) return false;
    sessions_.sessionChangeTask_ =
        decisions_.begin([&] { return runSessionChange(context_, weak_from_this(), generation_, title, {}).handle(); });
    announce();
    return true;
}

bool ReviewModel::endSession() {
    if (isShutdown_ || storeWorkRunning()) return false;
    const std::optional<ReviewSessionSummary> open = activeSession();
    if (!open || !decisionPolicy_) return false;
    sessions_.sessionChangeTask_ = decisions_.begin([&] {
        return runSessionChange(context_, weak_from_this(), generation_, std::nullopt, open->session.id).handle();
    });
    announce();
    return true;
}

MainTask<void> ReviewModel::runSessionChange(TaskContext, std::weak_ptr<ReviewModel> weak, std::uint64_t generation,
                                             std::optional<std::string> title, std::string closing) {
    const std::stop_token token = co_await currentStopToken();
    SessionSources sources;
    {
        auto model = current(weak, generation);
        if (!model || token.stop_requested()) co_return;
        sources = model->sessionSources();
    }
    // The ledger trims the title and refuses one it cannot store; the open session is found again through
    // the list read afterwards.
    auto work = [sources, title, closing](std::stop_token) {
        return ReviewSessions::writeSessionChange(sources, title, closing);
    };
    ReviewSessions::SessionChange done;
    try {
        auto answered = co_await offload(work);
        done = std::move(answered);
    } catch (...) {
        rethrowProgrammingError();
        // The pool refused the work: nothing was written.
    }
    auto model = current(weak, generation);
    if (!model || token.stop_requested()) co_return;
    model->decisions_.end();
    model->sessions_.sessionChangeTask_ = TaskHandle();
    if (done.written) {
        model->sessions_.publishSessions(std::move(done.sessions));
    } else {
        model->sessions_.changeFailed(title.has_value(), storeCauseLine(done.failure));
    }
    model->announce();
}

}  // namespace lumasift
