#pragma once
// Reads every media item's identifier, title and keywords from the photo library through the library
// scripting runner (our `photos-script` helper stands in for the system script runner), in one run per
// scan. The read never fails: anything that goes wrong yields nothing, and the scan goes on without
// titles (and without keywords where the library layer lacks them).
//
// Threads: read() blocks the calling worker thread while the runner runs. Cancelling its token
// terminates the runner at once and the read yields nothing; the time-out does the same.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/TimerService.h"
#include "StoreCore/Shared/PhotosScriptMetadata.h"

namespace lumasift {

namespace DirectPhotosScripting {

inline constexpr double defaultTimeout = 600;

// The program the runner is asked to run; the helper refuses any other text.
inline constexpr std::string_view script =
    "function run() {\n"
    "  const items = Application(\"Photos\").mediaItems;\n"
    "  return JSON.stringify({ids: items.id(), names: items.name(), keywords: items.keywords()});\n"
    "}";

// "-l", "JavaScript", "-e", then the script text.
std::vector<std::string> arguments();

// The runner: $LUMASIFT_PHOTOS_SCRIPT_RUNNER when set, else runnerBeside(this program's executable).
std::filesystem::path runnerPath();
// "photos-script" in the folder of executable: for the application, its bundle's Contents/MacOS folder,
// where the build places the runner.
std::filesystem::path runnerBeside(const std::filesystem::path& executable);

struct ReadOptions {
    std::optional<std::filesystem::path> runner;   // default: runnerPath()
    concurrency::TimerService* timers = nullptr;   // time-out and grace; default: the shared steady-clock service
    std::size_t outputCap = 256u * 1024u * 1024u;  // a runner that prints more yields nothing
    std::chrono::milliseconds killGrace{1000};     // between SIGTERM and SIGKILL
};

// read(timeout:): the parsed titles and keywords, or nothing.
std::optional<PhotosScriptMetadata> read(double timeoutSeconds = defaultTimeout,
                                         concurrency::CancellationToken cancellation = {},
                                         const ReadOptions& options = {});

}  // namespace DirectPhotosScripting

}  // namespace lumasift
