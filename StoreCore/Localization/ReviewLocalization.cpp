#include "StoreCore/Localization/ReviewLocalization.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>

namespace lumasift {

namespace {

// A placeholder "{n}" (a brace, one or more decimal digits, a brace) found in a text.
struct Placeholder {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the closing brace
    std::size_t number = 0;
    bool numberFits = true;  // false when the digits overflow
};

std::optional<Placeholder> nextPlaceholder(std::string_view text, std::size_t from) {
    for (std::size_t open = text.find('{', from); open != std::string_view::npos; open = text.find('{', open + 1)) {
        std::size_t digitsEnd = open + 1;
        while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') ++digitsEnd;
        if (digitsEnd == open + 1 || digitsEnd == text.size() || text[digitsEnd] != '}') continue;
        Placeholder found{open, digitsEnd + 1, 0, true};
        const auto [ptr, error] = std::from_chars(text.data() + open + 1, text.data() + digitsEnd, found.number);
        found.numberFits = error == std::errc();
        return found;
    }
    return std::nullopt;
}

// A key with placeholders, split into the literal texts around them: literals[0] stands before the first
// placeholder (the prefix), literals[i] between placeholder i-1 and i, and the last one after the last.
// Keys number their placeholders in the order they stand, so capture i holds the value of placeholder i.
struct Template {
    std::string_view source;
    std::string_view target;
    std::vector<std::string_view> literals;
    std::size_t perceivedLength = 0;
    // The key's own line breaks, all in its literals.
    std::size_t lineBreaks = 0;
};

// The line breaks in text. find runs memchr, which skips a long line at once where a plain count looks at
// every byte.
std::size_t lineBreakCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++count;
    return count;
}

// The English keys hold no combining marks, so each code point is one perceived character.
std::size_t codePointCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Template makeTemplate(const ReviewLocalization::Pair& pair) {
    Template made{pair.english, pair.thai, {}, codePointCount(pair.english), lineBreakCount(pair.english)};
    std::size_t literalBegin = 0;
    for (auto placeholder = nextPlaceholder(pair.english, 0); placeholder;
         placeholder = nextPlaceholder(pair.english, placeholder->end)) {
        made.literals.push_back(pair.english.substr(literalBegin, placeholder->begin - literalBegin));
        literalBegin = placeholder->end;
    }
    made.literals.push_back(pair.english.substr(literalBegin));
    return made;
}

struct Tables {
    std::unordered_map<std::string_view, std::string_view> table;
    // Longest key first, so that a specific key wins over a general one that also matches; keys of equal
    // length keep table order.
    std::vector<Template> templates;
    // The most lines any key has.
    std::size_t mostLines = 1;
};

const Tables& tables() {
    static const Tables built = [] {
        Tables made;
        const auto pairs = ReviewLocalization::pairs();
        made.table.reserve(pairs.size());
        for (const auto& pair : pairs) {
            made.table.emplace(pair.english, pair.thai);
            made.mostLines = std::max(made.mostLines, 1 + lineBreakCount(pair.english));
            if (pair.english.find("{0}") != std::string_view::npos) made.templates.push_back(makeTemplate(pair));
        }
        std::stable_sort(made.templates.begin(), made.templates.end(),
                         [](const Template& a, const Template& b) { return a.perceivedLength > b.perceivedLength; });
        return made;
    }();
    return built;
}

// The first occurrence of needle in text[from, end); npos when there is none. memmem runs in linear time,
// so a long text full of near-misses costs no more than one pass.
std::size_t findLiteral(std::string_view text, std::string_view needle, std::size_t from, std::size_t end) {
    if (needle.empty()) return from;
    const void* found = ::memmem(text.data() + from, end - from, needle.data(), needle.size());
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : std::string_view::npos;
}

// Matches text, which holds lineBreaks line breaks, against the key as an anchored pattern whose
// placeholders take any text within a line, each but the last as little as the rest allows. A text with as
// many line breaks as the key has them all in the key's literals, so no capture holds one; any other text
// cannot match. Taking, for each inner literal in turn, its first occurrence after the previous one gives
// exactly those shortest captures: if any split matches, the earliest one does too. The last capture is
// whatever remains before the final literal.
bool matchTemplate(const Template& key, std::string_view text, std::size_t lineBreaks,
                   std::vector<std::string_view>& captures) {
    if (lineBreaks != key.lineBreaks) return false;
    const auto& literals = key.literals;
    const std::string_view prefix = literals.front();
    const std::string_view suffix = literals.back();
    if (text.size() < prefix.size() + suffix.size()) return false;
    if (!text.starts_with(prefix) || !text.ends_with(suffix)) return false;
    const std::size_t end = text.size() - suffix.size();
    std::size_t position = prefix.size();
    captures.clear();
    for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
        const std::size_t found = findLiteral(text, literals[i], position, end);
        if (found == std::string_view::npos) return false;
        captures.push_back(text.substr(position, found - position));
        position = found + literals[i].size();
    }
    captures.push_back(text.substr(position, end - position));
    return true;
}

// The Thai text with each placeholder replaced by its capture; nothing when the Thai text names a
// placeholder that the key does not have.
std::optional<std::string> fillTarget(std::string_view target, const std::vector<std::string_view>& captures) {
    std::string result;
    result.reserve(target.size() + 64);
    std::size_t copied = 0;
    for (auto placeholder = nextPlaceholder(target, 0); placeholder;
         placeholder = nextPlaceholder(target, placeholder->end)) {
        if (!placeholder->numberFits || placeholder->number >= captures.size()) return std::nullopt;
        result.append(target.substr(copied, placeholder->begin - copied));
        result.append(captures[placeholder->number]);
        copied = placeholder->end;
    }
    result.append(target.substr(copied));
    return result;
}

std::string toLowerAscii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// The Thai text of text as a whole: its own key, or the first placeholder key that matches it. Nothing
// when none matches (or the matching key's Thai text cannot be filled).
std::optional<std::string> localizedWhole(std::string_view text) {
    const Tables& built = tables();
    if (const auto exact = built.table.find(text); exact != built.table.end()) return std::string(exact->second);
    const std::size_t lineBreaks = lineBreakCount(text);
    std::vector<std::string_view> captures;
    for (const Template& key : built.templates) {
        if (!matchTemplate(key, text, lineBreaks, captures)) continue;
        return fillTarget(key.target, captures);
    }
    return std::nullopt;
}

// The Thai text of a notice with lines of their own under it (the cause of a failure, say), when its lines
// part into texts of the table one under the other: each part a line, or a run of lines that a key of several
// lines meets (a cause whose way out is a command on a line of its own). Where both part the lines, a run
// that one key meets goes whole before its first line alone. Nothing when the lines do not part so.
std::optional<std::string> localizedParts(std::string_view text) {
    const std::size_t mostLines = tables().mostLines;
    // Where each line begins; each but the last ends at the line break before the next one.
    std::vector<std::size_t> begins{0};
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
        begins.push_back(at + 1);
    const std::size_t lines = begins.size();
    const auto lineEnd = [&](std::size_t line) { return line + 1 < lines ? begins[line + 1] - 1 : text.size(); };
    // partBegin[n]: the first line of the part that ends before line n, once the lines before n part into
    // texts of the table; parts[n]: that part's Thai text.
    constexpr std::size_t unreached = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> partBegin(lines + 1, unreached);
    std::vector<std::string> parts(lines + 1);
    partBegin[0] = 0;
    std::size_t furthest = 0;
    for (std::size_t line = 0; line <= furthest && line < lines; ++line) {
        if (partBegin[line] == unreached) continue;
        for (std::size_t count = 1; count <= mostLines && line + count <= lines; ++count) {
            const std::size_t next = line + count;
            if (partBegin[next] != unreached) continue;
            std::optional<std::string> part = localizedWhole(text.substr(begins[line], lineEnd(next - 1) - begins[line]));
            if (!part) continue;
            partBegin[next] = line;
            parts[next] = std::move(*part);
            furthest = std::max(furthest, next);
        }
    }
    if (partBegin[lines] == unreached) return std::nullopt;
    std::vector<std::size_t> ends;
    for (std::size_t end = lines; end != 0; end = partBegin[end]) ends.push_back(end);
    std::string result;
    for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
        if (end != ends.rbegin()) result += '\n';
        result += parts[*end];
    }
    return result;
}

}  // namespace

bool ReviewLocalization::prefersThai(ReviewLanguage language, const std::vector<std::string>& preferredLanguages) {
    switch (language) {
        case ReviewLanguage::thai: return true;
        case ReviewLanguage::english: return false;
        case ReviewLanguage::system:
            return !preferredLanguages.empty() && toLowerAscii(preferredLanguages.front()).starts_with("th");
    }
    return false;
}

std::string ReviewLocalization::localized(std::string_view text, ReviewLanguage language,
                                          const std::vector<std::string>& preferredLanguages) {
    if (text.empty() || !prefersThai(language, preferredLanguages) || text.size() > kMaximumTranslatedBytes) {
        return std::string(text);
    }
    if (auto whole = localizedWhole(text)) return std::move(*whole);
    if (text.find('\n') == std::string_view::npos) return std::string(text);
    if (auto parts = localizedParts(text)) return std::move(*parts);
    return std::string(text);
}

std::string ReviewLocalization::compose(std::string_view key, std::initializer_list<std::string_view> values) {
    std::string result;
    std::size_t copied = 0;
    for (auto placeholder = nextPlaceholder(key, 0); placeholder; placeholder = nextPlaceholder(key, placeholder->end)) {
        if (!placeholder->numberFits || placeholder->number >= values.size()) continue;
        result.append(key.substr(copied, placeholder->begin - copied));
        result.append(values.begin()[placeholder->number]);
        copied = placeholder->end;
    }
    result.append(key.substr(copied));
    return result;
}

std::string ReviewLocalization::decimal(std::int64_t value) {
    char buffer[24];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, error == std::errc() ? end : buffer);
}

std::string ReviewLocalization::oneDecimal(double value) {
    // Enough for the 309 integer digits of the largest double, the sign, the point and the decimal.
    char buffer[320];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return std::string(buffer, error == std::errc() ? end : buffer);
}

std::vector<std::string> ReviewLocalization::systemPreferredLanguages() {
    auto variable = [](const char* name) -> std::string_view {
        const char* value = std::getenv(name);
        return value ? std::string_view(value) : std::string_view();
    };
    // "th_TH.UTF-8@calendar" names the language "th_TH".
    auto languageOf = [](std::string_view locale) -> std::string {
        locale = locale.substr(0, std::min(locale.find('.'), locale.find('@')));
        if (locale.empty() || locale == "C" || locale == "POSIX") return {};
        return std::string(locale);
    };
    std::vector<std::string> languages;
    std::string_view list = variable("LANGUAGE");
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        if (std::string language = languageOf(list.substr(0, colon)); !language.empty())
            languages.push_back(std::move(language));
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    if (!languages.empty()) return languages;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const std::string_view value = variable(name);
        if (value.empty()) continue;
        if (std::string language = languageOf(value); !language.empty()) languages.push_back(std::move(language));
        break;
    }
    return languages;
}

}  // namespace lumasift
