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

[[noreturn]] void damaged(const fs::path& record, const std::string& why) {
    fail(LibraryDataFolderError::damagedRecord, record.string() + ": " + why);
}

std::string recordText(std::string_view libraryIdentifier) {
    nlohmann::json record = {{"libraryIdentifier", std::string(libraryIdentifier)}, {"version", 1}};
    return record.dump() + "\n";
}

// The folder's record must name this library; a folder recorded for another one is never used for it.
fs::path requireRecordedFor(const fs::path& photosRoot, std::string_view libraryIdentifier) {
    const std::optional<std::string> recorded = recordedLibrary(photosRoot);
    if (recorded != libraryIdentifier) {
        damaged(photosRoot / kRecordName, "the folder of library " + std::string(libraryIdentifier) + " is recorded for " +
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

}  // namespace

std::optional<std::string> recordedLibrary(const fs::path& photosRoot) {
    const fs::path path = photosRoot / kRecordName;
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

std::string adopt(const fs::path& photosRoot, std::string_view libraryIdentifier) {
    requireIdentity(libraryIdentifier);
    // The record is complete on disk before it appears under its name, and it never replaces another.
    requireCanonicalFolder(photosRoot);
    makePrivateFolders(photosRoot);
    UniqueFd folder(::open(photosRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) throw std::system_error(errno, std::generic_category(), "open " + photosRoot.string());

    const std::string pending = std::string(kPendingFilePrefix) + newUuid();
    UniqueFd file(::openat(folder.get(), pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throw std::system_error(errno, std::generic_category(), "create a record in " + photosRoot.string());
    try {
        const std::string text = recordText(libraryIdentifier);
        file.write(asBytes(text));
        file.synchronize();
        file.close();
        if (::linkat(folder.get(), pending.c_str(), folder.get(), std::string(kRecordName).c_str(), 0) != 0 &&
            errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "record the library in " + photosRoot.string());
        }
    } catch (...) {
        ::unlinkat(folder.get(), pending.c_str(), 0);
        throw;
    }
    ::unlinkat(folder.get(), pending.c_str(), 0);
    folder.synchronize();
    const std::optional<std::string> standing = recordedLibrary(photosRoot);
    if (!standing) damaged(photosRoot / kRecordName, "the record is gone right after it was made");
    return *standing;
}

fs::path photosRoot(const fs::path& dataRoot, std::string_view libraryIdentifier) {
    requireIdentity(libraryIdentifier);
    const fs::path shared = dataRoot / kPhotosRootName;
    const fs::path own = dataRoot / kOtherLibrariesName / std::string(libraryIdentifier) / kPhotosRootName;

    // A folder of its own wins over the shared one, so losing the shared folder's record never hands the
    // shared folder's review to a library that already has one.
    std::error_code error;
    if (fs::exists(fs::symlink_status(own / kRecordName, error))) return requireRecordedFor(own, libraryIdentifier);

    std::optional<std::string> recorded = recordedLibrary(shared);
    if (!recorded) recorded = adopt(shared, libraryIdentifier);
    if (recorded == libraryIdentifier) return shared;

    adopt(own, libraryIdentifier);
    return requireRecordedFor(own, libraryIdentifier);
}

}  // namespace lumasift::LibraryDataFolder
