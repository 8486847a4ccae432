#pragma once
// Child processes with pipes: a whole stdin buffer written while stdout is read under a byte cap,
// termination by SIGTERM then SIGKILL, and the exit status.
//
// Descriptors: every pipe is made with pipe2(O_CLOEXEC) and the child gets only fds 0, 1, 2 (all
// others are closed in the child), so a lock file's flock is never inherited. The child starts with an
// empty signal mask and default signal dispositions.
// Lifetime: the child is started with fork and exec (only async-signal-safe calls in between) so that
// it can be tied to us: it gets SIGKILL when the thread that spawned it ends, which includes this
// process dying in any way (checked against a parent that died before the tie was made). Spawn from
// a thread that outlives the child, as run() does. The child leads a process group of its own, and
// every signal goes to that group, so its own children are stopped with it; once termination was
// requested, whatever is left of the group when the child has exited gets SIGKILL before the child is
// reaped (its group id cannot be reused before that).
// SIGPIPE: writing to a child that stopped reading never raises SIGPIPE in this process (it is blocked
// on the writing thread and a pending one is consumed); the write reports inputBroken instead.
// Ownership: a Process owns its pid until it is reaped and its parent-side pipe ends. Destroying a
// Process that was never waited for kills it (SIGKILL) and reaps it, so no zombie is left behind.
// Thread rules: one thread (the owner) calls communicate() and wait(); terminate(), kill(),
// terminateRequested() and pid() may be called from any thread, any number of times, also while the
// owner is blocked in communicate() or wait(). A reaped pid is never signalled. The SIGKILL after the
// grace is a work item on the spawn options' TimerService, which must outlive the Process.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/concurrency/TimerService.h"
#include "platform/core/Bytes.h"
#include "platform/core/Failure.h"

namespace lumasift::process {

enum class Error {
    pipe,   // pipe2 or another descriptor call failed
    spawn,  // the child could not be started (missing or non-executable file, resource limits); detail: strerror
    io,     // a read or write on a pipe failed with something other than EPIPE
    wait,   // waitpid failed
};

// /dev/null, this process's stderr, the stdout pipe (both streams read as one output, in the order
// the child wrote them), or the caller's stderrDescriptor (which the caller keeps and closes).
enum class Stderr { discard, inherit, output, descriptor };

struct SpawnOptions {
    std::filesystem::path executable{};    // run as is (no PATH search); also argv[0]
    std::vector<std::string> arguments{};  // argv[1...]
    // "NAME=value" entries; nothing means the child inherits this process's environment.
    std::optional<std::vector<std::string>> environment{};
    std::optional<std::filesystem::path> workingDirectory{};
    Stderr stderrMode = Stderr::discard;
    int stderrDescriptor = -1;  // with Stderr::descriptor
    // Time between SIGTERM and SIGKILL once termination is requested, on timers (null: the shared
    // service on the steady clock; run() uses its own timers when these are null).
    std::chrono::milliseconds killGrace{2000};
    concurrency::TimerService* timers = nullptr;
    // The stdout pipe's size where more than the system's default (64 KiB) is wanted, at most the system's
    // limit for one pipe; best effort. A child that prints megabytes otherwise waits for this process to be
    // scheduled once per pipe's worth, which on a busy machine costs more than the copy itself.
    std::size_t outputPipeBytes = 0;
};

struct ExitStatus {
    bool exited = false;  // ended through exit(); code holds its status
    int code = 0;
    bool signaled = false;  // ended by a signal; signal holds its number
    int signal = 0;
    bool success() const { return exited && code == 0; }
};

struct Communication {
    Bytes output{};            // stdout, at most the cap
    bool overCap = false;      // the child wrote more than the cap; reading stopped and stdout was closed
    bool inputBroken = false;  // the child closed stdin before taking all of the input (EPIPE)
};

class Process {
public:
    // Starts the child with stdin and stdout as pipes. Throws Failure<process::Error>.
    static std::unique_ptr<Process> spawn(const SpawnOptions& options);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // Writes all of input to stdin (then closes it) while reading stdout until end of file, so neither
    // side can block the other. Reading stops early when the output would exceed outputCap bytes
    // (exactly the cap is allowed): stdout is then closed (the child usually dies of SIGPIPE; call
    // terminate() to be sure). After termination was requested and the child has been reaped, reading
    // stops even if a grandchild still holds stdout open. Call at most once. Throws Error::io.
    Communication communicate(ByteView input, std::size_t outputCap);

    // Asks the child's group to stop: SIGTERM now, SIGKILL after killGrace if the child is still
    // running. Idempotent and thread-safe; true when this call sent the SIGTERM (false when already
    // requested or reaped).
    bool terminate();
    // SIGKILL to the child's group now (unless reaped). Thread-safe.
    void kill();
    bool terminateRequested() const { return control_->terminateRequested.load(); }

    // Blocks until the child exits, reaps it and returns its status; later calls return the same
    // status. Throws Error::wait.
    ExitStatus wait();
    // The status when the child has exited (reaping it), else nothing; never blocks.
    std::optional<ExitStatus> tryWait();

private:
    // What the pending SIGKILL work item shares with the Process: it may run after the Process is gone.
    struct Control {
        std::mutex mutex;  // guards the fields below and every kill(2) of pid
        pid_t pid = -1;
        bool reaped = false;
        ExitStatus status;
        bool killed = false;
        std::atomic<bool> terminateRequested{false};
        bool reapLocked();              // never blocks; true when reaped (now or before)
        void signalLocked(int signal);  // to the child's group
    };

    Process() = default;
    bool reaped();
    void cancelKillTimer();
    void wakeOwner();
    void closeFd(int& fd);

    pid_t pid_ = -1;
    std::chrono::milliseconds killGrace_{2000};
    concurrency::TimerService* timers_ = nullptr;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    int wakeRead_ = -1;  // self-pipe that terminate() writes to wake a poll in communicate()/wait()
    int wakeWrite_ = -1;
    int pidFd_ = -1;  // readable when the child exits (pidfd_open); -1 where unsupported
    bool communicated_ = false;
    std::shared_ptr<Control> control_ = std::make_shared<Control>();
    concurrency::TimerHandle killTimer_;  // under control_->mutex
};

// One request to a child: spawn, communicate, wait.
struct RunOptions {
    std::size_t outputCap = 16 * 1024 * 1024;
    // Time-out measured from the spawn, and the kill grace unless the spawn options name their own
    // timers. On a TimerService (e.g. on a ManualClock in tests) when one is given, else on the steady
    // clock.
    std::optional<std::chrono::steady_clock::duration> timeout{};
    concurrency::TimerService* timers = nullptr;
    // Cancellation: the child is terminated when it is cancelled; a token cancelled before the start
    // means the child is never started.
    std::stop_token cancellation{};
};

struct RunResult {
    bool started = false;  // false only when cancelled before the spawn
    ExitStatus status{};   // meaningful when started
    Bytes output{};        // stdout, at most outputCap bytes
    bool timedOut = false;
    bool cancelled = false;
    bool overCap = false;      // the child was terminated for writing more than the cap
    bool inputBroken = false;  // the child exited or closed stdin without reading all of the input
};

// Runs one child to completion. On time-out, cancellation or overflow of the cap the child is
// terminated (SIGTERM, SIGKILL after killGrace) and reaped before this returns. Throws
// Failure<process::Error> for spawn and pipe failures. Blocking: call it from a worker thread.
RunResult run(const SpawnOptions& spawn, ByteView input, const RunOptions& options = {});

const char* errorName(Error error);

}  // namespace lumasift::process

namespace lumasift {
template <>
inline const char* failureName(process::Error error) {
    return process::errorName(error);
}
}  // namespace lumasift
