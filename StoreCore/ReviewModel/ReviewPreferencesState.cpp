#include "StoreCore/ReviewModel/ReviewPreferencesState.h"

#include <utility>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

void ReviewPreferencesState::open(const std::filesystem::path& resultsFolder) {
    preferencesStore_ = std::make_shared<ReviewPreferencesStore>(resultsFolder / kPreferencesFolderName);
}

void ReviewPreferencesState::applyRestored(std::optional<ReviewPreferences> read, std::optional<std::string> causeLine) {
    if (!preferencesStore_) return;
    if (read) {
        preferences_ = std::move(*read);
    } else {
        preferences_ = ReviewPreferences{};
        preferences_.mode = ReviewAutoMode::manual;
        preferencesNotice_ = withCauseLine(kPreferencesUnverifiedNotice, causeLine);
    }
}

bool ReviewPreferencesState::adviceChangedFrom(const ReviewPreferences& earlier) const {
    ReviewPreferences sameLanguage = earlier;
    sameLanguage.language = preferences_.language;
    return sameLanguage != preferences_;
}

namespace {

// What the file holds, with the fields the user changed from what was shown set as chosen.
ReviewPreferences changedFrom(const ReviewPreferences& shown, const ReviewPreferences& chosen, ReviewPreferences stored) {
    if (chosen.language != shown.language) stored.language = chosen.language;
    if (chosen.mode != shown.mode) stored.mode = chosen.mode;
    if (chosen.protectAlbums != shown.protectAlbums) stored.protectAlbums = chosen.protectAlbums;
    if (chosen.preferHigherResolution != shown.preferHigherResolution)
        stored.preferHigherResolution = chosen.preferHigherResolution;
    return stored;
}

}  // namespace

bool ReviewPreferencesState::save(const ReviewPreferences& preferences) {
    ReviewPreferences next = preferences;
    if (preferencesStore_) {
        try {
            // The file is read first, whether the restore could read it or not: one that cannot be read (or
            // checked) now may hold what the user chose, and is never written over. What it holds is kept but
            // where the user changed a field. Gone meanwhile, there is nothing to keep.
            if (std::optional<ReviewPreferences> stored = preferencesStore_->read())
                next = changedFrom(preferences_, preferences, std::move(*stored));
            preferencesStore_->save(next);
        } catch (...) {
            rethrowProgrammingError();
            preferencesNotice_ = withCauseLine(kPreferencesUnsavedNotice, storeCauseLine(std::current_exception()));
            return false;
        }
    }
    preferences_ = std::move(next);
    preferencesNotice_.reset();
    return true;
}

}  // namespace lumasift
