#pragma once
// The locked selection of the bounded Photos test: at most 100 local identifiers, picked once and kept in
// a small journal folder for every later run. The folder holds two files: the marker "selection-started",
// created exclusively just before the list is picked, and "private-selection.json", which appears only
// once the whole validated list was written. Neither is ever rewritten, replaced or removed, so the folder
// is unlocked (neither file), interrupted (marker only; refused for good) or locked (the selection file,
// returned every time or refused every time when damaged).
//
// The selection file is written under a temporary name in the same folder, synchronized, and linked into
// place with link(2), which fails when the name exists: a crash can leave a stray temporary file but never
// a short selection file that would read as corrupt forever. The locker holds a lock on its temporary file
// until it is unlinked; a call that finds the folder interrupted removes the temporary files whose lock it
// can take (the folder stays interrupted).
//
// Thread rules: none; no lock is held. Exclusion between lockers rests on the marker's exclusive creation.
// Errors: Failure<BoundedSelectionError> (corrupt, interrupted; exhausted is for selection closures);
// std::system_error or std::filesystem::filesystem_error from the file system, and whatever the selection
// closure or the JSON writer throws, unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/Failure.h"

namespace lumasift {

enum class BoundedSelectionError { corrupt, interrupted, exhausted };
template <>
const char* failureName<BoundedSelectionError>(BoundedSelectionError code);

struct LockedPhotoSelection {
    static constexpr std::int64_t kSchemaVersion = 1;
    static constexpr std::int64_t kLimit = 100;
    static constexpr std::size_t kMaximumIdentifierCharacters = 1024;

    std::int64_t schemaVersion = kSchemaVersion;
    std::int64_t limit = kLimit;
    std::vector<std::string> assetIDs;

    LockedPhotoSelection() = default;
    // Version 1, limit 100 and the list, validated (corrupt when it breaks an invariant).
    explicit LockedPhotoSelection(std::vector<std::string> ids);

    // Version 1, limit 100, at most 100 identifiers, no duplicate, each 1 to 1024 user-perceived
    // characters (extended grapheme clusters, not bytes); else corrupt.
    void validate() const;

    // Compact JSON in the field order; throws the JSON writer's error for an identifier that is not UTF-8.
    std::string encoded() const;
    // The three keys in any order, other keys ignored; not JSON, a missing key or a mistyped value: corrupt.
    // Not validated.
    static LockedPhotoSelection decode(std::string_view text);

    friend bool operator==(const LockedPhotoSelection&, const LockedPhotoSelection&) = default;
};

// The number of extended grapheme clusters of UTF-8 text, counted up to `stopAt` (the count is never more
// than stopAt). Bytes that are not UTF-8 count as one replacement character each.
std::size_t graphemeClusterCount(std::string_view utf8, std::size_t stopAt);

class PhotoSelectionJournal {
public:
    static constexpr const char* kSelectionFileName = "private-selection.json";
    static constexpr const char* kMarkerFileName = "selection-started";
    static constexpr std::string_view kMarkerText =
        "100 distinct assets maximum; never replace this selection automatically";
    static constexpr std::int64_t kMaximumFileBytes = 131'072;
    // The selection file's name while it is written, before it is linked into place.
    static constexpr const char* kPendingPrefix = ".pending-selection-";

    using SelectionClosure = std::function<std::vector<std::string>()>;

    // Touches no file.
    explicit PhotoSelectionJournal(std::filesystem::path folder) : folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const { return folder_; }

    // The locked selection, locking a new one first when the folder holds neither file. The closure is
    // called at most once, and only then.
    LockedPhotoSelection loadOrLock(const SelectionClosure& select) const;

private:
    std::filesystem::path folder_;
};

}  // namespace lumasift
