#pragma once
// Which folder below the data root holds one photo library's review: its saved review ("Results", with
// the album queue and the preferences inside), its decisions ("Trial"). Each library has its own, found by
// the library's identity (the UUID stored in its database, which stays when the library is moved), never
// by its path:
//   - dataRoot/"PhotosLibrary-v1" belongs to one library, its owner. A folder without a record (the one
//     folder every library shared before each had its own, or none yet) is adopted by the first library
//     that opens it: the earlier review stays where it was and is not lost.
//   - dataRoot/"Libraries"/<UUID>/"PhotosLibrary-v1" holds every other library's review.
// Each folder's record is "photo-library-v1.json" inside it: {"libraryIdentifier": <UUID>, "version": 1},
// mode 0600, written once and never replaced. Two processes adopting the same folder at once cannot both
// win: the record is linked into place only where none exists.
//
// The shared folder's owner is kept twice: in the folder's record and in dataRoot/"Libraries"/
// "shared-folder-owner-v1.json" (same form). A record that no longer agrees with the owner (replaced by
// another library's, an identity changed, lost while the folder holds data another library may own) is
// refused for every library it could belong to, so no library is quietly given a new, empty folder while
// its review stays behind: nothing is written then, and putting the record back brings the review back.
// A record lost while the owner is known is written again for the owner; a library that is neither the
// owner nor the one recorded never owned the shared folder and gets a folder of its own.
// Data roots from before the owner was kept take the folder's record as the owner, unless it names a
// library that has a folder of its own.
//
// Thread rules: any thread; no lock is held. Errors: Failure<LibraryDataFolderError> (unknownLibrary for
// an identity that is no upper-case UUID); LibraryRecordFailure for a record that cannot be trusted
// (damagedRecord: it cannot be read as one, a symbolic link included; recordMismatch: it names another
// library than its folder belongs to; missingRecord: it is gone while its folder holds data another library
// may own), with the record's path: nothing is adopted then and no other library's folder is chosen
// instead. File errors as std::system_error or Failure<SavedReviewError>(invalid) for a symbolic link on
// the way.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Failure.h"

namespace lumasift {

enum class LibraryDataFolderError { unknownLibrary, damagedRecord, recordMismatch, missingRecord };

template <>
inline const char* failureName<LibraryDataFolderError>(LibraryDataFolderError error) {
    switch (error) {
        case LibraryDataFolderError::unknownLibrary: return "unknownLibrary";
        case LibraryDataFolderError::damagedRecord: return "damagedRecord";
        case LibraryDataFolderError::recordMismatch: return "recordMismatch";
        case LibraryDataFolderError::missingRecord: return "missingRecord";
    }
    return "failure";
}

// A record that cannot be trusted, with its path, so the user can be told which file to put back.
class LibraryRecordFailure : public Failure<LibraryDataFolderError> {
public:
    LibraryRecordFailure(LibraryDataFolderError code, std::filesystem::path record, std::string why)
        : Failure<LibraryDataFolderError>(code, record.string() + ": " + why), record_(std::move(record)) {}
    const std::filesystem::path& record() const noexcept { return record_; }

private:
    std::filesystem::path record_;
};

namespace LibraryDataFolder {

inline constexpr std::string_view kPhotosRootName = "PhotosLibrary-v1";
inline constexpr std::string_view kOtherLibrariesName = "Libraries";
inline constexpr std::string_view kRecordName = "photo-library-v1.json";
inline constexpr std::string_view kSharedOwnerName = "shared-folder-owner-v1.json";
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
