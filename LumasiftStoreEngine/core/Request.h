#pragma once
// The request values the engine reads: resources of a snapshot or an ingest batch, skips, near
// settings. Parsing is strict and field by field; a failure names the field ("resources[3].sha256")
// and never echoes its value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Crypto.h"

namespace lumasift::engine {

using json::Json;

struct NearSettings {
    std::int64_t windowSeconds = 0;
    std::int64_t hammingThreshold = 0;
    bool operator==(const NearSettings&) const = default;
};

// Missing-metadata names as bits; the reply lists them in this fixed order, so a resource that sits in
// an exact and a similar group carries the identical list in both.
enum MissingField : std::uint16_t {
    missingFavorite = 1u << 0,
    missingEdited = 1u << 1,
    missingRaw = 1u << 2,
    missingLivePhoto = 1u << 3,
    missingAlbums = 1u << 4,
    missingCaptureDate = 1u << 5,
    missingLocation = 1u << 6,
    missingDimensions = 1u << 7,
    missingTitle = 1u << 8,
    missingKeywords = 1u << 9,
    rawCompanion = 1u << 10,
    liveCompanion = 1u << 11,
    adjustmentCompanion = 1u << 12,
};
constexpr int kMissingFieldCount = 13;
constexpr std::uint16_t kAllMissingBits = (1u << kMissingFieldCount) - 1;

std::vector<std::string> missingMetadataNames(std::uint16_t mask);

struct ResourceRequest {
    std::string assetID;
    std::string resourceID;
    std::string cachePath;
    crypto::Digest sha256{};
    std::int64_t byteCount = 0;
    std::uint16_t missing = 0;
    // Seconds since 1970 when "captureDate" is known and in the "YYYY-MM-DDTHH:MM:SSZ" form.
    std::optional<std::int64_t> captureTime;
    // The ingest slot; for a snapshot the index in "resources".
    std::int64_t position = 0;
};

struct SkipRequest {
    std::int64_t slot = 0;
    std::string reason;
};

// The skip reasons the application's coverage check accepts.
bool isAcceptedSkipReason(std::string_view reason);

// Throws Failure<EngineError::invalidRequest> naming `where`.
ResourceRequest parseResource(const Json& value, const std::string& where, bool withSlot);
SkipRequest parseSkip(const Json& value, const std::string& where);
// Reads parent[key] when present (absent or null means none). Settings outside window 1...3600 or
// threshold 0...64 are refused: the application would reject every report built with them.
std::optional<NearSettings> parseNearSettings(const Json& parent, std::string_view key);

// Field readers shared by the operations; each throws invalidRequest naming the field.
const Json& requireField(const Json& object, std::string_view key, const std::string& where);
std::int64_t requireInteger(const Json& object, std::string_view key, const std::string& where);
const std::string& requireString(const Json& object, std::string_view key, const std::string& where);
// schemaVersion must be the integer 1: a missing or mistyped one is invalidRequest, another number
// unsupportedSchema.
void requireSchemaVersion(const Json& object);

}  // namespace lumasift::engine
