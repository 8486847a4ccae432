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

// Two records at odds: `record` is the one the way out acts on, `other` the one it is measured against.
[[noreturn]] void refuse(LibraryDataFolderError code, const fs::path& record, const fs::path& other,
                         const std::string& why) {
    throw LibraryRecordFailure(code, record, other, why);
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

// Whether the folder holds anything but a record being written, or the entry named `besides`.
bool holdsData(const fs::path& folder, std::string_view besides = {}) {
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) return false;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (!name.starts_with(kPendingFilePrefix) && name != besides) return true;
    }
    // A folder that cannot be listed may hold anything.
    return static_cast<bool>(error);
}

// What a record file says: nothing (no file), something that is no record, or a library.
struct Reading {
    enum class Kind { missing, damaged, library } kind = Kind::missing;
    std::string library;  // the library named, or why the file is no record
};

Reading readLeniently(const fs::path& path) {
    try {
        const std::optional<std::string> library = readRecord(path);
        return library ? Reading{Reading::Kind::library, *library} : Reading{};
    } catch (const LibraryRecordFailure& failure) {
        std::string why = failure.what();
        const std::string named = path.string() + ": ";
        if (why.starts_with(named)) why.erase(0, named.size());
        return {Reading::Kind::damaged, why};
    }
}

// Library identities are random: two libraries' differ in about 28 of their 32 hexadecimal digits. Two that
// differ in a few are one identity with characters changed, and name only one library that exists.
bool oneChangedFromTheOther(std::string_view first, std::string_view second) {
    constexpr int kMostChanged = 8;
    int differing = 0;
    for (std::size_t i = 0; i < first.size() && i < second.size(); ++i) differing += first[i] != second[i];
    return first.size() == second.size() && differing <= kMostChanged;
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

    // A folder of its own wins over the shared one: whatever happens to the shared folder's records, a library
    // that has one is never handed the shared folder's review.
    if (hasOwn(library)) return requireRecordedFor(ownOf(library), library);

    // Everything is read and checked before anything is written, so a refusal leaves the data root as it was.
    using Kind = Reading::Kind;
    using Error = LibraryDataFolderError;
    const Reading kept = readLeniently(ownerRecord);
    const Reading recorded = readLeniently(sharedRecord);
    // The shared folder's owner never has a folder of its own: a record naming one that has is wrong.
    const bool keptTrusted = kept.kind == Kind::library && !hasOwn(kept.library);
    const bool recordedTrusted = recorded.kind == Kind::library && !hasOwn(recorded.library);
    const auto why = [](const Reading& reading) {
        switch (reading.kind) {
            case Kind::missing: return std::string("missing");
            case Kind::damaged: return reading.library;
            case Kind::library: return "names " + reading.library;
        }
        return std::string();
    };
    const std::string both = "the folder's record " + why(recorded) + ", its owner's " + why(kept);

    // A damaged record is refused with the way out of moving it aside only where the other one tells the
    // owner, or nothing would be lost: the record is then written again, and the review opens as before.
    if (kept.kind == Kind::damaged) {
        if (recordedTrusted || (recorded.kind == Kind::missing && !holdsData(shared))) damaged(ownerRecord, kept.library);
        refuse(Error::ownerUnknown, sharedRecord, ownerRecord, both);
    }
    if (recorded.kind == Kind::damaged) {
        // Without the owner kept, the folder goes to the first library to open it once its record is gone,
        // as it did before records were kept: right only while no other library has a folder of its own.
        const bool safeWithout = kept.kind == Kind::missing && (!holdsData(shared, kRecordName) || !holdsData(libraries));
        if (keptTrusted || safeWithout) damaged(sharedRecord, recorded.library);
        refuse(Error::ownerUnknown, sharedRecord, ownerRecord, both);
    }

    std::optional<std::string> owner;
    if (kept.kind == Kind::library && recorded.kind == Kind::library && kept.library != recorded.library) {
        const bool opensKept = library == kept.library;
        const bool opensRecorded = library == recorded.library;
        if (keptTrusted && recordedTrusted) {
            if (opensKept || opensRecorded) {
                // The record that does not name the library being opened is the one to move aside.
                const fs::path& odd = opensKept ? sharedRecord : ownerRecord;
                const fs::path& other = opensKept ? ownerRecord : sharedRecord;
                if (oneChangedFromTheOther(kept.library, recorded.library)) {
                    refuse(Error::recordMismatch, odd, other, both + ": one was changed");
                }
                refuse(Error::recordsDisagree, odd, other, both);
            }
            // Neither names this library: it never kept its review in the shared folder.
        } else if (keptTrusted) {
            if (opensKept)
                refuse(Error::recordMismatch, sharedRecord, ownerRecord, both + ", which has a folder of its own");
        } else if (recordedTrusted) {
            if (opensRecorded)
                refuse(Error::recordMismatch, ownerRecord, sharedRecord, both + ", which has a folder of its own");
        } else {
            refuse(Error::ownerUnknown, sharedRecord, ownerRecord, both + ", each with a folder of its own");
        }
        owner = keptTrusted ? kept.library : recorded.library;
    } else if (kept.kind == Kind::library) {
        // A record lost while a library with a folder of its own is named as the owner: the shared folder's
        // review may belong to any library without one.
        if (!keptTrusted && recorded.kind == Kind::missing && holdsData(shared))
            refuse(Error::ownerUnknown, sharedRecord, ownerRecord, both);
        owner = kept.library;
    } else if (recorded.kind == Kind::library) {
        // From before the owner was kept: a record naming a library whose review is elsewhere was replaced,
        // and the shared folder's review may belong to any library without a folder of its own.
        if (!recordedTrusted) {
            if (holdsData(shared, kRecordName))
                refuse(Error::ownerUnknown, sharedRecord, ownerRecord, both + ", which has a folder of its own");
            refuse(Error::recordMismatch, sharedRecord,
                   "recorded for " + recorded.library + ", which has a folder of its own");
        }
    } else if (holdsData(shared) && holdsData(libraries)) {
        // Other libraries got folders of their own because this one was recorded for a library: the record
        // was lost, and its review may belong to any library without a folder of its own.
        refuse(Error::missingRecord, sharedRecord, "the record is gone and the folder holds a review");
    }

    std::optional<std::string> standing = recorded.kind == Kind::library ? std::optional<std::string>(recorded.library)
                                                                         : std::nullopt;
    if (!owner) {
        const std::string chosen = standing ? *standing : adopt(shared, library);
        standing = chosen;
        owner = keepRecord(libraries, kSharedOwnerName, chosen);
        if (*owner != chosen) {
            refuse(Error::recordMismatch, sharedRecord, "recorded for " + chosen + " but kept for " + *owner);
        }
    }
    if (*owner == library) {
        // The owner is known: a record lost since is written again for it.
        if (!standing && adopt(shared, library) != library) {
            refuse(Error::recordMismatch, sharedRecord, "recorded for another library meanwhile");
        }
        return shared;
    }
    adopt(ownOf(library), library);
    return requireRecordedFor(ownOf(library), library);
}

}  // namespace lumasift::LibraryDataFolder
