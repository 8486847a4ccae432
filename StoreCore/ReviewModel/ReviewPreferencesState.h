#pragma once
// The review model's preferences: the user's review preferences in effect, the notice of the last failed
// read or save, and the store of the small preferences file.
//
// Thread rules: main thread only, as its model. The file is a few hundred bytes and no worker holds its
// lock, so a save writes it here on the main thread (and, after a restore that could not read it, reads it
// here again first); the restore reads it on a worker through the store and applies what it read here.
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
    // the earlier preferences kept, when the store cannot write them. While the file the restore could not
    // read stands, it is read again first: a file that still cannot be read (or checked) refuses the change
    // with the line of that cause, and one that now reads keeps what it holds, changed only where preferences
    // differ from those in effect.
    bool save(const ReviewPreferences& preferences);

private:
    ReviewPreferences preferences_;
    std::optional<std::string> preferencesNotice_;
    std::shared_ptr<ReviewPreferencesStore> preferencesStore_;
    // The restore could not read the file: preferences_ are the stand-in, not what the file holds.
    bool unverified_ = false;
};

}  // namespace lumasift
