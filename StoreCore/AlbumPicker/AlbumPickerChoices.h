#pragma once
// The album picker's list: the albums a selection provider reported, checked as a whole, reduced to user
// albums that take new photos, sorted, given stable identities across reloads and display titles that
// are unique in the list. Pure; thread-safe.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "StoreCore/Shared/Album.h"

namespace lumasift {

struct AlbumPickerChoice {
    std::string id;     // upper-case UUID, the choice's identity in lists
    std::string title;  // the display title
    bool operator==(const AlbumPickerChoice&) const = default;
};

struct AlbumPickerChoices {
    std::vector<AlbumPickerChoice> choices;        // display order
    std::map<std::string, std::string> nativeIDs;  // choice id -> native collection identifier
};

inline constexpr std::size_t kAlbumPickerMaximumAlbums = 1000;
inline constexpr std::string_view kUntitledAlbumTitle = "Untitled album";

// Refuses the whole list (Failure<AlbumWorkflowError>(invalid)) when it holds more than 1000 albums, a
// repeated or empty identifier, an identifier that fails the token check, or a title over 1024 UTF-8
// bytes; these checks cover albums that the filter would drop. Keeps user albums that allow adding,
// sorted by title and then identifier (NFC, by code point, case-sensitive), reuses the choice id of an
// album that `previousNativeIDs` already listed, and shows trimmed titles ("Untitled album" when blank),
// the n-th repeat as "title (n)"; a numbered title that another album shows already counts on until
// it is free, so every display title is unique.
AlbumPickerChoices buildAlbumPickerChoices(const std::vector<AlbumPickerCollection>& received,
                                           const std::map<std::string, std::string>& previousNativeIDs);

// The title with white space and line breaks removed at both ends (the album title check's rule).
std::string trimmedAlbumTitle(std::string_view title);

}  // namespace lumasift
