#pragma once
// The album picker: where the members of a "Review later" group go, a new review album with an editable
// title or an existing album of the library. It loads the library's writable user albums through the
// selection provider, keeps the user's selection, and turns the choice into an AlbumDestination,
// checking on the way that the library, its availability and the permission are still those of the
// binding it was made for.
//
// Ownership: always held by a shared_ptr (create()); its tasks hold it weakly, so a load never keeps it
// alive, and destroying it cancels the running load. The provider is shared with the tasks.
// Thread rules: main thread only; the provider's blocking calls run on the context's worker pool.
// Stale results are recognised by two markers, not locks: the generation (every load start and cancel
// moves it; a load applies its result only while it is unchanged) and the selection revision (renewed
// on every selection change; a prepare fails with staleQueue once it moved).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "platform/core/ChangeSignal.h"
#include "StoreCore/Album/AlbumProviders.h"
#include "StoreCore/Album/AlbumQueueState.h"
#include "StoreCore/AlbumPicker/AlbumPickerChoices.h"
#include "StoreCore/LiveSession/AlbumLibraryBinding.h"
#include "StoreCore/Shared/Album.h"

namespace lumasift {

inline constexpr std::string_view kAlbumPickerDefaultTitle = "Lumasift Review";
inline constexpr std::string_view kAlbumPickerEmptyMessage = "No writable review album is available.";
inline constexpr std::string_view kAlbumPickerFailedMessage =
    "Album selection stopped or unavailable. Refresh after validating library access.";

class AlbumPickerModel : public std::enable_shared_from_this<AlbumPickerModel> {
    struct Private {};

public:
    // Fails with expected's validation error; then there is no picker.
    static std::shared_ptr<AlbumPickerModel> create(std::shared_ptr<AlbumSelectionProvider> provider,
                                                    AlbumLibraryBinding expected, concurrency::TaskContext context);
    AlbumPickerModel(Private, std::shared_ptr<AlbumSelectionProvider> provider, AlbumLibraryBinding expected,
                     concurrency::TaskContext context);
    ~AlbumPickerModel();
    AlbumPickerModel(const AlbumPickerModel&) = delete;
    AlbumPickerModel& operator=(const AlbumPickerModel&) = delete;

    // ---- published; `changed` announces every change of them ----
    ReviewAlbumTarget target() const { return target_; }
    const std::string& newTitle() const { return newTitle_; }
    const std::vector<AlbumPickerChoice>& choices() const { return choices_; }
    const std::optional<std::string>& selectedChoice() const { return selectedChoice_; }
    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& message() const { return message_; }
    ChangeSignal& changed() { return changed_; }

    // For an existing album: a listed album is selected; for a new one: the title passes the title check.
    bool isReady() const;
    // Renewed on every change of the selection (a new upper-case UUID).
    const std::string& selectionRevision() const { return selectionRevision_; }
    // The owner's callback after every change of the selection.
    void setOnSelectionChanged(std::function<void()> callback) { onSelectionChanged_ = std::move(callback); }

    // ---- the selection; each change renews the revision and calls the owner back, an equal value does
    // nothing ----
    void setTarget(ReviewAlbumTarget target);
    void setNewTitle(std::string title);
    // True when `id` names a listed choice: it is selected and the target becomes the existing album.
    // Otherwise the selection is cleared (the target stays) and the result is false.
    bool selectChoice(const std::string& id);

    // ---- loading and stopping ----
    // Starts a load of the album list; false, changing nothing, while one is running.
    bool loadChoices();
    // Moves the generation, cancels the running load (kept until waitForCancelledLoads), stops loading;
    // what is shown stays.
    void cancelLoad();
    // cancelLoad(), then clears the choices and the selected album; target and title stay.
    void reset();
    // Resets, then waits for every cancelled load and the load that was running.
    concurrency::MainTask<void> waitForCancelledLoads();

    // ---- checks and the result ----
    // The library is still the expected one, available, with full permission (AlbumWorkflowError
    // libraryChanged, unavailable, permissionRequired; the binding's own errors; CancellationError).
    concurrency::MainTask<void> verifyEnvironment() const;
    // The destination for the choice as it is now, checked against the library before and after;
    // staleQueue when the selection changed meanwhile. Changes nothing in the picker.
    concurrency::MainTask<AlbumDestination> prepareDestination();

private:
    static concurrency::MainTask<void> checkLibrary(concurrency::TaskContext,
                                                    std::shared_ptr<AlbumSelectionProvider> provider,
                                                    AlbumLibraryBinding expected);
    static concurrency::MainTask<void> runLoad(concurrency::TaskContext context, std::weak_ptr<AlbumPickerModel> weak,
                                               std::uint64_t generation);
    static concurrency::MainTask<AlbumDestination> prepare(concurrency::TaskContext context,
                                                           std::weak_ptr<AlbumPickerModel> weak);
    static concurrency::MainTask<void> joinLoads(concurrency::TaskContext, std::weak_ptr<AlbumPickerModel> weak,
                                                 std::vector<concurrency::TaskHandle> loads);
    // The model while the load of `generation` is still the current one; null otherwise.
    static std::shared_ptr<AlbumPickerModel> currentLoad(const std::weak_ptr<AlbumPickerModel>& weak,
                                                         std::uint64_t generation);

    void publishLoaded(AlbumPickerChoices built);
    void publishLoadFailed();
    void stopLoading();
    void selectionChanged();

    std::shared_ptr<AlbumSelectionProvider> provider_;
    AlbumLibraryBinding expected_;
    concurrency::TaskContext context_;

    ReviewAlbumTarget target_ = ReviewAlbumTarget::newReviewAlbum;
    std::string newTitle_{kAlbumPickerDefaultTitle};
    std::vector<AlbumPickerChoice> choices_;
    std::optional<std::string> selectedChoice_;
    bool isLoading_ = false;
    std::optional<std::string> message_;

    std::map<std::string, std::string> nativeIDs_;
    concurrency::TaskHandle task_;
    std::vector<concurrency::TaskHandle> cancelledLoads_;
    std::uint64_t generation_ = 0;
    std::string selectionRevision_;
    std::function<void()> onSelectionChanged_;
    ChangeSignal changed_;
};

}  // namespace lumasift
