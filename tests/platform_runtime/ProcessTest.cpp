#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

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

TEST(Process, ChildIgnoringSigtermIsKilledAfterTheGrace) {
    auto start = std::chrono::steady_clock::now();
    // The time-out leaves the child (slow to start under sanitizers) time to install its SIG_IGN.
    auto result = run(child({"ignore-term"}), {}, {.timeout = 1s});
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.status.signaled);
    EXPECT_EQ(result.status.signal, SIGKILL);
    EXPECT_EQ(text(result.output), "ready\n");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);  // time-out plus grace
}

TEST(Process, CancellationTerminatesTheChild) {
    concurrency::CancellationSource source;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        source.cancel();
    });
    auto result = run(child({"sleep"}), {}, {.cancellation = source.token()});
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
    auto process = Process::spawn(child({"ignore-term"}));
    std::thread stopper([&] {
        std::this_thread::sleep_for(1s);  // the child has ignored SIGTERM by then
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
