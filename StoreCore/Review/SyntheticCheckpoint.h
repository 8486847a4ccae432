#pragma once
// The checkpoint of an unfinished synthetic scan, as a resumable scan client reports it to the review
// model, and the one error of publishing a resumable run. Plain values; thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>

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
    for (RecoveryStage stage : {RecoveryStage::processing, RecoveryStage::paused, RecoveryStage::finalizing,
                                RecoveryStage::complete}) {
        if (recoveryStageName(stage) == name) return stage;
    }
    return std::nullopt;
}

struct SyntheticCheckpoint {
    std::int64_t selectionCount = 0;  // slots of the synthetic selection, 1...2000
    std::int64_t cursor = 0;          // slots processed so far, at most selectionCount
    std::int64_t skippedCount = 0;    // slots skipped so far, at most cursor
    RecoveryStage stage = RecoveryStage::processing;
    double updatedAt = 0;  // seconds since 1970 of the last checkpoint
    bool operator==(const SyntheticCheckpoint&) const = default;

    // An unfinished run can still be resumed.
    bool resumable() const { return stage != RecoveryStage::complete; }
};

// publicationIncomplete: the saved review was written, but the run could not be marked complete.
enum class ScanRecoveryError { publicationIncomplete };

template <>
inline const char* failureName<ScanRecoveryError>(ScanRecoveryError code) {
    switch (code) {
        case ScanRecoveryError::publicationIncomplete: return "publicationIncomplete";
    }
    return "unknown";
}

}  // namespace lumasift
