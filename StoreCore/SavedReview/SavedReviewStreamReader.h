#pragma once
// Reads "saved-review-v1.json" back into a validated SavedReviewResult through a window of at most 8192
// bytes: the JSON text is scanned against fixed key sets and limits, groups of at most 8192 bytes are
// decoded whole and larger ones member by member, and the integrity digest is recomputed over the
// canonical form of what was read; the whole file's digest is taken from the same reads as they first pass
// over it. A file whose bytes are right in content but not canonical is accepted on one retry that
// re-canonicalizes every member. Anything else is refused whole.
//
// One read owns its descriptor, cursors and hashers; nothing outlives the call but the result and the
// digest handed to the receiver. Runs on the caller's thread, with a large file's two hashes and a whole
// library's receipt on threads of the read's own that end before it returns; the statistics object is not
// locked and counts the caller's cursor only.
//
// Errors: Failure<SavedReviewError> (invalid for every refusal, malformed JSON and undecodable values
// included; incompatible from validation), the receipt check's Failure<DecisionBindingError>, and
// std::system_error from positioning or reading, unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/SavedReview/StableFileDigest.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

class SavedReviewStreamReader {
public:
    static constexpr std::int64_t kWindowBytes = 8192;
    static constexpr std::int64_t kMaximumKeyTokenBytes = 512;  // quotation marks included
    static constexpr int kMaximumNesting = 64;

    // Counters a caller may pass in to see how much the reader held at once.
    struct Statistics {
        std::int64_t maximumReadBuffer = 0;  // largest number of bytes one read gave
        std::int64_t maximumFragment = 0;    // largest byte range taken as one block
        std::int64_t readCalls = 0;
    };

    using DigestReceiver = std::function<void(const std::string& fileDigest, const StoredFileIdentity& file)>;

    // Nothing when folder/file does not exist. When digestReceiver is given and the read succeeds, it is
    // called once, after validation, with the lower-case hexadecimal SHA-256 of the whole file, taken from
    // the bytes the read decoded, and the identity of the file they came from as it was opened.
    static std::optional<SavedReviewResult> read(const std::filesystem::path& folder, const std::filesystem::path& file,
                                                 ReviewScope expectedScope, std::int64_t maximumBytes,
                                                 Statistics* statistics = nullptr,
                                                 const DigestReceiver& digestReceiver = {},
                                                 double now = secondsSince1970Now());

    // Run after each attempt has opened the file and before it reads a byte, with 0 for the first attempt
    // and 1 for the retry; lets tests change the file in between. Not synchronized; for tests only.
    static void setAfterOpenForTesting(std::function<void(int attempt)> hook);
};

}  // namespace lumasift
