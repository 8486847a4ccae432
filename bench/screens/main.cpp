// Review screens benchmark: the main thread's time for what a person sees, offscreen, over the review
// window and its model. Two results: a whole-library result of 100,000 Exact Copy groups (paged) and the
// unpaged synthetic result of 1,000 assets. Each step is the model's operation, the heaviest main-thread
// job of the work it starts, and the window's refresh, layout and paint (the three are separate turns of
// the event loop, so the step's figure is the largest of them), and the heaviest of the turns that follow
// (the window fills what lies near the viewport but out of sight on later turns). Steps:
//   progress     one refresh of the scan screen while the scan reports progress
//   first-paint  the window opened on the finished result: built, refreshed, laid out and painted
//   page         a change of the results page
//   open-group   opening the group of 16 members, thumbnails included
//   language     switching the language to Thai and back (the heavier of the two)
// Each step is the median of five runs. Goal: every step under 16 ms except the first paint (100 ms).
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPixmap>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/ReviewBench.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "platform/concurrency/StoreLockCheck.h"
#include "platform/imaging/ImageDecoding.h"
#include "StoreCore/Localization/SystemFormatter.h"

using namespace lumasift;
namespace fs = std::filesystem;
using bench::millisecondsSince;

namespace {

constexpr int kProgressSteps = 20;
constexpr int kOpenedGroupMembers = 16;

// The Qt main executor, timing every job it runs.
class TimedExecutor final : public concurrency::MainExecutor {
public:
    void post(std::function<void()> job) override {
        inner_.post([this, job = std::move(job)] {
            const auto start = std::chrono::steady_clock::now();
            job();
            heaviest_ = std::max(heaviest_, millisecondsSince(start));
        });
    }
    bool isMainThread() const override { return inner_.isMainThread(); }
    // The heaviest job since the last call.
    double take() { return std::exchange(heaviest_, 0.0); }

private:
    screens::QtMainExecutor inner_;
    double heaviest_ = 0;
};

// Runs the event loop until done holds; the limit only ends a hung run.
void settle(const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (millisecondsSince(start) > 600'000) throw std::runtime_error("the model did not settle");
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// The window's own share of a change: the refresh, the layout it asks for and a paint of the whole window.
double drawMilliseconds(screens::ReviewView& view) {
    const auto start = std::chrono::steady_clock::now();
    view.refreshNow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QPixmap frame = view.grab();
    if (frame.isNull()) throw std::runtime_error("nothing was painted");
    return millisecondsSince(start);
}

// The turns of the event loop after a drawn change, each timed alone (a real window would repaint only
// what they change, which lies out of sight): the heaviest.
double laterTurnsMilliseconds() {
    double heaviest = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        heaviest = std::max(heaviest, millisecondsSince(start));
    }
    return heaviest;
}

struct Step {
    double operation = 0;
    double jobs = 0;
    double draw = 0;
    double later = 0;
    double worst() const { return std::max({operation, jobs, draw, later}); }
};

// One measured change: the operation, then the event loop until the model is idle, then the drawing.
Step measure(TimedExecutor& executor, ReviewModel& model, screens::ReviewView& view,
             const std::function<void()>& operation) {
    executor.take();
    Step step;
    const auto start = std::chrono::steady_clock::now();
    operation();
    step.operation = millisecondsSince(start);
    settle([&] { return model.heldTaskCount() == 0; });
    step.jobs = executor.take();
    step.draw = drawMilliseconds(view);
    step.later = laterTurnsMilliseconds();
    return step;
}

Step median(std::vector<Step> steps) {
    std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.worst() < b.worst(); });
    return steps[steps.size() / 2];
}

Bytes thumbnail() {
    imaging::RgbPixels pixels{128, 96, Bytes(128 * 96 * 3)};
    for (std::size_t i = 0; i < pixels.samples.size(); ++i) pixels.samples[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return imaging::encodeReproduciblePng(pixels);
}

struct Scenario {
    std::string name;
    bench::ReportShape shape;
    ReviewScope scope;
    screens::ReviewContext context;
    std::string libraryContext;
};

void print(const char* name, const Step& step, double goal) {
    std::printf("  %-12s %8.2f ms  (operation %.2f, model jobs %.2f, refresh and paint %.2f, later turns %.2f)%s\n", name,
                step.worst(), step.operation, step.jobs, step.draw, step.later, step.worst() > goal ? "   OVER GOAL" : "");
}

void printFirstPaint(const Step& step) {
    // The first frame has 100 ms; each later turn is held to a frame's 16 ms.
    std::printf("  %-12s %8.2f ms  (building the window %.2f, refresh and paint %.2f, later turns %.2f)%s\n",
                "first-paint", step.jobs, step.operation, step.draw, step.later,
                step.jobs > 100 || step.later > 16 ? "   OVER GOAL" : "");
}

void run(const Scenario& scenario, const fs::path& root) {
    const fs::path folder = root / scenario.name;
    fs::create_directories(folder);
    TimedExecutor executor;
    auto library = std::make_shared<bench::MemoryLibrary>();
    library->shown.png = thumbnail();
    library->shown.metadata = bench::knownMetadata();
    auto client = std::make_shared<bench::BenchScanClient>(kProgressSteps, true);
    client->nativeCatalog = NativeReviewCatalog::make(library, scenario.libraryContext, std::nullopt);
    client->report = bench::makeReport(scenario.shape, *library, *client->nativeCatalog);
    concurrency::MainTask<std::shared_ptr<ReviewModel>> making = ReviewModel::make(
        concurrency::TaskContext(executor), client,
        std::make_shared<ReviewResultStore>(folder / "Results", scenario.scope), scenario.scope,
        std::make_shared<TrialDecisionStore>(folder / "Trial", scenario.scope),
        scenario.scope == ReviewScope::photosLibrary ? std::optional(scenario.libraryContext) : std::nullopt);
    settle([&] { return making.done(); });
    auto model = making.get();
    screens::ReviewView::Options options;
    options.preferredLanguages = std::vector<std::string>{"en-US"};
    options.formatter = makeSystemFormatter("en_US", "UTC");

    // The scan screen while progress arrives, one step at a time, after the first step has laid it out.
    std::vector<Step> progressSteps;
    {
        screens::ReviewView view(model, scenario.context, true, options);
        view.resize(1200, 780);
        view.show();
        drawMilliseconds(view);
        if (!model->startScan()) throw std::runtime_error("scan refused");
        for (int i = 1; i <= kProgressSteps; ++i) {
            const double before = model->progress();
            executor.take();
            client->advance();
            settle([&] { return model->progress() > before; });
            Step step;
            step.jobs = executor.take();
            step.draw = drawMilliseconds(view);
            step.later = laterTurnsMilliseconds();
            if (i > 1) progressSteps.push_back(step);
        }
        client->release();
        settle([&] { return model->hasSavedSnapshot() && model->heldTaskCount() == 0; });
        executor.take();
    }

    std::vector<Step> firstPaints;
    for (int i = 0; i < 5; ++i) {
        // Building the window and its first frame happen in one turn of the event loop.
        Step step;
        const auto start = std::chrono::steady_clock::now();
        screens::ReviewView view(model, scenario.context, true, options);
        view.resize(1200, 780);
        view.show();
        step.operation = millisecondsSince(start);
        step.draw = drawMilliseconds(view);
        step.jobs = step.operation + step.draw;
        step.later = laterTurnsMilliseconds();
        firstPaints.push_back(step);
    }

    screens::ReviewView view(model, scenario.context, true, options);
    view.resize(1200, 780);
    view.show();
    drawMilliseconds(view);

    std::vector<Step> pages;
    const std::int64_t pageCount = model->resultPageCount();
    std::int64_t page = 0;
    for (int i = 0; i < 5 && pageCount > 1; ++i) {
        page = (page + pageCount / 5 + 1) % pageCount;
        pages.push_back(measure(executor, *model, view, [&] { model->showResultPage(page); }));
    }
    model->showResultPage(0);
    settle([&] { return model->heldTaskCount() == 0; });
    drawMilliseconds(view);

    const std::string opened = client->report.exactResourceGroups.front().id();
    std::vector<Step> opens;
    for (int i = 0; i < 5; ++i) {
        opens.push_back(measure(executor, *model, view, [&] { model->navigate(ReviewRoute::group(opened)); }));
        if (model->presentations().size() < kOpenedGroupMembers) throw std::runtime_error("thumbnails missing");
        measure(executor, *model, view, [&] { model->navigate(ReviewRoute::results()); });
    }

    std::vector<Step> languages;
    for (int i = 0; i < 5; ++i) {
        ReviewPreferences preferences = model->preferences();
        preferences.language = ReviewLanguage::thai;
        const Step thai = measure(executor, *model, view, [&] { model->savePreferences(preferences); });
        preferences.language = ReviewLanguage::english;
        const Step english = measure(executor, *model, view, [&] { model->savePreferences(preferences); });
        languages.push_back(thai.worst() > english.worst() ? thai : english);
    }

    std::printf("%s: %zu groups, %lld assets, %lld result pages\n", scenario.name.c_str(),
                client->report.exactResourceGroups.size(), static_cast<long long>(client->report.assetCount),
                static_cast<long long>(pageCount));
    print("progress", median(progressSteps), 16);
    printFirstPaint(median(firstPaints));
    if (!pages.empty()) print("page", median(pages), 16);
    print("open-group", median(opens), 16);
    print("language", median(languages), 16);
    std::fflush(stdout);

    concurrency::MainTask<void> drained = model->drain();
    settle([&] { return drained.done(); });
}

}  // namespace

int main(int argc, char** argv) {
    // As in the application, the thread that runs the window never waits for a store lock.
    concurrency::MainThreadMark mainThread;
    std::string pattern = (fs::temp_directory_path() / "bench-screens-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path root = fs::canonical(pattern);
    // Preferences and every other store of the run stay in the run's own folder.
    ::setenv("LUMASIFT_APP_SUPPORT", (root / "support").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    QApplication app(argc, argv);
    screens::applyTheme(app);
    std::size_t groups = 100'000;
    if (argc == 2) groups = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
    int status = 0;
    try {
        run({"library",
             {groups, 0, kOpenedGroupMembers},
             ReviewScope::photosLibrary,
             screens::ReviewContext::photosLibrary,
             std::string(NativeReviewCatalog::kLiveLibraryContext)},
            root);
        // 492 pairs and one group of 16: 1,000 assets.
        run({"synthetic",
             {492, 2, kOpenedGroupMembers},
             ReviewScope::synthetic,
             screens::ReviewContext::fixtures,
             "synthetic-native-v1"},
            root);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-screens: %s\n", error.what());
        status = 1;
    }
    fs::remove_all(root);
    return status;
}
