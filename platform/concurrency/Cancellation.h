#pragma once
// Cancellation over std::stop_source / std::stop_token.
//
// A task receives a CancellationToken (a std::stop_token); whoever owns the task keeps the
// CancellationSource. A default-constructed token is never cancelled.
// Thread rules: every member is thread-safe. A handler installed with onCancel() runs exactly once:
// at once, on the installing thread, when the token is already cancelled; otherwise on the thread that
// calls cancel(). Destroying the registration before cancellation removes the handler; destroying it
// while the handler runs on another thread waits for the handler to return (so the handler may touch
// what the registration's owner owns). Never destroy a registration from inside its own handler's
// locks, and never hold a lock that the handler takes while calling cancel().
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/core/Failure.h"

namespace lumasift::concurrency {

using CancellationToken = std::stop_token;

class CancellationSource {
public:
    CancellationSource() = default;
    CancellationToken token() const noexcept { return source_.get_token(); }
    // True when this call cancelled (false when it was already cancelled).
    bool cancel() noexcept { return source_.request_stop(); }
    bool isCancelled() const noexcept { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

// Keeps a cancellation handler installed; move-only; removal on destruction or reset().
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(CancellationToken token, std::function<void()> handler);
    CancelRegistration(CancelRegistration&&) noexcept = default;
    CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
    ~CancelRegistration() = default;
    void reset() { callback_.reset(); }
    bool active() const { return callback_ != nullptr; }

private:
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
};

// Installs handler on token; runs it at once when token is already cancelled.
[[nodiscard]] inline CancelRegistration onCancel(CancellationToken token, std::function<void()> handler) {
    return CancelRegistration(std::move(token), std::move(handler));
}

inline bool isCancelled(const CancellationToken& token) noexcept { return token.stop_requested(); }

// Throws CancellationError when the token is cancelled.
inline void throwIfCancelled(const CancellationToken& token) {
    if (token.stop_requested()) throw CancellationError();
}

inline CancelRegistration::CancelRegistration(CancellationToken token, std::function<void()> handler)
    : callback_(std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token), std::move(handler))) {}

}  // namespace lumasift::concurrency
