#pragma once
// The six-asset synthetic corpus that an isolated read-only QA run may read, and the library inventory
// entry that is compared with it. The corpus is tied to one exact manifest: its bytes must hash to the
// built-in digest, so any change to the manifest (white space included) needs a new constant.
//
// Pure values and functions; no state, no file access (callers hand in the bytes); thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Bytes.h"

namespace lumasift {

struct ReadOnlyQACorpus {
    struct Record {
        std::string file;    // the original's file name, as the library inventory reports it
        std::string sha256;  // the original's SHA-256 as text; checked by its users, not on load
        std::int64_t bytes = 0;
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool operator==(const Record&) const = default;
    };

    // The six records in manifest order.
    std::vector<Record> records;

    static constexpr std::int64_t kAssetCount = 6;
    // The manifest must be smaller than this.
    static constexpr std::size_t kManifestByteLimit = 16'384;
    // SHA-256 of the approved manifest's bytes ("corpus/read-only-qa-corpus.json" beside this file).
    static constexpr std::string_view expectedDigest = "24136f8ca045134c9eb20f4a46b1e070e165fa29622b9d665921fad50b7f1a57";

    // The corpus of a manifest whose bytes hash to expectedDigest. Size and digest are checked before the
    // bytes are parsed. Throws Failure<ReviewFailure>(engineRejected) for 16,384 bytes or more, another
    // digest, or a broken rule (schemaVersion 1, syntheticOnly true, assetLimit 6, exactly six records
    // with pairwise distinct file names); the JSON parser's or decoder's own error (nlohmann::json
    // exception, json::JsonDecodeError) for a document that does not decode.
    static ReadOnlyQACorpus load(ByteView manifest);
    // The load with the digest the manifest must hash to given; load() passes expectedDigest. Lets the
    // decoding rules be reached with manifests other than the approved one.
    static ReadOnlyQACorpus load(ByteView manifest, std::string_view digest);

    // The first record (in record order) of that file name, or nothing.
    const Record* record(std::string_view file) const;

    bool operator==(const ReadOnlyQACorpus&) const = default;
};

// One asset of the library inventory.
struct ReadOnlyQAAsset {
    std::string nativeID;  // the library's local identifier
    std::string filename;  // the original's file name
    std::string revision;  // the inventory's revision value, taken by the corpus match as the original's digest
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool eligible = false;  // the inventory found the asset usable for the run
    bool operator==(const ReadOnlyQAAsset&) const = default;
};

}  // namespace lumasift
