#pragma once
// Reads every media item's identifier, title and keywords from the photo library through the library
// scripting runner (our `photos-script` helper stands in for the system script runner), in one run per
// scan. A read that goes wrong says how (ReadFailure): taken as "no titles", it would let a scan compare
// photos without the titles and keywords the library has, and say nothing of it.
//
// Threads: read() blocks the calling worker thread while the runner runs. Cancelling its token
// terminates the runner at once and the read yields nothing; the time-out ends it as a failure.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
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
    // The library the runner reads, handed to it as $LUMASIFT_PHOTO_LIBRARY with the rest of this process's
    // environment; default: the one this process's environment names.
    std::optional<std::filesystem::path> library;
    concurrency::TimerService* timers = nullptr;   // time-out and grace; default: the shared steady-clock service
    std::size_t outputCap = 256u * 1024u * 1024u;  // a runner that prints more yields nothing
    std::chrono::milliseconds killGrace{1000};     // between SIGTERM and SIGKILL
};

// Why a read failed: one line for the user, an English text for the localization with its values composed in.
class ReadFailure : public std::runtime_error {
public:
    explicit ReadFailure(const std::string& line) : std::runtime_error(line) {}
};

// The lines of a ReadFailure, composed with the runner's path ({0}) or its status, signal or time-out.
inline constexpr std::string_view kRunnerNotStartedLine = "The titles and keywords reader {0} could not be started.";
inline constexpr std::string_view kRunnerExitedLine = "The titles and keywords reader ended with status {0}.";
inline constexpr std::string_view kRunnerSignalledLine = "The titles and keywords reader was ended by signal {0}.";
inline constexpr std::string_view kRunnerTimedOutLine =
    "The titles and keywords reader was stopped after {0} seconds without an answer.";
inline constexpr std::string_view kRunnerAnswerRefusedLine =
    "The titles and keywords reader's answer is not a list of the library's photos.";

// read(timeout:): the parsed titles and keywords, or nothing when the token was cancelled. Throws ReadFailure
// when the runner cannot be started, ends with a status other than 0, runs past the time-out or answers
// anything but the expected list (or more than outputCap bytes).
std::optional<PhotosScriptMetadata> read(double timeoutSeconds = defaultTimeout,
                                         concurrency::CancellationToken cancellation = {},
                                         const ReadOptions& options = {});

}  // namespace DirectPhotosScripting

}  // namespace lumasift
