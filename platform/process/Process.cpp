#include "platform/process/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actionsReady = false;
    bool attrReady = false;
    ~SpawnResources() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attrReady) posix_spawnattr_destroy(&attr);
    }
};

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

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int wake[2] = {-1, -1};
    auto cleanup = [&] {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &wake[0], &wake[1]}) closeQuietly(*fd);
    };
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        int error = errno;
        cleanup();
        fail(Error::pipe, errnoText("pipe2", error));
    }

    SpawnResources res;
    int rc = posix_spawn_file_actions_init(&res.actions);
    res.actionsReady = rc == 0;
    if (rc == 0) rc = posix_spawnattr_init(&res.attr);
    res.attrReady = res.actionsReady && rc == 0;
    // dup2 onto 0 and 1 clears close-on-exec on the copies; the originals close at exec.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&res.actions, in[0], STDIN_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&res.actions, out[1], STDOUT_FILENO);
    if (rc == 0 && options.stderrMode == Stderr::discard) {
        rc = posix_spawn_file_actions_addopen(&res.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0 && options.workingDirectory) {
        rc = posix_spawn_file_actions_addchdir_np(&res.actions, options.workingDirectory->c_str());
    }
    // Descriptors someone opened without O_CLOEXEC (a library, a lock file) do not reach the child.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&res.actions, STDERR_FILENO + 1);
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&res.attr, &mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&res.attr, &defaults);
    if (rc == 0) rc = posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) {
        cleanup();
        fail(Error::spawn, errnoText("posix_spawn setup", rc));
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

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, executable.c_str(), &res.actions, &res.attr, argv.data(),
                       options.environment ? envp.data() : environ);
    if (rc != 0) {
        cleanup();
        fail(Error::spawn, errnoText(executable.c_str(), rc));
    }
    process->pid_ = pid;
    closeQuietly(in[0]);
    closeQuietly(out[1]);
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
    bool needWait;
    {
        std::lock_guard lock(mutex_);
        needWait = !reaped_;
    }
    if (needWait) {
        kill();
        try {
            wait();
        } catch (...) {
        }
    }
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
    closeFd(pidFd_);
}

void Process::closeFd(int& fd) { closeQuietly(fd); }

bool Process::reapLocked() {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped_ = true;  // also on failure (ECHILD): the pid is no longer ours to signal
    if (r == pid_) status_ = decode(status);
    return true;
}

bool Process::reaped() {
    std::lock_guard lock(mutex_);
    return reapLocked();
}

bool Process::terminate() {
    {
        std::lock_guard lock(mutex_);
        if (terminateRequested_.exchange(true)) return false;
        if (reapLocked()) return false;
        ::kill(pid_, SIGTERM);
        killAt_ = std::chrono::steady_clock::now() + killGrace_;
    }
    wakeOwner();
    return true;
}

void Process::kill() {
    {
        std::lock_guard lock(mutex_);
        terminateRequested_ = true;
        if (reapLocked()) return;
        ::kill(pid_, SIGKILL);
        killed_ = true;
        killAt_ = std::chrono::steady_clock::now();
    }
    wakeOwner();
}

void Process::wakeOwner() {
    if (wakeWrite_ < 0) return;
    char byte = 1;
    [[maybe_unused]] auto ignored = ::write(wakeWrite_, &byte, 1);  // a full pipe is already awake
}

void Process::escalateIfDue() {
    std::lock_guard lock(mutex_);
    if (killed_ || !killAt_ || std::chrono::steady_clock::now() < *killAt_) return;
    if (reapLocked()) return;
    ::kill(pid_, SIGKILL);
    killed_ = true;
}

int Process::pollTimeoutMs() {
    std::lock_guard lock(mutex_);
    if (!killAt_ || killed_) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*killAt_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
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
        escalateIfDue();
        if (terminateRequested_ && reaped()) break;  // a grandchild may hold stdout open; stop anyway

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
        int timeout = pollTimeoutMs();
        if (terminateRequested_) {
            if (pidFd_ >= 0) {
                fds[count++] = {pidFd_, POLLIN, 0};  // its readiness ends the poll; the loop head reaps
            } else {
                timeout = timeout < 0 ? 20 : std::min(timeout, 20);  // no pidfd: look for the exit often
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
    std::lock_guard lock(mutex_);
    if (!reapLocked()) return std::nullopt;
    return status_;
}

ExitStatus Process::wait() {
    int idleMs = 1;
    for (;;) {
        escalateIfDue();
        {
            std::lock_guard lock(mutex_);
            if (reapLocked()) return status_;
        }
        int timeout = pollTimeoutMs();
        pollfd fds[2];
        nfds_t count = 0;
        fds[count++] = {wakeRead_, POLLIN, 0};
        if (pidFd_ >= 0) {
            fds[count++] = {pidFd_, POLLIN, 0};
        } else {
            timeout = timeout < 0 ? idleMs : std::min(timeout, idleMs);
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

    auto process = Process::spawn(spawn);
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
