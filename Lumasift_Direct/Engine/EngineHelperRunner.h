#pragma once
// Runs the engine helper for exactly one request: a fresh process per request, one JSON object on its
// standard input, one JSON object read from its standard output under a byte cap, a time-out, and the
// caller's cancellation. Every way the helper can fail becomes a typed error, and no helper outlives its
// request: on time-out, cancellation or any failure it is sent SIGTERM (SIGKILL after a short grace) and
// reaped before the call returns.
//
// Threads: the runs are blocking; call them from a worker thread, never from the main thread. The
// time-out fires on the host's TimerService and the cancellation handler on whichever thread cancels;
// both only stop the request's HelperLifetime. Several runs may proceed at once.
// Errors, strongest first: Failure<ReviewFailure>(timedOut), CancellationError, then the failing step's
// own error: Failure<process::Error> for launch, write or read, Failure<ReviewFailure>(engineRejected)
// for an oversized or rejected reply, Failure<ReviewFailure>(helperUnavailable) for a missing helper.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/core/CanonicalJson.h"
#include "platform/process/Process.h"

namespace lumasift::concurrency {
class TimerService;
}

namespace lumasift {

// Where the helper lies below the application bundle folder.
inline constexpr std::string_view kEngineHelperRelativePath =
    "Contents/Helpers/LumasiftStoreEngine.app/Contents/MacOS/LumasiftStoreEngine";

inline constexpr std::size_t kMiB = 1024 * 1024;

// Where the helper is and how its runs are timed; tests inject a bundle folder, a manual clock's timer
// service and a short grace.
struct EngineHost {
    std::filesystem::path bundle;                 // the application bundle folder (".../Lumasift.app")
    concurrency::TimerService* timers = nullptr;  // time-outs and the grace; null: the shared steady-clock service
    std::chrono::milliseconds killGrace{2000};    // SIGTERM, then SIGKILL after this

    std::filesystem::path helperExecutable() const { return bundle / kEngineHelperRelativePath; }
    concurrency::TimerService& timerService() const;

    // The bundle this program runs from: the folder three levels above the running executable
    // (<bundle>/Contents/MacOS/<program>).
    static EngineHost standard();
};

// Run options of one request.
struct HelperRunOptions {
    std::filesystem::path cacheRoot;  // always passed as "--cache-root"
    std::optional<std::filesystem::path> indexRoot;
    bool librarySelection = false;
    std::optional<double> timeoutSeconds;  // absent: 120 s with a selection or an index root, else 20 s
};

// "--cache-root" <path>, then "--library-selection" when set, then "--index-root" <path> when given.
std::vector<std::string> helperArguments(const HelperRunOptions& options);
double helperTimeoutSeconds(const HelperRunOptions& options);
// 64 MiB with a library selection or an index root, else 16 MiB.
std::size_t helperReplyCap(const HelperRunOptions& options);

// Shared by one blocking run, its time-out and the caller's cancellation handler.
class HelperLifetime {
public:
    // Marks the run stopped (and timed out when timedOut) and sends a running helper SIGTERM. Any
    // thread, any number of times. The time-out flag never resets.
    void stop(bool timedOut);
    // Drops the process; throws Failure<ReviewFailure>(timedOut) after a time-out, CancellationError
    // after any other stop; else returns.
    void check();
    // Launches under the lock, so a concurrent stop either finds the process or is seen first: throws
    // CancellationError without starting anything when already stopped, or the launch error.
    std::shared_ptr<process::Process> launch(const process::SpawnOptions& options);

private:
    std::mutex lock_;
    std::shared_ptr<process::Process> process_;
    bool stopped_ = false;
    bool timeout_ = false;
};

// The blocking run: launches the helper with the arguments above (stderr discarded), writes the whole
// request, reads the reply under the cap, enforces the time-out and returns the accepted reply object
// (exit status 0, a JSON object, "ok" the Boolean true). A rejection is logged in category "engine" with
// the exit status and the reply's "code" and "message" only.
json::Json runHelperRequest(const EngineHost& host, std::string_view request, const HelperRunOptions& options,
                            const std::shared_ptr<HelperLifetime>& lifetime);

// The guarded run every caller goes through: helperUnavailable when the helper is not an executable
// file, then engineRejected when the request exceeds requestCap, both before anything starts; then one
// blocking run whose helper is stopped when cancel fires (at once when it already has).
json::Json runGuardedHelperRequest(const EngineHost& host, std::string_view request, std::size_t requestCap,
                                   const HelperRunOptions& options, concurrency::CancellationToken cancel = {});

// The rejection line as logged: "helper rejected request: status=<n> code=<code> message=<message>",
// with "none" for a missing or non-string code or message and control characters escaped.
std::string helperRejectionLine(int status, const json::Json* reply);

}  // namespace lumasift
