// The recovery fixture checks: the identity file's refusals, an interrupted advance process that exits 0
// and leaves its attempt open for the next advance, and a resume-then-cancel whose cursor no longer moves.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "Lumasift_Direct/QA/RecoveryFixtureChecks.h"
#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/concurrency/TimerService.h"
#include "StoreCore/Review/SyntheticCheckpoint.h"
#include "tests/support/TempFolder.h"

namespace lumasift::qa {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the recovery phases through a journal under a temporary data root and reads the journal
// back to confirm what they report. Tests begin with prepared(), which records the run and the
// identity file that later phases are held to. One test then lets a separate process, this check
// program, break off an advance and continues in its own process, while another cancels a walk
// running on a worker. The shared link is LUMASIFT_APP_SUPPORT, which the child process inherits.
const fs::path kChecks = fs::path(LUMASIFT_BUILD_DIR) / "Lumasift.app/Contents/MacOS/LumasiftQAChecks";

EngineHost builtEngine() {
    EngineHost host;
    host.bundle = fs::path(LUMASIFT_BUILD_DIR) / "Lumasift.app";
    return host;
}

class RecoveryFixtureChecksTest : public ::testing::Test {
protected:
    // The variable must be set before any phase runs, because the journal and the identity file
    // are found through it.
    void SetUp() override { ::setenv("LUMASIFT_APP_SUPPORT", support_.path().c_str(), 1); }
    void TearDown() override { ::unsetenv("LUMASIFT_APP_SUPPORT"); }

    static std::string prepared() {
        std::ostringstream out;
        RecoveryFixtureChecks::prepare(out);
        return out.str();
    }
    static void writeIdentity(const std::string& text) {
        std::ofstream(RecoveryFixtureChecks::root() / RecoveryFixtureChecks::kExpectedSelectionFile) << text;
    }
    // Turns the outcome into text so that one comparison covers it: "passed", the message of a
    // failed check, or what() of another exception. An unexpected exception therefore can't be
    // mistaken for the refusal.
    static std::string checkMessage(const SyntheticCheckpoint& checkpoint) {
        try {
            RecoveryFixtureChecks::checkExpectedSelection(checkpoint);
        } catch (const std::exception& error) {
            return checkFailureMessage(error).value_or(error.what());
        }
        return "passed";
    }

    testing::TempFolder support_;
};

TEST_F(RecoveryFixtureChecksTest, TheIdentityCheckAcceptsOnlyTheRecordedRunAndFingerprint) {
    prepared();
    // The journal holds a checkpoint to dereference because prepared() has run.
    const SyntheticCheckpoint checkpoint = *RecoveryFixtureChecks::journal()->load();
    const std::string run = checkpoint.runID;
    const std::string fingerprint = checkpoint.selectionFingerprint;
    EXPECT_EQ(checkMessage(checkpoint), "passed");

    const std::string refused = "selection identity unchanged across processes";
    // These cover a foreign run, a wrong fingerprint, a missing fingerprint, an empty object and
    // an array. The two rows with an extra member are refused because its value is a number; the
    // keys "extra" and "zz" sort before and after the required ones, so both positions are tried.
    const std::string cases[] = {
        R"({"run":"00000000-0000-4000-8000-000000000000","fingerprint":")" + fingerprint + R"("})",
        R"({"run":")" + run + R"(","fingerprint":"0000"})",
        R"({"run":")" + run + R"(","fingerprint":")" + fingerprint + R"(","extra":1})",
        R"({"run":")" + run + R"(","fingerprint":")" + fingerprint + R"(","zz":1})",
        R"({"run":")" + run + R"("})",
        R"({})",
        R"([")" + run + R"(",")" + fingerprint + R"("])",
    };
    for (const std::string& text : cases) {
        // Only the file changes from row to row. The checkpoint in memory stays the same, so the
        // text alone decides the result.
        writeIdentity(text);
        EXPECT_EQ(checkMessage(checkpoint), refused) << text;
    }
    // Extra string members are ignored.
    writeIdentity(R"({"run":")" + run + R"(","fingerprint":")" + fingerprint + R"(","note":"x"})");
    EXPECT_EQ(checkMessage(checkpoint), "passed");
}

// The first prepare leaves the run in stage processing, which counts as unfinished. The second
// must throw before it touches the identity file, since later phases compare their selection with
// that file.
TEST_F(RecoveryFixtureChecksTest, PrepareOverAnUnfinishedRunIsRefusedAndKeepsTheIdentity) {
    const std::string first = prepared();
    EXPECT_EQ(first,
              R"({"actionsAuthorized":false,"cursor":0,"passed":true,"photosAccessed":false,"requiresRevalidation":true,)"
              R"("resumeCount":0,"sameSelection":true,"selectionCount":1000,"skipped":0,"stage":"processing",)"
              R"("syntheticOnly":true})"
              "\n");
    const fs::path identity = RecoveryFixtureChecks::root() / RecoveryFixtureChecks::kExpectedSelectionFile;
    std::stringstream before;
    before << std::ifstream(identity).rdbuf();
    EXPECT_THROW(prepared(), Failure<ScanRecoveryError>);
    std::stringstream after;
    after << std::ifstream(identity).rdbuf();
    EXPECT_EQ(after.str(), before.str());
}

// Runs "recovery advance-interrupted" as a process of its own over this test's data root; its output line.
std::string runInterruptedAdvance(int& status) {
    // The quotes keep a build path with spaces in one piece for the shell. Standard error is
    // dropped so that the text returned is what the program printed as its result.
    const std::string command = "'" + kChecks.string() + "' recovery advance-interrupted 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    // The status keeps the caller's -1 here, so a pipe that fails to open can't pass for exit code
    // 0.
    if (!pipe) return {};
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    const int raw = ::pclose(pipe);
    // The value from pclose is a wait status and has to be decoded. A normal exit gives its code,
    // and an end by signal 9 gives 137, following the shell's convention.
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return out;
}

// The broken-off process stores cursor 100 with one resume. The next advance takes that run over,
// counts a second resume and pauses at 350.
TEST_F(RecoveryFixtureChecksTest, AnInterruptedAdvanceExitsZeroWithItsAttemptOpenAndTheNextAdvanceResumes) {
    ASSERT_TRUE(fs::exists(kChecks)) << "the check entry is not built";
    prepared();
    int status = -1;
    const std::string line = runInterruptedAdvance(status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(line.find(R"("interruptedBeforeCleanup":true)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("cursor":100,)"), std::string::npos) << line;
    // Kept for its lease, which the last check presents again. The range offered there starts at
    // 350, the journal's current cursor, so a wrong position can't be the reason for the refusal.
    const SyntheticCheckpoint interrupted = *RecoveryFixtureChecks::journal()->load();
    EXPECT_EQ(interrupted.stage, RecoveryStage::processing);  // never paused: the attempt is still open
    EXPECT_EQ(interrupted.cursor, 100);
    EXPECT_EQ(interrupted.resumeCount, 1);

    std::ostringstream out;
    RecoveryFixtureChecks::advanceProcess(false, out);
    EXPECT_EQ(
        out.str(),
        R"({"actionsAuthorized":false,"cursor":350,"passed":true,"photosAccessed":false,"requiresRevalidation":true,)"
        R"("resumeCount":2,"sameSelection":true,"selectionCount":1000,"skipped":20,"stage":"paused",)"
        R"("syntheticOnly":true})"
        "\n");
    // The interrupted process's attempt can record nothing any more.
    EXPECT_THROW(RecoveryFixtureChecks::journal()->advance(interrupted.lease(), 350, 375), Failure<ScanRecoveryError>);
}

// After a cancel the journal must stand exactly where the printed summary says. A batch recorded
// later would move the stored cursor past the printed one and break the last comparison.
TEST_F(RecoveryFixtureChecksTest, AfterTheCancelTheJournalCursorStaysWhereTheSummarySaysAndNoResultIsShown) {
    prepared();
    const std::int64_t start = RecoveryFixtureChecks::journal()->load()->cursor;
    concurrency::ManualMainExecutor executor;
    concurrency::ManualClock clock;
    concurrency::TimerService timers(clock);
    std::ostringstream out;
    QAPhaseOptions options{&timers, builtEngine(), &out};

    concurrency::MainTask<void> phase =
        RecoveryFixtureChecks::resumeThenCancel(concurrency::TaskContext(executor), options);
    // The walk runs on a worker; the phase's polls and its wait after the cancel run on the manual clock,
    // which moves only after the journal has recorded a batch, so the cancel always comes after progress.
    ASSERT_TRUE(executor.runUntil([&] { return RecoveryFixtureChecks::journal()->load()->cursor > start; }, 20000ms));
    while (!phase.done()) {
        // Both steps are needed. Advancing the clock makes the phase's timers due, and running the
        // executor lets the phase continue from them.
        executor.runUntil([&] { return phase.done(); }, 1ms);
        clock.advance(10ms);
    }
    // A check that failed inside the phase surfaces here, because get() rethrows it.
    ASSERT_NO_THROW(phase.get());

    const SyntheticCheckpoint settled = *RecoveryFixtureChecks::journal()->load();
    EXPECT_GT(settled.cursor, start);
    EXPECT_EQ(settled.stage, RecoveryStage::paused);
    EXPECT_EQ(settled.resumeCount, 1);
    const std::string line = out.str();
    EXPECT_NE(line.find(R"("cancelled":true)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("lateWritesRejected":true)"), std::string::npos) << line;
    // The comma closes the number, so a cursor of 100 would not be found in a line that says 1000.
    EXPECT_NE(line.find("\"cursor\":" + std::to_string(settled.cursor) + ","), std::string::npos) << line;
}

}  // namespace
}  // namespace lumasift::qa
