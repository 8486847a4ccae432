#include "Lumasift_Direct/Library/DirectPhotosScripting.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/core/ProgrammingError.h"
#include "platform/process/Process.h"

namespace lumasift::DirectPhotosScripting {

namespace fs = std::filesystem;

// The runner prints every item's keywords at once: a library with a list of 200,000 keywords prints
// megabytes, read a mebibyte at a time instead of 64 KiB.
constexpr std::size_t kRunnerPipeBytes = 1u << 20;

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
        // The runner could not be launched.
        return std::nullopt;
    }
    if (!result.started || result.timedOut || result.cancelled || result.overCap || !result.status.success()) {
        return std::nullopt;
    }
    // Parsed where it was read: the output can be megabytes, and a copy of it would only be thrown away.
    return PhotosScriptMetadata::parse(
        std::string_view(reinterpret_cast<const char*>(result.output.data()), result.output.size()));
}

}  // namespace lumasift::DirectPhotosScripting
