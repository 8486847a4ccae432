/*
 * Turns untyped request JSON into the engine's own values and stops at the first field that breaks
 * a rule. The parse functions go through the require readers and optionalField, which carry a path
 * such as "resources[3].metadata" along so that a refusal can name the exact field. Metadata is
 * reduced to a bit mask of what is missing and an optional capture time; its other values are
 * checked for type and then dropped. The functions share no mutable state, but within each one the
 * type checks must come before the typed reads that rely on them.
 */
#include "LumasiftStoreEngine/core/Request.h"

#include <array>
#include <limits>

#include "LumasiftStoreEngine/core/EngineError.h"
#include "platform/core/Hex.h"
#include "platform/core/Identifiers.h"

namespace lumasift::engine {
namespace {

// Index i is the reply name of bit i in MissingField, so both lists must keep the same order. The
// first ten entries double as the names accepted in "knownFields"; the last three are markers that
// only parseMetadata sets.
constexpr std::array<std::string_view, kMissingFieldCount> kMissingNames = {
    "favorite",
    "edited",
    "raw",
    "livePhoto",
    "albums",
    "captureDate",
    "location",
    "dimensions",
    "title",
    "keywords",
    "raw_companion_resources",
    "live_photo_companion_resources",
    "adjustment_resources",
};

[[noreturn]] void invalid(const std::string& where, std::string_view what) {
    fail(EngineError::invalidRequest, where + ": " + std::string(what));
}

// At the top level the path is empty and the key stands alone, without a leading dot.
std::string field(const std::string& where, std::string_view key) {
    return where.empty() ? std::string(key) : where + "." + std::string(key);
}

// An optional member: absent and null both mean "not given".
const Json* optionalField(const Json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// The parser stores non-negative numbers as unsigned, so one above 2⁶³ − 1 has to be refused here
// or the later read as int64 would wrap to a negative value. A number written as 1.0 is a float
// and does not count as an integer.
bool isInteger(const Json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return value.is_number_integer();
}

void checkOptionalBool(const Json& metadata, std::string_view key, const std::string& where) {
    if (const Json* v = optionalField(metadata, key); v && !v->is_boolean())
        invalid(field(where, key), "must be a Boolean");
}

void checkOptionalStringList(const Json& metadata, std::string_view key, const std::string& where) {
    const Json* v = optionalField(metadata, key);
    if (!v) return;
    if (!v->is_array()) invalid(field(where, key), "must be a list of strings");
    for (const Json& item : *v) {
        if (!item.is_string()) invalid(field(where, key), "must be a list of strings");
    }
}

// The typed read throws the JSON library's own error on a non-Boolean, so checkOptionalBool must
// have passed for this key first. Absent and null read as false.
bool flagTrue(const Json& metadata, std::string_view key) {
    const Json* v = optionalField(metadata, key);
    return v && v->get<bool>();
}

struct MetadataFacts {
    std::uint16_t missing = 0;
    std::optional<std::int64_t> captureTime;
};

// Checks every field it knows before deriving anything, so a wrong type is refused even when the
// field is not listed in "knownFields".
MetadataFacts parseMetadata(const Json& metadata, const std::string& where) {
    if (!metadata.is_object()) invalid(where, "must be an object");
    const Json& known = requireField(metadata, "knownFields", where);
    if (!known.is_array()) invalid(field(where, "knownFields"), "must be a list of strings");
    std::uint16_t knownMask = 0;
    for (const Json& name : known) {
        if (!name.is_string()) invalid(field(where, "knownFields"), "must be a list of strings");
        const auto& text = name.get_ref<const std::string&>();
        // Only the ten metadata names vouch for anything; other names are ignored.
        for (int bit = 0; bit < 10; ++bit) {
            // Setting bits with OR makes a repeated name harmless.
            if (text == kMissingNames[bit]) knownMask |= std::uint16_t(1u << bit);
        }
    }
    for (auto key : {"favorite", "edited", "raw", "livePhoto"}) checkOptionalBool(metadata, key, where);
    for (auto key : {"albums", "keywords"}) checkOptionalStringList(metadata, key, where);
    for (auto key : {"title", "captureDate"}) {
        if (const Json* v = optionalField(metadata, key); v && !v->is_string())
            invalid(field(where, key), "must be a string");
    }
    if (const Json* location = optionalField(metadata, "location")) {
        const std::string locationWhere = field(where, "location");
        if (!location->is_object()) invalid(locationWhere, "must be an object");
        // A location that is given needs both coordinates; a null one passes requireField and is
        // then refused as not a number.
        for (auto key : {"latitude", "longitude"}) {
            const Json& number = requireField(*location, key, locationWhere);
            if (!number.is_number()) invalid(field(locationWhere, key), "must be a number");
        }
    }
    for (auto key : {"width", "height"}) {
        if (const Json* v = optionalField(metadata, key); v && !isInteger(*v))
            invalid(field(where, key), "must be an integer");
    }

    MetadataFacts facts;
    // Inverts the vouched bits within the ten metadata names. With only "favorite" and "albums"
    // known the mask is 0x11 and missing becomes 0x3EE; the companion bits start clear.
    facts.missing = std::uint16_t(~knownMask & 0x3FFu);
    // The companion markers follow the value even when the flag is not vouched for: the application's
    // merged metadata may hold true for a flag that the read did not know.
    if (flagTrue(metadata, "raw")) facts.missing |= rawCompanion;
    if (flagTrue(metadata, "livePhoto")) facts.missing |= liveCompanion;
    if (flagTrue(metadata, "edited")) facts.missing |= adjustmentCompanion;
    // A date that is present but not vouched for is not used, so the resource then has no capture
    // time. The string read below relies on the type check made earlier.
    if (knownMask & missingCaptureDate) {
        if (const Json* date = optionalField(metadata, "captureDate")) {
            facts.captureTime = parseIsoDate(date->get_ref<const std::string&>());
        }
    }
    return facts;
}

}  // namespace

// Walks the bits from lowest to highest, which fixes the order of the list: 0x401 gives
// "favorite", then "raw_companion_resources". Bits above the thirteenth are ignored.
std::vector<std::string> missingMetadataNames(std::uint16_t mask) {
    std::vector<std::string> names;
    for (int bit = 0; bit < kMissingFieldCount; ++bit) {
        if (mask & (1u << bit)) names.emplace_back(kMissingNames[bit]);
    }
    return names;
}

bool isAcceptedSkipReason(std::string_view reason) {
    for (std::string_view accepted :
         {"unsupported_media", "asset_unavailable", "cache_budget", "nonlocal_network_required", "asset_changed",
          "resource_budget", "resource_timeout", "resource_unavailable"}) {
        if (reason == accepted) return true;
    }
    return false;
}

// Null counts as present here, unlike in optionalField, so the caller's type check refuses it with
// its own message. The returned reference points into the request, which must outlive it.
const Json& requireField(const Json& object, std::string_view key, const std::string& where) {
    if (!object.is_object()) invalid(where.empty() ? "request" : where, "must be an object");
    auto it = object.find(key);
    if (it == object.end()) invalid(field(where, key), "is missing");
    return *it;
}

std::int64_t requireInteger(const Json& object, std::string_view key, const std::string& where) {
    const Json& value = requireField(object, key, where);
    if (!isInteger(value)) invalid(field(where, key), "must be an integer");
    return value.get<std::int64_t>();
}

const std::string& requireString(const Json& object, std::string_view key, const std::string& where) {
    const Json& value = requireField(object, key, where);
    if (!value.is_string()) invalid(field(where, key), "must be a string");
    return value.get_ref<const std::string&>();
}

void requireSchemaVersion(const Json& object) {
    if (requireInteger(object, "schemaVersion", "") != 1) {
        fail(EngineError::unsupportedSchema, "schemaVersion: only 1 is supported");
    }
}

ResourceRequest parseResource(const Json& value, const std::string& where, bool withSlot) {
    if (!value.is_object()) invalid(where, "must be an object");
    ResourceRequest resource;
    resource.assetID = requireString(value, "assetID", where);
    resource.resourceID = requireString(value, "resourceID", where);
    resource.cachePath = requireString(value, "cachePath", where);
    const std::string& digest = requireString(value, "sha256", where);
    // This check must come before the conversion: the result of bytesFromHex is dereferenced
    // without a test, and 64 digits yield exactly the 32 bytes that are copied.
    if (!isLowerHex64(digest)) invalid(field(where, "sha256"), "must be 64 lower-case hexadecimal digits");
    auto bytes = bytesFromHex(digest);
    std::copy(bytes->begin(), bytes->end(), resource.sha256.begin());
    resource.byteCount = requireInteger(value, "byteCount", where);
    if (resource.byteCount < 1) invalid(field(where, "byteCount"), "must be at least 1");
    MetadataFacts facts = parseMetadata(requireField(value, "metadata", where), field(where, "metadata"));
    resource.missing = facts.missing;
    resource.captureTime = facts.captureTime;
    // Without a slot the position stays 0 and the caller sets it, as runSnapshot does with the
    // list index. "sourceRevision" is checked for form but not stored.
    if (withSlot) {
        resource.position = requireInteger(value, "slot", where);
        if (resource.position < 0) invalid(field(where, "slot"), "must not be negative");
        if (const Json* revision = optionalField(value, "sourceRevision");
            revision && (!revision->is_string() || !isLowerHex64(revision->get_ref<const std::string&>()))) {
            invalid(field(where, "sourceRevision"), "must be 64 lower-case hexadecimal digits");
        }
    }
    return resource;
}

SkipRequest parseSkip(const Json& value, const std::string& where) {
    if (!value.is_object()) invalid(where, "must be an object");
    SkipRequest skip;
    skip.slot = requireInteger(value, "slot", where);
    if (skip.slot < 0) invalid(field(where, "slot"), "must not be negative");
    // The assetID must be a string, but it is not kept in the result.
    requireString(value, "assetID", where);
    skip.reason = requireString(value, "reason", where);
    if (!isAcceptedSkipReason(skip.reason)) invalid(field(where, "reason"), "is not a known skip reason");
    return skip;
}

std::optional<NearSettings> parseNearSettings(const Json& parent, std::string_view key) {
    const Json* value = optionalField(parent, key);
    if (!value) return std::nullopt;
    const std::string where(key);
    // Braced initialisers run from left to right, so a missing "windowSeconds" is reported before
    // a missing "hammingThreshold". A value that is not an object is refused by the first read.
    NearSettings settings{requireInteger(*value, "windowSeconds", where),
                          requireInteger(*value, "hammingThreshold", where)};
    if (settings.windowSeconds < 1 || settings.windowSeconds > 3600)
        invalid(field(where, "windowSeconds"), "must lie in 1...3600");
    if (settings.hammingThreshold < 0 || settings.hammingThreshold > 64)
        invalid(field(where, "hammingThreshold"), "must lie in 0...64");
    return settings;
}

}  // namespace lumasift::engine
