#include "platform/process/Process.h"
#include "platform/core/ProgrammingError.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The child runs on a stack the address checker does not know and never returns from it: its code is not
// instrumented, or the checker's stack bookkeeping would fail the child and mark the shared shadow memory.
#define LUMASIFT_CHILD_CODE __attribute__((no_sanitize_address))
#else
#define LUMASIFT_CHILD_CODE
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/TimerService.h"

extern char** environ;

namespace lumasift::process {

namespace {

constexpr std::size_t kChunk = 65536;

std::string errnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

void closeQuietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail(Error::pipe, errnoText("fcntl", errno));
}

ExitStatus decode(int status) {
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Blocks SIGPIPE on the calling thread while it writes to the child; a SIGPIPE raised by our own write
// is consumed before the old mask comes back, so it is never delivered.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!wasPending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec zero{0, 0};
                while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipeSet_;
    sigset_t old_;
    bool wasPending_ = false;
};

// Everything the child needs before its exec, prepared before it starts: the child makes only
// async-signal-safe calls (another thread may hold the allocator's lock meanwhile) and writes nothing of
// the memory it shares with this process that this process reads afterwards.
struct ChildSetup {
    pid_t parent = -1;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;  // -1: keep this process's stderr
    int report = -1;    // write end of the close-on-exec pipe that carries a failure's errno
    const char* directory = nullptr;
    const char* path = nullptr;
    char** argv = nullptr;
    char** envp = nullptr;
};

[[noreturn]] LUMASIFT_CHILD_CODE void failInChild(int report, int error) {
    [[maybe_unused]] auto ignored = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// Copies fd to a number above 2, close-on-exec, so that no dup2 onto 0, 1 or 2 overwrites another.
LUMASIFT_CHILD_CODE int aboveStdio(int fd, int report) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) failInChild(report, errno);
    return moved;
}

LUMASIFT_CHILD_CODE void closeDescriptorsAbove2Except(int keep) {
    bool done = keep > STDERR_FILENO + 1 ? ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(keep) - 1, 0) == 0
                                         : true;
    done = done && ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0;
    if (done) return;
    rlimit limit{};
    int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1u << 20) ? static_cast<int>(limit.rlim_cur)
                                                                                      : (1 << 20);
    for (int fd = STDERR_FILENO + 1; fd < last; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

[[noreturn]] LUMASIFT_CHILD_CODE void runChild(const ChildSetup& setup) {
    // The caller keeps its standard descriptors; ours may be among 0..2 when the caller's were closed.
    const int report = ::fcntl(setup.report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (report < 0) ::_exit(127);
    // Tied to the spawning thread: when it ends (this whole process dies with it) the child gets
    // SIGKILL, as nobody is left to escalate a SIGTERM.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(report, errno);
    if (::getppid() != setup.parent) ::_exit(127);  // the parent died before the tie was made
    if (::setpgid(0, 0) != 0) failInChild(report, errno);

    const int in = aboveStdio(setup.stdinFd, report);
    const int out = aboveStdio(setup.stdoutFd, report);
    const int err = setup.stderrFd >= 0 ? aboveStdio(setup.stderrFd, report) : -1;
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || (err >= 0 && ::dup2(err, STDERR_FILENO) < 0)) {
        failInChild(report, errno);
    }
    if (setup.directory != nullptr && ::chdir(setup.directory) != 0) failInChild(report, errno);
    // Descriptors someone opened without O_CLOEXEC (a library, a lock file) do not reach the child;
    // the report pipe closes at exec.
    closeDescriptorsAbove2Except(report);

    // Every signal starts at its default disposition (handlers reset at exec, ignored signals would not)
    // and unblocked; until here all were blocked, so none of this process's handlers ran in the child.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(setup.path, setup.argv, setup.envp);
    failInChild(report, errno);
}

LUMASIFT_CHILD_CODE int childEntry(void* setup) { runChild(*static_cast<const ChildSetup*>(setup)); }

// The child shares this process's memory until its exec, on a stack of its own, while the calling thread
// waits: a fork would mark every page of this process copy-on-write, and every thread (the window's among
// them) would then take a page fault at its next write to each page it touches.
pid_t startChild(const ChildSetup& setup) {
    constexpr std::size_t kChildStack = 256 * 1024;
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return -1;
    const pid_t pid = ::clone(childEntry, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                              const_cast<ChildSetup*>(&setup));
    const int error = errno;
    ::munmap(stack, kChildStack);
    errno = error;
    return pid;
}

}  // namespace

const char* errorName(Error error) {
    switch (error) {
        case Error::pipe: return "process.pipe";
        case Error::spawn: return "process.spawn";
        case Error::io: return "process.io";
        case Error::wait: return "process.wait";
    }
    return "process";
}

std::unique_ptr<Process> Process::spawn(const SpawnOptions& options) {
    std::unique_ptr<Process> process(new Process());
    process->killGrace_ = options.killGrace;
    process->timers_ = options.timers != nullptr ? options.timers : &concurrency::TimerService::shared();

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int wake[2] = {-1, -1};
    int report[2] = {-1, -1};
    int devNull = -1;
    auto cleanup = [&] {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &wake[0], &wake[1], &report[0], &report[1], &devNull}) {
            closeQuietly(*fd);
        }
    };
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0 ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        int error = errno;
        cleanup();
        fail(Error::pipe, errnoText("pipe2", error));
    }
    // Best effort: past the system's limits the pipe keeps its default size.
    if (options.outputPipeBytes > 0) {
        (void)::fcntl(out[0], F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(options.outputPipeBytes, 1u << 30)));
    }
    if (options.stderrMode == Stderr::discard) {
        devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull < 0) {
            int error = errno;
            cleanup();
            fail(Error::spawn, errnoText("/dev/null", error));
        }
    }

    std::string executable = options.executable.string();
    std::vector<char*> argv;
    argv.push_back(executable.data());
    std::vector<std::string> arguments = options.arguments;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (options.environment) {
        environment = *options.environment;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }
    std::string directory = options.workingDirectory ? options.workingDirectory->string() : std::string();

    ChildSetup setup;
    setup.parent = ::getpid();
    setup.stdinFd = in[0];
    setup.stdoutFd = out[1];
    setup.stderrFd = options.stderrMode == Stderr::output       ? out[1]
                     : options.stderrMode == Stderr::descriptor ? options.stderrDescriptor
                                                                : devNull;
    setup.report = report[1];
    setup.directory = options.workingDirectory ? directory.c_str() : nullptr;
    setup.path = executable.c_str();
    setup.argv = argv.data();
    setup.envp = options.environment ? envp.data() : environ;

    // All signals stay blocked from the child's start until it has reset their dispositions.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = startChild(setup);
    const int startError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        cleanup();
        fail(Error::spawn, errnoText("clone", startError));
    }

    closeQuietly(in[0]);
    closeQuietly(out[1]);
    closeQuietly(report[1]);
    closeQuietly(devNull);
    // The report pipe closes at a successful exec; a failed one sends its errno first.
    int childError = 0;
    std::size_t got = 0;
    while (got < sizeof childError) {
        ssize_t n = ::read(report[0], reinterpret_cast<char*>(&childError) + got, sizeof childError - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    closeQuietly(report[0]);
    if (got > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        cleanup();
        fail(Error::spawn, errnoText(executable.c_str(), got == sizeof childError ? childError : EIO));
    }

    process->pid_ = pid;
    process->control_->pid = pid;
    process->stdinFd_ = std::exchange(in[1], -1);
    process->stdoutFd_ = std::exchange(out[0], -1);
    process->wakeRead_ = std::exchange(wake[0], -1);
    process->wakeWrite_ = std::exchange(wake[1], -1);
    process->pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec; -1 on old kernels
    setNonBlocking(process->stdinFd_);
    setNonBlocking(process->stdoutFd_);
    return process;
}

Process::~Process() {
    if (!reaped()) {
        kill();
        try {
            wait();
        } catch (...) {
            rethrowProgrammingError();
        }
    }
    cancelKillTimer();
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
    closeFd(pidFd_);
}

void Process::closeFd(int& fd) { closeQuietly(fd); }

void Process::Control::signalLocked(int signal) {
    // A child that left its group is still reached.
    if (::kill(-pid, signal) != 0 && errno == ESRCH) ::kill(pid, signal);
}

bool Process::Control::reapLocked() {
    if (reaped) return true;
    if (terminateRequested) {
        // Seen before it is reaped, the exited child still holds its group id: what is left of its
        // group (a grandchild ignoring SIGTERM) is stopped now, and the id cannot have been reused.
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        if (r == 0 && info.si_pid == 0) return false;
        if (r == 0) ::kill(-pid, SIGKILL);
    }
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;  // also on failure (ECHILD): the pid is no longer ours to signal
    if (r == pid) status = decode(raw);
    return true;
}

bool Process::reaped() {
    std::lock_guard lock(control_->mutex);
    return control_->reapLocked();
}

void Process::cancelKillTimer() {
    concurrency::TimerHandle timer;
    {
        std::lock_guard lock(control_->mutex);
        timer = std::exchange(killTimer_, concurrency::TimerHandle{});
    }
    if (timer) timers_->cancel(timer);
}

bool Process::terminate() {
    {
        std::lock_guard lock(control_->mutex);
        if (control_->terminateRequested.exchange(true)) return false;
        if (control_->reapLocked()) return false;
        control_->signalLocked(SIGTERM);
        // The escalation may outlive this Process; it holds only the shared control.
        killTimer_ = timers_->scheduleAfter(killGrace_, [control = control_] {
            std::lock_guard lock(control->mutex);
            if (control->killed || control->reapLocked()) return;
            control->signalLocked(SIGKILL);
            control->killed = true;
        });
    }
    wakeOwner();
    return true;
}

void Process::kill() {
    {
        std::lock_guard lock(control_->mutex);
        control_->terminateRequested = true;
        if (control_->reapLocked()) return;
        control_->signalLocked(SIGKILL);
        control_->killed = true;
    }
    wakeOwner();
}

void Process::wakeOwner() {
    if (wakeWrite_ < 0) return;
    char byte = 1;
    [[maybe_unused]] auto ignored = ::write(wakeWrite_, &byte, 1);  // a full pipe is already awake
}

Communication Process::communicate(ByteView input, std::size_t outputCap) {
    if (communicated_) fail(Error::io, "communicate called twice");
    communicated_ = true;
    SigpipeGuard sigpipe;
    Communication result;
    std::size_t written = 0;
    if (input.empty()) closeFd(stdinFd_);
    std::vector<std::uint8_t> chunk(kChunk);

    while (stdinFd_ >= 0 || stdoutFd_ >= 0) {
        const bool terminating = control_->terminateRequested;
        if (terminating && reaped()) break;  // a grandchild may hold stdout open; stop anyway

        pollfd fds[4];
        nfds_t count = 0;
        int inIndex = -1, outIndex = -1;
        if (stdinFd_ >= 0) {
            inIndex = static_cast<int>(count);
            fds[count++] = {stdinFd_, POLLOUT, 0};
        }
        if (stdoutFd_ >= 0) {
            outIndex = static_cast<int>(count);
            fds[count++] = {stdoutFd_, POLLIN, 0};
        }
        const nfds_t wakeIndex = count;
        fds[count++] = {wakeRead_, POLLIN, 0};
        int timeout = -1;
        if (terminating) {
            if (pidFd_ >= 0) {
                fds[count++] = {pidFd_, POLLIN, 0};  // its readiness ends the poll; the loop head reaps
            } else {
                timeout = 20;  // no pidfd: look for the exit often
            }
        }
        int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            fail(Error::io, errnoText("poll", errno));
        }
        if (ready == 0) continue;
        if (fds[wakeIndex].revents != 0) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }

        if (inIndex >= 0 && fds[inIndex].revents != 0) {
            std::size_t size = std::min(kChunk, input.size() - written);
            ssize_t n = ::write(stdinFd_, input.data() + written, size);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                if (written == input.size()) closeFd(stdinFd_);
            } else if (n < 0 && errno == EPIPE) {
                result.inputBroken = true;
                closeFd(stdinFd_);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                int error = errno;
                closeFd(stdinFd_);
                closeFd(stdoutFd_);
                fail(Error::io, errnoText("write to child", error));
            }
        }

        if (outIndex >= 0 && fds[outIndex].revents != 0) {
            ssize_t n = ::read(stdoutFd_, chunk.data(), chunk.size());
            if (n > 0) {
                result.output.insert(result.output.end(), chunk.begin(), chunk.begin() + n);
                if (result.output.size() > outputCap) {
                    result.output.resize(outputCap);
                    result.overCap = true;
                    closeFd(stdoutFd_);
                    closeFd(stdinFd_);
                }
            } else if (n == 0) {
                closeFd(stdoutFd_);
            } else if (errno != EAGAIN && errno != EINTR) {
                int error = errno;
                closeFd(stdinFd_);
                closeFd(stdoutFd_);
                fail(Error::io, errnoText("read from child", error));
            }
        }
    }
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    return result;
}

std::optional<ExitStatus> Process::tryWait() {
    std::optional<ExitStatus> status;
    {
        std::lock_guard lock(control_->mutex);
        if (control_->reapLocked()) status = control_->status;
    }
    if (status) cancelKillTimer();
    return status;
}

ExitStatus Process::wait() {
    int idleMs = 1;
    for (;;) {
        if (auto status = tryWait()) return *status;
        int timeout = -1;
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {wakeRead_, POLLIN, 0};
        if (pidFd_ >= 0) {
            fds[count++] = {pidFd_, POLLIN, 0};
        } else {
            timeout = idleMs;
            idleMs = std::min(idleMs * 2, 50);
        }
        int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno != EINTR) fail(Error::wait, errnoText("poll", errno));
        if (ready > 0 && fds[0].revents != 0) {
            char drain[64];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
    }
}

RunResult run(const SpawnOptions& spawn, ByteView input, const RunOptions& options) {
    RunResult result;
    if (options.cancellation.stop_requested()) {
        result.cancelled = true;
        return result;
    }

    // What the time-out and the cancellation handler reach; cleared before the process dies, so a late
    // time-out never touches it.
    struct Shared {
        std::mutex mutex;
        Process* process = nullptr;
        std::atomic<bool> timedOut{false};
        std::atomic<bool> cancelled{false};
        void stop(bool byTimeout) {
            (byTimeout ? timedOut : cancelled) = true;
            std::lock_guard lock(mutex);
            if (process != nullptr) process->terminate();
        }
    };
    auto shared = std::make_shared<Shared>();

    SpawnOptions launch = spawn;
    if (launch.timers == nullptr) launch.timers = options.timers;
    auto process = Process::spawn(launch);
    result.started = true;
    struct Detach {
        Shared& shared;
        ~Detach() {
            std::lock_guard lock(shared.mutex);
            shared.process = nullptr;
        }
    } detach{*shared};
    {
        std::lock_guard lock(shared->mutex);
        shared->process = process.get();
    }

    auto registration = concurrency::onCancel(options.cancellation, [shared] { shared->stop(false); });
    concurrency::TimerService& timers = options.timers != nullptr ? *options.timers : concurrency::TimerService::shared();
    concurrency::TimerHandle timer;
    if (options.timeout) timer = timers.scheduleAfter(*options.timeout, [shared] { shared->stop(true); });

    Communication communication = process->communicate(input, options.outputCap);
    if (communication.overCap) process->terminate();
    result.status = process->wait();
    timers.cancel(timer);
    registration.reset();

    result.output = std::move(communication.output);
    result.overCap = communication.overCap;
    result.inputBroken = communication.inputBroken;
    result.timedOut = shared->timedOut;
    result.cancelled = shared->cancelled;
    return result;
}

}  // namespace lumasift::process
