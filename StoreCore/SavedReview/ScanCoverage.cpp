/*
 * Models the counts of a scan, moves them to and from JSON and decides whether they add up.
 * Reading from JSON checks shape and number type only, so a coverage just decoded may still hold
 * unknown keys or impossible counts until validate has run. The scope passed to validate selects
 * the limits through selectionLimit. Nothing here is shared or kept between calls.
 */
#include "StoreCore/SavedReview/ScanCoverage.h"

#include <algorithm>
#include <limits>

#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace {

template <std::size_t N>
bool contains(const std::string_view (&set)[N], std::string_view key) {
    return std::find(std::begin(set), std::end(set), key) != std::end(set);
}

[[noreturn]] void invalid() { fail(SavedReviewError::invalid); }

// Takes whatever names the object holds, known or not; validate later checks them against the
// fixed key sets. An empty object gives an empty map, and the path passed down lets a decoding
// error point at the exact entry.
CountMap countsFromJson(const json::Json& object, std::string_view key, std::string_view path) {
    const json::Json& map = json::requireObjectMember(object, key, path);
    std::string mapPath = json::fieldPath(path, key);
    CountMap counts;
    for (const auto& [name, count] : map.items()) counts[name] = json::asInt64(count, json::fieldPath(mapPath, name));
    return counts;
}

// CountMap is sorted by key, so equal maps are written in the same order however they were filled.
json::OrderedJson countsToJson(const CountMap& counts) {
    json::OrderedJson out = json::OrderedJson::object();
    for (const auto& [name, count] : counts) out[name] = count;
    return out;
}

}  // namespace

std::optional<std::int64_t> selectionLimit(ReviewScope scope) {
    switch (scope) {
        case ReviewScope::synthetic: return 2000;
        case ReviewScope::boundedPhotos: return 100;
        case ReviewScope::isolatedPhotos: return 6;
        case ReviewScope::photosLibrary: return std::nullopt;
    }
    return std::nullopt;
}

// With counts of the largest value and then 5, the addition overflows and the total stays at the
// largest value. validate does not use this sum, because there an overflow has to be a refusal.
std::int64_t saturatingSum(const CountMap& counts) {
    std::int64_t total = 0;
    for (const auto& [name, count] : counts) {
        if (__builtin_add_overflow(total, count, &total)) total = std::numeric_limits<std::int64_t>::max();
    }
    return total;
}

// With no skips, the skipped sum of 0 equals selection minus assets, which is the balance validate
// asks for.
ScanCoverage ScanCoverage::fromReport(const PreviewReport& report) {
    ScanCoverage coverage;
    coverage.selectionCount = report.assetCount;
    coverage.visitedCount = report.assetCount;
    coverage.unknownMetadata = {{"title", report.resourceCount}, {"keywords", report.resourceCount}};
    return coverage;
}

void ScanCoverage::validate(std::int64_t resourceCount, std::int64_t assetCount, ReviewScope scope) const {
    // Added up before the single counts are checked, so the values may still be anything; the
    // checked addition refuses an overflow instead of wrapping.
    std::int64_t skippedSum = 0;
    for (const auto& [reason, count] : skipped) {
        if (__builtin_add_overflow(skippedSum, count, &skippedSum)) invalid();
    }
    const auto limit = selectionLimit(scope);
    if (selectionCount < 0 || (limit && selectionCount > *limit)) invalid();
    if (visitedCount != selectionCount) invalid();
    if (assetCount < 0 || assetCount > selectionCount) invalid();
    if (resourceCount < assetCount) invalid();
    // This resource cap is separate from the selection limit: a scope limited to 6 selected assets
    // may still have up to 2000 resources.
    if (scope != ReviewScope::photosLibrary && resourceCount > 2000) invalid();
    for (const auto& [reason, count] : skipped) {
        if (!contains(kCoverageSkipReasons, reason) || count < 0 || (limit && count > *limit)) invalid();
    }
    // Each kind is held against the selection on its own; the kinds need not add up to it.
    for (const auto& [kind, count] : observedTypes) {
        if (!contains(kObservedKinds, kind) || count < 0 || count > selectionCount) invalid();
    }
    // These counts are per resource, so their bound is resourceCount rather than the selection.
    for (const auto& [field, count] : unknownMetadata) {
        if (!contains(kMetadataFieldNames, field) || count < 0 || count > resourceCount) invalid();
    }
    // selectionCount >= assetCount >= 0 here, so the difference cannot overflow.
    if (skippedSum != selectionCount - assetCount) invalid();
}

json::OrderedJson toJson(const ScanCoverage& value) {
    json::OrderedJson out = json::OrderedJson::object();
    out["selectionCount"] = value.selectionCount;
    out["visitedCount"] = value.visitedCount;
    out["skipped"] = countsToJson(value.skipped);
    out["observedTypes"] = countsToJson(value.observedTypes);
    out["unknownMetadata"] = countsToJson(value.unknownMetadata);
    return out;
}

ScanCoverage scanCoverageFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    ScanCoverage coverage;
    coverage.selectionCount = json::requireInt64(value, "selectionCount", path);
    coverage.visitedCount = json::requireInt64(value, "visitedCount", path);
    coverage.skipped = countsFromJson(value, "skipped", path);
    coverage.observedTypes = countsFromJson(value, "observedTypes", path);
    coverage.unknownMetadata = countsFromJson(value, "unknownMetadata", path);
    return coverage;
}

}  // namespace lumasift
