#pragma once
// The checkpoint of a resumable synthetic scan as the recovery journal stores it and the review model
// shows it: its stages, the lease of the one attempt that may change the run, the journal's errors, the
// validation rules every stored or written checkpoint passes, and its keyed JSON form.
// Plain values and pure functions; thread-safe.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Failure.h"

namespace lumasift {

// Raw values equal the case names.
enum class RecoveryStage { processing, paused, finalizing, complete };

constexpr std::string_view recoveryStageName(RecoveryStage stage) {
    switch (stage) {
        case RecoveryStage::processing: return "processing";
        case RecoveryStage::paused: return "paused";
        case RecoveryStage::finalizing: return "finalizing";
        case RecoveryStage::complete: return "complete";
    }
    return "processing";
}
constexpr std::optional<RecoveryStage> recoveryStageFromName(std::string_view name) {
    for (RecoveryStage stage :
         {RecoveryStage::processing, RecoveryStage::paused, RecoveryStage::finalizing, RecoveryStage::complete}) {
        if (recoveryStageName(stage) == name) return stage;
    }
    return std::nullopt;
}

// The journal's errors; no texts of their own.
//   invalid               a stored or new checkpoint breaks the format or the rules; a selection count
//                         outside 1...2000 for a new run; a publication that is not the run's own
//   resumeRequired        a new run was asked for while an unfinished one is recorded
//   unavailable           the lock cannot be taken; nothing to resume, or no resumes left
//   staleAttempt          the lease is not the current attempt's, or the stage or cursors do not allow it
//   publicationIncomplete the result was published but the run could not be marked complete
enum class ScanRecoveryError { invalid, resumeRequired, unavailable, staleAttempt, publicationIncomplete };

template <>
inline const char* failureName<ScanRecoveryError>(ScanRecoveryError code) {
    switch (code) {
        case ScanRecoveryError::invalid: return "invalid";
        case ScanRecoveryError::resumeRequired: return "resumeRequired";
        case ScanRecoveryError::unavailable: return "unavailable";
        case ScanRecoveryError::staleAttempt: return "staleAttempt";
        case ScanRecoveryError::publicationIncomplete: return "publicationIncomplete";
    }
    return "unknown";
}

// The attempt that may change a run; both identifiers are upper-case UUID texts.
struct RecoveryLease {
    std::string runID{};
    std::string attemptID{};
    bool operator==(const RecoveryLease&) const = default;
};

struct SyntheticCheckpoint {
    static constexpr std::int64_t kSchemaVersion = 1;
    static constexpr std::int64_t kProfileVersion = 1;
    static constexpr std::string_view kScope = "synthetic_only";
    static constexpr std::int64_t kMaximumSelection = 2000;
    static constexpr std::int64_t kBatchSize = 25;
    // Every 17th slot of the selection is unavailable, so the skipped count is always cursor / 17.
    static constexpr std::int64_t kUnavailableEvery = 17;
    static constexpr std::int64_t kMaximumResumes = 1'000'000;
    // How far a stored time may lie ahead of this machine's clock.
    static constexpr std::int64_t kClockSkewSeconds = 300;

    std::int64_t schemaVersion = kSchemaVersion;
    std::int64_t profileVersion = kProfileVersion;
    std::string scope{kScope};
    std::string runID{};
    std::int64_t selectionCount = 0;
    std::string selectionFingerprint{};
    std::int64_t startedAt = 0;  // whole seconds since 1970, UTC
    std::string attemptID{};
    std::int64_t cursor = 0;        // slots recorded so far; slots 0...cursor-1 are done
    std::int64_t skippedCount = 0;  // unavailable slots below the cursor
    std::int64_t resumeCount = 0;
    RecoveryStage stage = RecoveryStage::processing;
    std::int64_t updatedAt = 0;  // whole seconds since 1970, UTC
    bool revalidationRequired = true;
    bool actionsAuthorized = false;
    bool operator==(const SyntheticCheckpoint&) const = default;

    RecoveryLease lease() const { return {runID, attemptID}; }
    // Anything but a completed run can still be resumed.
    bool isUnfinished() const { return stage != RecoveryStage::complete; }
    std::int64_t availableCount() const { return cursor - skippedCount; }

    // Throws Failure<ScanRecoveryError>(invalid) unless every rule holds for the clock reading now
    // (seconds since 1970).
    void validate(std::int64_t now) const;

    // The selection's identity for a count: the lower-case hex SHA-256 of
    // {"profileVersion":1,"scope":"synthetic_only","selectionCount":<count>}.
    static std::string fingerprint(std::int64_t selectionCount);
};

// The fifteen fields under their own names, dates as "YYYY-MM-DDTHH:MM:SSZ", the stage as its raw value.
json::Json toJson(const SyntheticCheckpoint& value);
// The same fields, each required with its JSON type; other members (such as "integrity") are ignored.
// A missing or mistyped field, an unknown stage, a malformed date or UUID throws json::JsonDecodeError
// naming the field.
SyntheticCheckpoint syntheticCheckpointFromJson(const json::Json& value, std::string_view path = {});

}  // namespace lumasift
