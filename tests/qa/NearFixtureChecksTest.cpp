// The near fixture checks: which LM_NEAR_QA_PROFILE values name the root, and a restore phase that runs
// before any run phase failing at its first check without printing.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <string>

#include "Lumasift_Direct/QA/NearFixtureChecks.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/concurrency/TimerService.h"
#include "tests/support/TempFolder.h"

namespace lumasift::qa {
namespace {

using namespace std::chrono_literals;

// Checks how the fixture root gets its name and how a restore phase behaves with nothing saved.
// Names go through NearFixtureChecks::profile directly and then through the environment, where
// fixtureRoot combines the data root with the accepted name or the fallback. The second test runs
// the restore as a task on a manual executor until it is done and inspects the failure it carries.
// Both point LUMASIFT_APP_SUPPORT at a temporary folder while they run and unset it at the end.
TEST(NearFixtureProfileTest, OnlyShortRunsOfLettersMarksDigitsAndHyphensNameTheProfile) {
    const std::string fallback = "NearProcessQA-v2";
    const std::string e_acute = "e\xCC\x81";  // "e" and a combining acute accent: two scalars, one character
    std::string sixtyFourAccented;
    // This makes 64 characters out of 128 scalars and 192 bytes. A limit counted in scalars or
    // bytes would refuse it, so the row that accepts it pins the unit.
    for (int i = 0; i < 64; ++i) sixtyFourAccented += e_acute;
    struct Case {
        const char* name;
        std::string value;
        bool used;
    };
    const Case cases[] = {
        {"letters, digits and hyphens", "Near-QA-2", true},
        {"64 characters", std::string(64, 'a'), true},
        {"Thai letters and vowel marks", "\xE0\xB8\x97\xE0\xB8\x94\xE0\xB8\xAA\xE0\xB8\xAD\xE0\xB8\x9A-1", true},
        {"Arabic-Indic digit", "QA\xD9\xA3", true},
        {"64 characters of two scalars each", sixtyFourAccented, true},
        {"empty", "", false},
        {"65 characters", std::string(65, 'a'), false},
        {"65 characters of two scalars each", sixtyFourAccented + e_acute, false},
        {"slash", "a/b", false},
        {"underscore", "a_b", false},
        {"dot", "..", false},
        {"space", "a b", false},
        {"emoji", "QA\xF0\x9F\x98\x80", false},
        {"not UTF-8", "QA\xFF", false},
    };
    for (const Case& c : cases) {
        // A refused value is replaced as a whole, never repaired: "a_b" gives NearProcessQA-v2,
        // not "ab".
        EXPECT_EQ(NearFixtureChecks::profile(c.value.c_str()), c.used ? c.value : fallback) << c.name;
    }
    // A null pointer is what getenv returns for an unset variable.
    EXPECT_EQ(NearFixtureChecks::profile(nullptr), fallback);

    testing::TempFolder support;
    ::setenv("LUMASIFT_APP_SUPPORT", support.path().c_str(), 1);
    ::setenv("LM_NEAR_QA_PROFILE", "a_b", 1);
    EXPECT_EQ(NearFixtureChecks::fixtureRoot(), support.path() / "LumasiftReviewFixtures" / fallback);
    ::setenv("LM_NEAR_QA_PROFILE", "Near-QA-2", 1);
    // The new value takes effect in the same process, so the profile is read again on this call
    // and not kept from the one before.
    EXPECT_EQ(NearFixtureChecks::fixtureRoot(), support.path() / "LumasiftReviewFixtures" / "Near-QA-2");
    EXPECT_FALSE(std::filesystem::exists(support.path() / "LumasiftReviewFixtures"));  // computing it makes nothing
    ::unsetenv("LM_NEAR_QA_PROFILE");
    ::unsetenv("LUMASIFT_APP_SUPPORT");
}

TEST(NearFixtureRestoreTest, ARestoreBeforeAnyRunFailsAtItsFirstCheckAndPrintsNothing) {
    testing::TempFolder support;
    ::setenv("LUMASIFT_APP_SUPPORT", support.path().c_str(), 1);
    concurrency::ManualMainExecutor executor;
    // Nobody advances this clock. The restore has to fail before it waits for a timer, or the wait
    // below would run into its limit.
    concurrency::ManualClock clock;
    concurrency::TimerService timers(clock);
    std::ostringstream out;
    QAPhaseOptions options;
    options.timers = &timers;
    options.out = &out;

    concurrency::MainTask<void> phase = NearFixtureChecks::restore(concurrency::TaskContext(executor), options);
    ASSERT_TRUE(executor.runUntil([&] { return phase.done(); }, 20000ms));
    // Calling get() rethrows what ended the task. The detail text identifies which check failed,
    // since the code alone is the general checkFailed.
    try {
        phase.get();
        ADD_FAILURE() << "the restore passed without a saved review";
    } catch (const Failure<NearFixtureQAError>& error) {
        EXPECT_EQ(error.code(), NearFixtureQAError::checkFailed);
        EXPECT_EQ(static_cast<int>(error.code()), 1);
        EXPECT_EQ(error.detail(), "fresh process restores near result without scan");
    }
    EXPECT_EQ(out.str(), "");
    ::unsetenv("LUMASIFT_APP_SUPPORT");
}

}  // namespace
}  // namespace lumasift::qa
