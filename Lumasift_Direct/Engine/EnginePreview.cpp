/*
 * Starts a helper process for each request, feeds it the encoded snapshot and returns its reply
 * only after a successful exit and a JSON object that says "ok". The self-test drives the same
 * road twice with one unchanged snapshot: first over two matching files, then after the first
 * file's bytes have been replaced. The first reply must have the expected shape, and the second
 * run must end in invalidResponse. What the two runs showed is then put into a small summary
 * object.
 */
#include "Lumasift_Direct/Engine/EnginePreview.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "platform/core/ProgrammingError.h"
#include "platform/core/ReportKeys.h"
#include "platform/process/Process.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

template <>
const char* failureName<EnginePreviewError>(EnginePreviewError code) {
    switch (code) {
        case EnginePreviewError::helperMissing: return "helperMissing";
        case EnginePreviewError::invalidResponse: return "invalidResponse";
        case EnginePreviewError::snapshotTooLarge: return "snapshotTooLarge";
    }
    // Reached only by a value outside the three enumerators, since each case above returns.
    return "failure";
}

namespace {

namespace fs = std::filesystem;

// Written to both files, hashed for the snapshot and compared again at the end, so one constant
// keeps all three uses in step.
constexpr std::string_view kFixtureBytes = "two identical synthetic original resources; no actual Photos access";
// 23 bytes against the 67 of kFixtureBytes, so a file holding this text differs from the snapshot
// in size as well as in hash.
constexpr std::string_view kChangedBytes = "changed synthetic cache";

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Replaces the whole file. O_TRUNC matters when the shorter text goes over the longer one: without
// it, 44 old bytes would stay at the end. O_NOFOLLOW makes the open fail when the last path
// component is a symbolic link.
void writeFile(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwErrno("cannot open a fixture file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so each turn continues at done; an interrupted
        // call moved nothing and is simply repeated.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close may overwrite errno, and throwErrno reads it, so the value is kept across the
            // close.
            int saved = errno;
            ::close(fd);
            errno = saved;
            throwErrno("cannot write a fixture file");
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) throwErrno("cannot close a fixture file");
}

std::string readFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throwErrno("cannot open a fixture file");
    std::string bytes;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            throwErrno("cannot read a fixture file");
        }
        // Zero bytes means end of file; an empty file therefore gives an empty string, not an
        // error.
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// Removes the fixture folder on every way out.
struct FolderRemoval {
    fs::path folder;
    // The error_code overload reports file-system failures through its argument. A throw from here
    // while another exception unwinds would end the process.
    ~FolderRemoval() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// True only for a reply with exactly one group whose decision is the cautious one: risk "unknown",
// no automatic queue, action "keep_both". A missing key or a wrong type gives false instead of an
// exception.
bool hasExpectedShape(const json::Json& reply) {
    auto groups = reply.find(reportkey::kExactResourceGroups);
    if (groups == reply.end() || !groups->is_array() || groups->size() != 1 || !(*groups)[0].is_object()) return false;
    const json::Json& group = (*groups)[0];
    auto decision = group.find(reportkey::kDecision);
    if (decision == group.end() || !decision->is_object()) return false;
    // Points into reply rather than copying; null stands for a missing key, which the final test
    // checks before each dereference.
    auto field = [&](const char* key) -> const json::Json* {
        auto it = decision->find(key);
        return it == decision->end() ? nullptr : &*it;
    };
    const json::Json* risk = field(reportkey::kRisk);
    const json::Json* autoQueue = field(reportkey::kCanAutoQueue);
    const json::Json* action = field(reportkey::kRecommendedAction);
    return risk && risk->is_string() && *risk == "unknown" && autoQueue && autoQueue->is_boolean() &&
           !autoQueue->get<bool>() && action && action->is_string() && *action == "keep_both";
}

}  // namespace

json::Json EnginePreview::run(const PhotoScanSnapshot& snapshot, const fs::path& cacheRoot, const EngineHost& host) {
    const fs::path helper = host.helperExecutable();
    std::error_code error;
    // With the error_code overload a failed lookup also yields false, so a path that cannot be
    // examined ends as helperMissing too.
    if (!fs::exists(helper, error)) fail(EnginePreviewError::helperMissing);
    const std::string request = encodeJson(snapshot);
    // A request of exactly 8 MiB (8,388,608 bytes) still passes; one byte more is refused.
    if (request.size() > kSnapshotCap) fail(EnginePreviewError::snapshotTooLarge);

    process::SpawnOptions spawn;
    spawn.executable = helper;
    spawn.arguments = {"--cache-root", cacheRoot.string()};
    spawn.stderrMode = process::Stderr::inherit;
    spawn.killGrace = host.killGrace;
    spawn.timers = &host.timerService();
    // Stays outside the try block: if the launch throws there is no child to terminate or reap.
    std::unique_ptr<process::Process> child = process::Process::spawn(spawn);
    try {
        process::Communication communication = child->communicate(asBytes(request), SIZE_MAX);
        // Checked before the exit status, so a helper that stopped reading early is an io failure
        // even if it then exits with 0.
        if (communication.inputBroken) {
            fail(process::Error::io, "the helper closed its input before reading the whole request");
        }
        process::ExitStatus status = child->wait();
        if (status.success()) {
            json::Json reply;
            try {
                reply = json::parse(toString(communication.output));
            } catch (const json::Json::exception& parseError) {
                throw json::JsonDecodeError(std::string("$: not valid JSON: ") + parseError.what());
            }
            // The reply must be a document: a bare number, string, Boolean or null is a parse failure,
            // not a reply that merely lacks "ok".
            if (!reply.is_object() && !reply.is_array()) {
                throw json::JsonDecodeError("$: not valid JSON: the top-level value is neither an object nor an array");
            }
            if (reply.is_object()) {
                auto ok = reply.find(reportkey::kOk);
                // A missing "ok", a false one, the text "true" or the number 1 all fall through to
                // invalidResponse, as does an array reply.
                if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
            }
        }
        fail(EnginePreviewError::invalidResponse);
    } catch (...) {
        // Never leave a helper running or unreaped, whatever went wrong.
        child->terminate();
        // An error from this wait is dropped unless rethrowProgrammingError throws, so the throw
        // below passes on the error that led here.
        try {
            child->wait();
        } catch (...) {
            rethrowProgrammingError();
        }
        throw;
    }
}

json::Json EnginePreview::selfTest(const EngineHost& host) {
    const fs::path folder = paths::applicationSupport() / "LumasiftStoreProbe" / ("Fixture-" + newUuid());
    if (!paths::makeDirectories(folder, 0700)) throwErrno("cannot create the self-test folder");
    // Declared before the first file is written, so a failure in any later step still removes the
    // folder.
    FolderRemoval removal{folder};

    const std::string digest = sha256DigestHex(kFixtureBytes);
    std::vector<PhotoResourceSnapshot> resources;
    // For n = 1 the file is "fixture-1.jpg" and the asset "fixture-1/L0/001". Asset and path
    // differ between the two while digest and size agree, which is what should make them one exact
    // group. cachePath is relative to the folder that run receives as cache root.
    for (int n = 1; n <= 2; ++n) {
        const std::string name = "fixture-" + std::to_string(n) + ".jpg";
        writeFile(folder / name, kFixtureBytes);
        PhotoResourceSnapshot resource;
        resource.assetID = "fixture-" + std::to_string(n) + "/L0/001";
        resource.resourceID = "original";
        resource.cachePath = name;
        resource.sha256 = digest;
        resource.byteCount = static_cast<std::int64_t>(kFixtureBytes.size());
        resource.metadata = syntheticSafetyMetadata(100, 100);
        resources.push_back(std::move(resource));
    }
    const PhotoScanSnapshot snapshot(resources);

    json::Json first = run(snapshot, folder, host);
    if (!hasExpectedShape(first)) fail(EnginePreviewError::invalidResponse);

    const fs::path firstFile = folder / resources[0].cachePath;
    // The snapshot still states the old digest and 67 bytes, so the file no longer matches its
    // description.
    writeFile(firstFile, kChangedBytes);
    bool accepted = false;
    try {
        run(snapshot, folder, host);
        accepted = true;
    } catch (const Failure<EnginePreviewError>& refusal) {
        // Only invalidResponse counts as a refusal. A missing helper, a launch failure or output
        // that is not JSON says nothing about the changed file and leaves the self-test as an
        // error.
        if (refusal.code() != EnginePreviewError::invalidResponse) throw;
    }
    // Put back before the comparison below, which expects the original bytes in both files.
    writeFile(firstFile, kFixtureBytes);
    if (accepted) fail(EnginePreviewError::invalidResponse, "the engine accepted a changed cache file");

    // A difference is reported in the summary, not thrown. The second file has not been written
    // here since its creation, so a difference there came from outside this function.
    bool unchanged = true;
    for (const auto& resource : resources) {
        if (readFile(folder / resource.cachePath) != kFixtureBytes) {
            unchanged = false;
            break;
        }
    }

    json::Json summary = json::Json::object();
    summary["fixtureOnly"] = true;
    summary["photosAccessed"] = false;
    summary["storeKitInvoked"] = false;
    // This and the fixed risk, queue and action values below can be literals because
    // hasExpectedShape has already required them of the first reply.
    summary["exactResourceGroups"] = 1;
    auto count = first.find(reportkey::kResourceCount);
    summary["resourcesVerified"] = count != first.end() ? *count : json::Json(0);
    summary["missingMetadataRisk"] = "unknown";
    summary["autoQueue"] = false;
    summary["recommendedAction"] = "keep_both";
    summary["changedCacheRejected"] = true;
    summary["unchangedFixtureBytes"] = unchanged;
    return summary;
}

}  // namespace lumasift
