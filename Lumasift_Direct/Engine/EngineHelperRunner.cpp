/*
 * Runs one helper process per request and turns its output into an accepted reply or a typed
 * error. The guarded entry checks the helper and the request size, ties the caller's cancellation
 * to a HelperLifetime, and then blocks in the run. The run, the timer and the cancel handler meet
 * at that lifetime's lock; the latter two merely mark it stopped and signal the child. The run
 * asks it for the verdict after the child has ended, so a stop outranks whatever error the stopped
 * child seemed to cause.
 */
#include "Lumasift_Direct/Engine/EngineHelperRunner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <exception>
#include <system_error>

#include "platform/concurrency/TimerService.h"
#include "platform/core/Log.h"
#include "platform/core/ProgrammingError.h"
#include "platform/core/ReportKeys.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

namespace {

constexpr double kSelectionTimeoutSeconds = 120;
constexpr double kPlainTimeoutSeconds = 20;

// The regular-file test is needed because a directory can carry execute permission too. AT_EACCESS
// checks with the effective ids, as a real launch would.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

concurrency::Clock::Duration toDuration(double seconds) {
    // NaN, infinities and negative values all become zero, so such a time-out is due at once; 0.25
    // stays as it is and 5e12 is cut to 1e9.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Far beyond any real time-out, and far below the duration type's range.
    if (seconds > 1e9) seconds = 1e9;
    return std::chrono::duration_cast<concurrency::Clock::Duration>(std::chrono::duration<double>(seconds));
}

// Text from the engine goes into one log line: control characters must not start a new one.
std::string loggable(const json::Json* reply, const char* key) {
    if (reply == nullptr || !reply->is_object()) return "none";
    auto it = reply->find(key);
    if (it == reply->end() || !it->is_string()) return "none";
    const auto& text = it->get_ref<const std::string&>();
    std::string out;
    out.reserve(text.size());
    static const char* digits = "0123456789abcdef";
    // unsigned char keeps bytes from 0x80 up positive, so they pass unchanged instead of counting
    // as control characters. A line feed, 0x0a, is written as \x0a: the high half gives digit 0
    // and the low half, 10, gives a.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int reportedStatus(const process::ExitStatus& status) { return status.exited ? status.code : status.signal; }

}  // namespace

concurrency::TimerService& EngineHost::timerService() const {
    return timers != nullptr ? *timers : concurrency::TimerService::shared();
}

EngineHost EngineHost::standard() {
    EngineHost host;
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    // For /opt/Lumasift.app/Contents/MacOS/app the three steps give MacOS, Contents and then
    // Lumasift.app. If the link cannot be read, bundle stays empty.
    if (!error) host.bundle = executable.parent_path().parent_path().parent_path();
    return host;
}

std::vector<std::string> helperArguments(const HelperRunOptions& options) {
    std::vector<std::string> arguments{"--cache-root", options.cacheRoot.string()};
    if (options.librarySelection) arguments.emplace_back("--library-selection");
    if (options.indexRoot) {
        arguments.emplace_back("--index-root");
        arguments.push_back(options.indexRoot->string());
    }
    return arguments;
}

double helperTimeoutSeconds(const HelperRunOptions& options) {
    if (options.timeoutSeconds) return *options.timeoutSeconds;
    return (options.librarySelection || options.indexRoot) ? kSelectionTimeoutSeconds : kPlainTimeoutSeconds;
}

std::size_t helperReplyCap(const HelperRunOptions& options) {
    return (options.librarySelection || options.indexRoot) ? 64 * kMiB : 16 * kMiB;
}

void HelperLifetime::stop(bool timedOut) {
    std::lock_guard guard(lock_);
    stopped_ = true;
    timeout_ = timeout_ || timedOut;
    // terminate() never signals a child that has been reaped.
    if (process_) process_->terminate();
}

void HelperLifetime::check() {
    std::lock_guard guard(lock_);
    // From here on a late stop finds no process to signal. The time-out is tested first because
    // stop(true) sets both flags.
    process_.reset();
    if (timeout_) fail(ReviewFailure::timedOut);
    if (stopped_) throw CancellationError();
}

std::shared_ptr<process::Process> HelperLifetime::launch(const process::SpawnOptions& options) {
    std::lock_guard guard(lock_);
    if (stopped_) throw CancellationError();
    std::shared_ptr<process::Process> child = process::Process::spawn(options);
    process_ = child;
    return child;
}

std::string helperRejectionLine(int status, const json::Json* reply) {
    return "helper rejected request: status=" + std::to_string(status) + " code=" + loggable(reply, reportkey::kCode) +
           " message=" + loggable(reply, reportkey::kMessage);
}

json::Json runHelperRequest(const EngineHost& host, std::string_view request, const HelperRunOptions& options,
                            const std::shared_ptr<HelperLifetime>& lifetime) {
    process::SpawnOptions spawn;
    spawn.executable = host.helperExecutable();
    spawn.arguments = helperArguments(options);
    spawn.stderrMode = process::Stderr::discard;
    spawn.killGrace = host.killGrace;
    spawn.timers = &host.timerService();

    concurrency::TimerService& timers = host.timerService();
    concurrency::TimerHandle timer;
    std::shared_ptr<process::Process> child;
    std::exception_ptr failure;
    json::Json reply;
    try {
        child = lifetime->launch(spawn);
        // Armed only once the child exists, so the launch itself is not counted. The callback
        // shares ownership of the lifetime, which therefore outlives this call if the callback
        // still holds it.
        timer = timers.scheduleAfter(toDuration(helperTimeoutSeconds(options)), [lifetime] { lifetime->stop(true); });

        process::Communication communication = child->communicate(asBytes(request), helperReplyCap(options));
        if (communication.inputBroken) {
            fail(process::Error::io, "the helper closed its input before reading the whole request");
        }
        if (communication.overCap) fail(ReviewFailure::engineRejected, "reply over its cap");

        process::ExitStatus status = child->wait();
        // A time-out that fired at any moment so far wins, even over a complete reply.
        lifetime->check();

        json::Json parsed;
        bool isObject = false;
        try {
            // Output that is not JSON is handled like a reply without "ok": both end in the
            // rejection below.
            parsed = json::parse(toString(communication.output));
            isObject = parsed.is_object();
        } catch (const json::Json::exception&) {
            isObject = false;
        }
        const json::Json* dictionary = isObject ? &parsed : nullptr;
        bool okTrue = false;
        if (dictionary != nullptr) {
            auto ok = dictionary->find(reportkey::kOk);
            okTrue = ok != dictionary->end() && ok->is_boolean() && ok->get<bool>();
        }
        // Both signs are needed: exit status 0 with "ok" false is a rejection, and so is "ok" true
        // with a nonzero exit.
        if (status.success() && okTrue) {
            reply = std::move(parsed);
        } else {
            log::error("engine", helperRejectionLine(reportedStatus(status), dictionary));
            fail(ReviewFailure::engineRejected);
        }
    } catch (...) {
        // Kept instead of leaving at once, because the child must be reaped and the timer
        // cancelled first.
        failure = std::current_exception();
    }

    if (failure) {
        if (child) {
            child->terminate();
            try {
                child->wait();
            } catch (...) {
                rethrowProgrammingError();
                // The destructor of the last reference kills and reaps whatever is left.
            }
        }
        try {
            // A stopped child can look like another failure: cancelled during the write, it may
            // show up as broken input. check replaces that error with the time-out or the
            // cancellation, and leaves it alone when nothing stopped the run.
            lifetime->check();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    timers.cancel(timer);
    if (failure) std::rethrow_exception(failure);
    return reply;
}

json::Json runGuardedHelperRequest(const EngineHost& host, std::string_view request, std::size_t requestCap,
                                   const HelperRunOptions& options, concurrency::CancellationToken cancel) {
    if (!isExecutableFile(host.helperExecutable())) fail(ReviewFailure::helperUnavailable);
    if (request.size() > requestCap) fail(ReviewFailure::engineRejected, "request over its cap");
    auto lifetime = std::make_shared<HelperLifetime>();
    // Held until the return, so that a cancel during the run reaches the lifetime. If cancel has
    // fired already, stop comes before launch, which then throws without starting a child.
    auto registration = concurrency::onCancel(std::move(cancel), [lifetime] { lifetime->stop(false); });
    return runHelperRequest(host, request, options, lifetime);
}

}  // namespace lumasift
