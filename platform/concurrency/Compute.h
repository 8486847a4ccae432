#pragma once
// Work run beside the caller on a bounded WorkerPool (WorkerPool::compute() unless another is given):
// startJoinable() for one piece whose result is taken later, runSideBySide() for several, runInSlices()
// for an index range cut into slices.
//
// A piece is started by whichever comes first: a pool thread, or the thread that joins it. The joiner
// claims a piece no pool thread has begun and runs it itself, so work that waits for its own pieces
// (fan-out inside fan-out) finishes on a pool of any size, even one thread whose only job is waiting. The
// main thread (MainThreadMark) is the exception: it waits for the pool, so what it starts stays off it
// (a piece it starts must then never wait for the main thread).
// A piece runs with the store locks of the thread that started it counted as held (requireNoStoreLock
// inside it throws as it would there). Once the pool is shut down a piece not yet begun is not run: its
// joiner gets CancellationError; a callable taking a std::stop_token is handed the pool's.
//
// Thread rules: a Joinable is used by one thread at a time; its destructor joins (running the piece when
// nobody has) and never throws. Never join a piece from inside itself.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/concurrency/StoreLockCheck.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/core/Cores.h"
#include "platform/core/Failure.h"

namespace lumasift::concurrency {

namespace detail {

class PieceBase {
public:
    PieceBase(std::size_t heldLocks, std::stop_token stop) : heldLocks_(heldLocks), stop_(std::move(stop)) {}
    virtual ~PieceBase() = default;
    PieceBase(const PieceBase&) = delete;
    PieceBase& operator=(const PieceBase&) = delete;

    // Runs the piece (or, after stop, marks it cancelled) unless another thread claimed it first; true when
    // this call took it.
    bool claimAndRun() noexcept {
        if (claimed_.exchange(true, std::memory_order_acq_rel)) return false;
        if (stop_.stop_requested()) {
            error_ = std::make_exception_ptr(CancellationError());
            drop();
        } else {
            InheritedStoreLocks inherited(heldLocks_);
            invoke();
        }
        done_.store(true, std::memory_order_release);
        done_.notify_all();
        return true;
    }
    // Returns once the piece has ended, having run it here when nobody had begun it (never on the main
    // thread, which started it to keep it off itself).
    void join() noexcept {
        if (isMarkedMainThread() || !claimAndRun()) done_.wait(false, std::memory_order_acquire);
    }
    void rethrowFailure() const {
        if (error_) std::rethrow_exception(error_);
    }

protected:
    // Runs the callable, keeping its result or exception, and destroys it. Never throws.
    virtual void invoke() noexcept = 0;
    // Destroys the callable unrun.
    virtual void drop() noexcept = 0;
    std::exception_ptr error_;
    const std::stop_token& stop() const { return stop_; }

private:
    const std::size_t heldLocks_;
    const std::stop_token stop_;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> done_{false};
};

template <typename R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

template <typename F, bool = std::is_invocable_v<F&, std::stop_token>>
struct PieceResultOf {
    using type = std::invoke_result_t<F&>;
};
template <typename F>
struct PieceResultOf<F, true> {
    using type = std::invoke_result_t<F&, std::stop_token>;
};
template <typename F>
using PieceResult = typename PieceResultOf<F>::type;

template <typename R>
class ResultPiece : public PieceBase {
public:
    using PieceBase::PieceBase;
    R take() {
        rethrowFailure();
        if constexpr (!std::is_void_v<R>) return std::move(*value_);
    }

protected:
    std::optional<Stored<R>> value_;
};

template <typename R, typename F>
class CallPiece final : public ResultPiece<R> {
public:
    CallPiece(F fn, std::size_t heldLocks, std::stop_token stop)
        : ResultPiece<R>(heldLocks, std::move(stop)), fn_(std::move(fn)) {}

private:
    void invoke() noexcept override {
        try {
            if constexpr (std::is_void_v<R>) {
                call();
                this->value_.emplace();
            } else {
                this->value_.emplace(call());
            }
        } catch (...) {
            this->error_ = std::current_exception();
        }
        drop();
    }
    decltype(auto) call() {
        if constexpr (std::is_invocable_v<F&, std::stop_token>) {
            return (*fn_)(this->stop());
        } else {
            return (*fn_)();
        }
    }
    // The captures die before the piece counts as ended, so its joiner may rely on what they release.
    void drop() noexcept override { fn_.reset(); }
    std::optional<F> fn_;
};

}  // namespace detail

// One piece started now and joined later; the moved-from or default handle holds nothing.
template <typename R>
class Joinable {
public:
    Joinable() = default;
    explicit Joinable(std::shared_ptr<detail::ResultPiece<R>> piece) : piece_(std::move(piece)) {}
    Joinable(Joinable&&) noexcept = default;
    Joinable& operator=(Joinable&& other) noexcept {
        if (this != &other) {
            join();
            piece_ = std::move(other.piece_);
        }
        return *this;
    }
    ~Joinable() { join(); }

    bool valid() const noexcept { return piece_ != nullptr; }
    // Waits for the piece (running it here when nobody has begun it); the result stays for get().
    void wait() const noexcept {
        if (piece_) piece_->join();
    }
    // Runs the piece here when nobody has begun it, and tells whether it did; never waits otherwise. Not
    // for the main thread.
    bool runHereIfUnbegun() noexcept { return piece_ && piece_->claimAndRun(); }
    // Waits, then returns the piece's result or rethrows its exception; the handle is then empty.
    R get() {
        std::shared_ptr<detail::ResultPiece<R>> piece = std::move(piece_);
        piece->join();
        return piece->take();
    }

private:
    void join() noexcept {
        if (piece_) {
            piece_->join();
            piece_.reset();
        }
    }
    std::shared_ptr<detail::ResultPiece<R>> piece_;
};

template <typename F>
auto startJoinable(F&& fn, WorkerPool& pool = WorkerPool::compute()) -> Joinable<detail::PieceResult<std::decay_t<F>>> {
    using R = detail::PieceResult<std::decay_t<F>>;
    auto piece =
        std::make_shared<detail::CallPiece<R, std::decay_t<F>>>(std::forward<F>(fn), heldStoreLocks(), pool.stopToken());
    // Refused: by a pool shut down, the piece is cancelled at once (the stop is requested); in a forked
    // child, which has none of the pool's threads, it runs here now.
    if (!pool.post([piece] { piece->claimAndRun(); })) piece->claimAndRun();
    return Joinable<R>(std::move(piece));
}

// Independent pieces run side by side: the first on the caller's thread, the others on the pool. Every
// piece runs to its end; the failure of the earliest failing piece, in the order given, is then rethrown,
// so checks split this way report what one walk in that order would have met first.
inline void runSideBySide(const std::vector<std::function<void()>>& pieces, WorkerPool& pool = WorkerPool::compute()) {
    std::vector<Joinable<void>> later;
    later.reserve(pieces.size());
    for (std::size_t i = 1; i < pieces.size(); ++i) later.push_back(startJoinable(pieces[i], pool));
    std::exception_ptr failure;
    if (!pieces.empty()) {
        try {
            pieces.front()();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    for (auto& piece : later) {
        try {
            piece.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// work(begin, end) over [0, count) cut into one slice per allowed core (at most 8), none shorter than
// leastSlice, as pieces for runSideBySide: a walk in index order whose first failure is the one reported.
template <typename Work>
std::vector<std::function<void()>> slicePieces(std::size_t count, std::size_t leastSlice, const Work& work) {
    const std::size_t lanes = std::clamp<std::size_t>(allowedCoreCount(), 1, 8);
    const std::size_t slice = std::max<std::size_t>({leastSlice, 1, (count + lanes - 1) / lanes});
    std::vector<std::function<void()>> pieces;
    for (std::size_t begin = 0;; begin += slice) {
        const std::size_t end = std::min(count, begin + slice);
        pieces.emplace_back([&work, begin, end] { work(begin, end); });
        if (end >= count) break;
    }
    return pieces;
}

template <typename Work>
void runInSlices(std::size_t count, std::size_t leastSlice, const Work& work, WorkerPool& pool = WorkerPool::compute()) {
    runSideBySide(slicePieces(count, leastSlice, work), pool);
}

}  // namespace lumasift::concurrency
