#pragma once
// The user's review preferences as the review side reads them: the interface language, the review mode
// that the protection review applies, and the two protection choices. Plain values; thread-safe.
#include <optional>
#include <string_view>

namespace lumasift {

enum class ReviewLanguage { system, english, thai };
enum class ReviewAutoMode { manual, safeExact, rules };

// Raw values are the case names; any other text is no value.
constexpr std::string_view reviewLanguageName(ReviewLanguage language) {
    switch (language) {
        case ReviewLanguage::system: return "system";
        case ReviewLanguage::english: return "english";
        case ReviewLanguage::thai: return "thai";
    }
    return "system";
}
constexpr std::string_view reviewAutoModeName(ReviewAutoMode mode) {
    switch (mode) {
        case ReviewAutoMode::manual: return "manual";
        case ReviewAutoMode::safeExact: return "safeExact";
        case ReviewAutoMode::rules: return "rules";
    }
    return "manual";
}
constexpr std::optional<ReviewLanguage> reviewLanguageFromName(std::string_view name) {
    for (ReviewLanguage language : {ReviewLanguage::system, ReviewLanguage::english, ReviewLanguage::thai}) {
        if (reviewLanguageName(language) == name) return language;
    }
    return std::nullopt;
}
constexpr std::optional<ReviewAutoMode> reviewAutoModeFromName(std::string_view name) {
    for (ReviewAutoMode mode : {ReviewAutoMode::manual, ReviewAutoMode::safeExact, ReviewAutoMode::rules}) {
        if (reviewAutoModeName(mode) == name) return mode;
    }
    return std::nullopt;
}

struct ReviewPreferences {
    ReviewLanguage language = ReviewLanguage::system;
    ReviewAutoMode mode = ReviewAutoMode::safeExact;
    bool protectAlbums = true;
    bool preferHigherResolution = true;
    bool operator==(const ReviewPreferences&) const = default;
};

}  // namespace lumasift
