#pragma once
// Album values shared by the album workflow, the decision policy service and the album providers:
// the workflow's error, the destination kind, the small provider values and the
// title / collection identifier check. Plain values; thread-safe.
#include <optional>
#include <string>
#include <string_view>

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

// Collection identifier (isCollectionID true): the token rule. Album title: not empty once white space and
// line breaks are trimmed at both ends; untrimmed at most 256 UTF-8 bytes without a control character.
// Throws Failure<AlbumWorkflowError>(invalid); never changes the text.
void validateAlbumField(std::string_view value, bool isCollectionID);

}  // namespace lumasift
