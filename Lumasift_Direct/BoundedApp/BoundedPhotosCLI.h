#pragma once
// The bounded Photos test's two headless runs, each printing one JSON object (pretty, keys sorted, one
// line end) on its output: the permission probe, which reads nothing of the library and asks for nothing,
// and the counts-only render run, which performs the bounded test through a review model, renders the
// finished results screen to "results.png" in a new "CountOnlyUI-<UUID>" folder of the bounded test
// folder and prints the run's counts. Their entries are executables of their own; the product's entry
// never calls them. An entry runs them under the offscreen platform, so no window is ever shown.
//
// Thread rules: main thread only.
// Errors: renderCountsOnlyUI throws the file system's error when the render folder cannot be made, the
// renderer's errors, and CancellationError when its task is cancelled while it waits; it prints nothing
// then. A refused or failed scan is no error: it prints the counts with "completed" false and the status.
#include <chrono>
#include <ostream>

#include "Lumasift_Direct/Bounded/BoundedPhotosClient.h"
#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/TimerService.h"
#include "platform/core/CanonicalJson.h"

namespace lumasift::screens {

struct BoundedPhotosCLI {
    BoundedPhotosCLI() = delete;

    static constexpr std::chrono::milliseconds kScanPollInterval{100};
    static constexpr char kRenderFolderPrefix[] = "CountOnlyUI-";
    static constexpr int kRenderWidth = 1200;
    static constexpr int kRenderHeight = 780;

    // A new client's probe summary.
    static void printProbeSummary(const BoundedPhotosOptions& options, std::ostream& out);

    // Without read access: the probe summary, and nothing else happens. Otherwise a review model over a
    // new client with the saved review store in "ReviewState" (no decision store) starts a scan and is
    // polled every 100 ms, without a bound, until it leaves the scanning phase and a ready scan's result is
    // saved; ready: the render and the summary with "countsOnlyRenderDirectory" and
    // "renderHasImageContents" false; any other phase: the summary with "completed" false, "status" and
    // "photosMutationPerformed" false. The model is drained before the task ends.
    static concurrency::MainTask<void> renderCountsOnlyUI(concurrency::TaskContext context,
                                                          concurrency::TimerService& timers, BoundedPhotosOptions options,
                                                          std::ostream& out);

    // Pretty-printed with sorted keys and one line end; text that is not UTF-8 is replaced. A value that
    // cannot be written prints nothing.
    static void printJSON(const json::Json& summary, std::ostream& out);
};

}  // namespace lumasift::screens
