#pragma once
// Complete-asset evidence: proof that every resource of one asset was read at one content
// revision, with a content signature over every resource's type, type identifier, size and SHA-256.
// Plain value; building it is pure. Failures: Failure<PhotoResourceContractError>, and for the collector
// Failure<OriginalStreamError>(resourceBudget) and CancellationError.
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Shared/ContentIdentity.h"
#include "StoreCore/Shared/NativeAsset.h"
#include "StoreCore/Shared/OriginalBytes.h"

namespace lumasift {

struct CompleteAssetEvidence {
    std::string nativeID;
    std::string revision;        // "photo-content-v1:" + 64 lower-case hex
    std::string originalDigest;  // 64 lower-case hex
    std::string originalRole;    // "original-photo-" + index
    std::int64_t originalBytes = 0;
    std::string contentSignature;  // 64 lower-case hex
    bool operator==(const CompleteAssetEvidence&) const = default;

    // init(revision:current:reads:): reads maps resource index to what was read of it.
    static CompleteAssetEvidence make(const PhotoRevisionInput& revision, const PhotoRevisionInput& current,
                                      const std::map<std::int64_t, LocalOriginalBytes>& reads);

    // Whether the evidence fits a catalog source record.
    bool matches(const NativeAssetSource& source) const;
};

// Edited needs a type-7 resource and a Live Photo (subtype bit 8) a type-9 one, else ambiguousRevision;
// then returns the revision's content identity.
std::string requireCompleteResourceSet(const PhotoRevisionInput& revision);

// The canonical JSON array that is signed: per resource {"bytes","sha256","type","uti"}, sorted by type,
// uti (bytes), bytes, sha256. reads must cover every index (checked by make, not here).
std::string completeAssetContentJson(const PhotoRevisionInput& revision,
                                     const std::map<std::int64_t, LocalOriginalBytes>& reads);

// CompleteAssetCollector.collect: reads every non-original resource through reader (index, bytes still
// allowed) one at a time in index order within budget, checking stop before and after every read and
// before the final revision check (CancellationError), then builds the evidence from a fresh revision.
using CompleteAssetReader = std::function<LocalOriginalBytes(std::int64_t index, std::int64_t remainingBytes)>;
using CurrentRevisionReader = std::function<PhotoRevisionInput()>;
CompleteAssetEvidence collectCompleteAssetEvidence(const PhotoRevisionInput& revision, const LocalOriginalBytes& original,
                                                   std::int64_t budget, const CompleteAssetReader& reader,
                                                   const CurrentRevisionReader& currentRevision,
                                                   std::stop_token stop = {});

// Codable: keys are the field names (in field order); decoding checks types only.
json::OrderedJson toJson(const CompleteAssetEvidence& evidence);
CompleteAssetEvidence completeAssetEvidenceFromJson(const json::Json& value, std::string_view path = {});

}  // namespace lumasift
