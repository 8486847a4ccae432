/*
 * Builds and checks evidence that all resources of one asset were read while its content identity
 * stayed the same. The collector checks the revision, reads the resources within a byte budget and
 * hands everything to make, which compares the identity against a fresh revision and signs the
 * sorted contents. The result can then be compared with a catalog record or carried through JSON.
 * No state is kept between calls; the caller supplies the readers and the stop token.
 */
#include "StoreCore/Shared/CompleteAssetEvidence.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace {

// One signed entry. The file name is left out, so it affects the revision identity but not the
// content signature.
struct Content {
    std::int64_t type;
    std::string uti;
    std::int64_t bytes;
    std::string sha256;
};

[[noreturn]] void ambiguous(const char* detail) { fail(PhotoResourceContractError::ambiguousRevision, detail); }

void checkCancelled(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

}  // namespace

// The two completeness checks come before contentIdentity, which validates the remaining fields
// and throws on its own account. A revision that is both edited and a Live Photo needs both extra
// resources.
std::string requireCompleteResourceSet(const PhotoRevisionInput& revision) {
    auto has = [&](std::int64_t type) {
        return std::any_of(revision.resources.begin(), revision.resources.end(),
                           [type](const PhotoRevisionResource& r) { return r.type == type; });
    };
    if (revision.edited && !has(PhotoResourceContract::kAdjustmentDataResourceType))
        ambiguous("edited asset without adjustment data");
    if ((revision.subtypes & PhotoResourceContract::kLivePhotoSubtypeBit) != 0 &&
        !has(PhotoResourceContract::kPairedVideoResourceType))
        ambiguous("Live Photo without paired video");
    return PhotoResourceContract::contentIdentity(revision);
}

// Pairs each resource with the read stored under its position in the vector. A missing index would
// make at() throw std::out_of_range, which is why make checks coverage before calling this.
// Sorting on all four fields makes the text, and so the signature, independent of the order in
// which the resources are listed.
std::string completeAssetContentJson(const PhotoRevisionInput& revision,
                                     const std::map<std::int64_t, LocalOriginalBytes>& reads) {
    std::vector<Content> contents;
    contents.reserve(revision.resources.size());
    for (std::size_t i = 0; i < revision.resources.size(); ++i) {
        const auto& read = reads.at(static_cast<std::int64_t>(i));
        contents.push_back({revision.resources[i].type, revision.resources[i].uti, read.byteCount, read.sha256});
    }
    // std::string compares bytes (as unsigned char via char_traits), which is the order required.
    std::sort(contents.begin(), contents.end(), [](const Content& a, const Content& b) {
        return std::tie(a.type, a.uti, a.bytes, a.sha256) < std::tie(b.type, b.uti, b.bytes, b.sha256);
    });
    json::Json array = json::Json::array();
    for (const auto& c : contents)
        array.push_back(json::Json{{"type", c.type}, {"uti", c.uti}, {"bytes", c.bytes}, {"sha256", c.sha256}});
    return json::canonical(array);
}

CompleteAssetEvidence CompleteAssetEvidence::make(const PhotoRevisionInput& revision, const PhotoRevisionInput& current,
                                                  const std::map<std::int64_t, LocalOriginalBytes>& reads) {
    std::string identity = requireCompleteResourceSet(revision);
    // Both revisions must hash to the same identity; a difference in any hashed field, even a
    // favorite flag, ends in revisionChanged.
    PhotoResourceContract::verifyContentIdentity(identity, current);
    if (reads.size() != revision.resources.size()) ambiguous("reads do not cover the resources");
    // Equal sizes alone do not prove coverage: for two resources, reads keyed 0 and 5 have the
    // right count but fail here at index 1. Together the two checks force the keys to be exactly 0
    // to n-1.
    for (std::size_t i = 0; i < revision.resources.size(); ++i)
        if (!reads.contains(static_cast<std::int64_t>(i))) ambiguous("reads do not cover the resources");
    for (const auto& [index, read] : reads)
        if (read.byteCount < 1 || !isLowerHex64(read.sha256)) ambiguous("malformed read");
    std::int64_t originalIndex = PhotoResourceContract::originalResourceIndex(revision.resources);
    const LocalOriginalBytes& original = reads.at(originalIndex);

    CompleteAssetEvidence evidence;
    evidence.nativeID = revision.nativeID;
    evidence.revision = identity;
    evidence.originalDigest = original.sha256;
    evidence.originalRole = PhotoResourceContract::originalRole(originalIndex);
    evidence.originalBytes = original.byteCount;
    evidence.contentSignature = sha256DigestHex(completeAssetContentJson(revision, reads));
    return evidence;
}

// The generic role is accepted in place of the indexed one, so a record that does not name the
// resource position can still match. The signature has no counterpart in the record, so only its
// shape is tested; this matters for evidence decoded from JSON, where just the types were checked,
// and it rejects a default-constructed value.
bool CompleteAssetEvidence::matches(const NativeAssetSource& source) const {
    return nativeID == source.nativeID && revision == source.metadataRevision && originalDigest == source.digest &&
           originalBytes == source.byteCount &&
           (originalRole == source.resourceRole || source.resourceRole == PhotoResourceContract::kGenericOriginalRole) &&
           isLowerHex64(contentSignature);
}

CompleteAssetEvidence collectCompleteAssetEvidence(const PhotoRevisionInput& revision, const LocalOriginalBytes& original,
                                                   std::int64_t budget, const CompleteAssetReader& reader,
                                                   const CurrentRevisionReader& currentRevision, std::stop_token stop) {
    std::string identity = requireCompleteResourceSet(revision);
    // Checked before the reader is called, so no bytes are read for a revision that is already out
    // of date.
    PhotoResourceContract::verifyContentIdentity(identity, currentRevision());
    std::int64_t originalIndex = PhotoResourceContract::originalResourceIndex(revision.resources);
    if (original.byteCount < 1 || original.byteCount > budget) fail(OriginalStreamError::resourceBudget);
    // The original was read beforehand and is not read again, but its size counts against the
    // budget.
    std::map<std::int64_t, LocalOriginalBytes> reads{{originalIndex, original}};
    std::int64_t used = original.byteCount;
    for (std::int64_t index = 0; index < static_cast<std::int64_t>(revision.resources.size()); ++index) {
        if (index == originalIndex) continue;
        checkCancelled(stop);
        // Every resource must yield at least one byte, so an exhausted budget cannot succeed and
        // the reader is not called. With a budget of 100 and an original of 60, a second read of
        // 30 leaves 10; a third read of exactly 10 passes, and a fourth resource fails here.
        if (used >= budget) fail(OriginalStreamError::resourceBudget);
        std::int64_t remaining = budget - used;
        LocalOriginalBytes read = reader(index, remaining);
        checkCancelled(stop);
        // The reader's reported count is checked against the limit it was given, which keeps used
        // at or below budget and the addition free of overflow.
        if (read.byteCount < 1 || read.byteCount > remaining) fail(OriginalStreamError::resourceBudget);
        used += read.byteCount;
        reads.emplace(index, std::move(read));
    }
    // For an asset whose only resource is the original, the loop skips its own checks, so this is
    // the one place a stop request is noticed.
    checkCancelled(stop);
    // The revision is fetched a second time so that make detects a change that happened while the
    // resources were being read.
    return CompleteAssetEvidence::make(revision, currentRevision(), reads);
}

// Keys come out in insertion order here, unlike the sorted canonical JSON used for the signature.
json::OrderedJson toJson(const CompleteAssetEvidence& evidence) {
    json::OrderedJson out = json::OrderedJson::object();
    out["nativeID"] = evidence.nativeID;
    out["revision"] = evidence.revision;
    out["originalDigest"] = evidence.originalDigest;
    out["originalRole"] = evidence.originalRole;
    out["originalBytes"] = evidence.originalBytes;
    out["contentSignature"] = evidence.contentSignature;
    return out;
}

// Digest shapes, role and byte count are not verified here, so a decoded value is not yet proof of
// anything; matches compares it with a record.
CompleteAssetEvidence completeAssetEvidenceFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    CompleteAssetEvidence out;
    out.nativeID = json::requireString(value, "nativeID", path);
    out.revision = json::requireString(value, "revision", path);
    out.originalDigest = json::requireString(value, "originalDigest", path);
    out.originalRole = json::requireString(value, "originalRole", path);
    out.originalBytes = json::requireInt64(value, "originalBytes", path);
    out.contentSignature = json::requireString(value, "contentSignature", path);
    return out;
}

}  // namespace lumasift
