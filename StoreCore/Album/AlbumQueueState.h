#pragma once
// The album queue as a value: per "Review later" group the members chosen for the review album, the album
// operations prepared from them, and the history of every member-selection change. This header holds the
// value types, their sorted-key JSON form, the checks every state passes before it is trusted or written,
// the join of an operation with its groups, pruning, and the selection history's recording, replay and
// read-outs. Nothing here touches a file; the album queue store loads and saves states under its locks.
//
// Plain values; one caller at a time per value.
//
// Errors: Failure<AlbumWorkflowError>(invalid) for every broken rule (validation, replay, an operation
// that carries both "groupIDs" and "groups"); json::JsonDecodeError for a member missing or of the wrong
// type, an unknown enum text, or a destination with no key or both keys.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/CanonicalJson.h"
#include "StoreCore/Review/ProtectionReview.h"
#include "StoreCore/Shared/Album.h"
#include "StoreCore/Shared/AlbumQueueMember.h"
#include "StoreCore/Shared/DecisionHistoryKind.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

// The stored member selection of one group.
struct AlbumQueuedGroup {
    std::string id;                         // UUID, upper-case; renewed whenever the members change
    std::string groupToken;                 // the group's record key in the decision ledger, 64 lower-case hex
    std::vector<AlbumQueueMember> members;  // in the group's member order
    bool operator==(const AlbumQueuedGroup&) const = default;

    // Members that go to the album; the others are kept.
    std::int64_t selectedCount() const;
};

struct AlbumQueueState;

// What a replay may take as checked: the first trustedEntries changes of the history were replayed before,
// to the same end, against the same queued groups, except for the groups with these tokens.
struct SelectionReplayScope {
    std::size_t trustedEntries = 0;
    std::unordered_set<std::string_view> tokens;
};

// One recorded change of a group's member selection. Dates are seconds since 2001-01-01T00:00:00Z.
struct StoredSelectionChange {
    std::string id;  // UUID, upper-case; unique in the whole history
    std::string groupToken;
    std::string sourceFingerprint;
    LedgerDate at = 0;
    LocalDecisionHistoryKind kind = LocalDecisionHistoryKind::save;
    std::optional<std::vector<std::string>> before;  // absent: not queued with the same source before
    std::optional<std::vector<std::string>> after;   // absent: the change took the group out of the queue
    std::optional<std::string> undoOf;
    std::optional<std::string> recoveredFrom;
    std::optional<KeeperOverrideReason> overrideReason;
    std::optional<std::string> sessionID;
    bool operator==(const StoredSelectionChange&) const = default;

    // The sorted native identifiers of the group's members sent to the album; absent for no group.
    static std::optional<std::vector<std::string>> selectionOf(const AlbumQueuedGroup* group);
    // Lower-case hex SHA-256 of the sorted-key JSON array of the members' sources, sorted by nativeID
    // (stable). Independent of the selection and of the tokens.
    static std::string sourceFingerprintOf(const std::vector<AlbumQueueMember>& members);
    // Replays the state's whole history against its groups; each group token's unreversed saves since
    // its current source began, oldest first. AlbumWorkflowError::invalid for any broken rule.
    static std::unordered_map<std::string, std::vector<StoredSelectionChange>> replay(const AlbumQueueState& state);
    // The same checks; the stacks only when collectStacks (a validation needs none).
    static std::unordered_map<std::string, std::vector<StoredSelectionChange>> replay(const AlbumQueueState& state,
                                                                                      bool collectStacks);
    // The same, replaying in full only the changes after the trusted ones and those of the scope's tokens;
    // every change id still counts against repeats.
    static std::unordered_map<std::string, std::vector<StoredSelectionChange>> replay(const AlbumQueueState& state,
                                                                                      bool collectStacks,
                                                                                      const SelectionReplayScope* scope);
};

using SelectionUndoStacks = std::unordered_map<std::string, std::vector<StoredSelectionChange>>;

// One row of a group's selection history for the screens.
struct SelectionHistoryEntry {
    std::string id;
    LedgerDate at = 0;
    LocalDecisionHistoryKind kind = LocalDecisionHistoryKind::save;
    std::optional<std::int64_t> beforeCount;
    std::optional<std::int64_t> afterCount;
    std::optional<std::string> recoveredFrom;
    std::optional<KeeperOverrideReason> overrideReason;
    bool operator==(const SelectionHistoryEntry&) const = default;
};

// Member-selection counts of one review session; saves include recoveries.
struct SelectionSessionTotals {
    std::int64_t saves = 0;
    std::int64_t recoveries = 0;
    std::int64_t undos = 0;
    bool operator==(const SelectionSessionTotals&) const = default;
};

// Where an operation sends its members: a new album with a title, or an existing album by its native
// collection identifier. JSON {"new":{"title":…}} or {"existing":{"collectionID":…}}.
struct AlbumDestination {
    enum class Kind { newAlbum, existing };
    Kind kind = Kind::newAlbum;
    std::string value;  // the title, or the collection identifier
    bool operator==(const AlbumDestination&) const = default;

    static AlbumDestination newAlbum(std::string title) { return {Kind::newAlbum, std::move(title)}; }
    static AlbumDestination existing(std::string collectionID) { return {Kind::existing, std::move(collectionID)}; }
};

enum class AlbumOperationPhase { prepared, creating, adding, uncertain, completed };
std::string_view albumOperationPhaseName(AlbumOperationPhase phase);
std::optional<AlbumOperationPhase> albumOperationPhaseFromName(std::string_view name);

// One prepared album send.
struct AlbumOperation {
    std::string id;           // UUID, upper-case; unique in a state
    std::string fingerprint;  // 64 lower-case hex; unique in a state
    std::vector<std::string> groupIDs;
    AlbumDestination destination;
    AlbumOperationPhase phase = AlbumOperationPhase::prepared;
    std::optional<std::string> collectionID;
    std::vector<AlbumQueuedGroup> groups;  // never stored; filled only by operationWithGroups
    bool operator==(const AlbumOperation&) const = default;
};

// The whole queue: the payload of the queue file.
struct AlbumQueueState {
    // Version 5: operation fingerprints cover what stays the same across sessions (group tokens, member
    // sources and selection, destination, context), not the session's catalog tokens or the group ids.
    static constexpr std::int64_t kCurrentVersion = 5;
    static constexpr std::size_t kMaximumGroups = 1000;
    static constexpr std::size_t kMaximumOperations = 1000;
    static constexpr std::size_t kMaximumMembers = 100;
    static constexpr std::size_t kMaximumSelectionEntries = 99;

    std::int64_t version = kCurrentVersion;
    ReviewScope scope = ReviewScope::synthetic;
    std::string libraryContext;
    std::vector<AlbumQueuedGroup> groups;
    std::vector<AlbumOperation> operations;
    std::optional<std::vector<StoredSelectionChange>> selectionHistory;
    bool operator==(const AlbumQueueState&) const = default;

    // Every rule of a trusted state, the history's replay last; AlbumWorkflowError::invalid.
    void validate(ReviewScope storeScope, std::string_view storeLibraryContext) const;
    // The same verdict as validate, given base: a state of the same scope and context that passed it. The
    // groups and history changes that base already holds unchanged are not checked one by one again; a state
    // that drops a group or rewrites earlier history is validated in full.
    void validate(ReviewScope storeScope, std::string_view storeLibraryContext, const AlbumQueueState& base) const;
    // The rules of the operations alone (each one's fields, ids and fingerprints unique): all that a change
    // of nothing but the operations of a state that passed validate needs checked again.
    void validateOperations() const;
    // A copy of operation with its groups in groupIDs order; nothing when one of them is not queued.
    std::optional<AlbumOperation> operationWithGroups(const AlbumOperation& operation) const;
    // Drops operations whose groups moved on: a completed one once any of its groups is no longer queued,
    // and a prepared one (nothing was sent for it) once none of its groups is. Operations past prepared
    // but not completed stay whatever their groups: their outcome still needs the user.
    void pruneCompletedOperations();
    // The sorted-key compact JSON of the state; equal states give equal bytes.
    std::string canonicalJSON() const;
    // The same bytes handed to sink in order, in pieces of about pieceBytes, never held whole; atOperations,
    // when given, runs once everything up to the first operation has been handed on (what depends on the
    // groups and the library context alone).
    void writeCanonicalJSON(const std::function<void(std::string_view)>& sink, std::size_t pieceBytes,
                            const std::function<void()>& atOperations = nullptr) const;
    // Only what writeCanonicalJSON hands on after atOperations: the operations and everything after them.
    void writeCanonicalJSONFromOperations(const std::function<void(std::string_view)>& sink, std::size_t pieceBytes) const;

    // ---- Member-selection history ----
    // Appends a save when the selection or the source of the group changed (always when previous is
    // absent); returns whether it did. `now` is the time of the change.
    bool recordSelectionChange(const AlbumQueuedGroup* previous, const AlbumQueuedGroup& next, LedgerDate now);
    // The last unreversed save of the group; nothing when it has none. Replay failures pass on.
    std::optional<StoredSelectionChange> undoableSelectionChange(const std::string& groupToken) const;
    // The group's changes as rows, newest first.
    std::vector<SelectionHistoryEntry> selectionHistoryEntries(const std::string& groupToken) const;
    SelectionSessionTotals selectionSessionTotals(const std::string& sessionID) const;

    // ---- Queue changes ----
    // Stores members for the group: the same members (same sources, same selection, same order) keep the
    // queued group's id, their catalog tokens re-bound to the given ones (a later session draws other
    // tokens for the same assets); otherwise a group with a new id takes the old one's place (or is
    // appended), and a selection change is recorded with the reason and session set on it.
    AlbumQueuedGroup upsertGroup(const std::string& groupToken, std::vector<AlbumQueueMember> members,
                                 std::optional<KeeperOverrideReason> overrideReason, std::optional<std::string> sessionID,
                                 LedgerDate now);
    // Gives operations of a file written before version 5 the fingerprint of today's rule, when their groups
    // are queued and their stored fingerprint is the earlier rule's over them; others keep theirs.
    void migrateFingerprints(const Bytes& key);

    // Sets the phase of the operation with this id in place, whatever its phase was (the album workflow
    // decides the transitions); AlbumWorkflowError::invalid when there is no such operation.
    void setPhase(AlbumOperationPhase phase, const std::string& operationID);
};

// AlbumQueueState::setPhase over the operations alone.
void setOperationPhase(std::vector<AlbumOperation>& operations, AlbumOperationPhase phase, const std::string& operationID);

// Whether two member lists name the same assets with the same sources and selection in the same order,
// whatever their catalog tokens.
bool sameMembersAcrossSessions(const std::vector<AlbumQueueMember>& a, const std::vector<AlbumQueueMember>& b);

// The canonical input of an operation fingerprint.
struct AlbumQueueInput {
    std::vector<AlbumQueuedGroup> groups;
    AlbumDestination target;
    std::string context;
    bool operator==(const AlbumQueueInput&) const = default;

    // Groups in group-token order, each with its token and its members' sources and selection only: the
    // same selection gives the same bytes in every session.
    std::string canonicalJSON() const;
    // The input as files before version 5 hashed it: the groups whole (ids and catalog tokens), in order.
    std::string legacyCanonicalJSON() const;
    // hmacHex of canonicalJSON() under the queue key.
    std::string fingerprint(const Bytes& key) const;
};

// ---- JSON form (sorted keys when written through json::canonical) ----
json::Json toJson(const AlbumQueueMember& member);
json::Json toJson(const AlbumQueuedGroup& group);
json::Json toJson(const StoredSelectionChange& change);
json::Json toJson(const AlbumDestination& destination);
json::Json toJson(const AlbumOperation& operation);
json::Json toJson(const AlbumQueueState& state);

AlbumQueueMember albumQueueMemberFromJson(const json::Json& value, std::string_view path);
AlbumQueuedGroup albumQueuedGroupFromJson(const json::Json& value, std::string_view path);
StoredSelectionChange storedSelectionChangeFromJson(const json::Json& value, std::string_view path);
AlbumDestination albumDestinationFromJson(const json::Json& value, std::string_view path);
// Reads the earlier layout too: without "groupIDs", the ids of the stored "groups" (which are dropped).
AlbumOperation albumOperationFromJson(const json::Json& value, std::string_view path);
AlbumQueueState albumQueueStateFromJson(const json::Json& value);
// The state from a payload spelled exactly as canonicalJSON() writes it, read in one pass without a tree;
// nothing for any other text (albumQueueStateFromJson over json::parse then accepts it or names the fault).
// What it reads, the tree decoder reads the same.
std::optional<AlbumQueueState> albumQueueStateFromCanonicalText(std::string_view text);

}  // namespace lumasift
