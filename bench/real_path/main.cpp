// Real-path benchmark: the window over a real photo library, offscreen. It generates 12-megapixel JPEG
// photos (and a few HEIF ones when an encoder is present) with exact copies and near copies, makes a
// library of them with the `lumasift-library create` tool, composes the live review session the shipped
// program composes (library source, sealed catalog, engine, album adapter, stores), scans the library with
// it, and drives the review window through what a person does:
//   scan         the whole scan, while the window shows its progress
//   page         a change of the results page: the main thread's longest step, and the time until the
//                first and until every thumbnail of the page's cards is painted (originals not shown before)
//   open-group   opening the Similar Moment group of 16 members: the same figures for its member cards
//   compare      comparing the full images of its first two members, until both are shown
//   compare-again  the same comparison opened again
//   decide       saving a decision while the decision history is shown
//   select       saving a selection of members for the review album
//   album-name   typing ten characters in "Album name"
//   prepare      "Prepare selected assets"
// Goals: no main-thread step over 16 ms; an opened group's first thumbnail within 150 ms and all 16
// within 400 ms; a page change's thumbnails within 400 ms.
//
// The main thread's steps are the events the application handles (every posted job, timer, input, layout
// and paint): each is timed from the outside by the application object. A watchdog thread ends the run
// with a report when one step has not returned after 30 seconds, so a hang is reported, not waited out.
// A thumbnail counts as painted when its card shows an image: a card is looked at once a paint reached it
// (cards out of sight are looked at directly), and it shows an image when the frame holds a photograph's
// variety of colours rather than an empty frame or the placeholder symbol, and not the picture it showed
// before the step (a retained card not yet refilled). A page change counts the cards in sight and within a
// viewport's height of it, which the results list fills ahead of a scroll; opening a group counts its whole
// member page.
//
//   bench_real_path [--keep] [--folder DIR] [--small]
// A kept folder's photos are used again by a later run given the same folder (the library, the stores and
// the derivatives are made anew), so a run that only measures the window skips making the photos.
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPixmap>
#include <QToolButton>
#include <QWidget>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Lumasift_Direct/App/CustomerReviewSession.h"
#include "Lumasift_Direct/App/LiveSessionComposition.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"
#include "platform/concurrency/StoreLockCheck.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/AlbumPicker/AlbumPickerModel.h"
#include "StoreCore/Localization/SystemFormatter.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

using namespace lumasift;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 12 megapixels; with --small a twelfth of that, for a run that only shows the path runs to its end.
int gWidth = 4000;
int gHeight = 3000;
constexpr int kExactScenes = 14;     // each an original and one byte copy: two results pages of Exact Copy
constexpr int kBurstFrames = 16;     // one Similar Moment group of 16 near copies
constexpr int kHeifScenes = 3;       // each a HEIF original and one byte copy
constexpr double kHangSeconds = 30;  // one main-thread step this long ends the run
constexpr double kStepGoal = 16;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- the main thread's steps ----

std::atomic<std::int64_t> gStepStartedNs{0};  // steady-clock time of the running outermost step; 0: none
std::filesystem::path gRemoveOnHang;          // set before the watchdog starts; empty: keep everything
std::atomic<const char*> gCurrentFigure{"set-up"};

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::int64_t threadCpuNs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Times every event the application handles at the outermost level; the bench's own looking at cards is
// left out.
class TimedApplication final : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override {
        // A card's paint comes inside its window's repaint: it is noted at any depth, but not while the bench
        // itself grabs a card to look at it.
        if (event->type() == QEvent::Paint && !looking_) painted_.insert(receiver);
        if (depth_ > 0 || looking_) {
            ++depth_;
            const bool handled = QApplication::notify(receiver, event);
            --depth_;
            return handled;
        }
        ++depth_;
        const std::int64_t start = nowNs();
        const std::int64_t cpuStart = threadCpuNs();
        gStepStartedNs = start;
        const bool handled = QApplication::notify(receiver, event);
        gStepStartedNs = 0;
        --depth_;
        const double ms = static_cast<double>(nowNs() - start) / 1e6;
        const double cpuMs = static_cast<double>(threadCpuNs() - cpuStart) / 1e6;
        if (ms > longest_) {
            longest_ = ms;
            longestCpu_ = cpuMs;
            longestWhat_ = describe(receiver, event);
        }
        if (cpuMs > busiestCpu_) {
            busiestCpu_ = cpuMs;
            busiestWhat_ = describe(receiver, event);
        }
        return handled;
    }

    // The longest step since the last call, and what it was with the main thread's own time on the CPU in
    // it: on a loaded machine a step's time beyond its CPU time is time the thread waited for a core. The
    // step that used the CPU longest follows when it is another one.
    std::pair<double, std::string> take() {
        char cpu[48];
        std::snprintf(cpu, sizeof cpu, ", %.1f ms on the CPU", longestCpu_);
        std::string what = longestWhat_.empty() ? longestWhat_ : longestWhat_ + cpu;
        if (!busiestWhat_.empty() && busiestCpu_ > longestCpu_) {
            char busiest[64];
            std::snprintf(busiest, sizeof busiest, "; most CPU in one step %.1f ms: ", busiestCpu_);
            what += busiest + busiestWhat_;
        }
        std::pair<double, std::string> out{longest_, what};
        longest_ = 0;
        longestCpu_ = 0;
        longestWhat_.clear();
        busiestCpu_ = 0;
        busiestWhat_.clear();
        return out;
    }
    void setLooking(bool looking) { looking_ = looking; }
    // Whether the widget was painted since the last call for it.
    bool takePainted(QObject* widget) { return painted_.erase(widget) > 0; }

private:
    static std::string describe(QObject* receiver, QEvent* event) {
        std::string what = "event " + std::to_string(static_cast<int>(event->type()));
        if (event->type() == QEvent::MetaCall) what = "posted job";
        if (event->type() == QEvent::Paint) what = "paint";
        if (event->type() == QEvent::UpdateRequest) what = "repaint";
        if (event->type() == QEvent::LayoutRequest) what = "layout";
        if (event->type() == QEvent::KeyPress) what = "key press";
        if (event->type() == QEvent::Timer) what = "timer";
        const QString name = receiver->objectName();
        return what + " to " + receiver->metaObject()->className() + (name.isEmpty() ? "" : " " + name.toStdString());
    }

    int depth_ = 0;
    bool looking_ = false;
    double longest_ = 0;
    double longestCpu_ = 0;
    std::string longestWhat_;
    double busiestCpu_ = 0;
    std::string busiestWhat_;
    std::unordered_set<QObject*> painted_;
};

TimedApplication* app() { return static_cast<TimedApplication*>(QCoreApplication::instance()); }

// Reports and ends the run when one step does not return: a hung main thread cannot report itself.
void startWatchdog() {
    // Stopped and joined at exit.
    static std::jthread watchdog([](std::stop_token stop) {
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const std::int64_t started = gStepStartedNs;
            if (started != 0 && static_cast<double>(nowNs() - started) / 1e9 > kHangSeconds) {
                std::printf("  %-12s HANG: one main-thread step has not returned after %.0f s   OVER GOAL\n",
                            gCurrentFigure.load(), kHangSeconds);
                std::printf("the main thread hangs; the run ends here\n");
                std::fflush(stdout);
                std::error_code ignored;
                if (!gRemoveOnHang.empty()) std::filesystem::remove_all(gRemoveOnHang, ignored);
                std::_Exit(3);
            }
        }
    });
}

// Runs the event loop until done holds or the limit passes; false when the limit passed.
bool runUntil(const std::function<bool()>& done, double limitSeconds) {
    const auto start = Clock::now();
    while (!done()) {
        if (millisecondsSince(start) > limitSeconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs an action as a step of its own, through the event loop like a click, then the loop until the
// action ran and done holds, or the limit passes; false when the limit passed.
bool act(
    std::function<void()> action, const std::function<bool()>& done = [] { return true; }, double limitSeconds = 10) {
    auto ran = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        app(),
        [ran, action = std::move(action)] {
            action();
            *ran = true;
        },
        Qt::QueuedConnection);
    return runUntil([&] { return *ran && done(); }, limitSeconds);
}

// ---- cards ----

// What a thumbnail frame shows when it shows a photograph (a hash of its pixels); none for an empty frame
// or the placeholder symbol, which are a few colours where a photograph's scaled image has hundreds.
std::optional<std::size_t> shownPhoto(QWidget* thumbnail) {
    const QImage image = thumbnail->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::unordered_set<QRgb> colours;
    for (int y = 0; y < image.height() * 3 / 4 && colours.size() <= 200; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) colours.insert(row[x]);
    }
    if (colours.size() <= 200) return std::nullopt;
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(image.constBits()), static_cast<std::size_t>(image.sizeInBytes())));
}

// The thumbnails of the screen's cards: those under the shown widget named `screen` that lie in sight or
// within `near` viewport heights of it (the cards a screen fills ahead of a scroll; none: all of them).
std::vector<QWidget*> shownThumbnails(QWidget& view, const char* screen, std::optional<int> near) {
    std::vector<QWidget*> out;
    for (QWidget* box : view.findChildren<QWidget*>(screen)) {
        if (!box->isVisibleTo(&view)) continue;
        for (QWidget* widget : box->findChildren<QWidget*>("member-thumbnail")) {
            if (!widget->isVisibleTo(&view)) continue;
            if (near) {
                const QWidget* viewport = widget->parentWidget();
                while (viewport && viewport->objectName() != "qt_scrollarea_viewport") viewport = viewport->parentWidget();
                if (viewport) {
                    const QRect at(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
                    const int height = viewport->height();
                    if (!at.intersects(QRect(0, -*near * height, viewport->width(), (2 * *near + 1) * height))) continue;
                }
            }
            out.push_back(widget);
        }
    }
    return out;
}

bool inSight(QWidget* widget, QWidget& view) {
    if (!widget->isVisible() || widget->visibleRegion().isEmpty()) return false;
    const QRect onWindow(widget->mapTo(&view, QPoint(0, 0)), widget->size());
    return view.rect().intersects(onWindow);
}

struct ThumbnailTimes {
    std::optional<double> first;
    std::optional<double> all;
    std::size_t painted = 0;
    std::size_t shown = 0;
};

// What every thumbnail frame of the window shows before an action: a frame that still shows the same
// picture afterwards (a retained card waiting to be refilled) has not painted the new screen's image.
std::map<QWidget*, std::optional<std::size_t>> shownBefore(QWidget& view) {
    std::map<QWidget*, std::optional<std::size_t>> before;
    app()->setLooking(true);
    for (QWidget* widget : view.findChildren<QWidget*>("member-thumbnail")) {
        if (widget->isVisibleTo(&view)) before[widget] = shownPhoto(widget);
    }
    app()->setLooking(false);
    return before;
}

// Watches the screen's cards from `start` until every shown card of the screen shows its image, or the
// limit passes.
ThumbnailTimes watchThumbnails(QWidget& view, const char* screen, std::optional<int> near,
                               const std::map<QWidget*, std::optional<std::size_t>>& before, Clock::time_point start,
                               std::size_t expected, double limitSeconds) {
    ThumbnailTimes times;
    std::set<QWidget*> seen;
    while (millisecondsSince(start) < limitSeconds * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        const std::vector<QWidget*> shown = shownThumbnails(view, screen, near);
        app()->setLooking(true);
        for (QWidget* thumbnail : shown) {
            if (seen.contains(thumbnail)) continue;
            // A card in sight is looked at after a paint reached it; one out of sight directly.
            const bool painted = app()->takePainted(thumbnail);
            if (inSight(thumbnail, view) && !painted) continue;
            const std::optional<std::size_t> photo = shownPhoto(thumbnail);
            const auto earlier = before.find(thumbnail);
            if (photo && (earlier == before.end() || earlier->second != photo)) {
                seen.insert(thumbnail);
                if (!times.first) times.first = millisecondsSince(start);
            }
        }
        app()->setLooking(false);
        times.painted = seen.size();
        times.shown = shown.size();
        if (!shown.empty() && seen.size() >= std::max(expected, shown.size())) {
            times.all = millisecondsSince(start);
            break;
        }
    }
    return times;
}

// ---- reporting ----

void printStep(const std::string& name, double longest, const std::string& what, const std::string& more = {}) {
    std::printf("  %-12s longest main-thread step %9.2f ms%s%s%s\n", name.c_str(), longest,
                what.empty() ? "" : ("  (" + what + ")").c_str(), more.c_str(), longest > kStepGoal ? "   OVER GOAL" : "");
    std::fflush(stdout);
}

void printThumbnails(const std::string& name, const ThumbnailTimes& times, std::optional<double> firstGoal,
                     double allGoal) {
    auto figure = [](const std::optional<double>& ms) {
        char text[32];
        if (!ms) return std::string("never");
        std::snprintf(text, sizeof text, "%.1f ms", *ms);
        return std::string(text);
    };
    const bool firstOver = firstGoal && (!times.first || *times.first > *firstGoal);
    const bool allOver = !times.all || *times.all > allGoal;
    std::printf("  %-12s first thumbnail painted %s%s; all %zu of %zu painted %s%s\n", name.c_str(),
                figure(times.first).c_str(), firstOver ? "   OVER GOAL" : "", times.painted, times.shown,
                times.all ? ("in " + figure(times.all)).c_str() : "by the limit: never all",
                allOver ? "   OVER GOAL" : "");
    std::fflush(stdout);
}

// ---- the photos ----

void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The capture time the library reads from a photo without EXIF date is the file's modification time.
void setCaptureTime(const fs::path& path, std::int64_t seconds) {
    const auto since = std::chrono::seconds(seconds) - std::chrono::duration_cast<std::chrono::seconds>(
                                                           std::chrono::system_clock::now().time_since_epoch());
    fs::last_write_time(path, fs::file_time_type::clock::now() + since);
}

struct PhotoJob {
    std::string name;
    std::uint32_t seed;
    std::uint32_t noiseSeed;
    bool heif;
    std::int64_t captured;
    int copies;          // byte copies besides the original
    int brightness = 0;  // a burst frame: the burst's scene made this much brighter
};

void makePhotos(const fs::path& folder) {
    // The burst's scene is drawn once, by the first frame that needs it.
    std::once_flag burstDrawn;
    engine::synth::RgbImage burstScene;
    const auto burst = [&]() -> const engine::synth::RgbImage& {
        std::call_once(burstDrawn, [&] { burstScene = engine::synth::makePhoto(gWidth, gHeight, 7); });
        return burstScene;
    };
    std::vector<PhotoJob> jobs;
    const std::int64_t base = 1'700'000'000;
    for (int s = 0; s < kExactScenes; ++s) {
        jobs.push_back(
            {"exact-" + std::to_string(s), static_cast<std::uint32_t>(100 + s), 1, false, base + s * 86'400, 1});
    }
    // A burst: one scene, each frame a little brighter than the one before, a second apart.
    for (int f = 0; f < kBurstFrames; ++f) {
        jobs.push_back({"burst-" + std::to_string(f), 7, 1, false, base - 400'000 + f, 0, f + 1});
    }
    const bool heif = engine::synth::heifEncoderAvailable();
    for (int s = 0; s < kHeifScenes && heif; ++s) {
        jobs.push_back({"heif-" + std::to_string(s), static_cast<std::uint32_t>(300 + s), 1, true,
                        base + (kExactScenes + s) * 86'400, 1});
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    std::exception_ptr failure;
    std::mutex failureMutex;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&] {
            try {
                for (std::size_t i = next++; i < jobs.size(); i = next++) {
                    const PhotoJob& job = jobs[i];
                    const auto image = job.brightness != 0
                                           ? engine::synth::addBrightness(burst(), job.brightness)
                                           : engine::synth::makePhoto(gWidth, gHeight, job.seed, job.noiseSeed);
                    const Bytes bytes = job.heif ? engine::synth::encodeHeic(image, 70, 320, true)
                                                 : engine::synth::encodeJpeg(image, 88);
                    const std::string extension = job.heif ? ".heic" : ".jpg";
                    for (int c = 0; c <= job.copies; ++c) {
                        const fs::path path =
                            folder / (job.name + (c == 0 ? std::string() : "-copy" + std::to_string(c)) + extension);
                        writeFile(path, bytes);
                        setCaptureTime(path, job.captured);
                    }
                }
            } catch (...) {
                std::lock_guard lock(failureMutex);
                failure = std::current_exception();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    if (failure) std::rethrow_exception(failure);
    std::printf("generated %d JPEG scenes with a copy each, a burst of %d near copies and %d HEIF scenes%s\n",
                kExactScenes, kBurstFrames, heif ? kHeifScenes : 0, heif ? "" : " (no HEIF encoder)");
}

void runTool(const std::vector<std::string>& arguments) {
    std::string command = "'" + std::string(LUMASIFT_LIBRARY_TOOL) + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    command += " >/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// ---- the run ----

std::string groupWith(const ReviewModel& model, std::size_t members) {
    for (const PreviewGroup& group : model.report()->allGroups()) {
        if (group.members.size() == members) return group.id();
    }
    return {};
}

int drive(const fs::path& root) {
    const fs::path photos = root / "Photos";
    const fs::path library = root / "Library";
    const fs::path made = root / "photos-made";
    if (fs::exists(made)) {
        std::printf("  the photos of an earlier run are used again\n");
        fs::remove_all(library);
        for (const auto& entry : fs::directory_iterator(root / "Support")) fs::remove_all(entry.path());
    } else {
        fs::create_directories(photos);
        const auto generated = Clock::now();
        makePhotos(photos);
        std::ofstream(made) << "done\n";
        std::printf("  photos made in %.1f s\n", millisecondsSince(generated) / 1000);
    }
    const auto created = Clock::now();
    runTool({"--library", library.string(), "create", photos.string()});
    runTool({"--library", library.string(), "authorize", "authorized"});
    std::printf("  library made with lumasift-library create in %.1f s\n", millisecondsSince(created) / 1000);
    // Thumbnails are to come from originals not yet seen: whatever the library keeps beside its originals
    // and its database (small images made at import) goes.
    for (const auto& entry : fs::directory_iterator(library)) {
        if (entry.is_directory() && entry.path().filename() != "originals") {
            fs::remove_all(entry.path());
            std::printf("  removed %s from the library\n", entry.path().filename().c_str());
        }
    }
    std::fflush(stdout);

    auto executor = std::make_shared<screens::QtMainExecutor>();
    LiveSessionOptions options;
    options.main = executor;
    options.library = photos::PhotoLibrary::open(library);
    options.engineHost.bundle = fs::path(LUMASIFT_BUILD_DIR) / "Lumasift.app";
    auto session =
        CustomerReviewComposition::makeLiveSession(root / "Support" / "Lumasift" / "PhotosLibrary-v1", std::move(options));
    const std::shared_ptr<ReviewModel> model = session->review();

    screens::ReviewView::Options viewOptions;
    viewOptions.preferredLanguages = std::vector<std::string>{"en-US"};
    viewOptions.formatter = makeSystemFormatter("en_US", "UTC");
    auto* view = new screens::ReviewView(model, screens::ReviewContext::photosLibrary, true, viewOptions);
    view->resize(1200, 780);
    view->show();
    runUntil([] { return false; }, 0.2);
    app()->take();

    // The scan.
    gCurrentFigure = "scan";
    const auto scanned = Clock::now();
    const bool finished = act(
        [&] {
            if (!model->startScan()) std::printf("  the scan was refused\n");
        },
        [&] {
            return model->phase() != ReviewPhase::scanning() && model->phase() != ReviewPhase::idle() &&
                   model->heldTaskCount() == 0;
        },
        600);
    auto [scanLongest, scanWhat] = app()->take();
    char scanText[96];
    std::snprintf(scanText, sizeof scanText, "; scan %.1f s", millisecondsSince(scanned) / 1000);
    printStep("scan", scanLongest, scanWhat, scanText);
    if (!finished || model->phase() != ReviewPhase::ready() || !model->report()) {
        std::printf("  the scan did not end ready; nothing more to measure\n");
        return 2;
    }
    std::printf("  result: %zu Exact Copy groups, %zu Similar Moment groups, %lld results pages\n",
                model->report()->exactResourceGroups.size(),
                model->report()->similarGroups ? model->report()->similarGroups->size() : std::size_t{0},
                static_cast<long long>(model->resultPageCount()));
    // The first page fills in: a picture of it still on its way would land during the page change.
    watchThumbnails(*view, "group-cards", 1, {}, Clock::now(), 0, 10);
    runUntil([&] { return model->heldTaskCount() == 0; }, 10);
    runUntil([] { return false; }, 0.2);
    app()->take();

    // A page change to a page not shown before.
    gCurrentFigure = "page";
    if (model->resultPageCount() > 1) {
        const auto before = shownBefore(*view);
        const auto start = Clock::now();
        act([&] { model->showResultPage(1); }, [] { return true; }, 0);
        const ThumbnailTimes times = watchThumbnails(*view, "group-cards", 1, before, start, 0, 10);
        runUntil([&] { return model->heldTaskCount() == 0; }, 10);
        auto [longest, what] = app()->take();
        printStep("page", longest, what);
        printThumbnails("page", times, std::nullopt, 400);
    } else {
        std::printf("  page         only one results page\n");
    }

    // Opening the group of 16, none of whose originals was shown.
    gCurrentFigure = "open-group";
    const std::string opened = groupWith(*model, kBurstFrames);
    if (opened.empty()) {
        std::printf("  open-group   no group of %d members in the result\n", kBurstFrames);
        return 2;
    }
    {
        const auto before = shownBefore(*view);
        const auto start = Clock::now();
        act([&] { model->navigate(ReviewRoute::group(opened)); }, [] { return true; }, 0);
        const ThumbnailTimes times = watchThumbnails(*view, "member-cards", std::nullopt, before, start, kBurstFrames, 10);
        runUntil([&] { return model->heldTaskCount() == 0; }, 10);
        auto [longest, what] = app()->take();
        printStep("open-group", longest, what);
        printThumbnails("open-group", times, 150, 400);
    }

    // The full-image comparison of the open group's first two members, until both are shown, then closed;
    // then the same comparison opened again.
    for (const char* figure : {"compare", "compare-again"}) {
        gCurrentFigure = figure;
        const std::optional<std::size_t> index = model->groupIndex(opened);
        if (!index) break;
        const PreviewGroup group = model->report()->groupAt(*index);
        const auto start = Clock::now();
        const auto settled = [&] {
            const ImageComparisonState state = model->imageComparison()->state();
            return state == ImageComparisonState::ready || state == ImageComparisonState::unavailable;
        };
        const bool shown = act([&] { view->showComparison(group); }, settled, 30);
        const double ms = millisecondsSince(start);
        const bool ready = model->imageComparison()->state() == ImageComparisonState::ready;
        // The panes are laid out and painted on the turns after the images land.
        runUntil([] { return false; }, 0.3);
        view->closeComparison();
        runUntil([] { return false; }, 0.2);
        auto [longest, what] = app()->take();
        char more[96];
        std::snprintf(more, sizeof more, "; images %s after %.0f ms", ready ? "ready" : "unavailable", ms);
        printStep(figure, longest, what, shown ? more : "; the comparison never ended");
    }

    // A decision saved while the decision history is shown: a first save makes the history, which is
    // opened, then the decision is changed and saved again.
    gCurrentFigure = "decide";
    {
        const auto idle = [&] { return !model->decisionSaveInProgress() && model->heldTaskCount() == 0; };
        act(
            [&] {
                model->setDecisionDraft(LocalReviewDecision::keepBoth, opened);
                if (!model->saveDecision(opened)) std::printf("  decide       the first save was refused\n");
            },
            idle, 60);
        runUntil([] { return false; }, 0.2);
        QToolButton* history = nullptr;
        for (auto* button : view->findChildren<QToolButton*>("local-decision-history")) {
            if (button->isVisibleTo(view)) history = button;
        }
        if (history && !history->isChecked()) act([history] { history->click(); });
        runUntil([] { return false; }, 0.2);
        app()->take();
        const auto start = Clock::now();
        bool accepted = false;
        const bool saved = act(
            [&] {
                model->setDecisionDraft(LocalReviewDecision::reviewLater, opened);
                accepted = model->saveDecision(opened);
            },
            idle, 60);
        auto [longest, what] = app()->take();
        char more[128];
        std::snprintf(more, sizeof more, "; %s in %.0f ms%s",
                      !accepted ? "refused"
                      : saved   ? "saved"
                                : "not saved",
                      millisecondsSince(start), history ? ", history shown" : ", no history shown");
        printStep("decide", longest, what, more);
    }

    // Members chosen for the review album and the selection saved.
    gCurrentFigure = "select";
    {
        const std::vector<PreviewGroup> groups = model->report()->allGroups();
        const PreviewGroup group =
            *std::find_if(groups.begin(), groups.end(), [&](const PreviewGroup& g) { return g.id() == opened; });
        const auto start = Clock::now();
        act([&] {
            for (std::size_t m = 1; m < 4; ++m) model->setAlbumMember(group.members[m].id(), true, opened);
        });
        bool accepted = false;
        const bool saved =
            act([&] { accepted = model->saveAlbumSelection(opened); }, [&] { return model->heldTaskCount() == 0; }, 60);
        if (!accepted) std::printf("  select       the selection save was refused\n");
        auto [longest, what] = app()->take();
        char more[64];
        std::snprintf(more, sizeof more, "; %s in %.0f ms", saved ? "saved" : "not saved", millisecondsSince(start));
        printStep("select", longest, what, more);
    }

    // Ten characters typed in "Album name".
    gCurrentFigure = "album-name";
    {
        runUntil([] { return false; }, 0.3);
        QLineEdit* name = nullptr;
        for (auto* edit : view->findChildren<QLineEdit*>()) {
            if (edit->isVisibleTo(view) && edit->placeholderText() == "Album name") name = edit;
        }
        if (!name || !name->isEnabled()) {
            std::printf("  album-name   no \"Album name\" field shown   OVER GOAL\n");
        } else {
            app()->take();
            act([name] {
                name->setFocus();
                name->selectAll();
            });
            const std::string typed = "Duplicates";
            for (char c : typed) {
                const QString text(QChar::fromLatin1(c));
                const int key = Qt::Key_A + (std::toupper(c) - 'A');
                QCoreApplication::postEvent(name, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
                QCoreApplication::postEvent(name, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
                runUntil([&] { return model->heldTaskCount() == 0; }, 10);
                runUntil([] { return false; }, 0.02);
            }
            auto [longest, what] = app()->take();
            const std::string title = model->albumPicker() ? model->albumPicker()->newTitle() : std::string();
            printStep("album-name", longest, what, "; the title now \"" + title + "\"");
        }
    }

    // "Prepare selected assets".
    gCurrentFigure = "prepare";
    {
        app()->take();
        const auto start = Clock::now();
        bool started = false;
        const bool ended = act([&] { started = model->prepareAlbum(opened); },
                               [&] { return !model->albumPlanningInProgress() && model->heldTaskCount() == 0; }, 60);
        auto [longest, what] = app()->take();
        char more[96];
        std::snprintf(more, sizeof more, "; %s after %.0f ms",
                      !started ? "refused"
                      : ended  ? "prepared"
                               : "still preparing",
                      millisecondsSince(start));
        printStep("prepare", longest, what, more);
        if (started && !ended) std::printf("  prepare      did not end within 60 s   OVER GOAL\n");
    }

    gCurrentFigure = "shutdown";
    concurrency::MainTask<void> done = session->shutdown();
    if (!runUntil([&] { return done.done(); }, 60)) std::printf("  the session did not shut down within 60 s\n");
    delete view;
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: bench_real_path [--keep] [--folder DIR] [--small]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool keep = false;
    fs::path folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--keep") {
            keep = true;
        } else if (arg == "--folder" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--small") {
            gWidth = 1200;
            gHeight = 900;
        } else {
            return usage();
        }
    }
    if (folder.empty()) {
        std::string pattern = (fs::temp_directory_path() / "bench-real-path-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return 1;
        folder = pattern;
    }
    fs::create_directories(folder);
    const fs::path root = fs::canonical(folder);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(root / "Support");
    fs::permissions(root / "Support", fs::perms::owner_all, fs::perm_options::replace);
    // Every store of the run stays in the run's own folder.
    ::setenv("LUMASIFT_APP_SUPPORT", (root / "Support").c_str(), 1);
    ::setenv("LUMASIFT_PHOTOS_SCRIPT_RUNNER", LUMASIFT_PHOTOS_SCRIPT, 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    // As in the application, the thread that runs the window never waits for a store lock.
    concurrency::MainThreadMark mainThread;
    TimedApplication application(argc, argv);
    screens::applyTheme(application);
    if (!keep) gRemoveOnHang = root;
    startWatchdog();
    std::printf(
        "real path (goals: every main-thread step %.0f ms; an opened group's first thumbnail 150 ms and "
        "all 400 ms; a page's thumbnails 400 ms)\n",
        kStepGoal);
    int status = 0;
    try {
        status = drive(root);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-real-path: %s\n", error.what());
        status = 1;
    }
    if (keep) {
        std::printf("kept %s\n", root.c_str());
    } else {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    return status;
}

// The HEVC encoder that makes the HEIF photos keeps its allocations for the life of the process: a sanitized build
// that runs the benchmark to its end reports no leak of it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
