// Review model benchmark: a whole-library result of 10,000, 100,000 and 300,000 Exact Copy groups of two to
// five members (or the counts given), made up here over a live catalog held in memory (no engine, no photo
// library) on a thread of its own, as a scan makes them, and driven through the review model on a main
// thread run by hand. Every job the main thread runs
// is timed, so a step that spans several jobs (a scan's end, the result's binding and save) is shown by
// its heaviest job. Steps:
//   progress     one accepted progress value while scanning (the heaviest of 100)
//   apply        the scan's end: publishing the report, the presentations, the identity preparation's
//                return, building, binding and saving the result (heaviest job; the worker's share is
//                not main-thread time) beside the saved review store's own save of the same result
//   after-apply  the heaviest job while the workers free what the application left
//   page         a change of the results page
//   filter       a change of the decision filter (undecided, then all again)
//   open         opening a group from the results, which also saves the navigation hint and (in the
//                safe exact review mode, every member carrying complete-asset evidence) prepares the
//                group's automatic draft after reading its decision history
//   back         going back to the results
//   nav-saved    the heaviest main-thread job while the navigation hints of those moves are written
//   member-page  a change of the open group's member page
//   rows         the metadata comparison rows of the open group's member page
//   restore      a new review model restoring the saved review and its decisions, in a fresh process: time
//                and peak memory (a restore that refuses the decisions fails), then the heaviest job the
//                main thread runs for what the restore started. The peak's rise is split into the code and
//                libraries the restore maps in, a fixed cost of a process, and the rest, its data, which
//                the 4 x file goal is about
// The apply is also split into the steps its workers ran (identity preparation, binding, the saved review's
// write with the ledger's commit, the decisions' read-back, from the model's log line), with the rise of
// the peak resident set while it ran.
// Then, while a new result's binding runs and waits for the ledger's lock (held by the benchmark, as
// another process would), a new scan and a quit (drain): each call and the heaviest main-thread job after
// it, none of which may wait for the binding (goal 16 ms).
// The heaviest main-thread job of the whole run is shown with the step it ran in.
// Each direct step is the median of five runs. The goals: no main-thread step or job over 16 ms;
// the whole apply within 3 s per 100,000 groups; a restore within 1 s per 100,000 groups and 4 x the file.
// A figure over its goal is marked "OVER GOAL".
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/ReviewBench.h"
#include "bench/support/StoreBench.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/core/Log.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/Review/ReviewComparison.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/SavedReviewFile.h"

using namespace lumasift;
namespace fs = std::filesystem;

namespace {

constexpr double kGoalMilliseconds = 16;
constexpr double kApplyGoalMillisecondsPerGroup = 3000.0 / 100'000;
constexpr double kRestoreGoalMillisecondsPerGroup = 1000.0 / 100'000;
constexpr double kRestoreGoalPeakPerFile = 4;

const char* overGoal(bool over) { return over ? "   OVER GOAL" : ""; }

// The model's line about the result's save, captured from its log.
std::string gResultLine;
void captureResultLine(std::string_view, log::Level, std::string_view message) {
    if (message.rfind("result saved and decisions bound", 0) == 0) gResultLine = std::string(message);
}
// The model's line about a restore, with its steps.
std::string gRestoreLine;
void captureRestoreLine(std::string_view, log::Level, std::string_view message) {
    if (message.rfind("saved review restored", 0) == 0) gRestoreLine = std::string(message);
}
constexpr int kProgressSteps = 100;

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The manual main executor, timing every job it runs, and keeping the heaviest one of the whole run with
// the step it ran in: a job that waits for a worker (a lock held across an allocation that has to merge a
// whole library's freed blocks) shows there whichever step it falls in.
class TimedExecutor final : public concurrency::MainExecutor {
public:
    void post(std::function<void()> job) override {
        inner_.post([this, job = std::move(job)] {
            const auto start = std::chrono::steady_clock::now();
            job();
            jobs_.push_back(since(start));
            if (jobs_.back() > heaviest_) {
                heaviest_ = jobs_.back();
                heaviestStep_ = step_;
            }
        });
    }
    // Names the step the jobs run from here on belong to.
    void step(std::string name) { step_ = std::move(name); }
    double heaviest() const { return heaviest_; }
    const std::string& heaviestStep() const { return heaviestStep_; }
    bool isMainThread() const override { return inner_.isMainThread(); }
    bool runUntil(const std::function<bool()>& done) { return inner_.runUntil(done, std::chrono::minutes(10)); }
    // The times of the jobs run since the last call.
    std::vector<double> take() { return std::exchange(jobs_, {}); }

private:
    concurrency::ManualMainExecutor inner_;
    std::vector<double> jobs_;
    std::string step_ = "start";
    double heaviest_ = 0;
    std::string heaviestStep_;
};

std::shared_ptr<ReviewModel> makeModel(TimedExecutor& executor, std::shared_ptr<PreviewScanClient> client,
                                       const fs::path& folder) {
    // Made as an entry makes it: the restore has been applied when this returns.
    concurrency::MainTask<std::shared_ptr<ReviewModel>> making = ReviewModel::make(
        concurrency::TaskContext(executor), std::move(client),
        std::make_shared<ReviewResultStore>(folder / "Results", ReviewScope::photosLibrary), ReviewScope::photosLibrary,
        std::make_shared<TrialDecisionStore>(folder / "Trial", ReviewScope::photosLibrary),
        std::string(NativeReviewCatalog::kLiveLibraryContext));
    if (!executor.runUntil([&] { return making.done(); })) throw std::runtime_error("the model was not made");
    return making.get();
}

double maximum(const std::vector<double>& values) {
    double most = 0;
    for (double value : values) most = std::max(most, value);
    return most;
}

// In the fresh process: a review model restoring the saved review in folder; prints time and peak rise.
int restoreStep(const fs::path& folder) {
    TimedExecutor executor;
    auto client = std::make_shared<bench::BenchScanClient>(kProgressSteps);
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long baseline = bench::statusKiB("VmRSS");
    const long filePagesBefore = bench::statusKiB("RssFile");
    log::setSinkForTesting(&captureRestoreLine);
    const auto start = std::chrono::steady_clock::now();
    auto model = makeModel(executor, client, folder);
    const double milliseconds = since(start);
    log::setSinkForTesting(nullptr);
    const long peak = bench::statusKiB("VmHWM") - baseline;
    // Code and libraries first run by the restore are mapped in once a process, whatever the file's size;
    // the restore reads its files without mapping them, so this rise is all of that.
    const long codePages = std::max(0L, bench::statusKiB("RssFile") - filePagesBefore);
    // A restore whose decisions were refused skipped their read and check: it is no figure for a restore.
    if (!model->restoredResult() || !model->decisionIndexAvailable()) return 1;
    // What the restore left for the main thread (the reads it started and their outcomes), run to the end.
    executor.take();
    if (!executor.runUntil([&] { return model->heldTaskCount() == 0; })) return 1;
    const std::size_t steps = gRestoreLine.find(" (");
    std::printf("%f %ld %ld %f %s\n", milliseconds, peak, codePages, maximum(executor.take()),
                steps == std::string::npos ? "" : gRestoreLine.substr(steps + 2, gRestoreLine.size() - steps - 3).c_str());
    return 0;
}

struct Restored {
    double milliseconds = 0;
    double peakMiB = 0;
    double codeMiB = 0;          // of the peak: code and libraries mapped in by the restore
    double heaviestMainJob = 0;  // after the restore returned
    std::string steps;           // from the model's line
    bool ok = false;
};

// Runs this program again with --restore in a child process, so the step starts from a clean heap.
Restored restoreInChild(const fs::path& folder) {
    const std::string command = "/proc/" + std::to_string(::getpid()) + "/exe --restore '" + folder.string() + "'";
    Restored restored;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return restored;
    long peakKiB = 0;
    long codeKiB = 0;
    restored.ok =
        std::fscanf(pipe, "%lf %ld %ld %lf ", &restored.milliseconds, &peakKiB, &codeKiB, &restored.heaviestMainJob) == 4;
    char steps[400] = {};
    if (restored.ok && std::fgets(steps, sizeof steps, pipe)) {
        restored.steps = steps;
        while (!restored.steps.empty() && restored.steps.back() == '\n') restored.steps.pop_back();
    }
    restored.ok = ::pclose(pipe) == 0 && restored.ok;
    restored.peakMiB = static_cast<double>(peakKiB) / 1024.0;
    restored.codeMiB = static_cast<double>(codeKiB) / 1024.0;
    return restored;
}

struct Line {
    std::string step;
    double milliseconds;
};

// The main thread's waits while a result's binding runs on a worker and waits for the ledger's lock,
// held here as another process would hold it.
struct SteppedAside {
    double startCall = 0;  // startScan itself
    double startJobs = 0;  // the heaviest job after it, until the new scan's result is being applied
    double drainCall = 0;  // drain itself
    double drainJobs = 0;  // the heaviest job until the drain completes, the lock released meanwhile
};

// Runs make on a thread of its own, as a scan's worker makes the library's catalog entries and report in
// the application: memory the main thread never allocated is not in its heap when the result is dropped.
template <typename F>
auto onScanThread(F make) {
    return concurrency::WorkerPool::shared().submit(std::move(make)).get();
}

SteppedAside scanAndQuitDuringBinding(TimedExecutor& executor, ReviewModel& model, bench::BenchScanClient& client,
                                      const std::shared_ptr<bench::MemoryLibrary>& library, std::size_t groups,
                                      const fs::path& folder) {
    SteppedAside out;
    // A scan's start closes the catalog of the result it replaces: the next result gets one of its own,
    // holding the same tokens (the same key), so its identities can be prepared and its binding runs.
    auto catalog = onScanThread([&] {
        auto made =
            NativeReviewCatalog::make(library, std::string(NativeReviewCatalog::kLiveLibraryContext), std::nullopt);
        (void)bench::makeReport({.groups = groups, .completeAssetEvidence = true}, *library, *made);
        return made;
    });
    TrialDecisionStore other(folder / "Trial", ReviewScope::photosLibrary);
    std::promise<void> locked;
    std::promise<void> unlock;
    std::thread holder([&] {
        other.withLock([&] {
            locked.set_value();
            unlock.get_future().wait();
        });
    });
    locked.get_future().wait();
    client.nativeCatalog = catalog;
    if (!model.startScan(true)) throw std::runtime_error("second scan refused");
    // The scan's client is released: its result arrives at once and its identities are prepared.
    const auto identitiesPrepared = [&] {
        return model.resultPreparationProgress() >= ReviewModel::kIdentitiesPreparedProgress;
    };
    executor.runUntil([&] { return model.resultPreparationInProgress(); });
    executor.runUntil(identitiesPrepared);
    // The binding's checks run before it asks for the ledger's lock; give them time to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(300) +
                                std::chrono::microseconds(30 * static_cast<std::int64_t>(groups)));
    executor.take();
    auto start = std::chrono::steady_clock::now();
    if (!model.startScan(true)) throw std::runtime_error("scan during the binding refused");
    out.startCall = since(start);
    executor.runUntil([&] { return model.resultPreparationInProgress(); });
    executor.runUntil(identitiesPrepared);
    out.startJobs = maximum(executor.take());
    start = std::chrono::steady_clock::now();
    concurrency::MainTask<void> drained = model.drain();
    out.drainCall = since(start);
    const auto drainStarted = std::chrono::steady_clock::now();
    executor.runUntil([&] { return drained.done() || since(drainStarted) > 200; });
    unlock.set_value();
    holder.join();
    executor.runUntil([&] { return drained.done(); });
    out.drainJobs = maximum(executor.take());
    return out;
}

void run(std::size_t groups, const fs::path& root) {
    const fs::path folder = root / ("review-" + std::to_string(groups));
    fs::create_directories(folder);
    TimedExecutor executor;
    auto library = std::make_shared<bench::MemoryLibrary>();
    library->shown.png = Bytes{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0};
    library->shown.metadata = bench::knownMetadata();
    auto client = std::make_shared<bench::BenchScanClient>(kProgressSteps);
    onScanThread([&] {
        client->nativeCatalog =
            NativeReviewCatalog::make(library, std::string(NativeReviewCatalog::kLiveLibraryContext), std::nullopt);
        client->report =
            bench::makeReport({.groups = groups, .completeAssetEvidence = true}, *library, *client->nativeCatalog);
        return 0;
    });
    auto model = makeModel(executor, client, folder);
    ReviewPreferences preferences;
    preferences.mode = ReviewAutoMode::safeExact;
    if (!model->savePreferences(preferences)) throw std::runtime_error("preferences not saved");

    std::vector<Line> lines;
    auto start = std::chrono::steady_clock::now();
    if (!model->startScan()) throw std::runtime_error("scan refused");
    lines.push_back({"start", since(start)});
    executor.take();
    const double lastProgress = static_cast<double>(kProgressSteps) / (kProgressSteps + 1);
    executor.runUntil([&] { return model->progress() >= lastProgress; });
    lines.push_back({"progress", maximum(executor.take())});

    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long applyBaseline = bench::statusKiB("VmRSS");
    gResultLine.clear();
    log::setSinkForTesting(&captureResultLine);
    executor.step("apply");
    start = std::chrono::steady_clock::now();
    client->release();
    // A result that could not be saved ends the wait with its notice.
    if (!executor.runUntil(
            [&] { return (model->hasSavedSnapshot() && model->heldTaskCount() == 0) || model->persistenceNotice(); }) ||
        model->persistenceNotice() || model->decisionGroups().size() != groups) {
        throw std::runtime_error("the result was not saved and bound");
    }
    const double applyWall = since(start);
    const double applyPeakMiB = static_cast<double>(bench::statusKiB("VmHWM") - applyBaseline) / 1024.0;
    log::setSinkForTesting(nullptr);
    const std::vector<double> applyJobs = executor.take();
    double applyMain = 0;
    for (double job : applyJobs) applyMain += job;
    lines.push_back({"apply", maximum(applyJobs)});
    // The workers free what the application no longer needs (the identities, the session's working
    // copies, the application itself) after it ended; the main thread keeps taking its jobs meanwhile.
    executor.step("after-apply");
    const auto settling = std::chrono::steady_clock::now();
    const double settle = 300 + 0.005 * static_cast<double>(groups);
    executor.runUntil([&] { return since(settling) > settle; });
    lines.push_back({"after-apply", maximum(executor.take())});
    executor.step("the steps after the apply");

    // The store's own full save of the same result, into a folder of its own.
    const SavedReviewResult saved = *model->savedSnapshot();
    const double storeSave = bench::medianMilliseconds([&] {
        fs::remove_all(folder / "Reference");
        ReviewResultStore(folder / "Reference", ReviewScope::photosLibrary).save(saved);
    });

    const std::int64_t pages = model->resultPageCount();
    std::int64_t page = 0;
    lines.push_back({"page", bench::medianMilliseconds([&] {
                         page = (page + pages / 5 + 1) % pages;
                         model->showResultPage(page);
                     })});
    bool undecided = false;
    lines.push_back({"filter", bench::medianMilliseconds([&] {
                         undecided = !undecided;
                         model->setDecisionFilter(undecided ? ResultDecisionFilter::undecided : ResultDecisionFilter::all);
                     })});
    model->setDecisionFilter(ResultDecisionFilter::all);

    // Groups towards the end of the result, the worst case for a search from the front.
    const PreviewGroup& open = client->report.exactResourceGroups[groups - 1];
    std::size_t next = groups - 1;
    std::vector<double> opens;
    std::vector<double> backs;
    executor.take();
    for (int i = 0; i < 5; ++i) {
        const std::string id = client->report.exactResourceGroups[next--].id();
        start = std::chrono::steady_clock::now();
        model->navigate(ReviewRoute::group(id));
        opens.push_back(since(start));
        // The group's advice is read on a worker; the draft comes with it, in a job timed as "advice".
        executor.runUntil([&] { return model->adviceSettled() && model->heldTaskCount() == 0; });
        if (model->decisionDraft(id) != LocalReviewDecision::reviewLater) {
            throw std::runtime_error("no automatic draft was prepared");
        }
        start = std::chrono::steady_clock::now();
        model->navigate(ReviewRoute::results());
        backs.push_back(since(start));
    }
    std::sort(opens.begin(), opens.end());
    std::sort(backs.begin(), backs.end());
    lines.push_back({"open", opens[2]});
    lines.push_back({"back", backs[2]});
    lines.push_back({"advice", maximum(executor.take())});
    // The hint's write runs on a worker; the main thread only takes each outcome.
    executor.take();
    if (!executor.runUntil([&] { return !model->navigationSaveInProgress(); })) {
        throw std::runtime_error("the navigation was not saved");
    }
    if (model->persistenceNotice()) throw std::runtime_error("the navigation save failed");
    lines.push_back({"nav-saved", maximum(executor.take())});

    model->navigate(ReviewRoute::group(open.id()));
    std::int64_t memberPage = 0;
    lines.push_back({"member-page", bench::medianMilliseconds([&] {
                         memberPage = (memberPage + 1) % model->memberPageCount(open);
                         model->showMemberPage(memberPage, open);
                     })});
    const std::vector<PreviewMember> members = model->visibleMembers(open);
    // The presentations arrive from a worker.
    executor.runUntil([&] { return model->presentations().size() == members.size(); });
    executor.take();
    if (model->presentations().size() != members.size()) throw std::runtime_error("presentations missing");
    lines.push_back({"rows", bench::medianMilliseconds([&] {
                         volatile std::size_t rows = ReviewComparison::rows(members, model->presentations()).size();
                         (void)rows;
                     })});

    const fs::path file = folder / "Results" / kSavedReviewFileName;
    const double fileMiB = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
    // Restored while the bound result is the saved review, so the restore reads and checks its decisions; the
    // last group's opening has written its navigation hint, so no write of it is left half-done for the restore
    // to look into as an interrupted one.
    if (!executor.runUntil([&] { return !model->navigationSaveInProgress(); })) {
        throw std::runtime_error("the navigation was not saved");
    }
    const Restored restored = restoreInChild(folder);
    executor.step("a scan and a quit during a binding");
    const SteppedAside aside = scanAndQuitDuringBinding(executor, *model, *client, library, groups, folder);
    model.reset();

    std::printf("%zu groups, %lld members, saved review %.1f MiB\n", groups,
                static_cast<long long>(client->report.resourceCount), fileMiB);
    double heaviest = 0;
    std::string heaviestStep;
    for (const Line& line : lines) {
        std::printf("  %-12s %9.2f ms%s\n", line.step.c_str(), line.milliseconds,
                    line.milliseconds > kGoalMilliseconds ? "   OVER GOAL" : "");
        if (line.milliseconds > heaviest) {
            heaviest = line.milliseconds;
            heaviestStep = line.step;
        }
    }
    const double applyGoal = kApplyGoalMillisecondsPerGroup * static_cast<double>(groups);
    std::printf(
        "  apply: %zu main-thread jobs, %.1f ms on the main thread, %.1f ms in all (goal %.0f ms)%s; "
        "peak rise %.1f MiB; store save alone %.1f ms\n",
        applyJobs.size(), applyMain, applyWall, applyGoal, overGoal(applyWall > applyGoal), applyPeakMiB, storeSave);
    if (const auto steps = gResultLine.find(" ("); steps != std::string::npos) {
        std::printf("  apply steps: %s\n", gResultLine.substr(steps + 2, gResultLine.size() - steps - 3).c_str());
    }
    if (restored.ok) {
        const double restoreGoal = kRestoreGoalMillisecondsPerGroup * static_cast<double>(groups);
        const double perFile = restored.peakMiB / fileMiB;
        const double dataPerFile = (restored.peakMiB - restored.codeMiB) / fileMiB;
        std::printf(
            "  restore      %9.1f ms%s   peak %.1f MiB (%.2fx file), of it %.1f MiB code and libraries mapped in, "
            "the rest %.2fx file%s; then its heaviest main-thread job %.2f ms%s\n",
            restored.milliseconds, overGoal(restored.milliseconds > restoreGoal), restored.peakMiB, perFile,
            restored.codeMiB, dataPerFile, overGoal(dataPerFile > kRestoreGoalPeakPerFile), restored.heaviestMainJob,
            overGoal(restored.heaviestMainJob > kGoalMilliseconds));
        if (!restored.steps.empty()) std::printf("  restore steps: %s\n", restored.steps.c_str());
    } else {
        std::printf("  restore      FAILED\n");
    }
    std::printf(
        "  during a binding that waits on the ledger's lock: scan start %.2f ms, then its heaviest "
        "main-thread job %.2f ms; quit (drain) %.2f ms, then its heaviest job %.2f ms%s\n",
        aside.startCall, aside.startJobs, aside.drainCall, aside.drainJobs,
        overGoal(std::max({aside.startCall, aside.startJobs, aside.drainCall, aside.drainJobs}) > kGoalMilliseconds));
    std::printf("  heaviest step: %s, %.2f ms\n", heaviestStep.c_str(), heaviest);
    std::printf("  heaviest main-thread job of the whole run: %.2f ms, in %s%s\n", executor.heaviest(),
                executor.heaviestStep().c_str(), overGoal(executor.heaviest() > kGoalMilliseconds));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--restore") return restoreStep(argv[2]);
    const std::vector<std::size_t> counts = bench::groupCounts(argc, argv, {10'000, 100'000, 300'000});
    std::string pattern = (fs::temp_directory_path() / "bench-review-model-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path root = fs::canonical(pattern);
    for (const std::size_t groups : counts) run(groups, root);
    fs::remove_all(root);
    return 0;
}
