#pragma once
// Which folder below the data root holds one photo library's review: its saved review ("Results", with
// the album queue and the preferences inside), its decisions ("Trial"). Each library has its own, found by
// the library's identity (the UUID stored in its database, which stays when the library is moved), never
// by its path:
//   - dataRoot/"PhotosLibrary-v1" belongs to the library recorded in it. A folder without a record (the
//     one folder every library shared before each had its own, or none yet) is adopted by the first
//     library that opens it: the earlier review stays where it was and is not lost.
//   - dataRoot/"Libraries"/<UUID>/"PhotosLibrary-v1" holds every other library's review.
// The record is "photo-library-v1.json" inside the folder: {"libraryIdentifier": <UUID>, "version": 1},
// mode 0600, written once and never replaced. Two processes adopting the same folder at once cannot both
// win: the record is linked into place only where none exists.
//
// Thread rules: any thread; no lock is held. Errors: Failure<LibraryDataFolderError> (unknownLibrary for
// an identity that is no upper-case UUID, damagedRecord for a record that cannot be read as one, or a
// folder named for one library and recorded for another: nothing is adopted then and no other library's
// folder is chosen instead); file errors as std::system_error or Failure<SavedReviewError>(invalid) for a
// symbolic link on the way.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Failure.h"

namespace lumasift {

enum class LibraryDataFolderError { unknownLibrary, damagedRecord };

template <>
inline const char* failureName<LibraryDataFolderError>(LibraryDataFolderError error) {
    return error == LibraryDataFolderError::unknownLibrary ? "unknownLibrary" : "damagedRecord";
}

namespace LibraryDataFolder {

inline constexpr std::string_view kPhotosRootName = "PhotosLibrary-v1";
inline constexpr std::string_view kOtherLibrariesName = "Libraries";
inline constexpr std::string_view kRecordName = "photo-library-v1.json";
inline constexpr std::int64_t kRecordMaximumBytes = 4096;

// The identity recorded in a library folder; none when no record is there.
std::optional<std::string> recordedLibrary(const std::filesystem::path& photosRoot);

// Records the library in the folder (made 0700 when missing) unless a record stands there already, and
// returns the library recorded afterwards: this one, or the one that was there first.
std::string adopt(const std::filesystem::path& photosRoot, std::string_view libraryIdentifier);

// The photos root of the library with this identity, made (0700) and recorded for it when it is new.
std::filesystem::path photosRoot(const std::filesystem::path& dataRoot, std::string_view libraryIdentifier);

}  // namespace LibraryDataFolder

}  // namespace lumasift
