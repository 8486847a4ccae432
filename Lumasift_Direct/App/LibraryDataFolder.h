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
// "shared-folder-owner-v1.json" (same form), so either can be written again from the other. The owner never
// has a folder of its own, so a record naming a library that has one is known to be wrong. When the two
// disagree the refusal names the one to move aside, and only where the other still tells the owner: moving
// it aside then gives the owner its review again, with the record written again from the other one.
//   - one names a library with a folder of its own: that one;
//   - the two are a few characters apart (one was changed: identities are random, two libraries' differ
//     almost everywhere): the one that does not name the library being opened;
//   - two libraries without folders of their own: either may be the owner, so the refusal (recordsDisagree)
//     names both and leaves the choice to the user, for the library being opened;
//   - neither tells the owner (damaged, missing while the folder holds a review, or naming a library with a
//     folder of its own): ownerUnknown, both named, and only putting them back is offered.
// A damaged record is refused the same way: moving it aside is offered only where the other one tells the
// owner, or the folder holds nothing to lose. A library that neither record names never kept its review in
// the shared folder and gets a folder of its own, unless neither record tells the owner. Nothing is written
// on a refusal, so no library is given a new, empty folder while its review stays
// behind, and putting the records back brings the review back. A record lost while the owner is known is
// written again for the owner. Data roots from before the owner was kept take the folder's record as the
// owner, unless it names a library that has a folder of its own.
//
// Thread rules: any thread; no lock is held. Errors: Failure<LibraryDataFolderError> (unknownLibrary for
// an identity that is no upper-case UUID); LibraryRecordFailure for a record that cannot be trusted
// (damagedRecord: it cannot be read as one, a symbolic link included; recordMismatch: it names another
// library than its folder belongs to, or than the other record that is trusted; missingRecord: it is gone
// while its folder holds data another library may own; recordsDisagree and ownerUnknown as above), with the
// record's path and, where two records are at odds, the other one's: nothing is adopted then and no other
// library's folder is chosen instead. File errors as std::system_error or Failure<SavedReviewError>(invalid)
// for a symbolic link on the way.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Failure.h"

namespace lumasift {

enum class LibraryDataFolderError {
    unknownLibrary,
    damagedRecord,
    recordMismatch,
    missingRecord,
    recordsDisagree,
    ownerUnknown
};

template <>
inline const char* failureName<LibraryDataFolderError>(LibraryDataFolderError error) {
    switch (error) {
        case LibraryDataFolderError::unknownLibrary: return "unknownLibrary";
        case LibraryDataFolderError::damagedRecord: return "damagedRecord";
        case LibraryDataFolderError::recordMismatch: return "recordMismatch";
        case LibraryDataFolderError::missingRecord: return "missingRecord";
        case LibraryDataFolderError::recordsDisagree: return "recordsDisagree";
        case LibraryDataFolderError::ownerUnknown: return "ownerUnknown";
    }
    return "failure";
}

// A record that cannot be trusted, with its path, so the user can be told which file to put back or move
// aside; where two records are at odds, the other one's path too (empty otherwise).
class LibraryRecordFailure : public Failure<LibraryDataFolderError> {
public:
    LibraryRecordFailure(LibraryDataFolderError code, std::filesystem::path record, std::string why)
        : LibraryRecordFailure(code, std::move(record), {}, std::move(why)) {}
    LibraryRecordFailure(LibraryDataFolderError code, std::filesystem::path record, std::filesystem::path other,
                         std::string why)
        : Failure<LibraryDataFolderError>(code, record.string() + ": " + why),
          record_(std::move(record)),
          other_(std::move(other)) {}
    const std::filesystem::path& record() const noexcept { return record_; }
    const std::filesystem::path& other() const noexcept { return other_; }

private:
    std::filesystem::path record_;
    std::filesystem::path other_;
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
