#pragma once
// A background read of the review model that coalesces: asked while it runs, the running loop reads again
// before it ends, so one task serves every ask and the last answer published was read after the last ask.
// Each round takes its sources and clears the ask on the main thread, reads on a worker and publishes the
// answer on the main thread.
//
// Thread rules: main thread only; only the read itself runs on a worker, with the sources it was given.
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "platform/concurrency/MainTask.h"
#include "platform/core/ProgrammingError.h"

namespace lumasift {

struct CoalescedRead {
    // What a round whose read the worker pool refused does.
    enum class Refused {
        publishEmpty,  // publishes an empty answer
        skip,          // publishes nothing: the next ask reads again
    };

    // The running loop; empty once it ended.
    concurrency::TaskHandle task;
    // A read was asked for that no round has taken yet.
    bool due = false;

    // No read is due or running.
    bool settled() const { return !due && !task; }
    // Asks for a read: marks it due and, unless a loop runs, starts one with start(), which gives its task.
    template <typename Start>
    void ask(Start&& start) {
        due = true;
        if (task) return;  // the running read reads again before it ends
        concurrency::TaskHandle started = std::forward<Start>(start)();
        task = started.done() ? concurrency::TaskHandle() : started;
    }
    // Forgets the loop and the ask (the loop has ended or is being drained).
    void reset() {
        task = concurrency::TaskHandle();
        due = false;
    }
};

// The loop of one coalesced read, held weakly by its owner. After one yield, so the asking step ends first,
// each round goes on only while the owner exists and the task was not cancelled: with no read due it clears
// the task and ends; otherwise it clears the ask and takes the sources (take(owner)), reads them on a worker
// (read(sources)) and publishes the answer (publish(owner, answer)). state(owner) is the owner's
// CoalescedRead.
template <typename Owner, typename State, typename Take, typename Read, typename Publish>
concurrency::MainTask<void> runCoalescedReads(concurrency::TaskContext, std::weak_ptr<Owner> weak, State state, Take take,
                                              Read read, Publish publish, CoalescedRead::Refused refused) {
    using Sources = std::invoke_result_t<Take&, Owner&>;
    using Answer = std::invoke_result_t<Read&, const Sources&>;
    const std::stop_token token = co_await concurrency::currentStopToken();
    co_await concurrency::yieldNow();
    for (;;) {
        Sources sources{};
        {
            auto owner = weak.lock();
            if (!owner || token.stop_requested()) co_return;
            CoalescedRead& coalesced = state(*owner);
            if (!coalesced.due) {
                coalesced.task = concurrency::TaskHandle();
                co_return;
            }
            coalesced.due = false;
            sources = take(*owner);
        }
        auto work = [read, sources](std::stop_token) { return read(sources); };
        Answer answer{};
        try {
            Answer answered = co_await concurrency::offload(work);
            answer = std::move(answered);
        } catch (...) {
            rethrowProgrammingError();
            // The pool refused the work.
            if (refused == CoalescedRead::Refused::skip) continue;
        }
        auto owner = weak.lock();
        if (!owner || token.stop_requested()) co_return;
        publish(*owner, std::move(answer));
    }
}

}  // namespace lumasift
