/*
 * Saves and loads a whole review, holding on to the last written and last read copies with their
 * file digests so that an unchanged file need not be parsed again. Operations on this state take
 * the lock and then call helpers that assume it is held. A save or load first compares the file's
 * current digest with the cached pair: on a match it writes just the navigation hint or returns
 * the cached review, otherwise it writes or reads the whole file. The caches are filled only after
 * a whole write, a whole read or the adoption of a temporary file has succeeded.
 */
#include "StoreCore/SavedReview/ReviewResultStore.h"

#include <utility>

#include "platform/concurrency/Compute.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/SavedReview/ReviewNavigation.h"
#include "StoreCore/SavedReview/SavedReviewFile.h"
#include "StoreCore/SavedReview/SavedReviewStreamReader.h"
#include "StoreCore/SavedReview/StableFileDigest.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

ReviewResultStore::ReviewResultStore(std::filesystem::path folder, ReviewScope scope)
    : folder_(std::move(folder)), scope_(scope) {}

std::filesystem::path ReviewResultStore::resultFileURL() const { return folder_ / kSavedReviewFileName; }

void ReviewResultStore::setBeforeCommit(BeforeCommit hook) {
    std::lock_guard guard(lock_);
    beforeCommit_ = std::move(hook);
}

// Looks at the written pair first. The pointer leads into the cache members, so it is good only
// under the lock and until a whole read, a whole write or an adoption changes them.
const ReviewResultStore::SharedPair* ReviewResultStore::cachedPair() const {
    if (lastSuccessfulWrite_) return &*lastSuccessfulWrite_;
    if (lastSuccessfulRead_) return &*lastSuccessfulRead_;
    return nullptr;
}

std::optional<std::string> ReviewResultStore::fileDigestLocked() const {
    return stableFileDigest(folder_, kSavedReviewFileName, savedReviewByteBound(scope_), rememberedDigest_);
}

void ReviewResultStore::save(const SavedReviewResult& result) {
    std::lock_guard guard(lock_);
    // A selection outside the groups skips the short path and goes on to the whole write, which
    // runs validate() on it: with 3 groups, 0 to 2 or no selection may take the short path, 3 or
    // -1 may not.
    if (const SharedPair* cached = cachedPair();
        cached && equalApartFromSelection(result, *cached->first) &&
        (!result.selectedGroup ||
         (*result.selectedGroup >= 0 && *result.selectedGroup < static_cast<std::int64_t>(result.groups.size())))) {
        // A missing file gives no digest, so the review is written whole again here, unlike in
        // saveNavigation().
        const auto current = fileDigestLocked();
        if (current && *current == cached->second) {
            if (!isLowerHex64(cached->second)) fail(SavedReviewError::invalid, "cached digest");
            ReviewNavigation::save(folder_, scope_, cached->second, result.selectedGroup, beforeCommit_);
            return;
        }
    }
    writeWholeLocked(result);
}

void ReviewResultStore::armCommit(std::string snapshotID, BeforeCommit commit,
                                  std::shared_ptr<const SavedReviewResult> review) {
    std::lock_guard guard(lock_);
    armedCommit_ = ArmedCommit{std::move(snapshotID), std::move(commit), std::move(review)};
}

void ReviewResultStore::disarmCommit() {
    std::lock_guard guard(lock_);
    armedCommit_.reset();
}

void ReviewResultStore::writeWholeLocked(const SavedReviewResult& result) {
    BeforeCommit hook = beforeCommit_;
    std::shared_ptr<const SavedReviewResult> shared;
    // Taken out before the write starts, so a commit armed once serves a single write; if that
    // write fails, the caller has to arm it again. A result bound to another snapshot, or to none,
    // leaves it armed.
    if (armedCommit_ && result.decisionBinding && result.decisionBinding->snapshotID == armedCommit_->snapshotID) {
        ArmedCommit armed = std::move(*std::exchange(armedCommit_, std::nullopt));
        shared = std::move(armed.review);
        hook = [first = beforeCommit_, commit = std::move(armed.commit)] {
            if (first) first();
            commit();
        };
    }
    // Compares addresses, not contents: only the very object being written may be shared, and an
    // equal review held elsewhere is dropped here and copied below.
    if (shared.get() != &result) shared.reset();
    // A whole library's review is checked while it is written: the file replaces the earlier one, and the
    // commit runs, only once the check passed, and a review that fails it is refused as such whatever else
    // failed.
    concurrency::Joinable<void> checked = concurrency::startJoinable([&] { result.validate(scope_); });
    // Waits for the check and rethrows its failure. It is called from several places, and valid()
    // skips the wait once the outcome has been collected.
    const auto passed = [&] {
        if (checked.valid()) checked.get();
    };
    std::string digest;
    try {
        requireCanonicalFolder(folder_);
        digest = writeSavedReviewFile(result, folder_, scope_, [&] {
            passed();
            if (hook) hook();
        });
    } catch (...) {
        passed();
        throw;
    }
    passed();
    if (!shared) shared = std::make_shared<const SavedReviewResult>(result);
    lastSuccessfulWrite_.emplace(std::move(shared), std::move(digest));
    // The read pair describes the file just replaced. This is reached only on success, so a failed
    // write leaves both caches as they were.
    lastSuccessfulRead_.reset();
}

void ReviewResultStore::saveNavigation(std::optional<std::int64_t> selectedGroup, std::stop_token stop) {
    std::lock_guard guard(lock_);
    // Tested once the lock is held, so a stop that arrives while this call waits behind a long
    // save still counts; after this point it is no longer looked at.
    if (stop.stop_requested()) return;
    const SharedPair* cached = cachedPair();
    if (!cached) fail(SavedReviewError::invalid, "no saved review to navigate");
    if (selectedGroup &&
        (*selectedGroup < 0 || *selectedGroup >= static_cast<std::int64_t>(cached->first->groups.size()))) {
        fail(SavedReviewError::invalid, "selected group");
    }
    const auto current = fileDigestLocked();
    if (current && *current == cached->second) {
        if (!isLowerHex64(cached->second)) fail(SavedReviewError::invalid, "cached digest");
        ReviewNavigation::save(folder_, scope_, cached->second, selectedGroup, beforeCommit_);
        return;
    }
    // The file is gone or another writer replaced it: the selection belongs to no review on disk, and
    // writing this one whole again would undo the other writer's save.
}

std::optional<SavedReviewResult> ReviewResultStore::load() {
    std::optional<SharedLoad> shared = loadShared();
    if (!shared) return std::nullopt;
    // Copied after loadShared() has released the lock; the shared pointer keeps the review alive
    // even if another call replaces the cache meanwhile.
    SavedReviewResult result = *shared->review;
    result.selectedGroup = shared->selectedGroup;
    return result;
}

std::optional<ReviewResultStore::SharedLoad> ReviewResultStore::loadShared() {
    std::lock_guard guard(lock_);
    if (const SharedPair* cached = cachedPair()) {
        const auto current = fileDigestLocked();
        if (current && *current == cached->second)
            return SharedLoad{cached->first, ReviewNavigation::selection(*cached->first, cached->second, folder_)};
    }
    // Dropped before reading, so a read that throws or finds no file leaves no earlier read pair
    // behind.
    lastSuccessfulRead_.reset();
    std::optional<std::string> digest = readResultLocked();
    if (!digest) return std::nullopt;
    return SharedLoad{lastSuccessfulRead_->first,
                      ReviewNavigation::selection(*lastSuccessfulRead_->first, *digest, folder_)};
}

std::optional<ReviewResultStore::Pair> ReviewResultStore::loadVerified() {
    std::optional<SharedPair> shared = loadVerifiedShared();
    if (!shared) return std::nullopt;
    return Pair(*shared->first, std::move(shared->second));
}

std::optional<ReviewResultStore::SharedPair> ReviewResultStore::loadVerifiedShared() {
    std::lock_guard guard(lock_);
    if (const SharedPair* cached = cachedPair()) {
        const auto current = fileDigestLocked();
        if (current && *current == cached->second) return *cached;
    }
    if (!readResultLocked()) return std::nullopt;
    return *lastSuccessfulRead_;
}

std::optional<std::string> ReviewResultStore::readResultLocked() {
    // The read's digest serves later digest checks as the stable digest's own would: remembered with the
    // file's identity only when its change time was settled when the read began.
    const struct timespec began = readingBeganNow();
    std::optional<RememberedFileDigest> read;
    // A folder that is not canonical is no fault of the file; what the file holds, refused, names the file.
    requireCanonicalFolder(folder_);
    auto result = readNamingDamage(resultFileURL(), SavedReviewError::invalid, [&] {
        return SavedReviewStreamReader::read(folder_, kSavedReviewFileName, scope_, savedReviewByteBound(scope_), nullptr,
                                             [&](const std::string& d, const StoredFileIdentity& file) {
                                                 read = RememberedFileDigest{file, d};
                                             });
    });
    if (!result || !read) return std::nullopt;
    lastSuccessfulRead_.emplace(std::make_shared<const SavedReviewResult>(std::move(*result)), read->digest);
    // A file changed shortly before the read could change again without its times showing it, so
    // its digest is then not remembered and the next check hashes the file anew.
    if (settledWhenReadingBegan(read->identity, began)) {
        rememberedDigest_ = std::move(read);
    } else {
        rememberedDigest_.reset();
    }
    return lastSuccessfulRead_->second;
}

bool ReviewResultStore::adoptInterruptedWrite(const std::function<bool(const SavedReviewResult&)>& accepts) {
    std::lock_guard guard(lock_);
    for (const std::string& name : pendingFileNames(folder_)) {
        std::optional<SavedReviewResult> result;
        std::optional<std::string> digest;
        try {
            result = SavedReviewStreamReader::read(folder_, name, scope_, savedReviewByteBound(scope_), nullptr,
                                                   [&](const std::string& d, const StoredFileIdentity&) { digest = d; });
        } catch (...) {
            // A programming error must not pass for an unreadable file, so it leaves the loop
            // here; other failures move on to the next name.
            rethrowProgrammingError();
            continue;  // incomplete, or another writer's
        }
        if (!result || !digest || !accepts(*result)) continue;
        // Promoted before the caches change: if this throws, they still describe the earlier
        // state.
        promotePendingFile(folder_, name, resultFileURL(), savedReviewByteBound(scope_));
        // The remembered digest belongs to the earlier file, and the written pair has to go
        // because cachedPair() would prefer it to the adopted one.
        rememberedDigest_.reset();
        lastSuccessfulWrite_.reset();
        lastSuccessfulRead_.emplace(std::make_shared<const SavedReviewResult>(std::move(*result)), std::move(*digest));
        return true;
    }
    return false;
}

std::optional<std::string> ReviewResultStore::currentFileDigest() {
    std::lock_guard guard(lock_);
    return fileDigestLocked();
}

std::optional<SavedReviewResult> ReviewResultStore::lastWrittenResult(const std::string& fileDigest) {
    std::lock_guard guard(lock_);
    // Matches against the last whole write alone. Saves of the selection do not update it, so the
    // copy carries the selection it was written with.
    if (lastSuccessfulWrite_ && lastSuccessfulWrite_->second == fileDigest) return *lastSuccessfulWrite_->first;
    return std::nullopt;
}

std::shared_ptr<const SavedReviewResult> ReviewResultStore::lastWrittenShared(const std::string& fileDigest) {
    std::lock_guard guard(lock_);
    if (lastSuccessfulWrite_ && lastSuccessfulWrite_->second == fileDigest) return lastSuccessfulWrite_->first;
    return nullptr;
}

}  // namespace lumasift
