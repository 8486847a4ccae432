/*
 * Runs the guarded helper call against a scripted child process and checks its arguments, limits,
 * log lines, cancellation and clean-up. Apart from the table of run options, a test gives
 * FakeHelper a JSON script, passes its host to runGuardedHelperRequest, then reads back the
 * launches, requests and arguments that the fake recorded. Time-outs and the grace after SIGTERM
 * run on the fake's clock, so a test that needs them starts the call on another thread and moves
 * the clock itself. Such a test must first wait until the run has reached the wanted state, or the
 * clock or the cancellation would act too early.
 */
#include <gtest/gtest.h>

#include "tests/support/FailureOf.h"

#include <future>

#include "FakeHelper.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {
namespace {

using json::Json;
using testing::FakeHelper;
using testing::LogCapture;
namespace fs = std::filesystem;

// The extra value beside ok lets a comparison show that the whole reply object comes back, not
// just the flag.
constexpr const char* kAccepted = R"({"ok":true,"value":"x"})";

// Sets the cache root alone, so the defaults apply: 20 seconds and a reply cap of 16 MiB. The cap
// and time-out tests below count on both numbers.
HelperRunOptions plainOptions(const FakeHelper& fake) {
    HelperRunOptions options;
    options.cacheRoot = fake.cacheRoot();
    return options;
}

using lumasift::testing::failureOf;

// A library selection or an index root raises the limits from 20 s and 16 MiB to 120 s and 64 MiB.
// An explicit time-out replaces the seconds but not the cap: an index root with 300.0 gives 300 s
// and still 64 MiB, while 5.0 alone gives 5 s and 16 MiB.
TEST(EngineHelperRunner, ArgumentsTimeOutAndCapFollowTheRunOptions) {
    struct Case {
        bool selection;
        std::optional<std::string> index;
        std::optional<double> timeout;
        std::vector<std::string> arguments;
        double seconds;
        std::size_t cap;
    };
    const Case cases[] = {
        {false, std::nullopt, std::nullopt, {"--cache-root", "/c"}, 20, 16 * kMiB},
        {true, std::nullopt, std::nullopt, {"--cache-root", "/c", "--library-selection"}, 120, 64 * kMiB},
        {false,
         "/c/PrivateIndex-1",
         std::nullopt,
         {"--cache-root", "/c", "--index-root", "/c/PrivateIndex-1"},
         120,
         64 * kMiB},
        {false, "/c/PrivateIndex-1", 300.0, {"--cache-root", "/c", "--index-root", "/c/PrivateIndex-1"}, 300, 64 * kMiB},
        {false, std::nullopt, 5.0, {"--cache-root", "/c"}, 5, 16 * kMiB},
    };
    for (const auto& c : cases) {
        HelperRunOptions options;
        options.cacheRoot = "/c";
        options.librarySelection = c.selection;
        if (c.index) options.indexRoot = *c.index;
        options.timeoutSeconds = c.timeout;
        EXPECT_EQ(helperArguments(options), c.arguments);
        EXPECT_EQ(helperTimeoutSeconds(options), c.seconds);
        EXPECT_EQ(helperReplyCap(options), c.cap);
    }
}

TEST(EngineHelperRunner, SendsTheWholeRequestAndReturnsTheAcceptedReply) {
    FakeHelper fake({{"mode", "reply"}, {"reply", kAccepted}});
    HelperRunOptions options = plainOptions(fake);
    options.librarySelection = true;
    // The padding makes the request larger than a usual pipe buffer, so it can't be handed over in
    // one write. The escaped slash would probably be lost if the request were parsed and encoded
    // again, so the comparison below also shows that the bytes travel unchanged.
    const std::string request = R"({"schemaVersion":1,"path":"a\/b","pad":")" + std::string(300000, 'p') + "\"}";
    Json reply = runGuardedHelperRequest(fake.host(), request, 64 * kMiB, options);
    EXPECT_EQ(reply, json::parse(kAccepted));
    EXPECT_EQ(fake.request(0), request);
    EXPECT_EQ(fake.arguments(0), Json({"--cache-root", fake.cacheRoot().string(), "--library-selection"}));
    EXPECT_EQ(fake.timers().pendingCount(), 0u) << "the time-out of a finished run is still pending";
}

// The 8 MiB argument limits the request; the reply is held to the separate 16 MiB cap from the
// options, and that cap is inclusive.
TEST(EngineHelperRunner, ReplyOfExactlyTheCapPassesAndOneByteMoreIsRejected) {
    FakeHelper fake({{"mode", "sized"}, {"replyBytes", 16 * kMiB}});
    Json reply = runGuardedHelperRequest(fake.host(), "{}", 8 * kMiB, plainOptions(fake));
    EXPECT_EQ(reply["ok"], true);

    // The helper stays alive after its reply, so the refusal must come from the byte count, and
    // the runner itself has to end the process.
    fake.configure({{"mode", "sized"}, {"replyBytes", 16 * kMiB + 1}, {"hangAfterReply", true}});
    EXPECT_EQ(failureOf<ReviewFailure>([&] { runGuardedHelperRequest(fake.host(), "{}", 8 * kMiB, plainOptions(fake)); }),
              ReviewFailure::engineRejected);
    ASSERT_EQ(fake.launches().size(), 2u);
    EXPECT_TRUE(FakeHelper::gone(fake.launches()[1]));
}

// A reply is accepted when it is one complete JSON object with a boolean true under ok and the
// exit status is 0. The log line takes only code and message, each replaced by "none" when absent,
// not a string or not parseable: the number 7 as code gives "none", and the title never appears.
// Control characters are written as visible escapes, so a newline becomes \x0a and can't split the
// line.
TEST(EngineHelperRunner, RejectionsAreLoggedWithStatusCodeAndMessageOnly) {
    struct Case {
        const char* name;
        std::string reply;
        int exitCode;
        const char* line;
    };
    const Case cases[] = {
        {"ok false", R"({"ok":false,"code":"changed_cache","message":"file changed","title":"secret"})", 0,
         "helper rejected request: status=0 code=changed_cache message=file changed"},
        {"nothing, status 3", "", 3, "helper rejected request: status=3 code=none message=none"},
        {"ok as a string", R"({"ok":"true","code":7})", 0, "helper rejected request: status=0 code=none message=none"},
        {"a list", R"([{"ok":true}])", 0, "helper rejected request: status=0 code=none message=none"},
        {"a fragment", R"({"ok":true,"code":"x")", 0, "helper rejected request: status=0 code=none message=none"},
        {"two objects", R"({"ok":true} {"ok":true})", 0, "helper rejected request: status=0 code=none message=none"},
        {"valid reply, status 1", R"({"ok":true,"code":"late","message":"m"})", 1,
         "helper rejected request: status=1 code=late message=m"},
        {"control characters", "{\"ok\":false,\"code\":\"a\\nb\",\"message\":\"c\\rd\"}", 2,
         "helper rejected request: status=2 code=a\\x0ab message=c\\x0dd"},
    };
    for (const auto& c : cases) {
        FakeHelper fake({{"mode", "reply"}, {"reply", c.reply}, {"exitCode", c.exitCode}});
        LogCapture capture;
        EXPECT_EQ(
            failureOf<ReviewFailure>([&] { runGuardedHelperRequest(fake.host(), "{}", 8 * kMiB, plainOptions(fake)); }),
            ReviewFailure::engineRejected)
            << c.name;
        // Comparing with a list of one line also catches a rejection that is logged twice or logs
        // something extra.
        EXPECT_EQ(capture.engineLines(), std::vector<std::string>{c.line}) << c.name;
    }
}

// Fixes the order of the checks: a usable helper file first, then the request size, then the
// launch. A test that changes this order changes which error the caller sees.
TEST(EngineHelperRunner, RefusesMissingHelpersOversizedRequestsAndFailedLaunches) {
    FakeHelper fake({{"mode", "reply"}, {"reply", kAccepted}});
    const std::string large(1025, ' ');
    // A missing helper wins over an oversized request.
    EngineHost missing = fake.host();
    missing.bundle = fake.root() / "Elsewhere.app";
    EXPECT_EQ(failureOf<ReviewFailure>([&] { runGuardedHelperRequest(missing, large, 1024, plainOptions(fake)); }),
              ReviewFailure::helperUnavailable);

    EngineHost notExecutable = fake.host();
    notExecutable.bundle = fake.root() / "Plain.app";
    fs::create_directories((notExecutable.bundle / kEngineHelperRelativePath).parent_path());
    // The file exists but lacks execute permission, which counts as unavailable and not as a
    // failed launch.
    testing::writeText(notExecutable.bundle / kEngineHelperRelativePath, "#!/bin/sh\n");
    EXPECT_EQ(failureOf<ReviewFailure>([&] { runGuardedHelperRequest(notExecutable, "{}", 1024, plainOptions(fake)); }),
              ReviewFailure::helperUnavailable);

    // An executable file that cannot be started fails at launch with the launch error.
    fs::permissions(notExecutable.bundle / kEngineHelperRelativePath, fs::perms::owner_all);
    testing::writeText(notExecutable.bundle / kEngineHelperRelativePath, "#!/nonexistent/interpreter\n");
    EXPECT_EQ(failureOf<process::Error>([&] { runGuardedHelperRequest(notExecutable, "{}", 1024, plainOptions(fake)); }),
              process::Error::spawn);

    EXPECT_EQ(failureOf<ReviewFailure>([&] { runGuardedHelperRequest(fake.host(), large, 1024, plainOptions(fake)); }),
              ReviewFailure::engineRejected);
    // The limit is inclusive, so 1024 bytes pass where 1025 were refused. A request of blanks is
    // accepted too, because the runner does not require it to be JSON.
    EXPECT_NO_THROW(runGuardedHelperRequest(fake.host(), std::string(1024, ' '), 1024, plainOptions(fake)));
    // The single launch belongs to the call just above; the oversized request never reached the
    // helper.
    EXPECT_EQ(fake.launches().size(), 1u);
}

TEST(EngineHelperRunner, CancellationBeforeLaunchStartsNothing) {
    FakeHelper fake({{"mode", "reply"}, {"reply", kAccepted}});
    concurrency::CancellationSource source;
    source.cancel();
    EXPECT_THROW(runGuardedHelperRequest(fake.host(), "{}", 1024, plainOptions(fake), source.token()), CancellationError);
    EXPECT_TRUE(fake.launches().empty());
}

TEST(EngineHelperRunner, CancellationDuringARunTerminatesAndReapsTheHelper) {
    for (bool ignoreSigterm : {false, true}) {
        FakeHelper fake({{"mode", "reply"}, {"hangBeforeReply", true}, {"ignoreSigterm", ignoreSigterm}});
        concurrency::CancellationSource source;
        auto run = std::async(std::launch::async, [&] {
            runGuardedHelperRequest(fake.host(), "{}", 1024, plainOptions(fake), source.token());
        });
        // The recorded request proves that the helper is running. Cancelling earlier could stop
        // the call before launch and miss the termination being tested.
        ASSERT_TRUE(FakeHelper::eventually([&] { return fs::exists(fake.helperFolder() / "request-0.json"); }));
        source.cancel();
        // One that ignores SIGTERM is killed at the end of the host's grace (300 ms on its clock).
        if (ignoreSigterm) fake.endGrace(run, 2);  // the time-out is still pending
        EXPECT_THROW(run.get(), CancellationError) << ignoreSigterm;
        // The call has already returned here, so the helper must be gone by the time the caller
        // sees the cancellation.
        EXPECT_TRUE(FakeHelper::gone(fake.launches().at(0))) << ignoreSigterm;
    }
}

TEST(EngineHelperRunner, TimeOutWinsEvenOverACompleteReply) {
    // The helper has written a valid reply but never exits; one ignores SIGTERM and needs SIGKILL.
    for (bool ignoreSigterm : {false, true}) {
        FakeHelper fake(
            {{"mode", "reply"}, {"reply", kAccepted}, {"hangAfterReply", true}, {"ignoreSigterm", ignoreSigterm}});
        auto run =
            std::async(std::launch::async, [&] { runGuardedHelperRequest(fake.host(), "{}", 1024, plainOptions(fake)); });
        // Both conditions matter before the clock moves. A time-out scheduled after the advance
        // would count from the later time, and the 19 + 1 seconds below would not reach it.
        ASSERT_TRUE(FakeHelper::eventually([&] { return fake.replied(0) && fake.timers().pendingCount() == 1; }));
        // One second short of the default 20: the timer must still be pending and the run
        // unfinished. The next second reaches the limit.
        fake.clock().advance(std::chrono::seconds(19));
        EXPECT_EQ(fake.timers().pendingCount(), 1u);  // the time-out has not run
        EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        fake.clock().advance(std::chrono::seconds(1));
        // The time-out has fired by now, so unlike in the cancelled run above only the grace is
        // left to wait for.
        if (ignoreSigterm) fake.endGrace(run, 1);
        EXPECT_EQ(failureOf<ReviewFailure>([&] { run.get(); }), ReviewFailure::timedOut) << ignoreSigterm;
        EXPECT_TRUE(FakeHelper::gone(fake.launches().at(0)));
        EXPECT_EQ(fake.timers().pendingCount(), 0u);
    }
}

TEST(EngineHelperRunner, AHelperThatDoesNotReadItsInputFailsTheWrite) {
    FakeHelper fake({{"mode", "reply"}, {"reply", kAccepted}, {"skipStdin", true}});
    // At 4 MiB the request can't fit in the pipe's buffer, so the write can't succeed unless the
    // helper reads.
    const std::string request = "{\"pad\":\"" + std::string(4 * kMiB, 'p') + "\"}";
    try {
        runGuardedHelperRequest(fake.host(), request, 8 * kMiB, plainOptions(fake));
        // The helper's reply is valid in itself; the failed write must still decide the result.
        FAIL() << "the reply of a helper that skipped its input was accepted";
    } catch (const Failure<process::Error>& failure) {
        EXPECT_EQ(failure.code(), process::Error::io);
    }
    EXPECT_TRUE(FakeHelper::gone(fake.launches().at(0)));
    // Still here: no SIGPIPE ended the test process, which can still run a helper that reads.
    fake.configure({{"mode", "reply"}, {"reply", kAccepted}});
    EXPECT_EQ(runGuardedHelperRequest(fake.host(), "{}", 1024, plainOptions(fake)), json::parse(kAccepted));
}

TEST(EngineHelperRunner, AConcurrentHelperNeverHoldsAnotherRunsPipes) {
    // A slow helper runs while a second, never-ending helper starts; the first run still ends when
    // its own helper exits, because the second inherited none of its pipe ends.
    FakeHelper slow({{"mode", "reply"}, {"reply", kAccepted}});
    const fs::path go = slow.root() / "go";
    // Configured a second time because the path to wait for lies under the fake's own root, which
    // is known only once the fake exists.
    slow.configure({{"mode", "reply"}, {"reply", kAccepted}, {"waitFor", go.string()}});
    FakeHelper stuck({{"mode", "reply"}, {"hangBeforeReply", true}});
    concurrency::CancellationSource stopStuck;
    auto first = std::async(std::launch::async,
                            [&] { return runGuardedHelperRequest(slow.host(), "{}", 1024, plainOptions(slow)); });
    // The first run's pipes must be open before the second helper starts, or there would be
    // nothing for it to inherit.
    ASSERT_TRUE(FakeHelper::eventually([&] { return !slow.launches().empty(); }));
    auto second = std::async(std::launch::async, [&] {
        runGuardedHelperRequest(stuck.host(), "{}", 1024, plainOptions(stuck), stopStuck.token());
    });
    ASSERT_TRUE(FakeHelper::eventually([&] { return !stuck.launches().empty(); }));
    testing::writeText(go, "");  // the slow helper replies only now, while the stuck one runs
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(first.get(), json::parse(kAccepted));
    // The second run is still going after the first has finished, which proves that the two really
    // overlapped.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    // The stuck helper never ends by itself and nobody moves its clock, so without this the get
    // below would block.
    stopStuck.cancel();
    EXPECT_THROW(second.get(), CancellationError);
}

}  // namespace
}  // namespace lumasift
