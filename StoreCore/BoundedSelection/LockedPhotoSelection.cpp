#include "StoreCore/BoundedSelection/LockedPhotoSelection.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Identifiers.h"
#include "platform/core/UniqueFd.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/StoredFileRead.h"

namespace lumasift {

namespace fs = std::filesystem;

template <>
const char* failureName<BoundedSelectionError>(BoundedSelectionError code) {
    switch (code) {
        case BoundedSelectionError::corrupt: return "corrupt";
        case BoundedSelectionError::interrupted: return "interrupted";
        case BoundedSelectionError::exhausted: return "exhausted";
    }
    return "failure";
}

namespace {

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Whether anything (a link included, not followed) is at the path; other stat errors pass through.
bool entryExists(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) return false;
    if (error) throw fs::filesystem_error("selection journal entry", path, error);
    return true;
}

// A new file with the bytes, by exclusive creation: fails with EEXIST when any entry has the name. The
// handle is returned open, so a caller may keep its lock for longer.
UniqueFd createExclusively(const fs::path& path, ByteView bytes, bool synchronize, bool locked = false) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwErrno(errno, "create selection journal file");
    UniqueFd handle(fd);
    if (locked && ::flock(fd, LOCK_EX) != 0) throwErrno(errno, "lock selection journal file");
    handle.write(bytes);
    if (synchronize) handle.synchronize();
    return handle;
}

void synchronizeFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, "open selection folder");
    UniqueFd handle(fd);
    handle.synchronize();
}

// The selection file appears whole or not at all: the bytes are written and synchronized under a
// temporary name, then linked to the final name, which link(2) refuses when anything already has it.
void publishExclusively(const fs::path& folder, const fs::path& target, ByteView bytes) {
    const fs::path pending = folder / (std::string(PhotoSelectionJournal::kPendingPrefix) + newUuid());
    // Locked until it is unlinked, so that a clean-up never takes a temporary file still being published.
    const UniqueFd held = createExclusively(pending, bytes, true, true);
    const int linked = ::link(pending.c_str(), target.c_str());
    const int linkError = errno;
    ::unlink(pending.c_str());
    if (linked != 0) throwErrno(linkError, "link selection file");
    synchronizeFolder(folder);
}

// Removes the temporary files of lockers that died before linking theirs: those whose lock can be taken.
// Every error only skips a file.
void removeAbandonedPendingFiles(const fs::path& folder) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(PhotoSelectionJournal::kPendingPrefix, 0) != 0) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        UniqueFd handle(fd);
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(it->path().c_str());
    }
}

}  // namespace

std::size_t graphemeClusterCount(std::string_view utf8, std::size_t stopAt) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                  &ubrk_close);
    if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), text.get(), &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("grapheme break iterator: ") + u_errorName(status));
    std::size_t count = 0;
    ubrk_first(breaks.get());
    while (count < stopAt && ubrk_next(breaks.get()) != UBRK_DONE) ++count;
    return count;
}

LockedPhotoSelection::LockedPhotoSelection(std::vector<std::string> ids) : assetIDs(std::move(ids)) { validate(); }

void LockedPhotoSelection::validate() const {
    if (schemaVersion != kSchemaVersion || limit != kLimit) fail(BoundedSelectionError::corrupt, "version or limit");
    if (assetIDs.size() > static_cast<std::size_t>(kLimit)) fail(BoundedSelectionError::corrupt, "too many identifiers");
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : assetIDs) {
        if (!seen.insert(id).second) fail(BoundedSelectionError::corrupt, "duplicate identifier");
        if (id.empty()) fail(BoundedSelectionError::corrupt, "empty identifier");
        if (graphemeClusterCount(id, kMaximumIdentifierCharacters + 1) > kMaximumIdentifierCharacters) {
            fail(BoundedSelectionError::corrupt, "identifier too long");
        }
    }
}

std::string LockedPhotoSelection::encoded() const {
    nlohmann::ordered_json object;
    object["schemaVersion"] = schemaVersion;
    object["limit"] = limit;
    object["assetIDs"] = assetIDs;
    return object.dump();
}

LockedPhotoSelection LockedPhotoSelection::decode(std::string_view text) {
    try {
        const json::Json object = json::parse(text);
        json::requireObject(object, "");
        LockedPhotoSelection selection;
        selection.schemaVersion = json::requireInt64(object, "schemaVersion", "");
        selection.limit = json::requireInt64(object, "limit", "");
        selection.assetIDs = json::requireStringArray(object, "assetIDs", "");
        return selection;
    } catch (const std::exception&) {
        // What was wrong with the text is not kept: a stored selection is either usable or corrupt.
        fail(BoundedSelectionError::corrupt, "not a selection");
    }
}

LockedPhotoSelection PhotoSelectionJournal::loadOrLock(const SelectionClosure& select) const {
    makePrivateFolders(folder_);
    const fs::path selectionPath = folder_ / kSelectionFileName;
    const fs::path markerPath = folder_ / kMarkerFileName;

    if (entryExists(selectionPath)) {
        OpenedStoredFile file = openStoredFileForReading(selectionPath);
        if (file.error != 0) throwErrno(file.error, "open selection file");
        // One descriptor, and never more than one byte past the cap: an oversized file is refused unread.
        const Bytes bytes = readUpTo(file.handle, static_cast<std::size_t>(kMaximumFileBytes) + 1);
        if (bytes.size() > static_cast<std::size_t>(kMaximumFileBytes)) {
            fail(BoundedSelectionError::corrupt, "selection file too large");
        }
        LockedPhotoSelection selection =
            LockedPhotoSelection::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        selection.validate();
        return selection;
    }
    if (entryExists(markerPath)) {
        removeAbandonedPendingFiles(folder_);
        fail(BoundedSelectionError::interrupted, "selection lock never finished");
    }

    createExclusively(markerPath, asBytes(kMarkerText), false).close();
    LockedPhotoSelection selection;
    selection.assetIDs = select();
    selection.validate();
    const std::string text = selection.encoded();
    publishExclusively(folder_, selectionPath, asBytes(text));
    return selection;
}

}  // namespace lumasift
