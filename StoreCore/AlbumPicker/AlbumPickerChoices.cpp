/*
 * Turns a provider's album list into the picker's rows in fixed stages: check every entry, filter
 * and sort, then assign ids and titles. The checks finish before anything is built, so a refused
 * list leaves no partial result. Repeats are numbered in sorted order. AlbumPickerModel passes its
 * current nativeIDs map back in on a reload, which is how choice ids survive it.
 */
#include "StoreCore/AlbumPicker/AlbumPickerChoices.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/Identifiers.h"
#include "StoreCore/Review/ReviewComparison.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

namespace {

// Length in bytes of the UTF-8 sequence that starts with `lead`.
std::size_t sequenceLength(unsigned char lead) {
    // Expects a valid lead byte; a continuation byte such as 0x80 would fall through to 4. For
    // 0xC3, shifting by 5 gives 0x6, so the length is 2.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

}  // namespace

std::string trimmedAlbumTitle(std::string_view title) {
    auto scalars = decodeUtf8(title);
    // Text that does not decode comes back untrimmed, since the offsets below rely on valid lead
    // bytes.
    if (!scalars) return std::string(title);
    // Byte offsets of every scalar, so the kept range is cut from the original bytes.
    std::vector<std::size_t> offsets;
    for (std::size_t at = 0; at < title.size(); at += sequenceLength(static_cast<unsigned char>(title[at]))) {
        offsets.push_back(at);
    }
    std::size_t first = 0;
    std::size_t last = scalars->size();
    while (first < last && isWhitespaceOrNewlineScalar((*scalars)[first])) ++first;
    while (last > first && isWhitespaceOrNewlineScalar((*scalars)[last - 1])) --last;
    if (first == last) return {};
    const std::size_t begin = offsets[first];
    // `last` is exclusive, so a range that reaches the final scalar ends at the byte size. For
    // space, é (two bytes), space the offsets are 0, 1, 3; first = 1 and last = 2 keep bytes 1 and
    // 2.
    const std::size_t end = last < offsets.size() ? offsets[last] : title.size();
    return std::string(title.substr(begin, end - begin));
}

AlbumPickerChoices buildAlbumPickerChoices(const std::vector<AlbumPickerCollection>& received,
                                           const std::map<std::string, std::string>& previousNativeIDs) {
    if (received.size() > kAlbumPickerMaximumAlbums) fail(AlbumWorkflowError::invalid, "too many albums");
    std::unordered_set<std::string> seen;
    for (const auto& entry : received) {
        if (!isValidToken(entry.collection.id)) fail(AlbumWorkflowError::invalid, "album identifier");
        if (!seen.insert(entry.collection.id).second) fail(AlbumWorkflowError::invalid, "repeated album");
        if (entry.title.size() > 1024) fail(AlbumWorkflowError::invalid, "album title too long");
    }

    struct Kept {
        // Points into `received`, which outlives `kept`.
        const AlbumPickerCollection* entry;
        std::string sortTitle;
        std::string sortID;
    };
    std::vector<Kept> kept;
    for (const auto& entry : received) {
        if (!entry.collection.isUserAlbum || !entry.collection.canAdd) continue;
        kept.push_back({&entry, canonicalText(entry.title), canonicalText(entry.collection.id)});
    }
    // UTF-8 byte order is code point order.
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        if (a.sortTitle != b.sortTitle) return a.sortTitle < b.sortTitle;
        return a.sortID < b.sortID;
    });

    std::unordered_map<std::string, std::string> previousByNative;
    // If two choice ids name one album, emplace keeps the first in map order.
    for (const auto& [choice, native] : previousNativeIDs) previousByNative.emplace(native, choice);

    AlbumPickerChoices result;
    std::unordered_map<std::string, int> occurrences;
    std::unordered_set<std::string> shown;
    for (const auto& item : kept) {
        const std::string& native = item.entry->collection.id;
        const auto previous = previousByNative.find(native);
        std::string id = previous != previousByNative.end() ? previous->second : newUuid();

        std::string base = trimmedAlbumTitle(item.entry->title);
        if (base.empty()) base = std::string(kUntitledAlbumTitle);
        // A reference, so numbers passed over by the loop below stay used. Sorted titles "Trip",
        // "Trip", "Trip (2)" show as "Trip", "Trip (2)", "Trip (2) (2)".
        int& n = occurrences[base];
        ++n;
        std::string title = n == 1 ? base : base + " (" + std::to_string(n) + ")";
        // An album may itself be titled like a numbered repeat; count on until the title is free.
        while (shown.count(title) != 0) {
            ++n;
            title = base + " (" + std::to_string(n) + ")";
        }
        shown.insert(title);
        // The id is copied here before the next line moves it.
        result.nativeIDs.emplace(id, native);
        result.choices.push_back({std::move(id), std::move(title)});
    }
    return result;
}

}  // namespace lumasift
