#pragma once
// One synchronous engine run on a small scan snapshot (the preview of a few selected assets), handing
// back the engine's raw reply, and a self-test that checks the engine end to end on two synthetic files.
// Separate from the runner: no reply cap, no time-out, stderr inherited, its own error type. On any
// failure after the helper started, the helper is terminated (SIGTERM, then SIGKILL after the grace) and
// reaped before the error leaves.
//
// Threads: blocking; call from any thread but the main thread; several runs may proceed at once.
// Errors: Failure<EnginePreviewError>; Failure<process::Error> for launch and pipe failures;
// json::JsonDecodeError for output that is not JSON; std::system_error for the self-test's files.
#include <filesystem>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "platform/core/CanonicalJson.h"
#include "platform/core/Failure.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

enum class EnginePreviewError { helperMissing, invalidResponse, snapshotTooLarge };
template <>
const char* failureName<EnginePreviewError>(EnginePreviewError code);

struct EnginePreview {
    static constexpr std::size_t kSnapshotCap = 8 * kMiB;

    // helperMissing when no file is at the helper path (its mode is left to the launch), snapshotTooLarge
    // above 8 MiB, both before anything starts; invalidResponse unless the helper exits 0 with a JSON
    // object whose "ok" is true.
    static json::Json run(const PhotoScanSnapshot& snapshot, const std::filesystem::path& cacheRoot,
                          const EngineHost& host = EngineHost::standard());

    // Runs the engine on two identical fixture files in a fresh folder below Application Support
    // ("LumasiftStoreProbe/Fixture-<UUID>", removed on every way out), expects one exact group, then
    // expects a changed cache file to be refused. Returns the summary object.
    static json::Json selfTest(const EngineHost& host = EngineHost::standard());
};

}  // namespace lumasift
