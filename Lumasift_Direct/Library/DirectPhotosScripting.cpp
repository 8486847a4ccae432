#include "Lumasift_Direct/Library/DirectPhotosScripting.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/core/ProgrammingError.h"
#include "platform/process/Process.h"
#include "StoreCore/Localization/ReviewLocalization.h"

namespace lumasift::DirectPhotosScripting {

namespace fs = std::filesystem;

// The runner prints every item's keywords at once: a library with a list of 200,000 keywords prints
// megabytes, read a mebibyte at a time instead of 64 KiB.
constexpr std::size_t kRunnerPipeBytes = 1u << 20;

namespace {

// This process's environment with the library named in it, as the runner is to read it.
std::vector<std::string> environmentWithLibrary(const fs::path& library) {
    constexpr std::string_view kLibrary = "LUMASIFT_PHOTO_LIBRARY=";
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(kLibrary)) out.emplace_back(*entry);
    }
    out.push_back(std::string(kLibrary) + library.string());
    return out;
}

}  // namespace

std::vector<std::string> arguments() { return {"-l", "JavaScript", "-e", std::string(script)}; }

fs::path runnerPath() {
    if (const char* configured = std::getenv("LUMASIFT_PHOTOS_SCRIPT_RUNNER"); configured && *configured) {
        return configured;
    }
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return "photos-script";
    return runnerBeside(self);
}

fs::path runnerBeside(const fs::path& executable) { return executable.parent_path() / "photos-script"; }

std::optional<PhotosScriptMetadata> read(double timeoutSeconds, concurrency::CancellationToken cancellation,
                                         const ReadOptions& options) {
    process::SpawnOptions spawn;
    spawn.executable = options.runner ? *options.runner : runnerPath();
    spawn.arguments = arguments();
    spawn.stderrMode = process::Stderr::discard;
    spawn.killGrace = options.killGrace;
    spawn.outputPipeBytes = kRunnerPipeBytes;
    if (options.library) spawn.environment = environmentWithLibrary(*options.library);

    using namespace std::chrono;
    const double seconds = std::isnan(timeoutSeconds) ? 0.0 : std::clamp(timeoutSeconds, 0.0, 1.0e8);
    process::RunOptions run;
    run.outputCap = options.outputCap;
    run.timeout = duration_cast<steady_clock::duration>(duration<double>(seconds));
    run.timers = options.timers;
    run.cancellation = std::move(cancellation);

    process::RunResult result;
    try {
        result = process::run(spawn, {}, run);
    } catch (...) {
        rethrowProgrammingError();
        throw ReadFailure(ReviewLocalization::compose(kRunnerNotStartedLine, {spawn.executable.string()}));
    }
    if (!result.started || result.cancelled) return std::nullopt;
    if (result.timedOut) {
        throw ReadFailure(ReviewLocalization::compose(
            kRunnerTimedOutLine, {ReviewLocalization::decimal(static_cast<std::int64_t>(std::ceil(seconds)))}));
    }
    if (result.overCap) throw ReadFailure(std::string(kRunnerAnswerRefusedLine));
    if (!result.status.success()) {
        if (result.status.signaled) {
            throw ReadFailure(
                ReviewLocalization::compose(kRunnerSignalledLine, {ReviewLocalization::decimal(result.status.signal)}));
        }
        throw ReadFailure(
            ReviewLocalization::compose(kRunnerExitedLine, {ReviewLocalization::decimal(result.status.code)}));
    }
    // Parsed where it was read: the output can be megabytes, and a copy of it would only be thrown away.
    auto parsed = PhotosScriptMetadata::parse(
        std::string_view(reinterpret_cast<const char*>(result.output.data()), result.output.size()));
    if (!parsed) throw ReadFailure(std::string(kRunnerAnswerRefusedLine));
    return parsed;
}

}  // namespace lumasift::DirectPhotosScripting
