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

bool ReviewPreferencesState::adviceChangedBy(const ReviewPreferences& next) const {
    ReviewPreferences sameLanguage = next;
    sameLanguage.language = preferences_.language;
    return sameLanguage != preferences_;
}

bool ReviewPreferencesState::save(const ReviewPreferences& preferences) {
    if (preferencesStore_) {
        try {
            preferencesStore_->save(preferences);
        } catch (...) {
            rethrowProgrammingError();
            preferencesNotice_ = withCauseLine(kPreferencesUnsavedNotice, storeCauseLine(std::current_exception()));
            return false;
        }
    }
    preferences_ = preferences;
    preferencesNotice_.reset();
    return true;
}

}  // namespace lumasift
