/*
 * Turns manifest bytes into the corpus, refusing them until their size and SHA-256 digest fit. The
 * one-argument load passes the built-in digest to the two-argument one, which gates the bytes,
 * decodes them, and only then judges the header, the record count and the file names. Lookups then
 * run over the loaded records.
 */
#include "StoreCore/IsolatedQA/ReadOnlyQACorpus.h"

#include <set>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Failure.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

namespace {

[[noreturn]] void rejectCorpus(const char* detail) { throw Failure<ReviewFailure>(ReviewFailure::engineRejected, detail); }

}  // namespace

ReadOnlyQACorpus ReadOnlyQACorpus::load(ByteView manifest) { return load(manifest, expectedDigest); }

ReadOnlyQACorpus ReadOnlyQACorpus::load(ByteView manifest, std::string_view digest) {
    if (manifest.size() >= kManifestByteLimit) rejectCorpus("corpus manifest too large");
    // The digests are compared as text, so the given one must use the same letter case as
    // sha256DigestHex returns.
    if (sha256DigestHex(manifest) != digest) rejectCorpus("corpus manifest is not the approved one");

    const json::Json document =
        json::parse(std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()));
    json::requireObject(document, "");
    const std::int64_t schemaVersion = json::requireInt64(document, "schemaVersion", "");
    const bool syntheticOnly = json::requireBool(document, "syntheticOnly", "");
    const std::int64_t assetLimit = json::requireInt64(document, "assetLimit", "");
    const json::Json& list = json::requireArrayMember(document, "records", "");
    ReadOnlyQACorpus corpus;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string path = json::indexPath("records", i);
        const json::Json& item = json::requireObject(list[i], path);
        Record record;
        record.file = json::requireString(item, "file", path);
        record.sha256 = json::requireString(item, "sha256", path);
        record.bytes = json::requireInt64(item, "bytes", path);
        record.width = json::requireInt64(item, "width", path);
        record.height = json::requireInt64(item, "height", path);
        corpus.records.push_back(std::move(record));
    }

    // These rules run after every record is decoded, so a manifest with schemaVersion 2 and an
    // undecodable record fails with the decoder's error, not engineRejected.
    if (schemaVersion != 1 || !syntheticOnly || assetLimit != kAssetCount) rejectCorpus("corpus manifest header");
    if (static_cast<std::int64_t>(corpus.records.size()) != kAssetCount) rejectCorpus("corpus needs six records");
    std::set<std::string> files;
    for (const auto& record : corpus.records) {
        // Names are compared exactly, so "a.png" and "A.png" count as two files.
        if (!files.insert(record.file).second) rejectCorpus("corpus file named twice");
    }
    return corpus;
}

// The pointer refers into records: it is valid only while this corpus lives and its records are
// not changed.
const ReadOnlyQACorpus::Record* ReadOnlyQACorpus::record(std::string_view file) const {
    for (const auto& candidate : records) {
        if (candidate.file == file) return &candidate;
    }
    return nullptr;
}

}  // namespace lumasift
