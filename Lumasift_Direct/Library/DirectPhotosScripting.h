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

// Why a read failed: one line or more for the user, English texts for the localization with their values
// composed in, and where the failure has a way out of its own (the reader's file, what the reader said),
// that way out as a line; otherwise it is empty.
class ReadFailure : public std::runtime_error {
public:
    explicit ReadFailure(const std::string& line, std::string wayOut = {})
        : std::runtime_error(line), wayOut_(std::move(wayOut)) {}
    const std::string& wayOut() const noexcept { return wayOut_; }

private:
    std::string wayOut_;
};

// The lines of a ReadFailure, composed with the runner's path ({0}) and its status, signal, time-out or the
// system's reason ({1}).
inline constexpr std::string_view kRunnerMissingLine =
    "The titles and keywords reader {0} could not be started: there is no file there.";
inline constexpr std::string_view kRunnerNotExecutableLine =
    "The titles and keywords reader {0} could not be started: this account may not run that file.";
inline constexpr std::string_view kRunnerNotStartedLine = "The titles and keywords reader {0} could not be started: {1}";
inline constexpr std::string_view kRunnerExitedLine = "The titles and keywords reader {0} ended with status {1}.";
// The last line the reader wrote to its standard error, where it wrote one.
inline constexpr std::string_view kRunnerSaidLine = "The reader said: {0}";
inline constexpr std::string_view kRunnerSignalledLine = "The titles and keywords reader was ended by signal {0}.";
inline constexpr std::string_view kRunnerTimedOutLine =
    "The titles and keywords reader was stopped after {0} seconds without an answer.";
inline constexpr std::string_view kRunnerAnswerRefusedLine =
    "The titles and keywords reader's answer is not a list of the library's photos.";
// The ways out of a reader that could not be started or ended with a status: its file, or what it said.
inline constexpr std::string_view kRunnerRestoreWayOutLine =
    "Put Lumasift's titles and keywords reader back at {0} as a file this account may run (installing Lumasift "
    "again does so), then scan again. No photo was changed.";
inline constexpr std::string_view kRunnerSaidWayOutLine =
    "Mend what the reader said, then scan again. No photo was changed.";

// The most of the reader's standard error that is kept, and of its last line that is shown.
inline constexpr std::size_t kRunnerStderrBytes = 64 * 1024;
inline constexpr std::size_t kRunnerSaidBytes = 300;

// read(timeout:): the parsed titles and keywords, or nothing when the token was cancelled. Throws ReadFailure
// when the runner cannot be started (naming its file and what is wrong with it), ends with a status other
// than 0 (with the last line it wrote to its standard error), runs past the time-out or answers
// anything but the expected list (or more than outputCap bytes).
std::optional<PhotosScriptMetadata> read(double timeoutSeconds = defaultTimeout,
                                         concurrency::CancellationToken cancellation = {},
                                         const ReadOptions& options = {});

}  // namespace DirectPhotosScripting

}  // namespace lumasift
