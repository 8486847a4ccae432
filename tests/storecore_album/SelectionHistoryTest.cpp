/*
 * Checks how a queue state records selection changes, how replaying them yields each group's stack
 * of saves that can still be undone, and which histories replay refuses. The helpers build
 * numbered changes over members 1 to 3, so a history and the queued groups it must lead to can be
 * written side by side. Replay compares the two at the end, which is why a case has to supply
 * both. The later tests reach the same history through upserts and through the row, undo and
 * session queries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/core/Identifiers.h"
#include "StoreCore/Album/AlbumQueueState.h"
#include "tests/storecore_album/QueueFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using namespace lumasift::testing;

namespace {

using List = std::optional<std::vector<std::string>>;
using Kind = LocalDecisionHistoryKind;

// Two group tokens, for cases where a change must belong to another group. The digits are lower
// case because replay refuses an upper-case token.
const std::string kT = hex64('c');
const std::string kT2 = hex64('e');

// Writes the decimal digits over the tail of a fixed UUID, so its length stays 36: 100 gives an ID
// ending in 000000000100. The same number gives the same ID, which lets undoOf and recoveredFrom
// name a change by number. n must not be negative, or a minus sign would land in the ID.
std::string uuid(int n) {
    std::string id = "00000000-0000-4000-8000-000000000000";
    const std::string digits = std::to_string(n);
    id.replace(id.size() - digits.size(), digits.size(), digits);
    return id;
}

// Keeps the order given. Replay wants sorted lists, so valid cases pass ascending numbers, and
// sel({2, 1}) is how a case gets an unsorted one.
List sel(std::initializer_list<int> numbers) {
    std::vector<std::string> out;
    for (int n : numbers) out.push_back(member(n, true).source.nativeID);
    return out;
}

// Members 1..3 with the given ones selected; `changed` gives member 1 another digest (another source).
std::vector<AlbumQueueMember> group3(std::initializer_list<int> sent, bool changed = false) {
    auto out = members(3, sent);
    // Member 1 normally has the digest of digit 1, so f makes a different source while its native
    // ID, and with it the selection lists, stays the same.
    if (changed) out[0].source.digest = hex64('f');
    return out;
}

// The fingerprint ignores the selection, so the one taken with nothing selected fits group3 with
// any selection.
const std::string kF = StoredSelectionChange::sourceFingerprintOf(group3({}));
const std::string kF2 = StoredSelectionChange::sourceFingerprintOf(group3({}, true));

// A plain change with a fixed date and no session, reason, undoOf or recoveredFrom; tests and the
// two wrappers below add those. An empty before means there was no earlier selection, an empty
// after that the group leaves the queue.
StoredSelectionChange change(int id, Kind kind, List before, List after, std::string token = kT,
                             std::string fingerprint = kF) {
    StoredSelectionChange c;
    c.id = uuid(id);
    c.groupToken = std::move(token);
    c.sourceFingerprint = std::move(fingerprint);
    c.at = 100;
    c.kind = kind;
    c.before = std::move(before);
    c.after = std::move(after);
    return c;
}

// The lists are written from the undo's point of view, so they are the save's swapped: a save from
// {1} to {1, 2} is undone with before {1, 2} and after {1}.
StoredSelectionChange undoOf(int id, int of, List before, List after, std::string token = kT) {
    StoredSelectionChange c = change(id, Kind::undo, std::move(before), std::move(after), std::move(token));
    c.undoOf = uuid(of);
    return c;
}

// Marks a save as bringing back the selection of an earlier save. The change is taken by value, so
// the caller's own stays as it was.
StoredSelectionChange recovered(StoredSelectionChange c, int from) {
    c.recoveredFrom = uuid(from);
    return c;
}

// The default scope limits the length of selection lists; pass photosLibrary to lift that. The
// history is set even when the list is empty, so a test that wants no history at all has to reset
// it.
AlbumQueueState stateWith(std::vector<StoredSelectionChange> history, std::vector<AlbumQueuedGroup> groups,
                          ReviewScope scope = ReviewScope::synthetic) {
    AlbumQueueState state = emptyQueue(scope);
    state.selectionHistory = std::move(history);
    state.groups = std::move(groups);
    return state;
}

// The group gets a fresh ID on each call; what ties it to its changes is the token.
AlbumQueuedGroup queued(std::vector<AlbumQueueMember> m, std::string token = kT) {
    return {newUuid(), std::move(token), std::move(m)};
}

std::vector<std::string> ids(const std::vector<StoredSelectionChange>& changes) {
    std::vector<std::string> out;
    for (const auto& c : changes) out.push_back(c.id);
    return out;
}

}  // namespace

TEST(SelectionHistoryTest, SourceFingerprintMatchesAnIndependentDigestAndIgnoresSelectionAndTokens) {
    // python3: sha256 of json.dumps(sources sorted by nativeID, separators=(",", ":"), sort_keys=True) with
    // "/" written as "\/".
    const std::string expected = "1819754d4e07a40cf787f49e7e180245f3ea3b13392a2c2890e8b160da7b4dfb";
    // Given in reverse order on purpose: the expected digest is over sources sorted by native ID,
    // so the order must not matter. Below, m[0] is member 2 and m[1] is member 1.
    std::vector<AlbumQueueMember> m = {member(2, true), member(1, false)};
    EXPECT_EQ(StoredSelectionChange::sourceFingerprintOf(m), expected);
    m[0].sendToAlbum = false;
    m[1].sendToAlbum = true;
    m[1].assetToken = hex64('9');
    m[1].resourceToken = hex64('8');
    EXPECT_EQ(StoredSelectionChange::sourceFingerprintOf(m), expected);
    // The revision belongs to the source, unlike the selection and the tokens changed above.
    m[1].source.metadataRevision = "rev-1b";
    EXPECT_NE(StoredSelectionChange::sourceFingerprintOf(m), expected);
}

TEST(SelectionHistoryTest, RecordingAppendsOnlyWhenTheSelectionOrTheSourceChanged) {
    AlbumQueueState state = emptyQueue();
    const AlbumQueuedGroup first = queued(group3({3, 1}));
    ASSERT_TRUE(state.recordSelectionChange(nullptr, first, 5));
    // A reference into the history vector: it must not be read after the next append, which may
    // move the elements. The call with tokensOnly appends nothing, and the checks end before it.
    const StoredSelectionChange& initial = state.selectionHistory->back();
    // There was no earlier group, so there is no earlier selection to record.
    EXPECT_FALSE(initial.before);
    EXPECT_EQ(initial.after, sel({1, 3}));
    EXPECT_EQ(initial.sourceFingerprint, kF);
    EXPECT_EQ(initial.at, 5);
    EXPECT_EQ(initial.kind, Kind::save);

    // This group differs from the first in its own ID as well as in a token, and neither counts as
    // a change.
    AlbumQueuedGroup tokensOnly = queued(group3({3, 1}));
    tokensOnly.members[0].assetToken = hex64('9');
    EXPECT_FALSE(state.recordSelectionChange(&first, tokensOnly, 6));
    EXPECT_EQ(state.selectionHistory->size(), 1u);

    const AlbumQueuedGroup narrower = queued(group3({1}));
    ASSERT_TRUE(state.recordSelectionChange(&first, narrower, 7));
    EXPECT_EQ(state.selectionHistory->back().before, sel({1, 3}));
    EXPECT_EQ(state.selectionHistory->back().after, sel({1}));

    // Another source starts a new chain: no "before", even though the selection is the same.
    const AlbumQueuedGroup moved = queued(group3({1}, true));
    ASSERT_TRUE(state.recordSelectionChange(&narrower, moved, 8));
    EXPECT_FALSE(state.selectionHistory->back().before);
    EXPECT_EQ(state.selectionHistory->back().sourceFingerprint, kF2);
}

TEST(SelectionHistoryTest, ReplayYieldsTheUnreversedSavesOfTheCurrentSource) {
    const auto s1 = change(1, Kind::save, std::nullopt, sel({1}));
    const auto s2 = change(2, Kind::save, sel({1}), sel({1, 2}));
    const auto u3 = undoOf(3, 2, sel({1, 2}), sel({1}));
    const auto r4 = recovered(change(4, Kind::save, sel({1}), sel({1, 2})), 2);
    // The stack goes from [1] to [1, 2], back to [1] when change 3 undoes save 2, and to [1, 4]
    // with the recovery. The recovery is a save of its own, so it is pushed under its own ID and
    // save 2 does not come back.
    auto stacks = StoredSelectionChange::replay(stateWith({s1, s2, u3, r4}, {queued(group3({1, 2}))}));
    EXPECT_EQ(ids(stacks.at(kT)), (std::vector{uuid(1), uuid(4)}));

    // A new source empties the stack: saves made for the earlier source can no longer be undone.
    const auto s5 = change(5, Kind::save, std::nullopt, sel({2}), kT, kF2);
    // Save 5 carries the other fingerprint and no before, so the stack [1, 4] is dropped and [5]
    // remains. The queued group has to have the changed source too, or the end comparison would
    // refuse it.
    stacks = StoredSelectionChange::replay(stateWith({s1, s2, u3, r4, s5}, {queued(group3({2}, true))}));
    EXPECT_EQ(ids(stacks.at(kT)), std::vector{uuid(5)});

    // The first change may carry a "before": the group's starting selection.
    EXPECT_NO_THROW(
        StoredSelectionChange::replay(stateWith({change(1, Kind::save, sel({2}), sel({1}))}, {queued(group3({1}))})));
    // Undoing the first save takes the group out of the queue.
    const auto u2 = undoOf(2, 1, sel({1}), std::nullopt);
    // No group is passed: after this undo, a group that is still queued would be refused.
    stacks = StoredSelectionChange::replay(stateWith({s1, u2}, {}));
    // The token keeps its entry with an empty stack; at() would throw if the entry were gone.
    EXPECT_TRUE(stacks.at(kT).empty());
    // No history, or an empty one: queued groups are not checked.
    EXPECT_TRUE(StoredSelectionChange::replay(stateWith({}, {queued(group3({1, 2, 3}))})).empty());
    AlbumQueueState none = stateWith({}, {queued(group3({1}))});
    // Drops the history altogether, the other half of the rule: the line above tried an empty
    // list.
    none.selectionHistory.reset();
    EXPECT_TRUE(StoredSelectionChange::replay(none).empty());
    // "at" exactly at 1970-01-01 is accepted; the whole library has no count limit on lists.
    auto at1970 = s1;
    // Dates count seconds from 2001-01-01. From 1970 that is 31 years with 8 leap days, 11323 days
    // of 86400 seconds, or 978307200.
    at1970.at = -978307200;
    EXPECT_NO_THROW(StoredSelectionChange::replay(stateWith({at1970}, {queued(group3({1}))})));
}

TEST(SelectionHistoryTest, AHistoryThatDoesNotAddUpIsRefused) {
    const auto s1 = change(1, Kind::save, std::nullopt, sel({1}));
    const auto s2 = change(2, Kind::save, sel({1}), sel({1, 2}));
    // Member 101 stays unselected, so one member is left behind and the length of the list is the
    // only thing wrong with the 100-entry case.
    std::vector<AlbumQueueMember> hundred = members(101, {});
    std::vector<std::string> hundredIDs;
    for (int n = 1; n <= 100; ++n) {
        hundred[n - 1].sendToAlbum = true;
        hundredIDs.push_back(hundred[n - 1].source.nativeID);
    }
    // The number order is not the string order: "ID-10/" sorts before "ID-2/". Without the sort
    // the case would be refused for its order and would not test the limit.
    std::sort(hundredIDs.begin(), hundredIDs.end());
    // Taken over the sources of all 101 members, not just the 100 selected.
    const std::string hundredFingerprint = StoredSelectionChange::sourceFingerprintOf(hundred);
    // The groups are given per case because replay also compares them with where the history ends.
    // A mismatch there raises the same error as a broken change, so a new case should supply
    // groups that fit unless the mismatch is its point.
    struct Case {
        const char* name;
        std::vector<StoredSelectionChange> history;
        std::vector<AlbumQueuedGroup> groups;
    };
    // Starts from the valid s1 so that the date is the only difference.
    auto withAt = [&](double at) {
        auto c = s1;
        c.at = at;
        return c;
    };
    auto withUndoOf = [&](StoredSelectionChange c, int of) {
        c.undoOf = uuid(of);
        return c;
    };
    // The case using this queues its group under the same token, so the token's form is at fault
    // and not a group that cannot be found.
    auto withToken = [&](std::string token) {
        auto c = s1;
        c.groupToken = token;
        return c;
    };
    // The rows go from single broken changes over recoveries and malformed values to queues out of
    // step with their history. In the mirror case, save 2 went from {1} to {1, 2}, but the undo
    // ends at {2} instead of {1}. In the recovery of an undo, change 3 does end at {1}, the
    // selection being recovered, so only its kind is wrong. In the recovery with another
    // selection, save 1 ended at {1}, but the recovery ends at {1, 3}.
    const std::vector<Case> cases = {
        {"save that changes nothing", {change(1, Kind::save, sel({1}), sel({1}))}, {queued(group3({1}))}},
        {"save with undoOf", {withUndoOf(s1, 9)}, {queued(group3({1}))}},
        {"save without after", {s1, change(2, Kind::save, sel({1}), std::nullopt)}, {}},
        {"undo as the first change", {undoOf(1, 9, sel({1}), std::nullopt)}, {}},
        {"undo of a save that is not the last", {s1, s2, undoOf(3, 1, sel({1, 2}), sel({1}))}, {queued(group3({1}))}},
        {"undo that does not mirror the save", {s1, s2, undoOf(3, 2, sel({1, 2}), sel({2}))}, {queued(group3({2}))}},
        {"undo without undoOf", {s1, change(2, Kind::undo, sel({1}), std::nullopt)}, {}},
        {"recovery that is an undo", {s1, s2, recovered(undoOf(3, 2, sel({1, 2}), sel({1})), 1)}, {queued(group3({1}))}},
        {"recovery naming a later change",
         {s1, recovered(change(2, Kind::save, sel({1}), sel({1, 2})), 3), change(3, Kind::save, sel({1, 2}), sel({2}))},
         {queued(group3({2}))}},
        {"recovery of another group",
         {s1, change(2, Kind::save, std::nullopt, sel({1, 2}), kT2),
          recovered(change(3, Kind::save, sel({1}), sel({1, 2})), 2)},
         {queued(group3({1, 2})), queued(group3({1, 2}), kT2)}},
        {"recovery of another source",
         {s1, change(2, Kind::save, std::nullopt, sel({2}), kT, kF2),
          recovered(change(3, Kind::save, sel({2}), sel({1}), kT, kF2), 1)},
         {queued(group3({1}, true))}},
        {"recovery of an undo",
         {s1, s2, undoOf(3, 2, sel({1, 2}), sel({1})), change(4, Kind::save, sel({1}), sel({2})),
          recovered(change(5, Kind::save, sel({2}), sel({1})), 3)},
         {queued(group3({1}))}},
        {"recovery with another selection",
         {s1, s2, recovered(change(3, Kind::save, sel({1, 2}), sel({1, 3})), 1)},
         {queued(group3({1, 3}))}},
        {"repeated id in another group",
         {s1, change(1, Kind::save, std::nullopt, sel({1}), kT2)},
         {queued(group3({1})), queued(group3({1}), kT2)}},
        {"empty list", {change(1, Kind::save, std::nullopt, std::vector<std::string>{})}, {}},
        {"empty before of a first change",
         {change(1, Kind::save, std::vector<std::string>{}, sel({1}))},
         {queued(group3({1}))}},
        {"unsorted list", {change(1, Kind::save, std::nullopt, sel({2, 1}))}, {queued(group3({1, 2}))}},
        {"repeated entry", {change(1, Kind::save, std::nullopt, sel({1, 1}))}, {queued(group3({1}))}},
        {"entry with a control character",
         {change(1, Kind::save, std::nullopt, std::vector<std::string>{"ID\u200B"})},
         {}},
        {"100 entries outside the whole library",
         {change(1, Kind::save, std::nullopt, hundredIDs, kT, hundredFingerprint)},
         {queued(hundred)}},
        {"date before 1970", {withAt(-978307200.5)}, {queued(group3({1}))}},
        {"date not a number", {withAt(std::numeric_limits<double>::quiet_NaN())}, {queued(group3({1}))}},
        {"upper-case group token", {withToken(hex64('C'))}, {queued(group3({1}), hex64('C'))}},
        {"short source fingerprint", {change(1, Kind::save, std::nullopt, sel({1}), kT, kF.substr(1))}, {}},
        {"new source with a before",
         {s1, change(2, Kind::save, sel({1}), sel({1, 2}), kT, kF2)},
         {queued(group3({1, 2}, true))}},
        {"before that is not the current selection",
         {s1, change(2, Kind::save, sel({2}), sel({1, 2}))},
         {queued(group3({1, 2}))}},
        {"queued selection changed without a record", {s1}, {queued(group3({1, 2}))}},
        {"queued sources changed without a record", {s1}, {queued(group3({1}, true))}},
        {"group still queued after its first save was undone",
         {s1, undoOf(2, 1, sel({1}), std::nullopt)},
         {queued(group3({1}))}},
        {"history names a group that is not queued", {s1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AlbumQueueState state = stateWith(c.history, c.groups);
        // One error value covers each row, so the trace above is what tells a failing case apart.
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { StoredSelectionChange::replay(state); }),
                  AlbumWorkflowError::invalid);
    }
    // The same 100 entries pass for the whole library.
    EXPECT_NO_THROW(
        StoredSelectionChange::replay(stateWith({change(1, Kind::save, std::nullopt, hundredIDs, kT, hundredFingerprint)},
                                                {queued(hundred)}, ReviewScope::photosLibrary)));
}

// The longest list outside the whole library: 99 of a group's 100 members, one always staying behind.
TEST(SelectionHistoryTest, NinetyNineEntriesOfAHundredMembersAreAcceptedOutsideTheWholeLibrary) {
    std::vector<AlbumQueueMember> hundred = members(100, {});
    std::vector<std::string> selected;
    // Member 100 is the one left behind. Native IDs start at 1 and the vector at 0, hence n - 1.
    for (int n = 1; n <= 99; ++n) {
        hundred[n - 1].sendToAlbum = true;
        selected.push_back(hundred[n - 1].source.nativeID);
    }
    // String order again, as replay refuses a list in number order.
    std::sort(selected.begin(), selected.end());
    const auto save =
        change(1, Kind::save, std::nullopt, selected, kT, StoredSelectionChange::sourceFingerprintOf(hundred));
    // Both scopes with a limit must take 99 entries; the case table above shows that 100 are
    // refused.
    for (ReviewScope scope : {ReviewScope::synthetic, ReviewScope::boundedPhotos}) {
        const AlbumQueueState state = stateWith({save}, {queued(hundred)}, scope);
        EXPECT_NO_THROW(state.validate(scope, kContext));
        EXPECT_EQ(ids(StoredSelectionChange::replay(state).at(kT)), std::vector{uuid(1)});
    }
    // Recorded by an upsert too, and undoable.
    AlbumQueueState state = emptyQueue(ReviewScope::boundedPhotos);
    // The members go in by number, while the check below expects the sorted list, so the upsert
    // has to sort the selection itself.
    state.upsertGroup(kT, hundred, std::nullopt, std::nullopt, 10);
    EXPECT_NO_THROW(state.validate(ReviewScope::boundedPhotos, kContext));
    ASSERT_TRUE(state.undoableSelectionChange(kT));
    EXPECT_EQ(state.undoableSelectionChange(kT)->after, selected);
}

TEST(SelectionHistoryTest, RowsUndoTargetAndSessionCounts) {
    auto s1 = change(1, Kind::save, std::nullopt, sel({1}));
    s1.sessionID = uuid(100);
    auto s2 = change(2, Kind::save, sel({1}), sel({1, 2}));
    s2.sessionID = uuid(100);
    s2.overrideReason = KeeperOverrideReason::format;
    auto u3 = undoOf(3, 2, sel({1, 2}), sel({1}));
    u3.sessionID = uuid(100);
    auto r4 = recovered(change(4, Kind::save, sel({1}), sel({1, 2})), 2);
    r4.sessionID = uuid(100);
    const auto t5 = change(5, Kind::save, std::nullopt, sel({3}), kT2);
    // Five changes in two groups: the queued selections {1, 2} and {3} are where each group's
    // history ends.
    const AlbumQueueState state = stateWith({s1, s2, u3, r4, t5}, {queued(group3({1, 2})), queued(group3({3}), kT2)});

    // Rows come newest first and for this group only: changes 4, 3, 2, 1. Change 5 belongs to the
    // other token.
    auto rows = state.selectionHistoryEntries(kT);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].id, uuid(4));
    EXPECT_EQ(rows[0].recoveredFrom, uuid(2));
    EXPECT_EQ(rows[2].overrideReason, KeeperOverrideReason::format);
    EXPECT_EQ(rows[1].kind, Kind::undo);
    // No earlier selection shows as no count, which is not the same as a count of 0.
    EXPECT_EQ(rows[3].beforeCount, std::nullopt);
    EXPECT_EQ(rows[3].afterCount, 1);
    EXPECT_EQ(rows[2].beforeCount, 1);
    EXPECT_EQ(rows[2].afterCount, 2);

    // The stack after the undo and the recovery is [1, 4], so save 4 is the next to undo.
    EXPECT_EQ(state.undoableSelectionChange(kT)->id, uuid(4));
    // A token without history gives no target instead of an error.
    EXPECT_FALSE(state.undoableSelectionChange(hex64('0')));
    // Four changes carry this session: saves 1, 2 and 4 make the 3, and change 3 is an undo.
    // Change 5 has no session and is not counted.
    EXPECT_EQ(state.selectionSessionTotals(uuid(100)), (SelectionSessionTotals{3, 1, 1}));
    // An unknown session gives zeros, not an error.
    EXPECT_EQ(state.selectionSessionTotals(uuid(101)), (SelectionSessionTotals{0, 0, 0}));
}

TEST(SelectionHistoryTest, UpsertKeepsTheGroupForEqualMembersAndRecordsAChangedSelection) {
    AlbumQueueState state = emptyQueue();
    const AlbumQueuedGroup first = state.upsertGroup(kT, group3({1}), KeeperOverrideReason::format, uuid(100), 10);
    // A second group, so the checks below also show that an upsert leaves the other group's place
    // in the list alone.
    state.upsertGroup(kT2, group3({2}), std::nullopt, std::nullopt, 11);
    ASSERT_EQ(state.selectionHistory->size(), 2u);
    EXPECT_EQ(state.selectionHistory->front().overrideReason, KeeperOverrideReason::format);
    EXPECT_EQ(state.selectionHistory->front().sessionID, uuid(100));

    // Equal members return the stored group with its ID, and nothing is appended to the history.
    EXPECT_EQ(state.upsertGroup(kT, group3({1}), std::nullopt, std::nullopt, 12).id, first.id);
    EXPECT_EQ(state.selectionHistory->size(), 2u);

    auto retokened = group3({1});
    // Index 1 is member 2, which is not selected: tokens are re-bound for the whole group, not
    // just for what is sent.
    retokened[1].resourceToken = hex64('9');
    // Other tokens for the same members (a later session's catalog): the same group, its tokens re-bound.
    const AlbumQueuedGroup second = state.upsertGroup(kT, retokened, KeeperOverrideReason::format, uuid(100), 13);
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(state.groups[0], second);
    EXPECT_EQ(state.groups[0].members, retokened);
    // The reason and session passed with the new tokens are not recorded, as there was no change
    // of selection to attach them to.
    EXPECT_EQ(state.selectionHistory->size(), 2u);

    const AlbumQueuedGroup third = state.upsertGroup(kT, group3({1, 3}), std::nullopt, uuid(101), 14);
    // The changed group takes the place of the old one instead of being added at the end.
    EXPECT_EQ(state.groups[0], third);
    ASSERT_EQ(state.selectionHistory->size(), 3u);
    EXPECT_EQ(state.selectionHistory->back().before, sel({1}));
    // The reason given for the first save is not carried over; a change has just what its own
    // upsert was passed.
    EXPECT_FALSE(state.selectionHistory->back().overrideReason);
    EXPECT_EQ(state.selectionHistory->back().sessionID, uuid(101));
    EXPECT_NO_THROW(state.validate(ReviewScope::photosLibrary, kContext));
}
