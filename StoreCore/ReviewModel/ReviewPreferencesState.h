#pragma once
// The review model's preferences: the user's review preferences in effect, the notice of the last failed
// read or save, and the store of the small preferences file.
//
// Thread rules: main thread only, as its model. The file is a few hundred bytes and no worker holds its
// lock, so a save reads it and writes it here on the main thread; the restore reads it on a worker through the store and applies what it read here.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "StoreCore/Review/ReviewPreferences.h"
#include "StoreCore/SavedReview/ReviewPreferencesStore.h"

namespace lumasift {

inline constexpr std::string_view kPreferencesFolderName = "Preferences";
inline constexpr std::string_view kPreferencesUnverifiedNotice =
    "Preferences could not be verified. Manual review remains available.";
inline constexpr std::string_view kPreferencesUnsavedNotice =
    "Preferences were not saved. Existing settings remain unchanged.";

class ReviewPreferencesState {
public:
    ReviewPreferencesState() = default;
    ReviewPreferencesState(const ReviewPreferencesState&) = delete;
    ReviewPreferencesState& operator=(const ReviewPreferencesState&) = delete;

    const ReviewPreferences& current() const { return preferences_; }
    const std::optional<std::string>& notice() const { return preferencesNotice_; }
    // None when the model has no result store.
    const std::shared_ptr<ReviewPreferencesStore>& store() const { return preferencesStore_; }

    // Makes the store in the results folder; opens no file.
    void open(const std::filesystem::path& resultsFolder);
    // Applies what the restore read with the store: the stored preferences, or (none: unreadable) manual
    // review with the unverified notice. Nothing without a store.
    // causeLine, when the read failed on one of the file's own faults, goes under the notice.
    void applyRestored(std::optional<ReviewPreferences> read, std::optional<std::string> causeLine = std::nullopt);
    // Whether the advice and the automatic safe draft changed since earlier: the mode or a protection
    // differs; the language alone changes neither.
    bool adviceChangedFrom(const ReviewPreferences& earlier) const;
    // Writes them with the store, when there is one, and applies them; false, with the unsaved notice and
    // the earlier preferences kept, when the store cannot write them. The file is read first: one that cannot
    // be read (or checked), from the start or since, refuses the change with the line of that cause, and one
    // that reads keeps what it holds, changed only where preferences differ from those in effect.
    bool save(const ReviewPreferences& preferences);

private:
    ReviewPreferences preferences_;
    std::optional<std::string> preferencesNotice_;
    std::shared_ptr<ReviewPreferencesStore> preferencesStore_;
};

}  // namespace lumasift
