/*
 * Remembers advice per group and hands out the groups still due one at a time to a single read
 * task. A remembered entry is checked against the catalog session and preferences on lookup, so a
 * stale one may stay stored until it is replaced or dropped.
 */
#include "StoreCore/ReviewModel/ReviewAdvice.h"

#include <cstddef>
#include <utility>

namespace lumasift {

using concurrency::TaskHandle;

namespace {
constexpr std::size_t kRememberedAdviceLimit = 1'024;
}  // namespace

bool ReviewAdvice::current(const RememberedAdvice& read, const NativeReviewCatalog* catalog,
                           const ReviewPreferences& preferences) {
    // The language is not compared, so switching it keeps the advice usable.
    return catalog && read.catalogSession == catalog->session() && read.mode == preferences.mode &&
           read.protectAlbums == preferences.protectAlbums &&
           read.preferHigherResolution == preferences.preferHigherResolution;
}

// The pointer leads into the map: forget, forgetAll or a remember that clears the map leaves it
// dangling.
const ReviewAdvice::RememberedAdvice* ReviewAdvice::remembered(const std::string& groupID,
                                                               const NativeReviewCatalog* catalog,
                                                               const ReviewPreferences& preferences) const {
    auto known = rememberedAdvice_.find(groupID);
    if (known == rememberedAdvice_.end() || !current(known->second, catalog, preferences)) return nullptr;
    return &known->second;
}

std::optional<ProtectionReviewAdvice> ReviewAdvice::remember(const std::string& groupID, RememberedAdvice read) {
    // Kept for the groups a person looks at; a long review starts over rather than grow without bound.
    if (rememberedAdvice_.size() >= kRememberedAdviceLimit) rememberedAdvice_.clear();
    return rememberedAdvice_.insert_or_assign(groupID, std::move(read)).first->second.advice;
}

// Groups leave in order of their ID, and a group taken may be marked due again.
std::optional<PreviewGroup> ReviewAdvice::takeDue() {
    if (dueAdvice_.empty()) return std::nullopt;
    return std::move(dueAdvice_.extract(dueAdvice_.begin()).mapped());
}

// An ended task is stored as empty because settled tests only whether a handle is held.
void ReviewAdvice::startedReads(TaskHandle task) { adviceTask_ = task.done() ? TaskHandle() : task; }

void ReviewAdvice::readsEnded() {
    dueAdvice_.clear();
    adviceTask_ = TaskHandle();
}

TaskHandle ReviewAdvice::forgetAll() {
    automaticDraftRefused_.clear();
    rememberedAdvice_.clear();
    dueAdvice_.clear();
    // Emptied before the cancel, so settled holds at once while the caller awaits the old task.
    TaskHandle stopped = std::exchange(adviceTask_, TaskHandle());
    if (!stopped || stopped.done()) return TaskHandle();
    stopped.cancel();
    return stopped;
}

}  // namespace lumasift
