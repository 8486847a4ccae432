#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/TimerService.h"
#include "platform/process/Process.h"

using namespace lumasift;
using namespace lumasift::process;
using namespace std::chrono_literals;

namespace {

SpawnOptions child(std::vector<std::string> arguments) {
    SpawnOptions options;
    options.executable = LUMASIFT_RUNTIME_CHILD;
    options.arguments = std::move(arguments);
    options.killGrace = 200ms;
    return options;
}

std::string text(const Bytes& bytes) { return toString(bytes); }

// Waits (real time, generous) until pred holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A file a child writes once it is ready; removed with this object.
class Announcement {
public:
    explicit Announcement(const std::string& name)
        : path_(::testing::TempDir() + "lumasift-process-" + std::to_string(::getpid()) + "-" + name) {
        std::remove(path_.c_str());
    }
    ~Announcement() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    // Waits for the file and returns its text.
    std::string await() const {
        std::string content;
        bool arrived = eventually([&] {
            std::ifstream in(path_);
            if (!in) return false;
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return true;
        });
        EXPECT_TRUE(arrived) << path_;
        return content;
    }

private:
    std::string path_;
};

// While it lives, orphaned descendants are re-parented to this process, so a test can wait for the end
// of a grandchild whose parent died.
class Subreaper {
public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

// The raw wait status of an adopted orphan once it has ended, or nothing after 20 s (it is then
// killed and reaped, so no test leaves it behind).
std::optional<int> endOfOrphan(pid_t pid) {
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (ended) return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

bool killedBy(std::optional<int> status, int signal) {
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

}  // namespace

TEST(Process, EchoesStdinAndReportsExitStatus) {
    auto result = run(child({"echo"}), asBytes("hello, helper"));
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.status.success());
    EXPECT_EQ(text(result.output), "hello, helper");
    EXPECT_FALSE(result.timedOut || result.cancelled || result.overCap || result.inputBroken);
}

TEST(Process, LargeInputAndLargeOutputDoNotDeadlock) {
    // The child writes 8 MiB before it reads a byte; the parent writes 8 MiB before it could read.
    std::string input(8 << 20, 'i');
    auto result = run(child({"flood-then-echo", std::to_string(8 << 20)}), asBytes(input), {.outputCap = 32 << 20});
    EXPECT_TRUE(result.status.success());
    ASSERT_EQ(result.output.size(), std::size_t{16} << 20);
    EXPECT_EQ(result.output.front(), 'x');
    EXPECT_EQ(result.output.back(), 'i');
}

// A child that prints megabytes gets the larger pipe it is given, and its output comes whole through it.
TEST(Process, TheOutputPipeTakesTheSizeAsked) {
    auto plain = run(child({"pipe-size"}), {});
    auto larger = child({"pipe-size"});
    larger.outputPipeBytes = 1 << 20;
    auto asked = run(larger, {});
    ASSERT_TRUE(plain.status.success() && asked.status.success());
    EXPECT_EQ(text(asked.output), "1048576");
    EXPECT_LT(std::stoll(text(plain.output)), 1 << 20);

    auto flood = child({"flood", std::to_string(3 << 20)});
    flood.outputPipeBytes = 1 << 20;
    auto result = run(flood, {});
    EXPECT_TRUE(result.status.success());
    EXPECT_EQ(result.output.size(), std::size_t{3} << 20);
}

TEST(Process, ExactlyTheCapIsAllowedOneByteMoreIsNot) {
    auto exact = run(child({"flood", "100000"}), {}, {.outputCap = 100000});
    EXPECT_FALSE(exact.overCap);
    EXPECT_EQ(exact.output.size(), 100000u);
    auto over = run(child({"flood", "100001"}), {}, {.outputCap = 100000});
    EXPECT_TRUE(over.overCap);
    EXPECT_EQ(over.output.size(), 100000u);
}

TEST(Process, WritingFarPastTheCapStopsTheChild) {
    auto result = run(child({"flood", "1000000000000"}), {}, {.outputCap = 1 << 20});
    EXPECT_TRUE(result.overCap);
    EXPECT_FALSE(result.status.success());
    EXPECT_EQ(result.output.size(), std::size_t{1} << 20);
}

TEST(Process, ChildExitingWithoutReadingDoesNotRaiseSigpipe) {
    std::string input(4 << 20, 'i');  // far more than a pipe buffer
    auto result = run(child({"exit", "3"}), asBytes(input));
    EXPECT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, 3);
    EXPECT_TRUE(result.inputBroken);
    // Still alive, and no SIGPIPE was left pending on this thread.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, NonZeroExitIsReported) {
    auto result = run(child({"exit", "7"}), {});
    EXPECT_FALSE(result.status.success());
    EXPECT_TRUE(result.status.exited);
    EXPECT_EQ(result.status.code, 7);
}

TEST(Process, TimeOutOnAManualClockTerminatesASleepingChild) {
    concurrency::ManualClock clock;
    concurrency::TimerService timers(clock);
    std::thread advancer([&] {
        while (timers.pendingCount() == 0) std::this_thread::sleep_for(1ms);
        clock.advance(20s);  // no test waits out a 20-second deadline
    });
    auto result = run(child({"sleep"}), asBytes("ignored"), {.timeout = 20s, .timers = &timers});
    advancer.join();
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.cancelled);
    EXPECT_TRUE(result.status.signaled);
    EXPECT_EQ(result.status.signal, SIGTERM);
}

TEST(Process, ChildIgnoringSigtermIsKilledExactlyAfterTheGrace) {
    // Time-out and grace both run on the manual clock: SIGTERM at 20 s, SIGKILL 200 ms later.
    concurrency::ManualClock clock;
    concurrency::TimerService timers(clock);
    Announcement ready("ignore-term");
    auto running = std::async(std::launch::async, [&] {
        return run(child({"ignore-term", ready.path()}), {}, {.timeout = 20s, .timers = &timers});
    });
    ready.await();
    ASSERT_EQ(timers.pendingCount(), 1u);  // the time-out
    clock.advance(20s);
    EXPECT_EQ(timers.pendingCount(), 1u);  // the time-out ran; the SIGKILL waits out the grace
    clock.advance(199ms);
    EXPECT_EQ(timers.pendingCount(), 1u);
    clock.advance(1ms);
    EXPECT_EQ(timers.pendingCount(), 0u);
    if (timers.pendingCount() != 0) clock.advance(1h);  // a wrong grace still ends the run
    auto result = running.get();
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.status.signaled);
    EXPECT_EQ(result.status.signal, SIGKILL);
    EXPECT_EQ(text(result.output), "ready\n");
}

TEST(Process, AFinishedRunLeavesNoTimerBehind) {
    concurrency::ManualClock clock;
    concurrency::TimerService timers(clock);
    auto result = run(child({"echo"}), asBytes("x"), {.timeout = 20s, .timers = &timers});
    EXPECT_TRUE(result.status.success());
    EXPECT_EQ(timers.pendingCount(), 0u);
    // A child that obeys SIGTERM and is reaped drops its pending SIGKILL too.
    auto process = Process::spawn([&] {
        auto options = child({"sleep"});
        options.timers = &timers;
        return options;
    }());
    EXPECT_TRUE(process->terminate());
    EXPECT_EQ(timers.pendingCount(), 1u);
    EXPECT_EQ(process->wait().signal, SIGTERM);
    EXPECT_EQ(timers.pendingCount(), 0u);
}

TEST(Process, TerminationStopsTheChildsWholeGroup) {
    // The child starts a grandchild. SIGTERM goes to both; a grandchild that ignores it is killed when
    // the child is reaped (the child obeyed) or at the end of the grace (the child ignored it too).
    struct Case {
        const char* child;
        const char* grandchild;
        int grandchildEnd;
    };
    const Case cases[] = {
        {"obey", "obey", SIGTERM},
        {"ignore", "obey", SIGTERM},
        {"obey", "ignore", SIGKILL},
        {"ignore", "ignore", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.child) + " / " + c.grandchild);
        Subreaper subreaper;
        concurrency::ManualClock clock;
        concurrency::TimerService timers(clock);
        Announcement grandchild("grandchild");
        auto running = std::async(std::launch::async, [&] {
            return run(child({"grandchild", grandchild.path(), c.child, c.grandchild}), {},
                       {.timeout = 20s, .timers = &timers});
        });
        const pid_t pid = static_cast<pid_t>(std::stol("0" + grandchild.await()));
        ASSERT_GT(pid, 0);
        clock.advance(20s);
        if (std::string(c.child) == "ignore") clock.advance(200ms);
        auto result = running.get();
        EXPECT_TRUE(result.timedOut);
        EXPECT_TRUE(killedBy(endOfOrphan(pid), c.grandchildEnd)) << "the grandchild survived its run or ended otherwise";
    }
}

TEST(Process, ChildEndsWhenItsParentDies) {
    // The parent is a real process that spawns a child the way the application does, and then is
    // killed without any chance to clean up.
    Subreaper subreaper;
    Announcement spawned("spawner");
    auto parent = Process::spawn(child({"spawner", spawned.path()}));
    const pid_t pid = static_cast<pid_t>(std::stol("0" + spawned.await()));
    ASSERT_GT(pid, 0);
    parent->kill();
    EXPECT_EQ(parent->wait().signal, SIGKILL);
    EXPECT_TRUE(killedBy(endOfOrphan(pid), SIGKILL)) << "the child outlived its parent";
}

TEST(Process, CancellationTerminatesTheChild) {
    concurrency::CancellationSource source;
    concurrency::ManualClock clock;
    concurrency::TimerService timers(clock);
    std::thread canceller([&] {
        // The time-out is scheduled once the child runs.
        while (timers.pendingCount() == 0) std::this_thread::sleep_for(1ms);
        source.cancel();
    });
    auto result = run(child({"sleep"}), {}, {.timeout = 20s, .timers = &timers, .cancellation = source.token()});
    canceller.join();
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.status.signaled);
}

TEST(Process, AlreadyCancelledNeverStarts) {
    concurrency::CancellationSource source;
    source.cancel();
    auto result = run(child({"echo"}), asBytes("x"), {.cancellation = source.token()});
    EXPECT_FALSE(result.started);
    EXPECT_TRUE(result.cancelled);
}

TEST(Process, StartingAChildLeavesThisProcesssMemoryAsItWas) {
    // A child started by fork would make every page of this process copy-on-write, so the first write to
    // each page afterwards takes a page fault (on every thread, the window's among them).
    constexpr std::size_t kBytes = 32 << 20;
    std::vector<char> written(kBytes, 1);
    ASSERT_TRUE(run(child({"exit", "0"}), {}).status.success());
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    for (std::size_t at = 0; at < kBytes; at += 4096) written[at] = 2;
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    // 8,192 pages were written: a copy-on-write process faults on each.
    EXPECT_LT(after.ru_minflt - before.ru_minflt, 512);
}

TEST(Process, SpawnFailureIsTyped) {
    SpawnOptions options;
    options.executable = "/nonexistent/helper";
    try {
        Process::spawn(options);
        FAIL() << "spawned a missing file";
    } catch (const Failure<Error>& failure) {
        EXPECT_EQ(failure.code(), Error::spawn);
    }
}

TEST(Process, ChildInheritsNoDescriptorsAndDefaultSignals) {
    // Even a descriptor opened without O_CLOEXEC stays behind (a lock file would keep its flock).
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    signal(SIGPIPE, SIG_IGN);
    auto fds = run(child({"fds"}), {});
    auto signals = run(child({"sigpipe"}), {});
    signal(SIGPIPE, SIG_DFL);
    ::close(leaky);
    EXPECT_EQ(text(fds.output), "");
    EXPECT_EQ(text(signals.output), "default");
}

TEST(Process, EnvironmentAndWorkingDirectoryAreApplied) {
    auto options = child({"env", "LUMASIFT_PROBE"});
    options.environment = std::vector<std::string>{"LUMASIFT_PROBE=set/value"};
    EXPECT_EQ(text(run(options, {}).output), "set/value");
    auto inherited = run(child({"env", "LUMASIFT_PROBE"}), {});
    EXPECT_EQ(text(inherited.output), "(unset)");
    auto pwd = child({"pwd"});
    pwd.workingDirectory = "/tmp";
    EXPECT_EQ(text(run(pwd, {}).output), "/tmp");
}

TEST(Process, StderrIsDiscardedByDefault) {
    auto result = run(child({"stderr"}), {});
    EXPECT_EQ(text(result.output), "done");
    EXPECT_TRUE(result.status.success());
}

TEST(Process, StderrJoinsTheOutputWhenAsked) {
    auto options = child({"stderr"});
    options.stderrMode = Stderr::output;
    auto result = run(options, {});
    EXPECT_EQ(text(result.output), "to stderr\ndone");
    EXPECT_TRUE(result.status.success());
}

TEST(Process, TerminateIsIdempotentAndNeverSignalsAReapedChild) {
    auto process = Process::spawn(child({"sleep"}));
    EXPECT_FALSE(process->terminateRequested());
    EXPECT_TRUE(process->terminate());
    EXPECT_FALSE(process->terminate());
    auto status = process->wait();
    EXPECT_TRUE(status.signaled);
    EXPECT_EQ(process->wait().signal, status.signal);
    EXPECT_FALSE(process->terminate());
    process->kill();  // reaped: nothing is sent
    EXPECT_EQ(process->tryWait()->signal, SIGTERM);
}

TEST(Process, TerminateFromAnotherThreadWhileCommunicating) {
    Announcement ready("terminate-ignored");
    auto process = Process::spawn(child({"ignore-term", ready.path()}));
    std::thread stopper([&] {
        ready.await();
        process->terminate();
    });
    auto communication = process->communicate({}, 1024);
    stopper.join();
    auto status = process->wait();
    EXPECT_EQ(text(communication.output), "ready\n");
    EXPECT_TRUE(status.signaled);
    EXPECT_EQ(status.signal, SIGKILL);
}

TEST(Process, DestroyingARunningProcessKillsAndReapsIt) {
    pid_t pid;
    {
        auto process = Process::spawn(child({"sleep"}));
        pid = process->pid();
        EXPECT_FALSE(process->tryWait().has_value());
    }
    EXPECT_EQ(::kill(pid, 0), -1);  // gone: not even a zombie
}
