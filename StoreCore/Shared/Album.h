#pragma once
// Album values shared by the album workflow, the decision policy service and the album providers:
// the workflow's error, the destination kind, the small provider values and the
// title / collection identifier check. Plain values; thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Failure.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

// The error of all album work; thirteen cases in this order, no payloads, no texts.
enum class AlbumWorkflowError {
    invalid,
    unavailable,
    staleQueue,
    busy,
    permissionRequired,
    libraryChanged,
    collectionUnavailable,
    collectionReadOnly,
    resourceChanged,
    completionUncertain,
    runtimeDisabled,
    libraryContextUnverified,
    sessionNeedsRevalidation,
};
template <>
const char* failureName<AlbumWorkflowError>(AlbumWorkflowError code);

// Kind of review album destination; raw string values equal the case names.
enum class ReviewAlbumTarget { newReviewAlbum, existingReviewAlbum };
std::string_view reviewAlbumTargetRawValue(ReviewAlbumTarget target);
// Nothing for an unknown raw string.
std::optional<ReviewAlbumTarget> reviewAlbumTargetFromRawValue(std::string_view raw);

enum class AlbumPermission { authorized, limited, denied };

struct AlbumEnvironment {
    std::string context;  // the library context
    AlbumPermission permission = AlbumPermission::denied;
    bool available = false;
    bool operator==(const AlbumEnvironment&) const = default;
};

struct AlbumCollection {
    std::string id;  // the native collection identifier
    bool isUserAlbum = false;
    bool canAdd = false;
    bool operator==(const AlbumCollection&) const = default;
};

struct AlbumPickerCollection {
    AlbumCollection collection;
    std::string title;
    bool operator==(const AlbumPickerCollection&) const = default;
};

// The photo library refused an album change as a whole, and committed nothing of it: this account may read
// its database but not write it, the disk that holds it is full, the database refused the change for
// another cause before its commit (an I/O error), or before the change was asked for the library was gone from
// its folder, another library stood there, or it could not be read. The provider fails with it as
// unavailable; the album workflow passes it on as completionUncertain when the send it stopped may have
// written before. Caught as Failure<AlbumWorkflowError> wherever the code alone matters.
class LibraryChangeRefusedFailure : public Failure<AlbumWorkflowError> {
public:
    enum class Cause { readOnly, diskFull, notSaved, libraryMissing, libraryReplaced, libraryUnreadable };

    LibraryChangeRefusedFailure(AlbumWorkflowError code, Cause cause, std::filesystem::path folder,
                                std::vector<std::filesystem::path> files = {}, std::string detail = {})
        : Failure<AlbumWorkflowError>(code, std::move(detail)),
          cause_(cause),
          folder_(std::move(folder)),
          files_(std::move(files)) {}

    Cause cause() const noexcept { return cause_; }
    // The library's folder.
    const std::filesystem::path& folder() const noexcept { return folder_; }
    // For readOnly, what must be made writable: those of the folder and the database's files (the database,
    // its log and its shared index) this account may not write; every one of them that exists when none
    // could be told. Empty for the other causes.
    const std::vector<std::filesystem::path>& files() const noexcept { return files_; }
    // The same refusal under another code.
    LibraryChangeRefusedFailure withCode(AlbumWorkflowError code) const {
        return LibraryChangeRefusedFailure(code, cause_, folder_, files_, detail());
    }

private:
    Cause cause_;
    std::filesystem::path folder_;
    std::vector<std::filesystem::path> files_;
};

// The refusal of a library whose database this account may read but not write.
class LibraryReadOnlyFailure : public LibraryChangeRefusedFailure {
public:
    LibraryReadOnlyFailure(AlbumWorkflowError code, std::filesystem::path folder, std::vector<std::filesystem::path> files,
                           std::string detail = {})
        : LibraryChangeRefusedFailure(code, Cause::readOnly, std::move(folder), std::move(files), std::move(detail)) {}
};

// Collection identifier (isCollectionID true): the token rule. Album title: not empty once white space and
// line breaks are trimmed at both ends; untrimmed at most 256 UTF-8 bytes without a control character.
// Throws Failure<AlbumWorkflowError>(invalid); never changes the text.
void validateAlbumField(std::string_view value, bool isCollectionID);

}  // namespace lumasift
