#include "Lumasift_Direct/Library/DirectPhotosScripting.h"

#include <fcntl.h>
#include <sys/mman.h>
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

namespace {

// The reader's standard error: a memory file of kRunnerStderrBytes that cannot grow, so a reader that writes
// without end costs no more than that; the reader writes from its start, and the shared offset says how far.
class StderrFile {
public:
    StderrFile() {
        fd_ = ::memfd_create("photos-script-stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd_ < 0) return;
        if (::ftruncate(fd_, static_cast<off_t>(kRunnerStderrBytes)) != 0 ||
            ::fcntl(fd_, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
            ::close(std::exchange(fd_, -1));
        }
    }
    ~StderrFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    StderrFile(const StderrFile&) = delete;
    StderrFile& operator=(const StderrFile&) = delete;
    int fd() const { return fd_; }

    // The last line with anything but blanks on it, without control characters, cut at a character's end
    // after kRunnerSaidBytes; empty when the reader wrote none.
    std::string lastLine() const {
        if (fd_ < 0) return {};
        const off_t written = ::lseek(fd_, 0, SEEK_CUR);
        if (written <= 0) return {};
        std::string text(static_cast<std::size_t>(written), '\0');
        const ssize_t got = ::pread(fd_, text.data(), text.size(), 0);
        text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        std::string line;
        std::size_t end = text.size();
        while (line.empty() && end > 0) {
            const std::size_t start = text.rfind('\n', end - 1);
            const std::size_t from = start == std::string::npos ? 0 : start + 1;
            for (std::size_t i = from; i < end; ++i) {
                const auto c = static_cast<unsigned char>(text[i]);
                line += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
            }
            const auto first = line.find_first_not_of(' ');
            line = first == std::string::npos ? std::string() : line.substr(first, line.find_last_not_of(' ') - first + 1);
            end = start == std::string::npos ? 0 : start;
        }
        if (line.size() > kRunnerSaidBytes) {
            std::size_t cut = kRunnerSaidBytes;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
            line = line.substr(0, cut) + "\u2026";
        }
        return line;
    }

private:
    int fd_ = -1;
};

// What stopped a reader from starting: its file missing, or not a file this account may run, else the
// system's own reason.
ReadFailure notStarted(const fs::path& runner, const std::string& reason) {
    const std::string wayOut = ReviewLocalization::compose(kRunnerRestoreWayOutLine, {runner.string()});
    std::error_code error;
    const auto status = fs::status(runner, error);
    if (!fs::exists(status)) return ReadFailure(ReviewLocalization::compose(kRunnerMissingLine, {runner.string()}), wayOut);
    if (!fs::is_regular_file(status) || ::access(runner.c_str(), X_OK) != 0) {
        return ReadFailure(ReviewLocalization::compose(kRunnerNotExecutableLine, {runner.string()}), wayOut);
    }
    return ReadFailure(ReviewLocalization::compose(kRunnerNotStartedLine, {runner.string(), reason}), wayOut);
}

}  // namespace

std::optional<PhotosScriptMetadata> read(double timeoutSeconds, concurrency::CancellationToken cancellation,
                                         const ReadOptions& options) {
    process::SpawnOptions spawn;
    spawn.executable = options.runner ? *options.runner : runnerPath();
    spawn.arguments = arguments();
    const StderrFile stderrFile;
    spawn.stderrMode = stderrFile.fd() >= 0 ? process::Stderr::descriptor : process::Stderr::discard;
    spawn.stderrDescriptor = stderrFile.fd();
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
    } catch (const Failure<process::Error>& failure) {
        // The detail is "<path>: <the system's reason>".
        const auto& detail = failure.detail();
        const auto colon = detail.rfind(": ");
        throw notStarted(spawn.executable, colon == std::string::npos ? detail : detail.substr(colon + 2));
    } catch (...) {
        rethrowProgrammingError();
        throw notStarted(spawn.executable, "");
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
        const std::string runner = spawn.executable.string();
        std::string line =
            ReviewLocalization::compose(kRunnerExitedLine, {runner, ReviewLocalization::decimal(result.status.code)});
        if (const std::string said = stderrFile.lastLine(); !said.empty()) {
            throw ReadFailure(line + "\n" + ReviewLocalization::compose(kRunnerSaidLine, {said}),
                              std::string(kRunnerSaidWayOutLine));
        }
        throw ReadFailure(line, ReviewLocalization::compose(kRunnerRestoreWayOutLine, {runner}));
    }
    // Parsed where it was read: the output can be megabytes, and a copy of it would only be thrown away.
    auto parsed = PhotosScriptMetadata::parse(
        std::string_view(reinterpret_cast<const char*>(result.output.data()), result.output.size()));
    if (!parsed) throw ReadFailure(std::string(kRunnerAnswerRefusedLine));
    return parsed;
}

}  // namespace lumasift::DirectPhotosScripting
