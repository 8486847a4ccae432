// The table itself: unique keys, placeholders that the Thai texts can fill, Thai texts that are Thai, and a
// Thai text for every English text that the review model and its neighbours publish.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "StoreCore/AlbumPicker/AlbumPickerChoices.h"
#include "StoreCore/AlbumPicker/AlbumPickerModel.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Review/FixtureScenario.h"
#include "StoreCore/Review/ReviewComparison.h"
#include "StoreCore/Review/ReviewPhase.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {
namespace {

// The numbers of the placeholders "{n}" of a text, in the order they stand.
std::vector<int> placeholderNumbers(std::string_view text) {
    std::vector<int> numbers;
    for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
        std::size_t close = open + 1;
        while (close < text.size() && text[close] >= '0' && text[close] <= '9') ++close;
        if (close > open + 1 && close < text.size() && text[close] == '}')
            numbers.push_back(std::stoi(std::string(text.substr(open + 1, close - open - 1))));
    }
    return numbers;
}

bool hasThaiLetter(std::string_view text) {
    // The Thai block U+0E00...U+0E7F is E0 B8 80 ... E0 B9 BF in UTF-8.
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) == 0xE0 && (static_cast<unsigned char>(text[i + 1]) & 0xFE) == 0xB8)
            return true;
    return false;
}

TEST(ReviewLocalizationTable, KeysAreUniqueAndEveryThaiTextFillsItsKeysPlaceholders) {
    std::set<std::string_view> keys;
    for (const auto& pair : ReviewLocalization::pairs()) {
        SCOPED_TRACE(pair.english);
        EXPECT_TRUE(keys.insert(pair.english).second) << "repeated key";
        // Keys number their placeholders in the order they stand, from 0; the Thai text uses each once.
        const std::vector<int> english = placeholderNumbers(pair.english);
        for (std::size_t i = 0; i < english.size(); ++i) EXPECT_EQ(english[i], static_cast<int>(i));
        std::vector<int> thai = placeholderNumbers(pair.thai);
        std::sort(thai.begin(), thai.end());
        EXPECT_EQ(thai, english);
        EXPECT_EQ(pair.english.find("{0}") != std::string_view::npos, !english.empty());
    }
}

TEST(ReviewLocalizationTable, EveryThaiTextIsThaiButTheNamesKeptInLatinScript) {
    const std::set<std::string_view> keptAsTheyAre = {"English", "Live Photo", "Lumasift Review", "{0}: {1} → {2}"};
    for (const auto& pair : ReviewLocalization::pairs()) {
        SCOPED_TRACE(pair.english);
        if (keptAsTheyAre.contains(pair.english)) {
            EXPECT_EQ(pair.thai, pair.english);
        } else {
            EXPECT_TRUE(hasThaiLetter(pair.thai));
            EXPECT_FALSE(hasThaiLetter(pair.english));
        }
        // Line breaks stand where the English has them.
        EXPECT_EQ(std::count(pair.thai.begin(), pair.thai.end(), '\n'),
                  std::count(pair.english.begin(), pair.english.end(), '\n'));
    }
}

// Every English text the model and the models beside it can publish or hand to a screen.
std::vector<std::string> publishedTexts() {
    std::vector<std::string> texts = {
        std::string(kPreferencesUnverifiedNotice),
        std::string(kSavedReviewUnopenedNotice),
        std::string(kDecisionIndexUnauthenticatedNotice),
        std::string(kSavedFixtureHistoricalNotice),
        std::string(kSavedResultUnboundNotice),
        std::string(kDecisionBindingUnavailableNotice),
        std::string(kDecisionSaveRefusedMessage),
        std::string(kDecisionSavedMessage),
        std::string(kDecisionAlreadySavedMessage),
        std::string(kDecisionSaveFailedMessage),
        std::string(kDecisionUndoneMessage),
        std::string(kDecisionUndoFailedMessage),
        std::string(kDecisionRecoveredMessage),
        std::string(kDecisionRecoveryFailedMessage),
        std::string(kDecisionNotSavedMessage),
        std::string(kDecisionNotUndoneMessage),
        std::string(kDecisionNotRecoveredMessage),
        std::string(kAutomaticSafeDraftMessage),
        std::string(kSavedStateShownMessage),
        std::string(kSavedStateShownRefusedMessage),
        std::string(kNothingToUndoLine),
        std::string(kSessionHistoryUnavailableNotice),
        std::string(kSessionNotClosedNotice),
        std::string(kScanLibraryUnreadableNotice),
        std::string(kDraftsBlockScanMessage),
        std::string(kDraftsDiscardWhereLine),
        std::string(kRecoveryUnopenedNotice),
        std::string(kBindingFailedNotice),
        std::string(kBindingWaitsNotice),
        std::string(kPublicationIncompleteNotice),
        std::string(kResultUnsavedNotice),
        std::string(kNavigationUnsavedNotice),
        std::string(kSelectionUnwrittenNotice),
        std::string(kAlbumPreparationUnwrittenNotice),
        std::string(kAlbumPickerEmptyMessage),
        std::string(kAlbumPickerFailedMessage),
        std::string(kUntitledAlbumTitle),
    };
    for (ReviewFailure failure : kAllReviewFailures) texts.emplace_back(reviewFailureMessage(failure));
    for (ResultDecisionFilter filter : kAllResultDecisionFilters) texts.emplace_back(resultDecisionFilterTitle(filter));
    for (FixtureScenario scenario : kAllFixtureScenarios) texts.emplace_back(fixtureScenarioTitle(scenario));
    const ReviewPhase phases[] = {ReviewPhase::idle(), ReviewPhase::scanning(), ReviewPhase::ready(),
                                  ReviewPhase::cancelled(), ReviewPhase::failed(ReviewFailure::timedOut)};
    for (const ReviewPhase& phase : phases)
        for (ReviewScope scope :
             {ReviewScope::synthetic, ReviewScope::boundedPhotos, ReviewScope::isolatedPhotos, ReviewScope::photosLibrary})
            for (double progress : {0.0, kOriginalsReadProgress, 1.0})
                for (bool restored : {false, true})
                    for (bool preparing : {false, true})
                        texts.emplace_back(reviewStatusText(phase, scope, progress, restored, preparing));
    // Row titles and the cells the table shows localized; "RAW" is the same word in Thai.
    PreviewMember known{"A", "R", "a.jpg", 10, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    PreviewMember unknown = known;
    unknown.assetID = "B";
    PhotoSafetyMetadata metadata;
    metadata.knownFields = {"favorite", "edited", "albums", "keywords"};
    metadata.favorite = true;
    metadata.edited = false;
    metadata.albums = std::vector<std::string>{"Trip", "Home"};
    metadata.keywords = std::vector<std::string>{};
    for (const ComparisonRow& row :
         ReviewComparison::rows({known, unknown}, MemberMetadataMap{{known.assetID + "|" + known.resourceID, metadata}})) {
        if (row.title != "RAW") texts.push_back(row.title);
        if (row.id == "favorite" || row.id == "edited" || row.id == "albums" || row.id == "keywords")
            for (const ComparisonCell& cell : row.cells) texts.push_back(cell.text);
    }
    return texts;
}

void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The texts of the notice and message constants ("inline constexpr std::string_view kSomethingNotice = ...;")
// of a header, adjacent literals joined and escapes decoded, so that a notice added later needs its Thai text
// before this test passes.
std::vector<std::string> headerNotices(const std::string& relativePath,
                                       std::initializer_list<std::string_view> suffixes = {"Notice", "Message"}) {
    const char* root = std::getenv("LUMASIFT_SOURCE_DIR");
    if (!root) return {};
    std::ifstream in(std::string(root) + "/" + relativePath);
    const std::string source{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::string> texts;
    const std::string_view declaration = "inline constexpr std::string_view k";
    for (std::size_t at = source.find(declaration); at != std::string::npos; at = source.find(declaration, at + 1)) {
        const std::size_t nameEnd = source.find_first_of(" =", at + declaration.size());
        const std::string name = source.substr(at + declaration.size() - 1, nameEnd - (at + declaration.size() - 1));
        if (std::none_of(suffixes.begin(), suffixes.end(), [&](std::string_view end) { return name.ends_with(end); }))
            continue;
        std::string text;
        std::size_t i = source.find('=', nameEnd) + 1;
        for (; i < source.size() && source[i] != ';'; ++i) {
            if (source[i] != '"') continue;
            for (++i; source[i] != '"'; ++i) {
                if (source[i] != '\\') {
                    text += source[i];
                } else if (source[++i] == 'u') {
                    appendUtf8(text, static_cast<unsigned>(std::stoul(source.substr(i + 1, 4), nullptr, 16)));
                    i += 4;
                } else {
                    text += source[i] == 'n' ? '\n' : source[i];
                }
            }
        }
        texts.push_back(text);
    }
    return texts;
}

TEST(ReviewLocalizationTable, EveryPublishedTextHasAThaiText) {
    std::vector<std::string> texts = publishedTexts();
    const std::vector<std::string> declared = headerNotices("StoreCore/ReviewModel/ReviewModel.h");
    // The reading of the header finds the constants named above, in the header's spelling.
    ASSERT_FALSE(declared.empty()) << "LUMASIFT_SOURCE_DIR must name the source tree";
    for (std::string_view known : {kSavedReviewUnopenedNotice, kDecisionSaveFailedMessage, kDraftsBlockScanMessage})
        EXPECT_NE(std::find(declared.begin(), declared.end(), known), declared.end()) << known;
    texts.insert(texts.end(), declared.begin(), declared.end());
    for (const char* header : {"StoreCore/AlbumPicker/AlbumPickerModel.h", "StoreCore/AlbumPicker/AlbumPickerChoices.h",
                               "Lumasift_Direct/Bounded/BoundedPhotosTestRun.h", "Lumasift_Direct/App/AccessModel.h"}) {
        const std::vector<std::string> more = headerNotices(header);
        texts.insert(texts.end(), more.begin(), more.end());
    }
    // A notice the scan's library source composes with the lines under it.
    for (const char* header :
         {"Lumasift_Direct/Library/PhotoKitLibrarySource.h", "Lumasift_Direct/Library/DirectPhotosScripting.h"}) {
        const std::vector<std::string> more = headerNotices(header, {"Notice", "Line"});
        EXPECT_FALSE(more.empty()) << header;
        texts.insert(texts.end(), more.begin(), more.end());
    }
    // The cells above give every kind: yes, no, an album count, no keywords, unknown.
    for (const char* cell : {"Yes", "No", "2 album(s)", "None", "Unknown"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), cell), texts.end()) << cell;
    std::set<std::string_view> keys;
    for (const auto& pair : ReviewLocalization::pairs()) keys.insert(pair.english);
    // A name kept in Latin script has its own entry; every other text turns Thai, by its key or a template.
    EXPECT_TRUE(keys.contains(kAlbumPickerDefaultTitle));
    EXPECT_TRUE(keys.contains("Live Photo"));
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        if (keys.contains(text)) continue;
        EXPECT_TRUE(hasThaiLetter(ReviewLocalization::localized(text, ReviewLanguage::thai, {})));
    }
}

}  // namespace
}  // namespace lumasift
