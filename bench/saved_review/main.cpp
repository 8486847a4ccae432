// Saved review benchmark: builds valid saved reviews of 1,000, 10,000 and 100,000 groups (or the counts
// given), then times each step through the store beside nlohmann::json::parse of the same file:
//   save         full two-pass save of a fresh store
//   restore      a fresh store's shared load (stream reader, integrity, validation, navigation hint), then
//                the review model's historical report, whose members are made when asked
//   parse        nlohmann::json::parse of the same file from a stream (the reference)
//   digest       the store's current file digest, the hashing part of a selection-only save
//   nav-save     a selection-only save after a load; checks that the saved review was not rewritten
// Goals: a restore within 1 s per 100,000 groups and within 4 x the file's size at its peak; a
// navigation-only save under 50 ms; a figure over its goal is marked "OVER GOAL".
// Each step runs in its own child process; its peak memory is the rise of the peak resident set over the
// resident set at the step's start (the peak is reset through /proc/self/clear_refs first).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/StoreBench.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/SavedReview/SavedReviewFile.h"

using namespace lumasift;
namespace fs = std::filesystem;

namespace {

struct Measure {
    double milliseconds = 0;
    double peakMiB = 0;
    bool ok = false;
};

// Runs setup and then step in a child process and reports the step's wall time and peak memory rise.
// State the step works on is built by setup in the child itself: pages shared copy-on-write with the
// parent would make every first touch in the child a page fault and time the fork instead of the step.
Measure inChild(const std::function<void()>& step, const std::function<void()>& setup = {}) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (setup) setup();
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long baseline = bench::statusKiB("VmRSS");
        Measure m;
        try {
            const auto start = std::chrono::steady_clock::now();
            step();
            m.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            m.peakMiB = static_cast<double>(bench::statusKiB("VmHWM") - baseline) / 1024.0;
            m.ok = true;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "step failed: %s\n", error.what());
        }
        if (::write(pipeFds[1], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) _exit(2);
        _exit(0);
    }
    ::close(pipeFds[1]);
    Measure m;
    if (::read(pipeFds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m)) m.ok = false;
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return m;
}

SavedReviewResult makeReview(std::int64_t groupCount) {
    std::mt19937_64 random(42);
    SavedReviewResult result;
    result.scope = ReviewScope::photosLibrary;
    result.completedAt = std::floor(secondsSince1970Now()) - 60;
    const std::vector<std::string> names = {"albums", "captureDate", "keywords", "location", "title"};
    std::int64_t slot = 0;
    const std::int64_t exactCount = groupCount * 4 / 5;
    for (std::int64_t g = 0; g < groupCount; ++g) {
        const bool similar = g >= exactCount;
        SavedReviewGroup group;
        if (similar) {
            group.matchScope = "perceptual_image_and_capture_time";
            group.nearSettings = NearSettings{180, 10};
        }
        const int members = 2 + static_cast<int>(random() % 4);
        const std::int64_t bytes = 100'000 + static_cast<std::int64_t>(random() % 30'000'000);
        for (int m = 0; m < members; ++m) {
            ++slot;
            SavedReviewMember member;
            member.assetSlot = slot;
            member.resourceSlot = slot;
            member.byteCount = similar ? bytes + m : bytes;
            if (random() % 3 == 0) member.missingMetadata = {names[random() % names.size()]};
            if (similar) member.distance = static_cast<std::int64_t>(random() % 11);
            group.members.push_back(std::move(member));
        }
        result.groups.push_back(std::move(group));
    }
    result.resourceCount = result.assetCount = slot;
    result.coverage.selectionCount = result.coverage.visitedCount = slot;
    result.coverage.observedTypes = {{"images", slot}};
    return result;
}

constexpr double kRestoreGoalMillisecondsPerGroup = 1000.0 / 100'000;
constexpr double kRestoreGoalPeakPerFile = 4;
constexpr double kNavigationGoalMilliseconds = 50;

// A goal of a step: its time at most milliseconds, its peak at most perFile times the file (0: none).
struct Goal {
    double milliseconds = 0;
    double perFile = 0;
};

void report(const char* step, const Measure& m, double referenceMs, double referenceMiB, double fileMiB, Goal goal = {}) {
    if (!m.ok) {
        std::printf("  %-9s FAILED\n", step);
        return;
    }
    const double perFile = fileMiB > 0 ? m.peakMiB / fileMiB : 0.0;
    const bool slow = goal.milliseconds > 0 && m.milliseconds > goal.milliseconds;
    const bool heavy = goal.perFile > 0 && perFile > goal.perFile;
    std::printf("  %-9s %9.1f ms (%4.2fx parse)   peak %7.1f MiB (%4.2fx parse, %4.2fx file)%s\n", step, m.milliseconds,
                referenceMs > 0 ? m.milliseconds / referenceMs : 0.0, m.peakMiB,
                referenceMiB > 0 ? m.peakMiB / referenceMiB : 0.0, perFile, slow || heavy ? "   OVER GOAL" : "");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::int64_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoll(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {1'000, 10'000, 100'000};

    std::string pattern = (fs::temp_directory_path() / "bench-saved-review-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path root = fs::canonical(pattern);

    for (const std::int64_t groups : sizes) {
        const fs::path folder = root / ("Results-" + std::to_string(groups));
        const SavedReviewResult review = makeReview(groups);

        SavedReviewResult toSave;
        const Measure save = inChild([&] { ReviewResultStore(folder, ReviewScope::photosLibrary).save(toSave); },
                                     [&] { toSave = makeReview(groups); });
        const fs::path file = folder / kSavedReviewFileName;
        const double fileMiB = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);

        const Measure parse = inChild([&] {
            std::ifstream in(file, std::ios::binary);
            const auto document = nlohmann::json::parse(in);
            if (document.size() < 8) throw std::runtime_error("short document");
        });
        const Measure restore = inChild([&] {
            ReviewResultStore store(folder, ReviewScope::photosLibrary);
            const auto loaded = store.loadShared();
            if (!loaded) throw std::runtime_error("no saved review");
            const PreviewReport historical = SavedReviewResult::historicalReport(loaded->review);
            if (historical.groupCount() != static_cast<std::size_t>(groups)) throw std::runtime_error("lost groups");
        });

        // The selection-only save as the review model makes it: the store has loaded the review, and the
        // model holds its own copy with another selected group.
        std::optional<ReviewResultStore> warm;
        SavedReviewResult selected;
        struct stat before {};
        ::stat(file.c_str(), &before);
        const auto warmUp = [&] {
            warm.emplace(folder, ReviewScope::photosLibrary);
            selected = *warm->load();
            selected.selectedGroup = groups / 2;
        };
        const Measure digest = inChild([&] { warm->currentFileDigest(); }, warmUp);
        const Measure navigation = inChild([&] { warm->save(selected); }, warmUp);
        struct stat after {};
        ::stat(file.c_str(), &after);
        const bool untouched = before.st_ino == after.st_ino && before.st_mtim.tv_sec == after.st_mtim.tv_sec &&
                               before.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
        const bool applied = ReviewResultStore(folder, ReviewScope::photosLibrary).load()->selectedGroup == groups / 2;

        std::printf("%lld groups, %lld members, file %.1f MiB\n", static_cast<long long>(groups),
                    static_cast<long long>(review.resourceCount), fileMiB);
        report("parse", parse, parse.milliseconds, parse.peakMiB, fileMiB);
        report("save", save, parse.milliseconds, parse.peakMiB, fileMiB);
        report("restore", restore, parse.milliseconds, parse.peakMiB, fileMiB,
               {kRestoreGoalMillisecondsPerGroup * static_cast<double>(groups), kRestoreGoalPeakPerFile});
        report("digest", digest, parse.milliseconds, parse.peakMiB, fileMiB);
        report("nav-save", navigation, parse.milliseconds, parse.peakMiB, fileMiB, {kNavigationGoalMilliseconds, 0});
        std::printf("  saved review %s by the navigation-only save; hint %s on the next load\n",
                    untouched ? "not rewritten" : "REWRITTEN", applied ? "applied" : "NOT applied");
        std::fflush(stdout);
    }
    fs::remove_all(root);
    return 0;
}
