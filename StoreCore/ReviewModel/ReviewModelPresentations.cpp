// Presentations (thumbnail and metadata) of the members on screen. A library's presentations are read
// by a worker step, a few at a time, in the order the screen shows them, and each is installed on the main
// thread as it arrives, so cards fill in place; a refresh cancels what the last one still had to load,
// and a result of a load that a refresh or a new scan replaced is dropped.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

#include "platform/core/Cores.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

using concurrency::MainTask;
using concurrency::offload;
using concurrency::TaskContext;
using concurrency::TaskHandle;

// The worker step: its own thread and up to presentationLanes() − 1 helpers from the pool take the
// requests in order. The step returns only once every helper that started has ended, so nothing it
// shares outlives it; a helper that starts after the requests ran out does nothing.
struct ReviewModel::PresentationLoad {
    // What the lanes read since the main thread last took it: one job installs a whole batch, so results
    // that land together cost the screens one refresh. The main thread takes this lock, so nothing
    // allocates or frees under it: a lane makes its entry's node first and splices it in, and the main
    // thread swaps the whole list out. An allocation can stall for as long as the allocator takes to merge
    // the small blocks a whole library's data left free, which a lane may then hold the lock across.
    using Ready = std::list<std::pair<std::string, NativePresentation>>;
    struct Batch {
        std::mutex mutex;
        Ready ready;
    };

    std::shared_ptr<NativeReviewCatalog> catalog;
    std::shared_ptr<Batch> batch = std::make_shared<Batch>();
    std::shared_ptr<const std::vector<PresentationRequest>> requests;
    concurrency::MainExecutor* main = nullptr;
    concurrency::WorkerPool* pool = nullptr;
    std::weak_ptr<ReviewModel> model;
    std::uint64_t generation = 0;
    std::uint64_t presentation = 0;

    struct Lanes {
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t running = 0;
        bool closed = false;
    };

    void operator()(std::stop_token stop) const {
        auto lanes = std::make_shared<Lanes>();
        const std::size_t helpers = std::min<std::size_t>(presentationLanes(), requests->size()) - 1;
        for (std::size_t i = 0; i < helpers && pool; ++i) {
            pool->post([load = *this, lanes, stop] {
                {
                    std::lock_guard lock(lanes->mutex);
                    if (lanes->closed) return;
                    ++lanes->running;
                }
                load.take(*lanes, stop);
                std::lock_guard lock(lanes->mutex);
                --lanes->running;
                lanes->ended.notify_all();
            });
        }
        take(*lanes, stop);
        std::unique_lock lock(lanes->mutex);
        lanes->closed = true;
        lanes->ended.wait(lock, [&] { return lanes->running == 0; });
    }

    void take(Lanes& lanes, const std::stop_token& stop) const {
        for (;;) {
            if (stop.stop_requested() || !catalog->active()) return;
            const std::size_t index = lanes.next.fetch_add(1);
            if (index >= requests->size()) return;
            const PresentationRequest& request = (*requests)[index];
            try {
                NativeAssetHandle handle = catalog->handle(request.member, *request.group);
                install(request.member.id(), catalog->presentation(handle));
            } catch (const Failure<NativeReviewError>& error) {
                // The member shows no thumbnail and counts as unknown metadata; a member that changed in
                // the library also changes what its group's protection advice may say.
                if (error.code() == NativeReviewError::stale) forgetAdvice(request.group->id());
            } catch (...) {
                rethrowProgrammingError();
                // The member shows no thumbnail and counts as unknown metadata.
            }
        }
    }

    void forgetAdvice(std::string groupID) const {
        main->post([weak = model, generation = generation, groupID = std::move(groupID)] {
            auto model = weak.lock();
            if (model && model->generation_ == generation) model->advice_.forget(groupID);
        });
    }

    void install(std::string memberID, NativePresentation shown) const {
        Ready entry;
        entry.emplace_back(std::move(memberID), std::move(shown));
        {
            std::lock_guard lock(batch->mutex);
            const bool first = batch->ready.empty();
            batch->ready.splice(batch->ready.end(), entry);
            // A job is already on its way for the batch.
            if (!first) return;
        }
        main->post([weak = model, generation = generation, presentation = presentation, batch = batch] {
            Ready ready;
            {
                std::lock_guard lock(batch->mutex);
                ready.swap(batch->ready);
            }
            auto model = weak.lock();
            if (!model || model->generation_ != generation || model->presentations_.generation() != presentation) return;
            for (auto& [memberID, shown] : ready) model->presentations_.install(memberID, std::move(shown));
            model->announce();
        });
    }
};

std::size_t ReviewModel::presentationLanes() {
    // A photo's decode keeps a core busy: a lane per core lets a page's thumbnails decode all at once.
    static const std::size_t lanes = std::max<std::size_t>(4, allowedCoreCount());
    return lanes;
}

TaskHandle ReviewModel::stopPresentationLoad() { return presentations_.stopLoad(); }

void ReviewModel::showPresentations(std::vector<PresentationRequest> wanted) {
    stopPresentationLoad();
    wanted = presentations_.keepWanted(std::move(wanted));
    if (wanted.empty() || !nativeCatalog_ || !nativeCatalog_->active()) return;

    // Every scope but the synthetic one reads its thumbnails from a photo library.
    const bool library = scope_ != ReviewScope::synthetic;
    if (!library) {
        // The synthetic presentations are painted in memory: no photo is read or decoded for them.
        for (const PresentationRequest& request : wanted) {
            try {
                NativeAssetHandle handle = nativeCatalog_->handle(request.member, *request.group);
                presentations_.install(request.member.id(), nativeCatalog_->presentation(handle));
            } catch (const Failure<NativeReviewError>& error) {
                if (error.code() == NativeReviewError::stale) advice_.forget(request.group->id());
            } catch (...) {
                rethrowProgrammingError();
                // The member shows no thumbnail and counts as unknown metadata.
            }
        }
        return;
    }
    PresentationLoad load;
    load.catalog = nativeCatalog_;
    load.requests = std::make_shared<const std::vector<PresentationRequest>>(std::move(wanted));
    load.main = context_.main;
    load.pool = context_.pool;
    load.model = weak_from_this();
    load.generation = generation_;
    load.presentation = presentations_.generation();
    presentations_.startedLoad(runPresentationLoad(context_, std::move(load)).handle());
}

MainTask<void> ReviewModel::runPresentationLoad(TaskContext, PresentationLoad load) {
    // Starts on the next turn: a refresh followed at once by another step (a new result's identity
    // preparation, a second refresh) cancels it before it reads anything.
    co_await concurrency::yieldNow();
    const std::stop_token token = co_await concurrency::currentStopToken();
    if (token.stop_requested()) {
        if (load.catalog) load.pool->post([catalog = std::move(load.catalog)]() mutable { catalog.reset(); });
        co_return;
    }
    try {
        co_await offload(load);
    } catch (...) {
        rethrowProgrammingError();
        // A pool that refuses the step loads nothing; the cards keep their placeholders.
    }
    // A scan's start hands the closed catalog to a worker; a load still running then is its last holder,
    // and a whole library's entries are not freed here on the main thread.
    if (load.catalog) load.pool->post([catalog = std::move(load.catalog)]() mutable { catalog.reset(); });
    auto model = load.model.lock();
    if (model) model->presentations_.loadEnded(load.presentation);
}

}  // namespace lumasift
