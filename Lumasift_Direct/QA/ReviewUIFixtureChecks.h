#pragma once
// What every headless review check shares: the failure of a check, the check itself, the renderer that
// draws the review window (or one group's decision panel) from a model's current state into a PNG file,
// the polls that wait on a model's scan and decision save, and the pretty, sorted JSON summary a run
// prints. The checks drive a real review model only through its public operations; a user action is the
// call the screen's control would make, never a synthetic click, and no window is ever shown on screen.
//
// Thread rules: main thread only, where the models live. The polls are main-thread tasks that read the
// model, then sleep on a timer service without blocking the main thread, so the model's own tasks run
// between two reads; on a manual clock a test decides when each sleep ends.
// Errors: Failure<ReviewUIFixtureError> (checkFailed with the check's message as its detail;
// renderingFailed), std::system_error of a PNG write, CancellationError from a cancelled poll.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Lumasift_Direct/QA/QAPhaseOptions.h"
#include "Lumasift_Direct/Screens/ReviewContext.h"
#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/TimerService.h"
#include "platform/core/CanonicalJson.h"
#include "platform/core/Failure.h"
#include "StoreCore/Review/PreviewReport.h"

class QApplication;

namespace lumasift {
class ReviewModel;
}

namespace lumasift::qa {

// A check or poll failed (the Failure's detail is its message), or a screen gave no image or no PNG data.
enum class ReviewUIFixtureError { checkFailed, renderingFailed };

}  // namespace lumasift::qa

namespace lumasift {
template <>
inline const char* failureName<qa::ReviewUIFixtureError>(qa::ReviewUIFixtureError code) {
    return code == qa::ReviewUIFixtureError::checkFailed ? "checkFailed" : "renderingFailed";
}
}  // namespace lumasift

namespace lumasift::qa {

// The message of a failed check, or nothing for any other error.
std::optional<std::string> checkFailureMessage(const std::exception& error);

class ReviewUIFixtureChecks {
public:
    ReviewUIFixtureChecks() = delete;

    // The scan poll: 1000 sleeps of 10 ms; the decision-save poll: 1000 sleeps of 1 ms.
    static constexpr int kPollBudget = 1000;
    static constexpr std::chrono::milliseconds kScanPollInterval{10};
    static constexpr std::chrono::milliseconds kDecisionSavePollInterval{1};
    static constexpr std::string_view kScanTimeoutMessage = "UI scan timeout";
    static constexpr std::string_view kDecisionSaveTimeoutMessage = "Decision save timeout";
    static constexpr std::string_view kStoreTimeoutMessage = "UI store timeout";
    static constexpr int kDefaultWidth = 1200;
    static constexpr int kDefaultHeight = 780;

    struct RenderOptions {
        int width = kDefaultWidth;
        int height = kDefaultHeight;
        screens::ReviewContext context = screens::ReviewContext::fixtures;
        bool canScan = true;
        // With the route on an exact-copy group of the report: that group's decision panel alone. In every
        // other case (a similar group, another route, no report) the whole window.
        bool decisionPanelOnly = false;
        // The languages the screens choose from; none: the system's.
        std::optional<std::vector<std::string>> preferredLanguages;
    };

    // Evaluates the condition once; false throws checkFailed with the message.
    static void check(const std::function<bool()>& condition, std::string_view message);
    static void check(bool condition, std::string_view message) {
        check([condition] { return condition; }, message);
    }

    // Draws the model's window as it is now into directory/<name>.png (replaced when it exists). The folder
    // must exist: a missing one fails with the file system's error and writes nothing. Reads the model's
    // route and report, calls none of its operations.
    static void render(const std::shared_ptr<ReviewModel>& model, const std::string& name,
                       const std::filesystem::path& directory, const RenderOptions& options);
    static void render(const std::shared_ptr<ReviewModel>& model, const std::string& name,
                       const std::filesystem::path& directory) {
        render(model, name, directory, RenderOptions{});
    }

    // The group whose decision panel a panel-only render draws: the exact-copy group the model's route
    // opens. None for a similar group, another route or no report: the whole window is drawn then.
    static std::optional<PreviewGroup> decisionPanelGroup(const ReviewModel& model);

    // Reads done() at once and after each sleep of interval, at most maximumSleeps sleeps; true as soon as
    // it holds, false after the last sleep (without a read after it).
    static concurrency::MainTask<bool> poll(concurrency::TaskContext context, concurrency::TimerService& timers,
                                            std::function<bool()> done, std::chrono::milliseconds interval,
                                            int maximumSleeps);
    // Returns once the model's scan task has ended (whatever it ends in), its result saved and bound, and
    // the recovery checkpoint read again; "UI scan timeout" after the budget. A timed-out scan keeps running.
    static concurrency::MainTask<void> waitForScan(concurrency::TaskContext context, concurrency::TimerService& timers,
                                                   std::shared_ptr<ReviewModel> model);
    // Returns once the model shows its recovery journal paused, or after the poll budget (the checks that
    // follow then fail by what they read): a cancelled scan pauses the journal as it stops (from the main
    // thread the pause is made on a worker), and the model reads the checkpoint again once it has stopped.
    static concurrency::MainTask<void> waitForPausedRecovery(concurrency::TaskContext context,
                                                             concurrency::TimerService& timers,
                                                             std::shared_ptr<ReviewModel> model);
    // Returns once no decision save runs; "Decision save timeout" after the budget.
    static concurrency::MainTask<void> waitForDecisionSave(concurrency::TaskContext context,
                                                           concurrency::TimerService& timers,
                                                           std::shared_ptr<ReviewModel> model);

    // Returns once the model neither saves and binds a finished result nor writes a navigation: the scan
    // poll returns when the phase leaves scanning, but a restore, a damaged file or a check that follows
    // counts on that work having ended. "UI store timeout" after the scan poll's budget.
    static concurrency::MainTask<void> waitForStoredState(concurrency::TaskContext context,
                                                          concurrency::TimerService& timers,
                                                          std::shared_ptr<ReviewModel> model);

    // The headless review UI check run: fixture scans, saved reviews, synthetic recovery and local decisions
    // driven through review models of its own, each state checked and rendered into a fresh run folder,
    // Application Support, "LumasiftReviewFixtures/UIQA-<UUID>". Ends by printing the summary on standard
    // output when every check passed; otherwise it throws the first failure and prints nothing. What it
    // wrote stays either way. The models' remaining tasks are drained before it ends.
    static concurrency::MainTask<void> run(concurrency::TaskContext context, concurrency::TimerService& timers);

    // The summary as a run prints it: pretty-printed, keys sorted, one line feed at the end.
    static std::string summaryText(const json::Json& summary);

    // The restart check, one process each over Application Support/"LumasiftReviewFixtures/RestartQA-v1": the first
    // scans the rawPhoto fixture, lets its result be saved, selects its first exact group and prints its fixed
    // line; the second, a fresh process, must find that review restored read-only on that group without any
    // scan, and prints its own. The second saves nothing, so it passes any number of times after one first.
    static std::filesystem::path restartFolder();
    static concurrency::MainTask<void> saveForRestart(concurrency::TaskContext context, QAPhaseOptions options = {});
    static concurrency::MainTask<void> restoreAfterRestart(concurrency::TaskContext context, QAPhaseOptions options = {});
};

// Makes the application draw for headless renders: the review theme, and indeterminate busy bars drawn
// still (a fixed stripe instead of the moving one), so the same state always gives the same image.
void applyHeadlessTheme(QApplication& application);

}  // namespace lumasift::qa
