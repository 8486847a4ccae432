// The update command's model: the updater starts once however often the window appears, the flag follows
// the updater and reaches listeners only on the main thread, and a check runs nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Lumasift_Direct/App/SoftwareUpdate.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/core/Log.h"
#include "tests/app_entry/AppEntryFixture.h"

namespace lumasift {
namespace {

// Held in a function because the sink is a plain function pointer and can carry no state. The list
// outlives a test, so a test clears it before capturing.
std::vector<std::string>& loggedLines() {
    static std::vector<std::string> lines;
    return lines;
}
// Copies both views into one string, since the text they point to need not outlive the call.
void captureLine(std::string_view category, log::Level, std::string_view message) {
    loggedLines().push_back(std::string(category) + ": " + std::string(message));
}

TEST(SoftwareUpdateTest, TheUpdaterStartsOnceHoweverOftenTheWindowAppears) {
    concurrency::ManualMainExecutor main;
    auto controller = std::make_shared<testing::FlagUpdaterController>();
    DirectUpdates updates(controller, main);
    EXPECT_FALSE(updates.started());
    updates.start();
    updates.start();
    updates.start();
    EXPECT_TRUE(updates.started());
    // Three calls to start(), one start of the updater.
    EXPECT_EQ(controller->starts.load(), 1);
}

TEST(SoftwareUpdateTest, TheFlagFollowsTheUpdaterOnTheMainThread) {
    concurrency::ManualMainExecutor main;
    auto controller = std::make_shared<testing::FlagUpdaterController>();
    // Set before the model is built, because observing delivers the current value at once.
    controller->flag = true;  // the observation delivers the value the updater has now
    DirectUpdates updates(controller, main);
    EXPECT_FALSE(updates.canCheck()) << "nothing reaches the model before the main thread runs";
    std::vector<bool> seen;
    // Subscribed after construction but before the first drain, so the listener also receives the
    // initial value.
    auto subscription = updates.changed().subscribe([&] {
        EXPECT_TRUE(main.isMainThread());
        seen.push_back(updates.canCheck());
    });
    main.drain();
    EXPECT_TRUE(updates.canCheck());

    std::thread framework([&] {
        controller->set(false);
        controller->set(true);
        controller->set(false);
    });
    framework.join();
    // The three changes were made on the other thread and are only queued here, so the model still
    // shows the old value.
    EXPECT_TRUE(updates.canCheck());
    main.drain();
    EXPECT_FALSE(updates.canCheck());
    // The initial true and then the three changes in order: values queued together are not merged
    // into the last one.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));

    updates.checkNow();
    EXPECT_EQ(controller->checks.load(), 1);
}

TEST(SoftwareUpdateTest, AFlagDeliveredAfterTheModelIsGoneIsDropped) {
    concurrency::ManualMainExecutor main;
    auto controller = std::make_shared<testing::FlagUpdaterController>();
    {
        DirectUpdates updates(controller, main);
        controller->set(true);
    }
    // Two deliveries were queued, the value at observation and the later true. Both still run
    // after the model has gone and must find nothing to update.
    EXPECT_EQ(main.drain(), 2u);
}

TEST(SoftwareUpdateTest, TheShippedUpdaterCanCheckOnlyOnceStartedAndItsCheckRunsNothing) {
    concurrency::ManualMainExecutor main;
    auto controller = std::make_shared<StandardUpdaterController>();
    DirectUpdates updates(controller, main);
    // Delivers the initial flag, so the false below is the updater's answer and not just an
    // undelivered value.
    main.drain();
    EXPECT_FALSE(updates.canCheck());
    EXPECT_FALSE(controller->canCheckForUpdates());

    loggedLines().clear();
    log::setSinkForTesting(&captureLine);
    updates.checkNow();  // before the start: no check can be made
    updates.start();
    // Starting changes the flag, but the model learns of it only when the main executor runs.
    main.drain();
    EXPECT_TRUE(updates.canCheck());
    updates.checkNow();
    // The sink is shared by the process, so it is taken out before later tests log.
    log::setSinkForTesting(nullptr);
    EXPECT_TRUE(updates.canCheck());
    // A single line for two checks: the one before the start logged nothing.
    EXPECT_EQ(loggedLines(),
              std::vector<std::string>{"update: no update feed is configured: nothing was downloaded or run"});
}

}  // namespace
}  // namespace lumasift
