/*
 * Checks a synthetic scan checkpoint against its own rules and one clock reading, and converts it
 * to and from keyed JSON. Decoding proves only that the fields are present and well formed, and
 * neither conversion calls validate, so the numbers in a decoded checkpoint mean nothing until
 * validate has passed. A broken rule is reported as ScanRecoveryError::invalid, a malformed field
 * as json::JsonDecodeError.
 */
#include "StoreCore/Review/SyntheticCheckpoint.h"

#include "platform/core/Identifiers.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace {

[[noreturn]] void invalid(const char* rule) { fail(ScanRecoveryError::invalid, rule); }

// A time that formatIsoDate cannot express fails as invalid, so writing a checkpoint can throw
// even though toJson checks no rules.
std::string dateText(std::int64_t seconds) {
    std::optional<std::string> text = formatIsoDate(static_cast<double>(seconds));
    if (!text) invalid("date out of range");
    return *text;
}

// Throws rather than falling back to 0, which would pass for a real time in 1970.
std::int64_t requireDate(const json::Json& object, std::string_view key, std::string_view path) {
    const std::string text = json::requireString(object, key, path);
    std::optional<std::int64_t> seconds = parseIsoDate(text);
    if (!seconds) throw json::JsonDecodeError(json::fieldPath(path, key) + ": not an ISO 8601 date");
    return *seconds;
}

}  // namespace

// Depends on the count and two constants alone, so runs of equal size share a fingerprint.
// Changing a key or a constant here makes validate refuse checkpoints stored earlier.
std::string SyntheticCheckpoint::fingerprint(std::int64_t selectionCount) {
    json::Json profile = json::Json::object();
    profile["profileVersion"] = kProfileVersion;
    profile["scope"] = kScope;
    profile["selectionCount"] = selectionCount;
    return sha256DigestHex(json::canonical(profile));
}

void SyntheticCheckpoint::validate(std::int64_t now) const {
    if (schemaVersion != kSchemaVersion || profileVersion != kProfileVersion) invalid("version");
    if (scope != kScope) invalid("scope");
    // Bounds the count first, because the fingerprint and cursor rules below build on it.
    if (selectionCount < 1 || selectionCount > kMaximumSelection) invalid("selection count");
    if (selectionFingerprint != fingerprint(selectionCount)) invalid("fingerprint");
    if (cursor < 0 || cursor > selectionCount) invalid("cursor range");
    // A cursor stops at a multiple of 25 or at the very end: for a selection of 60 that allows 0,
    // 25, 50 and 60, but not 55.
    if (cursor % kBatchSize != 0 && cursor != selectionCount) invalid("cursor step");
    // Integer division counts full runs of 17: a cursor of 50 needs 2 skipped, a cursor of 60
    // needs 3.
    if (skippedCount != cursor / kUnavailableEvery) invalid("skipped count");
    if (resumeCount < 0 || resumeCount > kMaximumResumes) invalid("resume count");
    if (startedAt < 0) invalid("start before 1970");
    // With the check above, this keeps updatedAt from being negative too.
    if (startedAt > updatedAt) invalid("start after update");
    // now + skew cannot overflow for any clock this side of the year 292 billion; compare without adding.
    if (updatedAt > now && updatedAt - now > kClockSkewSeconds) invalid("update in the future");
    // The decoder accepts either boolean, so this is where a checkpoint that waives revalidation
    // or claims authorized actions is refused.
    if (!revalidationRequired || actionsAuthorized) invalid("flags");
    // A paused run may stand at any valid cursor, even the end. With 60 slots, processing allows
    // at most 50, while finalizing and complete need 60.
    switch (stage) {
        case RecoveryStage::processing:
            if (cursor >= selectionCount) invalid("processing at the end");
            break;
        case RecoveryStage::paused: break;
        case RecoveryStage::finalizing:
        case RecoveryStage::complete:
            if (cursor != selectionCount) invalid("finished before the end");
            break;
    }
}

json::Json toJson(const SyntheticCheckpoint& value) {
    json::Json out = json::Json::object();
    out["schemaVersion"] = value.schemaVersion;
    out["profileVersion"] = value.profileVersion;
    out["scope"] = value.scope;
    out["runID"] = value.runID;
    out["selectionCount"] = value.selectionCount;
    out["selectionFingerprint"] = value.selectionFingerprint;
    out["startedAt"] = dateText(value.startedAt);
    out["attemptID"] = value.attemptID;
    out["cursor"] = value.cursor;
    out["skippedCount"] = value.skippedCount;
    out["resumeCount"] = value.resumeCount;
    out["stage"] = std::string(recoveryStageName(value.stage));
    out["updatedAt"] = dateText(value.updatedAt);
    out["revalidationRequired"] = value.revalidationRequired;
    out["actionsAuthorized"] = value.actionsAuthorized;
    return out;
}

// The first bad field in reading order is the one named in the error. The keys must match those
// toJson writes, or a written checkpoint no longer reads back.
SyntheticCheckpoint syntheticCheckpointFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    SyntheticCheckpoint checkpoint;
    checkpoint.schemaVersion = json::requireInt64(value, "schemaVersion", path);
    checkpoint.profileVersion = json::requireInt64(value, "profileVersion", path);
    checkpoint.scope = json::requireString(value, "scope", path);
    checkpoint.runID = json::requireUuid(value, "runID", path);
    checkpoint.selectionCount = json::requireInt64(value, "selectionCount", path);
    checkpoint.selectionFingerprint = json::requireString(value, "selectionFingerprint", path);
    checkpoint.startedAt = requireDate(value, "startedAt", path);
    checkpoint.attemptID = json::requireUuid(value, "attemptID", path);
    checkpoint.cursor = json::requireInt64(value, "cursor", path);
    checkpoint.skippedCount = json::requireInt64(value, "skippedCount", path);
    checkpoint.resumeCount = json::requireInt64(value, "resumeCount", path);
    const std::string stage = json::requireString(value, "stage", path);
    std::optional<RecoveryStage> known = recoveryStageFromName(stage);
    if (!known) throw json::JsonDecodeError(json::fieldPath(path, "stage") + ": unknown stage");
    checkpoint.stage = *known;
    checkpoint.updatedAt = requireDate(value, "updatedAt", path);
    checkpoint.revalidationRequired = json::requireBool(value, "revalidationRequired", path);
    checkpoint.actionsAuthorized = json::requireBool(value, "actionsAuthorized", path);
    return checkpoint;
}

}  // namespace lumasift
