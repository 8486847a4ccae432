#pragma once
// One bounded test run: what BoundedPhotosClient::scan does. Over the locked selection of at most 100
// assets (locked by the first run in the test folder's "Selection", reused unchanged by every later one)
// it reads each image's original, with network access off and under a byte cap, into a fresh cache folder
// "Cache-<UUID>" of the test folder; counts every position as one original read or one skip reason, and
// every asset found under its kind and traits; hands the originals to the engine under the aliases
// TEST-001 ... TEST-100 instead of the assets' identifiers; checks the report against what was read; runs
// the controlled-copy guard; and publishes and writes the counts-only result. The cache folder is removed
// on every way out, whatever the outcome; a failed run writes no result file.
//
// While it runs it publishes the progress summary after each position, reports progress after each image
// offered to the reader (up to 0.85; 1.0 once the guard passed), and writes one line to standard error
// after every tenth position that offered an image ("Photo test: 10 selected assets checked; 9 local
// originals"). Nothing else goes to the standard streams.
//
// Threads: blocking; runs on the review model's worker thread, cancelled through its token at the start
// of each position, after the loop, and wherever the reader or the engine report it.
// Errors: Failure<ReviewFailure>(permissionDenied) without read access at the start, before a position,
// after the loop, or when the reader is refused for permission; Failure<photos::PhotoLibraryError>(notFound)
// with the library's reason when the library is unavailable at the start (nothing is locked or read); CancellationError when cancelled (also
// when the library reports the user cancelled a read); the selection journal's errors unchanged
// (Failure<BoundedSelectionError> and file system errors), but an interrupted or corrupt selection gives a
// ScanRefusedError with kSelectionInterruptedNotice or kSelectionCorruptNotice naming its folder; the cache folder's std::system_error; the
// engine's errors unchanged; json::JsonDecodeError or Failure<ReviewFailure>(engineRejected) for a reply
// that is no valid report, engineRejected when its resource count differs from the originals read; the
// guard's errors; the result file's serializer and writer errors.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Lumasift_Direct/Bounded/BoundedSummaries.h"
#include "Lumasift_Direct/Bounded/ControlledCopyGuard.h"
#include "platform/concurrency/Cancellation.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

class BoundedPhotosClient;

// How one run reads, runs the engine and reports; the defaults are the real ones. Tests shrink the caps
// and wrap the reader and the engine.
struct BoundedRunOptions {
    // Reads one original: local identifier, cache folder, byte cap, cancellation; the snapshot of the
    // bytes written. Default: the photo snapshot provider over the client's library.
    using ReadOriginal =
        std::function<PhotoResourceSnapshot(const std::string& localIdentifier, const std::filesystem::path& cacheFolder,
                                            std::int64_t byteCap, concurrency::CancellationToken cancel)>;

    std::int64_t originalByteCap = 134'217'728;  // 128 MiB for one original
    std::int64_t runByteBudget = 402'653'184;    // 384 MiB for one run
    ReadOriginal readOriginal;
    // Default: the engine helper of the client's bundle, without a library selection.
    ControlledCopyGuard::EngineRun engine;
    // Receives each whole progress line. Default: one write to standard error.
    std::function<void(std::string_view line)> standardError;
};

// The status of a run refused because an earlier one was cut off while it locked the selection: the
// selection folder ({0}) stays refused until the user removes it.
inline constexpr std::string_view kSelectionInterruptedNotice =
    "The locked selection of this test was interrupted before its list was saved, so no Photos asset is read. "
    "Remove the folder {0} to lock a new selection. No Photos changes.";

// The status of a run refused because the locked selection cannot be read or breaks its rules (or a freshly
// picked list broke them): no scan can mend it, so the selection folder ({0}) stays refused until the user
// removes it.
inline constexpr std::string_view kSelectionCorruptNotice =
    "The locked selection of this test is damaged or breaks its rules, so no Photos asset is read. "
    "Remove the folder {0} to lock a new selection. No Photos changes.";

struct BoundedPhotosTestRun {
    static constexpr std::string_view kSelectionFolder = "Selection";
    static constexpr std::string_view kCacheFolderPrefix = "Cache-";
    static constexpr double kReadShare = 0.85;
    static constexpr NearSettings kNearSettings{180, 10};

    // What a failed read means for the run: a cancellation, a refusal for permission, or a skip reason.
    enum class Fatal { cancelled, permissionDenied };
    using ReadFailure = std::variant<Fatal, std::string_view>;
    static ReadFailure sortReadFailure(const std::exception_ptr& error);

    // "TEST-" and the 1-based position, at least three digits.
    static std::string alias(std::int64_t position);
    // The standard-error line after `checked` positions with `read` originals, line feed included.
    static std::string progressLine(std::int64_t checked, std::int64_t read);

    // The run behind BoundedPhotosClient::scan; its validated report, whose members carry the aliases.
    static PreviewReport run(BoundedPhotosClient& client, const PreviewScanClient::Progress& progress,
                             concurrency::CancellationToken cancel, const BoundedRunOptions& options = {});
};

}  // namespace lumasift
