#pragma once
// The review model's protection advice: the catalog's advice remembered per group with the catalog
// session and the preferences it was read under, the library groups whose advice is due with the task
// reading them, and the groups whose advice offered no automatic draft.
//
// Thread rules: main thread only, as its model. The advice is read on workers by the model's read task,
// which takes the catalog and the preferences from the rest of the model, so the model's steps reach this
// state directly; what touches it alone, and the checks that need only it and the inputs passed in, live
// here.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/concurrency/MainTask.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Review/ProtectionReview.h"
#include "StoreCore/Review/ReviewPreferences.h"

namespace lumasift {

class ReviewModel;

class ReviewAdvice {
public:
    // The catalog's protection advice for a group (none: the catalog could not give it), with the catalog
    // session and the preferences it was read under.
    struct RememberedAdvice {
        std::string catalogSession;
        ReviewAutoMode mode = ReviewAutoMode::manual;
        bool protectAlbums = false;
        bool preferHigherResolution = false;
        std::optional<ProtectionReviewAdvice> advice;
    };

    ReviewAdvice() = default;
    ReviewAdvice(const ReviewAdvice&) = delete;
    ReviewAdvice& operator=(const ReviewAdvice&) = delete;

    // Whether advice read under these settings may stand for the catalog and the preferences.
    static bool current(const RememberedAdvice& read, const NativeReviewCatalog* catalog,
                        const ReviewPreferences& preferences);
    // The group's remembered advice while it stands for the catalog and the preferences; none otherwise.
    const RememberedAdvice* remembered(const std::string& groupID, const NativeReviewCatalog* catalog,
                                       const ReviewPreferences& preferences) const;
    // Remembers what was read for the group and returns its advice.
    std::optional<ProtectionReviewAdvice> remember(const std::string& groupID, RememberedAdvice read);
    // A member of the group was found changed in the library: its advice is read again when next asked.
    void forget(const std::string& groupID) { rememberedAdvice_.erase(groupID); }

    // The group's advice offered no automatic draft under the current mode and protections.
    bool draftRefused(const std::string& groupID) const { return automaticDraftRefused_.contains(groupID); }
    void refuseDraft(const std::string& groupID) { automaticDraftRefused_.insert(groupID); }
    // The mode or a protection changed: every group's automatic draft is considered again.
    void clearDraftRefusals() { automaticDraftRefused_.clear(); }

    // No library group's advice is due or being read.
    bool settled() const { return dueAdvice_.empty() && !adviceTask_; }
    // Asks for the library group's advice, unless it is due already.
    void markDue(const PreviewGroup& group) { dueAdvice_.try_emplace(group.id(), group); }
    // Takes the next group whose advice is due off the due ones; none when none is due.
    std::optional<PreviewGroup> takeDue();
    // A read task runs: it reads every group due meanwhile.
    bool reading() const { return adviceTask_ && !adviceTask_.done(); }
    // Holds the read task started (nothing when it has already ended).
    void startedReads(concurrency::TaskHandle task);
    // The read task found nothing more to read, or no catalog to read it from: it ends, dropping what is due.
    void readsEnded();
    // A new scan: drops the remembered advice, the refusals and the advice due, and stops the running read,
    // returned for the drain to await (empty when none ran).
    concurrency::TaskHandle forgetAll();

private:
    // The model's read task and its shutdown steps hold the task.
    friend class ReviewModel;

    // The groups whose advice offered no automatic draft under the current mode and protections: the
    // advice reads every member's metadata, and the result and its catalog stay as they are until a new
    // scan, so it is not asked again on every page, route or language change.
    std::set<std::string> automaticDraftRefused_;
    // The catalog's protection advice per group. Each reading checks every member against the library, and
    // a catalog keeps its members' registered revisions for good, so the advice is read once and reused
    // until a member of its group is found changed (its presentation no longer validates), another catalog
    // comes, or the mode or a protection changes.
    std::map<std::string, RememberedAdvice> rememberedAdvice_;
    // The library groups whose advice a worker step is to read, and the task reading them.
    std::map<std::string, PreviewGroup> dueAdvice_;
    concurrency::TaskHandle adviceTask_;
};

}  // namespace lumasift
