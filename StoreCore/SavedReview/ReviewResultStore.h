#pragma once
// Keeps one saved review per folder and scope in "saved-review-v1.json", and which group the user opened
// last in "review-navigation-v1.json" beside it. A save that changes only the selected group of the
// review this instance last wrote or read, while that file is still on disk, writes only the navigation
// hint; every other save writes the whole file in two streaming passes. The last written and last read
// results are cached with their file digests and used only after the file's current digest, computed
// under the lock, still equals the cached one. That digest (taken by the last digest check or whole read)
// is taken again only when the file's status (device, inode, size, modification and change times) differs
// from the one it was last taken at.
//
// Thread rules: every operation takes the instance's lock for its whole duration (hooks included); calls
// may come from any thread and block meanwhile. This lock comes after the decision store's and the
// synthetic journal's. No file lock: another writer shows through the digest and the readers' checks.
// Errors: those of the validation, the writer, the stable digest and the reader, unchanged; on every
// failure the earlier file stays as it was and the caches change only as documented per operation.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "platform/concurrency/StoreLockCheck.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/SavedReview/StableFileDigest.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

class ReviewResultStore {
public:
    using Pair = std::pair<SavedReviewResult, std::string>;  // a result and its file digest
    // The same, shared with the store's cache: a whole-library review is tens of megabytes, so readers
    // that only look at it share the one copy instead of taking their own.
    using SharedPair = std::pair<std::shared_ptr<const SavedReviewResult>, std::string>;

    // Touches nothing on disk.
    ReviewResultStore(std::filesystem::path folder, ReviewScope scope);

    const std::filesystem::path& folder() const { return folder_; }
    ReviewScope scope() const { return scope_; }
    std::filesystem::path resultFileURL() const;

    // Run after the temporary file is complete and before the rename; for tests only.
    void setBeforeCommit(BeforeCommit hook);

    // Navigation-only when only selectedGroup differs from the cached result and the file is unchanged;
    // otherwise validates and writes the whole file.
    void save(const SavedReviewResult& result);
    // save() of the result this instance last wrote or read with only its selection changed, so no review
    // crosses over and none is compared: only the hint while that file is on disk, else nothing. A file
    // gone or replaced (another copy open on the library saved its own review there) is not written again
    // for a selection: that would put this copy's review back over the other's.
    // SavedReviewError::invalid (nothing written) when there is no such result or the selected group is
    // outside it. A stop requested before the lock is held writes nothing and does not fail: whoever
    // stopped it is about to replace the review the selection belongs to.
    void saveNavigation(std::optional<std::int64_t> selectedGroup, std::stop_token stop = {});
    // The saved review with a matching navigation hint applied, or nothing when there is no file.
    std::optional<SavedReviewResult> load();
    // The same without copying the review: the review as stored, shared with the store's cache, and the
    // selected group with a matching navigation hint applied.
    struct SharedLoad {
        std::shared_ptr<const SavedReviewResult> review;
        std::optional<std::int64_t> selectedGroup;
    };
    std::optional<SharedLoad> loadShared();
    // The saved review exactly as stored (no hint) with its file digest, or nothing when there is no file.
    std::optional<Pair> loadVerified();
    std::optional<SharedPair> loadVerifiedShared();
    // Arms commit for the next full write of a result bound to the receipt with snapshotID: it runs once,
    // after the new file is complete and synchronized and before it replaces the earlier one, and a commit
    // that throws leaves the earlier file in place. So what commit records elsewhere (the ledger's binding)
    // never names a file that is not there. One commit is armed at a time; disarmCommit drops it unused.
    // When that write is of *review itself, the store keeps review as its last written result instead of
    // a copy; its holders must not change it any more.
    void armCommit(std::string snapshotID, BeforeCommit commit, std::shared_ptr<const SavedReviewResult> review = nullptr);
    void disarmCommit();
    // For a writer that was stopped after its commit and before its rename: the first complete temporary
    // file of the folder that reads back valid and that accepts becomes the saved review (and is cached as
    // read). Returns whether one did. Files that are refused stay for the writers' clean-up.
    bool adoptInterruptedWrite(const std::function<bool(const SavedReviewResult&)>& accepts);

    // The current file digest, or nothing when there is no file.
    std::optional<std::string> currentFileDigest();
    // The last fully saved result when its digest equals fileDigest; never touches the disk.
    std::optional<SavedReviewResult> lastWrittenResult(const std::string& fileDigest);
    std::shared_ptr<const SavedReviewResult> lastWrittenShared(const std::string& fileDigest);

private:
    const SharedPair* cachedPair() const;
    std::optional<std::string> fileDigestLocked() const;
    // Reads the file into lastSuccessfulRead_ and returns its digest; nothing when there is no file.
    std::optional<std::string> readResultLocked();
    // Validates and writes the whole file, then caches it as the last written result: the armed commit's
    // review when that is result, else a copy.
    void writeWholeLocked(const SavedReviewResult& result);

    const std::filesystem::path folder_;
    const ReviewScope scope_;
    concurrency::StoreMutex lock_{"saved review"};
    BeforeCommit beforeCommit_;
    struct ArmedCommit {
        std::string snapshotID;
        BeforeCommit commit;
        std::shared_ptr<const SavedReviewResult> review;
    };
    std::optional<ArmedCommit> armedCommit_;
    std::optional<SharedPair> lastSuccessfulWrite_;
    std::optional<SharedPair> lastSuccessfulRead_;
    // The file's digest with the identity it was taken at, so an unchanged file is not read again.
    mutable std::optional<RememberedFileDigest> rememberedDigest_;
};

}  // namespace lumasift
