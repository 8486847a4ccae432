#include "Lumasift_Direct/App/LibraryDataFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/core/Identifiers.h"
#include "platform/core/UniqueFd.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/StoredFileRead.h"

namespace lumasift::LibraryDataFolder {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(LibraryDataFolderError code, const fs::path& record, const std::string& why) {
    throw LibraryRecordFailure(code, record, why);
}

[[noreturn]] void damaged(const fs::path& record, const std::string& why) {
    refuse(LibraryDataFolderError::damagedRecord, record, why);
}

std::string recordText(std::string_view libraryIdentifier) {
    nlohmann::json record = {{"libraryIdentifier", std::string(libraryIdentifier)}, {"version", 1}};
    return record.dump() + "\n";
}

// The identity a record file names; none when no file is there.
std::optional<std::string> readRecord(const fs::path& path) {
    std::optional<Bytes> bytes;
    try {
        bytes = readStoredFile(path, kRecordMaximumBytes);
    } catch (const Failure<SavedReviewError>& error) {
        damaged(path, error.what());
    }
    if (!bytes) return std::nullopt;
    nlohmann::json record = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!record.is_object() || record.size() != 2) damaged(path, "not a library record");
    const auto version = record.find("version");
    const auto identifier = record.find("libraryIdentifier");
    if (version == record.end() || !version->is_number_integer() || *version != 1) damaged(path, "unknown version");
    if (identifier == record.end() || !identifier->is_string() || !isUpperUuid(identifier->get<std::string>())) {
        damaged(path, "no library identifier");
    }
    return identifier->get<std::string>();
}

// Writes the record file `name` in folder (made 0700 when missing) unless one stands there already, and
// returns the identity it names afterwards. The record is complete on disk before it appears under its
// name, and it never replaces another.
std::string keepRecord(const fs::path& folder, std::string_view name, std::string_view libraryIdentifier) {
    requireCanonicalFolder(folder);
    makePrivateFolders(folder);
    UniqueFd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) throw std::system_error(errno, std::generic_category(), "open " + folder.string());

    const std::string pending = std::string(kPendingFilePrefix) + newUuid();
    UniqueFd file(::openat(handle.get(), pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throw std::system_error(errno, std::generic_category(), "create a record in " + folder.string());
    try {
        const std::string text = recordText(libraryIdentifier);
        file.write(asBytes(text));
        file.synchronize();
        file.close();
        if (::linkat(handle.get(), pending.c_str(), handle.get(), std::string(name).c_str(), 0) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "record the library in " + folder.string());
        }
    } catch (...) {
        ::unlinkat(handle.get(), pending.c_str(), 0);
        throw;
    }
    ::unlinkat(handle.get(), pending.c_str(), 0);
    handle.synchronize();
    const std::optional<std::string> standing = readRecord(folder / name);
    if (!standing) damaged(folder / name, "the record is gone right after it was made");
    return *standing;
}

// The folder's record must name this library; a folder recorded for another one is never used for it.
fs::path requireRecordedFor(const fs::path& photosRoot, std::string_view libraryIdentifier) {
    const std::optional<std::string> recorded = recordedLibrary(photosRoot);
    if (recorded != libraryIdentifier) {
        refuse(recorded ? LibraryDataFolderError::recordMismatch : LibraryDataFolderError::missingRecord,
               photosRoot / kRecordName,
               "the folder of library " + std::string(libraryIdentifier) + " is recorded for " +
                   recorded.value_or("no library"));
    }
    return photosRoot;
}

// The identity becomes a folder name and a record: only the canonical form is ever let near a path.
void requireIdentity(std::string_view libraryIdentifier) {
    if (!isUpperUuid(libraryIdentifier)) {
        fail(LibraryDataFolderError::unknownLibrary, "the photo library has no identity to keep its review by");
    }
}

// Whether the folder holds anything but a record being written.
bool holdsData(const fs::path& folder) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        if (!entry->path().filename().string().starts_with(kPendingFilePrefix)) return true;
    }
    // A folder that cannot be listed may hold anything.
    return static_cast<bool>(error);
}

}  // namespace

std::optional<std::string> recordedLibrary(const fs::path& photosRoot) { return readRecord(photosRoot / kRecordName); }

std::string adopt(const fs::path& photosRoot, std::string_view libraryIdentifier) {
    requireIdentity(libraryIdentifier);
    return keepRecord(photosRoot, kRecordName, libraryIdentifier);
}

fs::path photosRoot(const fs::path& dataRoot, std::string_view libraryIdentifier) {
    requireIdentity(libraryIdentifier);
    const std::string library(libraryIdentifier);
    const fs::path shared = dataRoot / kPhotosRootName;
    const fs::path libraries = dataRoot / kOtherLibrariesName;
    const fs::path sharedRecord = shared / kRecordName;
    const fs::path ownerRecord = libraries / kSharedOwnerName;
    const auto ownOf = [&](const std::string& which) { return libraries / which / kPhotosRootName; };
    const auto hasOwn = [&](const std::string& which) {
        std::error_code error;
        return fs::exists(fs::symlink_status(ownOf(which) / kRecordName, error));
    };

    // A folder of its own wins over the shared one: whatever happens to the shared folder's record, a library
    // that has one is never handed the shared folder's review.
    if (hasOwn(library)) return requireRecordedFor(ownOf(library), library);

    // Everything is read and checked before anything is written, so a refusal leaves the data root as it was.
    std::optional<std::string> owner = readRecord(ownerRecord);
    std::optional<std::string> recorded = recordedLibrary(shared);
    if (owner) {
        // Only the two libraries named can have kept their review in the shared folder.
        if (recorded && recorded != owner && (library == *owner || library == *recorded)) {
            refuse(LibraryDataFolderError::recordMismatch, sharedRecord,
                   "recorded for " + *recorded + " but kept for " + *owner);
        }
    } else if (recorded && hasOwn(*recorded)) {
        // From before the owner was kept: a record naming a library whose review is elsewhere was replaced,
        // and the shared folder's review may belong to any library without a folder of its own.
        refuse(LibraryDataFolderError::recordMismatch, sharedRecord,
               "recorded for " + *recorded + ", which has a folder of its own");
    } else if (!recorded && holdsData(shared) && holdsData(libraries)) {
        // Other libraries got folders of their own because this one was recorded for a library: the record
        // was lost, and its review may belong to any library without a folder of its own.
        refuse(LibraryDataFolderError::missingRecord, sharedRecord, "the record is gone and the folder holds a review");
    }

    if (!owner) {
        const std::string chosen = recorded ? *recorded : adopt(shared, library);
        recorded = chosen;
        owner = keepRecord(libraries, kSharedOwnerName, chosen);
        if (*owner != chosen) {
            refuse(LibraryDataFolderError::recordMismatch, sharedRecord,
                   "recorded for " + chosen + " but kept for " + *owner);
        }
    }
    if (*owner == library) {
        // The owner is known: a record lost since is written again for it.
        if (!recorded && adopt(shared, library) != library) {
            refuse(LibraryDataFolderError::recordMismatch, sharedRecord, "recorded for another library meanwhile");
        }
        return shared;
    }
    adopt(ownOf(library), library);
    return requireRecordedFor(ownOf(library), library);
}

}  // namespace lumasift::LibraryDataFolder
