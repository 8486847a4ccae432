#pragma once
// The full-image comparison: loads and decodes the full images of two members of the open group
// through the native review catalog, one comparison at a time, and publishes them once both are
// decoded and both handles still validate. A result or error of a comparison that is no longer the
// current one is dropped without a trace.
//
// Ownership: always held by a shared_ptr (create()); its worker holds it weakly, so a load never keeps
// it alive, and destroying it cancels the worker. The worker keeps the catalog it was given.
// Thread rules: main thread only; the catalog's blocking decode runs on the context's worker pool.
// Staleness is decided by the generation (every reset moves it; a worker publishes only while its own
// is current) and the stopped flag set by shutdown, never by a lock.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "platform/core/ChangeSignal.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Review/ComparisonImage.h"
#include "StoreCore/Shared/NativeAsset.h"

namespace lumasift {

enum class ImageComparisonState { idle, loading, ready, unavailable };

class ImageComparisonModel : public std::enable_shared_from_this<ImageComparisonModel> {
    struct Private {};

public:
    static std::shared_ptr<ImageComparisonModel> create(concurrency::TaskContext context);
    ImageComparisonModel(Private, concurrency::TaskContext context);
    ~ImageComparisonModel();
    ImageComparisonModel(const ImageComparisonModel&) = delete;
    ImageComparisonModel& operator=(const ImageComparisonModel&) = delete;

    // ---- published; `changed` announces every change of them ----
    ImageComparisonState state() const { return state_; }
    // The two images in the order of the handles while state is ready; empty in every other state.
    const std::vector<ComparisonImage>& images() const { return *images_; }
    // The same images, shared: a screen that shows their pixels keeps them alive without copying them, after
    // the comparison moved on.
    const std::shared_ptr<const std::vector<ComparisonImage>>& sharedImages() const { return images_; }
    ChangeSignal& changed() { return changed_; }

    std::uint64_t generation() const { return generation_; }
    bool stopped() const { return stopped_; }
    // The running (or last) load; kept after a reset so that the next load and shutdown can wait for it.
    const concurrency::TaskHandle& worker() const { return worker_; }

    // Starts a comparison of exactly two different handles and returns at once. Anything else, a
    // catalog that is closed or whose provider offers no comparison images gives unavailable. Ignored
    // once stopped.
    void load(std::shared_ptr<NativeReviewCatalog> catalog, std::vector<NativeAssetHandle> handles);
    // Forgets the current comparison: moves the generation, cancels the worker, idle with no images.
    void reset();
    // Stops the model for good (later loads are ignored), resets it and waits until its worker ended.
    concurrency::MainTask<void> shutdown();

private:
    static concurrency::MainTask<void> run(concurrency::TaskContext context, std::weak_ptr<ImageComparisonModel> weak,
                                           concurrency::TaskHandle previous, std::uint64_t generation,
                                           std::shared_ptr<NativeReviewCatalog> catalog,
                                           std::vector<NativeAssetHandle> handles);
    static concurrency::MainTask<void> awaitShutdown(concurrency::TaskContext, std::weak_ptr<ImageComparisonModel> weak,
                                                     concurrency::TaskHandle worker);
    // The model while the comparison of `generation` is still current; null otherwise.
    static std::shared_ptr<ImageComparisonModel> current(const std::weak_ptr<ImageComparisonModel>& weak,
                                                         std::uint64_t generation);
    void publish(ImageComparisonState state, std::vector<ComparisonImage> images);

    concurrency::TaskContext context_;
    ImageComparisonState state_ = ImageComparisonState::idle;
    std::shared_ptr<const std::vector<ComparisonImage>> images_ = std::make_shared<const std::vector<ComparisonImage>>();
    concurrency::TaskHandle worker_;
    std::uint64_t generation_ = 0;
    bool stopped_ = false;
    ChangeSignal changed_;
};

}  // namespace lumasift
