#pragma once
// The review model's presentations (thumbnail and metadata) of the members on screen: those loaded so far
// by member id, the running load with the presentation generation its results must still match, and the
// loads a refresh cancelled that may still run.
//
// Thread rules: main thread only, as its model. A library's presentations are read by the model's load
// step on workers, which takes the catalog and the model's generation from the rest of the model and
// installs what it read on the main thread, so the model's steps reach this state directly; what touches
// it alone lives here.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "StoreCore/LiveSession/LibrarySource.h"
#include "StoreCore/Review/PreviewReport.h"

namespace lumasift {

class ReviewModel;

class ReviewPresentations {
public:
    // A member on screen and the group shown with it.
    struct PresentationRequest {
        PreviewMember member;
        std::shared_ptr<const PreviewGroup> group;
    };

    ReviewPresentations() = default;
    ReviewPresentations(const ReviewPresentations&) = delete;
    ReviewPresentations& operator=(const ReviewPresentations&) = delete;

    // The presentations loaded, by member id.
    const std::map<std::string, NativePresentation>& shown() const { return presentations_; }
    // The generation a load's results must still match to be installed.
    std::uint64_t generation() const { return presentationGeneration_; }

    // Keeps the presentations of the wanted members that are loaded, drops the rest, and returns the wanted
    // requests whose presentation is missing, in the order given.
    std::vector<PresentationRequest> keepWanted(std::vector<PresentationRequest> wanted);
    void install(const std::string& memberID, NativePresentation shown) { presentations_[memberID] = std::move(shown); }
    // Drops every presentation loaded; the loads are left as they are.
    void clear() { presentations_.clear(); }
    // Holds the load started under the current generation.
    void startedLoad(concurrency::TaskHandle task) { presentationTask_ = std::move(task); }
    // The load of that generation ended: unless a later one replaced it, no load runs.
    void loadEnded(std::uint64_t presentation) {
        if (presentationGeneration_ == presentation) presentationTask_ = concurrency::TaskHandle();
    }
    // Cancels the running load and moves the generation on, so nothing it still delivers is installed;
    // returns its handle (empty when none ran), for a caller that must wait until it ended.
    concurrency::TaskHandle stopLoad();

private:
    // The model's task lists and its shutdown steps reach the loads.
    friend class ReviewModel;

    std::map<std::string, NativePresentation> presentations_;
    // The load of the missing presentations on screen, and the generation its results must still match.
    concurrency::TaskHandle presentationTask_;
    std::uint64_t presentationGeneration_ = 0;
    // Loads a refresh cancelled that may still run; held until they end or the drain awaits them.
    std::vector<concurrency::TaskHandle> stoppedPresentations_;
};

}  // namespace lumasift
