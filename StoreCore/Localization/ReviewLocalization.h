#pragma once
// Turns the English texts of the review screens and the review model into the language the user chose.
// English and Thai are the only languages: English needs no work; Thai comes from one fixed table of
// English-Thai pairs. A text that carries values (a count, a page number, a file name) is composed in
// English from a key with numbered placeholders ("Group page {0} of {1}") and localized as a whole: it is
// matched against the table's placeholder keys and comes back as the Thai text with the values in place.
// A value never takes a line break: a notice with lines under it (the cause of a failure, its way out) that no
// key meets whole turns part by part, each part a line or a run of lines that a key of several lines meets.
// A text the table does not know stays English, and so does a notice with a line that it does not know.
//
// Thread rules: the table and its placeholder keys are built once, on first use, thread-safely, and are
// immutable afterwards; every function may be called from any thread.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "StoreCore/Review/ReviewPreferences.h"

namespace lumasift {

class ReviewLocalization {
public:
    ReviewLocalization() = delete;

    struct Pair {
        std::string_view english;
        std::string_view thai;
    };

    // A text longer than this (in UTF-8 bytes) is shown as it is, untranslated.
    static constexpr std::size_t kMaximumTranslatedBytes = 16384;

    // The fixed English-Thai pairs, in table order. Keys are unique.
    static std::span<const Pair> pairs();

    // Whether texts are shown in Thai: `thai` always, `english` never, `system` when the first preferred
    // language (a BCP 47 or POSIX identifier such as "th-TH" or "th_TH") begins with "th" in any letter case.
    static bool prefersThai(ReviewLanguage language, const std::vector<std::string>& preferredLanguages);

    // The text to show for an English text. Never fails: a text that cannot be translated is returned as it
    // is. Values matched by a placeholder key are inserted into the Thai text as they are, untranslated.
    static std::string localized(std::string_view text, ReviewLanguage language,
                                 const std::vector<std::string>& preferredLanguages);

    // The English text of a key with its placeholders "{n}" replaced by values[n], for localized() to turn
    // as a whole. A placeholder without a value is kept as it stands.
    static std::string compose(std::string_view key, std::initializer_list<std::string_view> values);
    // A count as plain decimal digits, without grouping, whatever the process locale.
    static std::string decimal(std::int64_t value);
    // A value with exactly one decimal and a full stop as separator, whatever the process locale; nothing
    // sensible exists for a NaN or an infinity, which give "nan", "inf" or "-inf".
    static std::string oneDecimal(double value);

    // The system's preferred languages, most preferred first, from the environment: LANGUAGE (a colon list)
    // when set, else the first of LC_ALL, LC_MESSAGES and LANG that is set. "C" and "POSIX" name no language.
    static std::vector<std::string> systemPreferredLanguages();
};

}  // namespace lumasift
