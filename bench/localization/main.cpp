// Localization benchmark: the time of one ReviewLocalization::localized call into Thai for a plain key, a short
// text with values, and texts of the largest translated size (16,384 bytes) that match a placeholder key,
// match none, or are built to make a backtracking matcher try every split (runs of the key's separators that
// never complete a match), and notices of many lines, each a text of the table, that turn line by line, or
// whose last line alone is none. Prints the median of five runs, each the mean over many calls, in microseconds;
// the goal for the 16 KiB texts is well under a millisecond.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "StoreCore/Localization/ReviewLocalization.h"

using namespace lumasift;

namespace {

double medianMicroseconds(const std::string& text, int calls) {
    std::vector<double> runs;
    std::size_t sink = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) sink += ReviewLocalization::localized(text, ReviewLanguage::thai, {}).size();
        runs.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
                       calls);
    }
    std::sort(runs.begin(), runs.end());
    if (sink == 0) std::puts("");
    return runs[2];
}

// piece repeated up to size bytes, then tail, cut to exactly size bytes in all.
std::string filled(const std::string& head, const std::string& piece, const std::string& tail, std::size_t size) {
    std::string text = head;
    while (text.size() + piece.size() + tail.size() <= size) text += piece;
    text += std::string(size - text.size() - tail.size(), 'x');
    return text + tail;
}

}  // namespace

int main() {
    const std::size_t limit = ReviewLocalization::kMaximumTranslatedBytes;
    struct Case {
        const char* name;
        std::string text;
        int calls;
    };
    // A heading with a cause line under it, again and again; the last line's path fills the text to its size.
    const std::string unreadable =
        " cannot be read: this account may not read it. Make it readable and try again; nothing was lost.";
    const std::string notice = "Session could not be closed. History remains unchanged.\n/data/f" + unreadable + "\n";
    const std::vector<Case> cases = {
        {"plain key", "Keep both", 200000},
        {"short text with values", "Group page 2 of 5", 100000},
        {"not in the table", "Nothing like any key", 100000},
        {"16 KiB, matches a key", filled("a: b → c selected · ", "value ", "", limit), 2000},
        {"16 KiB, no key", std::string(limit, 'a'), 2000},
        {"16 KiB, separators, no match", filled("", ": → ", " selected ·", limit), 2000},
        {"16 KiB, near-misses", filled("Saved selection of ", " review album plan. No Photos change", " asset", limit),
         2000},
        {"16 KiB, lines of the table", filled("", notice, unreadable, limit), 2000},
        {"16 KiB, lines, the last unknown", filled("", notice, "", limit), 2000},
        {"16 KiB + 1 byte (skipped)", std::string(limit + 1, 'a'), 2000},
    };
    for (const Case& c : cases)
        std::printf("%-32s %6zu bytes  %10.3f us per call\n", c.name, c.text.size(), medianMicroseconds(c.text, c.calls));
    return 0;
}
