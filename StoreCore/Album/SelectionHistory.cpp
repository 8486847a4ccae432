// The member-selection history inside the album queue state: recording a change, the replay that checks
// the whole history against the queued groups, and the read-outs built on it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/Hex.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Album/AlbumQueueState.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

namespace {

// Keeps, for each group token, a chain of album selections in which every link starts where the
// one before ended. Recording appends a link without checking the chain. The replay walks the
// history from oldest to newest, tracking per group the current selection, the source fingerprint
// and the saves still open to undo, then compares the end of each chain with the queued group.
// Finding the undoable change runs that replay, while the row and total read-outs scan the stored
// list as it stands. A broken rule ends in AlbumWorkflowError::invalid.
[[noreturn]] void invalid(std::string detail) { fail(AlbumWorkflowError::invalid, std::move(detail)); }

using Selection = std::optional<std::vector<std::string>>;

// Not empty, within the count limit, strictly ascending (so sorted without duplicates), every entry a token.
bool wellFormedSelection(const std::vector<std::string>& list, bool wholeLibrary) {
    // A queued group with no member sent gives an empty list, not nullopt, and a history entry
    // holding one is refused here.
    if (list.empty()) return false;
    if (!wholeLibrary && list.size() > AlbumQueueState::kMaximumSelectionEntries) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!isValidToken(list[i])) return false;
        // Strict order also rules out duplicates: both ["b", "a"] and ["a", "a"] fail.
        if (i > 0 && !(list[i - 1] < list[i])) return false;
    }
    return true;
}

}  // namespace

Selection StoredSelectionChange::selectionOf(const AlbumQueuedGroup* group) {
    // nullopt stands for a group that is not queued, which the replay keeps apart from a queued
    // group with an empty selection.
    if (group == nullptr) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& member : group->members) {
        if (member.sendToAlbum) list.push_back(member.source.nativeID);
    }
    // Byte order of UTF-8 is the order of the scalars.
    std::sort(list.begin(), list.end());
    return list;
}

std::string StoredSelectionChange::sourceFingerprintOf(const std::vector<AlbumQueueMember>& members) {
    std::vector<const NativeAssetSource*> sources;
    sources.reserve(members.size());
    for (const auto& member : members) sources.push_back(&member.source);
    // Sorting by nativeID makes the fingerprint independent of member order; the stable sort
    // leaves members with equal IDs in their given order.
    std::stable_sort(sources.begin(), sources.end(),
                     [](const NativeAssetSource* a, const NativeAssetSource* b) { return a->nativeID < b->nativeID; });
    // The sorted-key compact JSON array of the sources, written directly: every validation of a
    // whole-library queue takes this digest of each queued group.
    std::string text = "[";
    // Key order, spacing and the set of fields are all part of the digest. Changing any of them
    // would make fingerprints already stored in a history differ from those computed here, and the
    // replay would refuse the queue.
    for (const NativeAssetSource* source : sources) {
        if (text.size() > 1) text.push_back(',');
        char count[32];
        text += "{\"byteCount\":";
        text.append(count, std::to_chars(count, count + sizeof count, source->byteCount).ptr);
        text += ",\"digest\":";
        json::appendQuoted(text, source->digest);
        text += ",\"metadataRevision\":";
        json::appendQuoted(text, source->metadataRevision);
        text += ",\"nativeID\":";
        json::appendQuoted(text, source->nativeID);
        text += ",\"resourceRole\":";
        json::appendQuoted(text, source->resourceRole);
        text.push_back('}');
    }
    text.push_back(']');
    return sha256DigestHex(text);
}

SelectionUndoStacks StoredSelectionChange::replay(const AlbumQueueState& state) { return replay(state, true); }

SelectionUndoStacks StoredSelectionChange::replay(const AlbumQueueState& state, bool collectStacks) {
    return replay(state, collectStacks, nullptr);
}

SelectionUndoStacks StoredSelectionChange::replay(const AlbumQueueState& state, bool collectStacks,
                                                  const SelectionReplayScope* scope) {
    struct GroupReplay {
        Selection current;
        std::string fingerprint;
        std::vector<std::size_t> stack;  // indices into the history
    };
    const bool wholeLibrary = state.scope == ReviewScope::photosLibrary;
    static const std::vector<StoredSelectionChange> kNone;
    const std::vector<StoredSelectionChange>& history = state.selectionHistory ? *state.selectionHistory : kNone;

    // The maps' keys are views into the history's own strings, so the history must stay unchanged
    // while the replay runs.
    std::unordered_map<std::string_view, std::size_t> accepted;  // id -> index
    std::unordered_map<std::string_view, GroupReplay> byToken;
    std::vector<std::string_view> tokenOrder;

    for (std::size_t index = 0; index < history.size(); ++index) {
        const StoredSelectionChange& change = history[index];
        // A group with an entry at or past trustedEntries must be listed in the scope's tokens.
        // Otherwise its earlier links are skipped and its chain starts in the middle, with that
        // entry's before taken as given and no saves to undo.
        if (scope && index < scope->trustedEntries && !scope->tokens.contains(change.groupToken)) {
            // Checked before and replayed to the same end: only its id still counts against repeats.
            if (!accepted.emplace(change.id, index).second) invalid("repeated change id");
            continue;
        }
        if (!isLowerHex64(change.groupToken) || !isLowerHex64(change.sourceFingerprint)) invalid("change token");
        if (accepted.contains(change.id)) invalid("repeated change id");
        // Dates count from 2001, so negative values are accepted back to 1970. The finite test is
        // needed because a NaN would pass the comparison.
        if (!std::isfinite(change.at) || change.at + kSecondsFrom1970To2001 < 0) invalid("change date");
        if ((change.before && !wellFormedSelection(*change.before, wholeLibrary)) ||
            (change.after && !wellFormedSelection(*change.after, wholeLibrary))) {
            invalid("selection list");
        }
        // A group's first entry sets the starting point: its before is taken as given, and later
        // entries must link on from there.
        auto [slot, first] = byToken.try_emplace(change.groupToken);
        GroupReplay& group = slot->second;
        if (first) {
            tokenOrder.push_back(change.groupToken);
            group.current = change.before;
            group.fingerprint = change.sourceFingerprint;
        }
        // Clearing the stack keeps an undo from reaching back to a selection made for other
        // sources.
        if (group.fingerprint != change.sourceFingerprint) {
            // The group's source changed: only a fresh save may start the new chain.
            if (change.kind != LocalDecisionHistoryKind::save || change.before) invalid("source changed");
            group.stack.clear();
            group.fingerprint = change.sourceFingerprint;
            group.current.reset();
        }
        // If the last entry ended in ["a", "b"], a next entry whose before is ["a"] is refused.
        if (change.before != group.current) invalid("before differs from the current selection");
        if (change.recoveredFrom) {
            if (change.kind != LocalDecisionHistoryKind::save) invalid("recovery that is an undo");
            // The change's own id is added only further down, so a recovery can name an earlier
            // entry but never itself or a later one.
            auto source = accepted.find(*change.recoveredFrom);
            if (source == accepted.end()) invalid("recovery of an unknown change");
            const StoredSelectionChange& restored = history[source->second];
            if (restored.kind != LocalDecisionHistoryKind::save || restored.groupToken != change.groupToken ||
                restored.sourceFingerprint != change.sourceFingerprint || restored.after != change.after) {
                invalid("recovery does not match its source");
            }
        }
        accepted.emplace(change.id, index);
        if (change.kind == LocalDecisionHistoryKind::undo) {
            // After saves from nullopt to ["a"] and from ["a"] to ["a", "b"], an undo must name
            // the second and go back to ["a"]. The next one names the first and ends in nullopt.
            // Undos are not pushed, so they cannot be undone themselves.
            if (group.stack.empty() || !change.undoOf) invalid("undo without a save");
            const StoredSelectionChange& last = history[group.stack.back()];
            if (*change.undoOf != last.id || change.before != last.after || change.after != last.before) {
                invalid("undo does not reverse the last save");
            }
            group.stack.pop_back();
        } else {
            // A save must have an after, so only an undo can take a group back to nullopt.
            if (!change.after || change.before == change.after || change.undoOf) invalid("save");
            group.stack.push_back(index);
        }
        group.current = change.after;
    }

    std::unordered_map<std::string_view, const AlbumQueuedGroup*> queuedByToken;
    for (const auto& queued : state.groups) {
        if (!scope || byToken.contains(queued.groupToken))
            queuedByToken.try_emplace(queued.groupToken, &queued);  // first counts
    }
    SelectionUndoStacks stacks;
    // Queued groups without a replayed entry are not compared. Going by first appearance keeps the
    // order of the checks independent of the hash map.
    for (std::string_view token : tokenOrder) {
        const GroupReplay& group = byToken.at(token);
        auto queued = queuedByToken.find(token);
        const AlbumQueuedGroup* found = queued != queuedByToken.end() ? queued->second : nullptr;
        // A chain ending in nullopt requires that the group is not queued.
        if (selectionOf(found) != group.current) invalid("queued selection differs from the history");
        if (found && sourceFingerprintOf(found->members) != group.fingerprint) {
            invalid("queued sources differ from the history");
        }
        // Leaving out the stacks saves only the copying; the checks above have run either way.
        if (!collectStacks) continue;
        std::vector<StoredSelectionChange>& stack = stacks[std::string(token)];
        for (std::size_t index : group.stack) stack.push_back(history[index]);
    }
    return stacks;
}

// Returns false and records nothing when sources and selection are both unchanged. The previous
// group must match the end of the history's chain, or the next replay refuses the new entry.
bool AlbumQueueState::recordSelectionChange(const AlbumQueuedGroup* previous, const AlbumQueuedGroup& next,
                                            LedgerDate now) {
    Selection after = StoredSelectionChange::selectionOf(&next);
    const std::string fingerprint = StoredSelectionChange::sourceFingerprintOf(next.members);
    Selection before;
    if (previous) {
        Selection earlier = StoredSelectionChange::selectionOf(previous);
        const bool sameSource = StoredSelectionChange::sourceFingerprintOf(previous->members) == fingerprint;
        if (sameSource && earlier == after) return false;
        // With changed sources before stays nullopt, which the replay demands of the save that
        // starts a new chain.
        if (sameSource) before = std::move(earlier);
    }
    StoredSelectionChange change;
    change.id = newUuid();
    change.groupToken = next.groupToken;
    change.sourceFingerprint = fingerprint;
    change.at = now;
    change.kind = LocalDecisionHistoryKind::save;
    change.before = std::move(before);
    change.after = std::move(after);
    if (!selectionHistory) selectionHistory.emplace();
    selectionHistory->push_back(std::move(change));
    return true;
}

std::optional<StoredSelectionChange> AlbumQueueState::undoableSelectionChange(const std::string& groupToken) const {
    // A history that breaks a rule fails here as invalid, even if the fault lies in another group.
    SelectionUndoStacks stacks = StoredSelectionChange::replay(*this);
    auto found = stacks.find(groupToken);
    if (found == stacks.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

std::vector<SelectionHistoryEntry> AlbumQueueState::selectionHistoryEntries(const std::string& groupToken) const {
    std::vector<SelectionHistoryEntry> rows;
    if (!selectionHistory) return rows;
    const auto count = [](const Selection& list) -> std::optional<std::int64_t> {
        if (!list) return std::nullopt;
        return static_cast<std::int64_t>(list->size());
    };
    // Newest first; saves that were later undone are listed too, beside their undos.
    for (auto it = selectionHistory->rbegin(); it != selectionHistory->rend(); ++it) {
        if (it->groupToken != groupToken) continue;
        rows.push_back(
            {it->id, it->at, it->kind, count(it->before), count(it->after), it->recoveredFrom, it->overrideReason});
    }
    return rows;
}

SelectionSessionTotals AlbumQueueState::selectionSessionTotals(const std::string& sessionID) const {
    SelectionSessionTotals totals;
    if (!selectionHistory) return totals;
    for (const auto& change : *selectionHistory) {
        if (change.sessionID != sessionID) continue;
        if (change.kind == LocalDecisionHistoryKind::save) ++totals.saves;
        if (change.kind == LocalDecisionHistoryKind::undo) ++totals.undos;
        // A recovery is also a save, so three saves of which one is a recovery give saves 3 and
        // recoveries 1.
        if (change.recoveredFrom) ++totals.recoveries;
    }
    return totals;
}

}  // namespace lumasift
