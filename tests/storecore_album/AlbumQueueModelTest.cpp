/*
 * Checks AlbumQueueState as a plain value in memory: its canonical JSON in both directions, the
 * rules of validate, the joining of operations with their groups, and the pruning of operations.
 * Two builders supply the starting states. One uses fixed identifiers, so its encoding can be
 * compared with a constant text. The other draws fresh UUIDs and passes validate as it stands, so
 * a test can break one thing and know that this alone caused the refusal. Small helpers add
 * operations and selection histories that keep the remaining rules while one is being tried.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/Identifiers.h"
#include "StoreCore/Album/AlbumQueueState.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "tests/storecore_album/QueueFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using namespace lumasift::testing;

namespace {

// Written by python3: json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False) with
// "/" replaced by "\/".
constexpr const char* kExpectedState =
    R"json({"groups":[{"groupToken":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","id":"11111111-2222-4333-8444-555555555555","members":[{"assetToken":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","resourceToken":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","sendToAlbum":true,"source":{"byteCount":1001,"digest":"1111111111111111111111111111111111111111111111111111111111111111","metadataRevision":"rév \"1\"","nativeID":"ID-1\/L0\/001","resourceRole":"photo-original-v1"}},{"assetToken":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","resourceToken":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","sendToAlbum":false,"source":{"byteCount":1002,"digest":"2222222222222222222222222222222222222222222222222222222222222222","metadataRevision":"rev-2","nativeID":"ID-2\/L0\/001","resourceRole":"photo-original-v1"}}]}],"libraryContext":"local-photos-library-v1","operations":[{"collectionID":"COLL\/1","destination":{"existing":{"collectionID":"COLL\/1"}},"fingerprint":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd","groupIDs":["11111111-2222-4333-8444-555555555555"],"id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","phase":"adding"}],"scope":"photosLibrary","selectionHistory":[{"after":["ID-1\/L0\/001"],"at":100.5,"before":["ID-2\/L0\/001"],"groupToken":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","id":"99999999-8888-4777-8666-555555555555","kind":"save","overrideReason":"personalContext","sessionID":"12345678-1234-4234-8234-123456789ABC","sourceFingerprint":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"}],"version":5})json";

// Builds the value that kExpectedState spells out, so the two must be changed together. Its
// identifiers are literals because a newUuid() would differ on each run and could not match a
// constant text.
AlbumQueueState documentedState() {
    AlbumQueueState state = emptyQueue();
    AlbumQueuedGroup group{"11111111-2222-4333-8444-555555555555", hex64('c'), members(2, {1})};
    // Chosen for the encoder: the é has to stay as it is in the output, while the quotes have to
    // be escaped. The slashes in the native identifiers and in "COLL/1" cover the "\/" form in the
    // same way.
    group.members[0].source.metadataRevision = "rév \"1\"";
    state.groups.push_back(group);
    AlbumOperation operation;
    operation.id = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    operation.fingerprint = hex64('d');
    operation.groupIDs = {group.id};
    operation.destination = AlbumDestination::existing("COLL/1");
    operation.phase = AlbumOperationPhase::adding;
    // Repeats the destination's identifier, since validate refuses an existing-album operation
    // whose collectionID is missing or different.
    operation.collectionID = "COLL/1";
    state.operations.push_back(operation);
    StoredSelectionChange change;
    change.id = "99999999-8888-4777-8666-555555555555";
    change.groupToken = hex64('c');
    change.sourceFingerprint = hex64('e');
    // 100.5 has an exact binary form, so the expected text does not depend on how a number is
    // rounded; the next test covers a fraction that has none.
    change.at = 100.5;
    change.before = std::vector<std::string>{"ID-2/L0/001"};
    // The recorded change moves the selection from member 2 to member 1, which is the member that
    // members(2, {1}) marks with sendToAlbum.
    change.after = std::vector<std::string>{"ID-1/L0/001"};
    change.overrideReason = KeeperOverrideReason::personalContext;
    change.sessionID = "12345678-1234-4234-8234-123456789ABC";
    state.selectionHistory = std::vector{change};
    return state;
}

// A valid state without history (its groups are not checked by the replay), with one operation.
AlbumQueueState validState() {
    AlbumQueueState state = emptyQueue(ReviewScope::synthetic);
    state.groups.push_back({newUuid(), hex64('c'), members(3, {1})});
    // The numbers in braces are 1-based positions of the selected members: here the second of two
    // is selected, in the group above the first of three. Cases below rely on this, as setting
    // members[0] of this group selects every member and clearing members[1] selects none.
    state.groups.push_back({newUuid(), hex64('e'), members(2, {2})});
    AlbumOperation operation;
    operation.id = newUuid();
    operation.fingerprint = hex64('d');
    operation.groupIDs = {state.groups[0].id};
    operation.destination = AlbumDestination::newAlbum("Review");
    state.operations.push_back(operation);
    return state;
}

// Makes an operation for a new album with a fresh id. The caller passes the fingerprint character,
// because two operations of one state may not share a fingerprint, and it has to be a lower-case
// hex digit if the state is to be validated.
AlbumOperation operationNaming(std::vector<std::string> groupIDs, AlbumOperationPhase phase, char fingerprint) {
    AlbumOperation operation;
    operation.id = newUuid();
    operation.fingerprint = hex64(fingerprint);
    operation.groupIDs = std::move(groupIDs);
    operation.destination = AlbumDestination::newAlbum("Review");
    operation.phase = phase;
    // validate refuses these two phases without a collection identifier, while creating and
    // uncertain are accepted without one, so the field is filled only where it is required.
    if (phase == AlbumOperationPhase::adding || phase == AlbumOperationPhase::completed) operation.collectionID = "C1";
    return operation;
}

// Group c saved, changed and saved back to its first selection: a history that replays against the state.
void saveBackAndForth(AlbumQueueState& state) {
    AlbumQueuedGroup changed = state.groups[0];
    // Flipping every member keeps the selection valid only if the group had both kinds: with three
    // members and the first selected, {1} becomes {2, 3}, which still leaves one selected and one
    // not.
    for (auto& member : changed.members) member.sendToAlbum = !member.sendToAlbum;
    // The null first argument stands for no earlier group. Each later call passes the previous
    // call's result as its starting point, and the last one ends at the selection the state really
    // holds; with a broken chain or another ending the replay would not match the state.
    state.recordSelectionChange(nullptr, state.groups[0], 10);
    state.recordSelectionChange(&state.groups[0], changed, 11);
    state.recordSelectionChange(&changed, state.groups[0], 12);
}

// The same history with the last save marked as a recovery of the first, with a reason and a session, as
// each is asked for.
void saveBackAndForthMarked(AlbumQueueState& state, std::int64_t version, bool recovery, bool reason, bool session) {
    state.version = version;
    saveBackAndForth(state);
    // The history is unset in validState and exists only because of the saves just recorded, so
    // this has to follow them. The reference stays valid because nothing is appended to the
    // history afterwards.
    StoredSelectionChange& last = state.selectionHistory->back();
    // Points at the first of the three saves, whose resulting selection is the same one the last
    // save returns to.
    if (recovery) last.recoveredFrom = state.selectionHistory->front().id;
    if (reason) last.overrideReason = KeeperOverrideReason::format;
    if (session) last.sessionID = newUuid();
}

}  // namespace

// The expected text comes from another encoder, so a mistake shared by this program's writer and
// reader cannot hide itself. Encoding is compared byte by byte, and decoding by equality of the
// whole state.
TEST(AlbumQueueModelTest, CanonicalJSONMatchesAnIndependentEncoderAndDecodesBackToTheSameState) {
    AlbumQueueState state = documentedState();
    EXPECT_EQ(state.canonicalJSON(), kExpectedState);
    EXPECT_EQ(albumQueueStateFromJson(json::parse(kExpectedState)), state);
}

// The state's own writer gives the bytes of the general canonical encoder for every optional field.
TEST(AlbumQueueModelTest, CanonicalJSONIsTheGeneralEncodingOfEveryOptionalField) {
    AlbumQueueState state = documentedState();
    // An uncertain operation for a new album has no collectionID, so the list now holds one
    // operation with that optional field and one without it.
    state.operations.push_back(operationNaming({state.groups[0].id}, AlbumOperationPhase::uncertain, 'e'));
    // A copy, not a reference: the push_back further down may move the history's storage. The copy
    // also keeps the session identifier of the first entry, so that field is present in both.
    StoredSelectionChange undo = state.selectionHistory->front();
    undo.id = "77777777-8888-4777-8666-555555555555";
    undo.kind = LocalDecisionHistoryKind::undo;
    undo.undoOf = state.selectionHistory->front().id;
    // This identifier belongs to no entry of the history. That does not matter here, as the state
    // is only encoded and never validated.
    undo.recoveredFrom = "66666666-8888-4777-8666-555555555555";
    // Clearing before and overrideReason here, while the first entry has both, puts the present
    // and the absent form of each into one encoding.
    undo.before.reset();
    undo.overrideReason.reset();
    // One third has no finite decimal or binary form, so both encoders must choose the same digits
    // for a rounded double.
    undo.at = 1.0 / 3;
    state.selectionHistory->push_back(undo);
    EXPECT_EQ(state.canonicalJSON(), json::canonical(toJson(state)));
    // The second comparison covers the other end: no history at all, which differs from an empty
    // one, and an empty list of operations.
    state.selectionHistory.reset();
    state.operations.clear();
    EXPECT_EQ(state.canonicalJSON(), json::canonical(toJson(state)));
}

// Each case changes a fresh valid state and says whether validate must still accept it. Accepted
// cases sit beside refused ones to fix where a rule ends: versions 1 and 5 pass while 0 and 6 do
// not, and a new destination may carry a collection identifier while an existing one must carry
// its own.
TEST(AlbumQueueModelTest, EveryRuleOfTheStateCheckRefusesItsBreak) {
    struct Case {
        const char* name;
        // The store's context is passed by reference too, so that a case can put the same
        // unacceptable text in both places. The refusal then comes from the character in it and
        // not from a mismatch between state and store.
        std::function<void(AlbumQueueState&, std::string& storeContext)> change;
        bool valid;
    };
    using S = AlbumQueueState;
    using Ctx = std::string;
    const std::vector<Case> cases = {
        {"unchanged", [](S&, Ctx&) {}, true},
        {"version 1 without history", [](S& s, Ctx&) { s.version = 1; }, true},
        {"version 1 with an empty history",
         [](S& s, Ctx&) {
             s.version = 1;
             // emplace() makes a history that is present but empty. Version 1 refuses even that,
             // so it is the presence of the field that counts, not the number of entries; the same
             // history under version 2 is accepted.
             s.selectionHistory.emplace();
         },
         false},
        {"version 2 with an empty history",
         [](S& s, Ctx&) {
             s.version = 2;
             s.selectionHistory.emplace();
         },
         true},
        {"version 0", [](S& s, Ctx&) { s.version = 0; }, false},
        {"version 5", [](S& s, Ctx&) { s.version = 5; }, true},
        {"version 6", [](S& s, Ctx&) { s.version = 6; }, false},
        {"version 3 history with a recovery, a reason and a session",
         [](S& s, Ctx&) { saveBackAndForthMarked(s, 3, true, true, true); }, true},
        {"version 2 history without them", [](S& s, Ctx&) { saveBackAndForthMarked(s, 2, false, false, false); }, true},
        {"version 2 history with a recovery", [](S& s, Ctx&) { saveBackAndForthMarked(s, 2, true, false, false); }, false},
        {"version 2 history with a reason", [](S& s, Ctx&) { saveBackAndForthMarked(s, 2, false, true, false); }, false},
        {"version 2 history with a session", [](S& s, Ctx&) { saveBackAndForthMarked(s, 2, false, false, true); }, false},
        {"other scope", [](S& s, Ctx&) { s.scope = ReviewScope::boundedPhotos; }, false},
        {"other context", [](S& s, Ctx&) { s.libraryContext = "other-library"; }, false},
        {"context with a control character", [](S& s, Ctx& c) { s.libraryContext = c = "local\u200Blibrary"; }, false},
        {"repeated group id", [](S& s, Ctx&) { s.groups[1].id = s.groups[0].id; }, false},
        {"repeated group token", [](S& s, Ctx&) { s.groups[1].groupToken = s.groups[0].groupToken; }, false},
        {"upper-case group token", [](S& s, Ctx&) { s.groups[0].groupToken = hex64('C'); }, false},
        {"one member", [](S& s, Ctx&) { s.groups[1].members = {member(1, true)}; }, false},
        {"every member selected", [](S& s, Ctx&) { s.groups[1].members[0].sendToAlbum = true; }, false},
        {"no member selected", [](S& s, Ctx&) { s.groups[1].members[1].sendToAlbum = false; }, false},
        {"repeated native identifier with other tokens",
         [](S& s, Ctx&) {
             s.groups[0].members[1].source.nativeID = s.groups[0].members[0].source.nativeID;
             // The members made by the fixture share one asset token, so this one gets its own.
             // The pair then differs in its tokens, and the refusal shows that a native identifier
             // may not repeat within a group whatever the tokens are.
             s.groups[0].members[1].assetToken = hex64('f');
         },
         false},
        {"native identifier with a line feed", [](S& s, Ctx&) { s.groups[0].members[0].source.nativeID += "\n"; }, false},
        {"empty resource role", [](S& s, Ctx&) { s.groups[0].members[0].source.resourceRole.clear(); }, false},
        {"metadata revision of 1025 bytes",
         [](S& s, Ctx&) { s.groups[0].members[0].source.metadataRevision = std::string(1025, 'r'); }, false},
        {"byte count 0", [](S& s, Ctx&) { s.groups[0].members[0].source.byteCount = 0; }, false},
        {"upper-case digest", [](S& s, Ctx&) { s.groups[0].members[0].source.digest = hex64('A'); }, false},
        {"short asset token", [](S& s, Ctx&) { s.groups[0].members[0].assetToken.pop_back(); }, false},
        {"resource token not hex", [](S& s, Ctx&) { s.groups[0].members[0].resourceToken = hex64('g'); }, false},
        {"repeated operation id",
         [](S& s, Ctx&) {
             s.operations.push_back(s.operations[0]);
             // The copied operation repeats both the id and the fingerprint. Changing the
             // fingerprint leaves the id as the only repetition, and the next case does the
             // reverse, so each uniqueness rule is tried by itself.
             s.operations[1].fingerprint = hex64('e');
         },
         false},
        {"repeated operation fingerprint",
         [](S& s, Ctx&) {
             s.operations.push_back(s.operations[0]);
             s.operations[1].id = newUuid();
         },
         false},
        {"title of spaces only", [](S& s, Ctx&) { s.operations[0].destination.value = "   "; }, false},
        {"empty collection identifier", [](S& s, Ctx&) { s.operations[0].destination = AlbumDestination::existing(""); },
         false},
        {"no group ids", [](S& s, Ctx&) { s.operations[0].groupIDs.clear(); }, false},
        {"upper-case operation fingerprint", [](S& s, Ctx&) { s.operations[0].fingerprint = hex64('D'); }, false},
        {"group named twice", [](S& s, Ctx&) { s.operations[0].groupIDs.push_back(s.operations[0].groupIDs[0]); }, false},
        {"existing destination without collection id",
         [](S& s, Ctx&) { s.operations[0].destination = AlbumDestination::existing("C1"); }, false},
        {"existing destination with another collection id",
         [](S& s, Ctx&) {
             s.operations[0].destination = AlbumDestination::existing("C1");
             // Both identifiers are well formed, so only their disagreement, C1 against C2, can
             // cause the refusal.
             s.operations[0].collectionID = "C2";
         },
         false},
        {"existing destination with its collection id",
         [](S& s, Ctx&) {
             s.operations[0].destination = AlbumDestination::existing("C1");
             s.operations[0].collectionID = "C1";
         },
         true},
        {"new destination with a collection id", [](S& s, Ctx&) { s.operations[0].collectionID = "C9"; }, true},
        {"collection id with a byte-order mark", [](S& s, Ctx&) { s.operations[0].collectionID = "\uFEFFC9"; }, false},
        {"adding without collection id", [](S& s, Ctx&) { s.operations[0].phase = AlbumOperationPhase::adding; }, false},
        {"completed without collection id", [](S& s, Ctx&) { s.operations[0].phase = AlbumOperationPhase::completed; },
         false},
        {"creating without collection id", [](S& s, Ctx&) { s.operations[0].phase = AlbumOperationPhase::creating; },
         true},
        {"uncertain without collection id", [](S& s, Ctx&) { s.operations[0].phase = AlbumOperationPhase::uncertain; },
         true},
        {"operation naming a group that is not queued", [](S& s, Ctx&) { s.operations[0].groupIDs = {newUuid()}; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no change carries over into the next one.
        AlbumQueueState state = validState();
        std::string storeContext = kContext;
        c.change(state, storeContext);
        if (c.valid) {
            EXPECT_NO_THROW(state.validate(ReviewScope::synthetic, storeContext));
        } else {
            // Every broken rule is reported with the same error value, so this cannot tell which
            // rule refused. A case must therefore break just one rule, or it may pass for the
            // wrong reason.
            EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { state.validate(ReviewScope::synthetic, storeContext); }),
                      AlbumWorkflowError::invalid);
        }
    }
}

// Tries each limit at its last accepted and first refused count: 1000 groups, 1000 operations and,
// for boundedPhotos, 100 members in a group. The photosLibrary scope then accepts counts above
// each of them.
TEST(AlbumQueueModelTest, CountLimitsHoldOutsideTheWholeLibraryOnly) {
    const auto withGroups = [](ReviewScope scope, std::size_t count) {
        AlbumQueueState state = emptyQueue(scope);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string digits = std::to_string(i);
            // Gives each group its own 64-character token: 42 becomes "000042" followed by 58
            // zeros, and decimal digits are valid lower-case hex. The padding works for indexes of
            // up to six digits; a seventh would make the unsigned subtraction wrap around.
            const std::string token = std::string(6 - digits.size(), '0') + digits + std::string(58, '0');
            // Every group holds the same two members, which is accepted because native identifiers
            // have to be unique only within their group.
            state.groups.push_back({newUuid(), token, members(2, {1})});
        }
        return state;
    };
    EXPECT_NO_THROW(withGroups(ReviewScope::synthetic, 1000).validate(ReviewScope::synthetic, kContext));
    EXPECT_EQ(failureOf<AlbumWorkflowError>(
                  [&] { withGroups(ReviewScope::synthetic, 1001).validate(ReviewScope::synthetic, kContext); }),
              AlbumWorkflowError::invalid);
    EXPECT_NO_THROW(withGroups(ReviewScope::photosLibrary, 1001).validate(ReviewScope::photosLibrary, kContext));

    const auto withOperations = [](ReviewScope scope, std::size_t count) {
        AlbumQueueState state = emptyQueue(scope);
        state.groups.push_back({newUuid(), hex64('c'), members(2, {1})});
        for (std::size_t i = 0; i < count; ++i) {
            // All the operations name the same group, which is allowed, and creating needs no
            // collection identifier. The fingerprint passed here is only a placeholder that is
            // replaced below, since repeated ones would be refused before the count could matter.
            AlbumOperation operation = operationNaming({state.groups[0].id}, AlbumOperationPhase::creating, '0');
            const std::string digits = std::to_string(i);
            operation.fingerprint = std::string(6 - digits.size(), '0') + digits + std::string(58, 'f');
            state.operations.push_back(std::move(operation));
        }
        return state;
    };
    EXPECT_NO_THROW(withOperations(ReviewScope::synthetic, 1000).validate(ReviewScope::synthetic, kContext));
    EXPECT_EQ(failureOf<AlbumWorkflowError>(
                  [&] { withOperations(ReviewScope::synthetic, 1001).validate(ReviewScope::synthetic, kContext); }),
              AlbumWorkflowError::invalid);
    EXPECT_NO_THROW(withOperations(ReviewScope::photosLibrary, 1001).validate(ReviewScope::photosLibrary, kContext));

    AlbumQueueState large = emptyQueue(ReviewScope::boundedPhotos);
    large.groups.push_back({newUuid(), hex64('c'), members(101, {1})});
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { large.validate(ReviewScope::boundedPhotos, kContext); }),
              AlbumWorkflowError::invalid);
    // Removes the last of 101 members. Member 1 remains the selected one, so the group still has
    // both selected and unselected members and only the size has changed.
    large.groups.back().members.pop_back();
    EXPECT_NO_THROW(large.validate(ReviewScope::boundedPhotos, kContext));
    // The scope in the state has to change together with the one passed to validate, as a
    // difference between the two is refused by itself.
    large.scope = ReviewScope::photosLibrary;
    large.groups.back().members = members(500, {1, 2});
    EXPECT_NO_THROW(large.validate(ReviewScope::photosLibrary, kContext));
}

// Covers two decoding rules: a destination must hold exactly one of the known kinds, and an
// operation that embeds whole groups is still read but written back with identifiers only.
TEST(AlbumQueueModelTest, DestinationNeedsExactlyOneKindAndOperationsReadTheEarlierLayout) {
    for (const char* text :
         {R"({})", R"({"other":{"title":"x"}})", R"({"new":{"title":"a"},"existing":{"collectionID":"b"}})"}) {
        SCOPED_TRACE(text);
        // Caught by hand because the message is checked as well as the type. The three texts hold
        // no known kind, an unknown one, and both known ones; an exception of another type would
        // escape and fail the test.
        try {
            albumDestinationFromJson(json::parse(text), "destination");
            ADD_FAILURE() << "decoded";
        } catch (const json::JsonDecodeError& error) {
            EXPECT_NE(std::string(error.what()).find("Invalid number of keys found, expected one."), std::string::npos);
        }
    }
    // An unknown key beside a single known kind is ignored, so only the known kinds are counted.
    EXPECT_EQ(albumDestinationFromJson(json::parse(R"({"new":{"title":"T"},"note":1})"), ""),
              AlbumDestination::newAlbum("T"));

    AlbumQueuedGroup group{newUuid(), hex64('c'), members(2, {1})};
    json::Json earlier = {{"id", newUuid()},
                          {"fingerprint", hex64('d')},
                          {"groups", json::Json::array({toJson(group)})},
                          {"destination", {{"new", {{"title", "T"}}}}},
                          {"phase", "prepared"}};
    // The ids of the embedded groups become groupIDs and their contents are not kept, so groups
    // stays empty until operationWithGroups fills it from the state.
    AlbumOperation operation = albumOperationFromJson(earlier, "");
    EXPECT_EQ(operation.groupIDs, std::vector<std::string>{group.id});
    EXPECT_TRUE(operation.groups.empty());
    json::Json encoded = toJson(operation);
    EXPECT_TRUE(encoded.contains("groupIDs"));
    EXPECT_FALSE(encoded.contains("groups"));

    // With both layouts present there would be two sources for the same list. That is refused even
    // though they agree here, and as a workflow error rather than a decoding error.
    earlier["groupIDs"] = json::Json::array({group.id});
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { albumOperationFromJson(earlier, ""); }), AlbumWorkflowError::invalid);
}

TEST(AlbumQueueModelTest, OperationWithGroupsFollowsTheNamedOrderAndFailsForAReplacedGroup) {
    AlbumQueueState state = validState();
    const AlbumQueuedGroup first = state.groups[0];
    const AlbumQueuedGroup second = state.groups[1];
    // The ids are given in the opposite order to the state's groups, so a join that simply walked
    // the state's list would fail the comparison.
    auto joined = state.operationWithGroups(operationNaming({second.id, first.id}, AlbumOperationPhase::prepared, 'd'));
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->groups, (std::vector{second, first}));
    // One id that is not queued makes the whole join return nothing, rather than an operation
    // holding only the groups that were found.
    EXPECT_FALSE(state.operationWithGroups(operationNaming({first.id, newUuid()}, AlbumOperationPhase::prepared, 'd')));
}

// A completed operation goes as soon as one of its groups is gone, a prepared one only when none
// is left. Operations that are creating, adding or uncertain stay even without any group, since an
// album may already exist for them.
TEST(AlbumQueueModelTest, PruningDropsOnlyOperationsWhoseGroupsMovedOn) {
    AlbumQueueState state = validState();
    state.operations.clear();
    const std::string a = state.groups[0].id, b = state.groups[1].id, gone = newUuid();
    struct Case {
        const char* name;
        std::vector<std::string> groups;
        AlbumOperationPhase phase;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"completed, all present", {a, b}, AlbumOperationPhase::completed, true},
        {"completed, one gone", {a, gone}, AlbumOperationPhase::completed, false},
        {"prepared, one gone", {a, gone}, AlbumOperationPhase::prepared, true},
        {"prepared, all gone", {gone}, AlbumOperationPhase::prepared, false},
        {"creating, all gone", {gone}, AlbumOperationPhase::creating, true},
        {"adding, all gone", {gone}, AlbumOperationPhase::adding, true},
        {"uncertain, all gone", {gone}, AlbumOperationPhase::uncertain, true},
    };
    std::vector<std::string> expected;
    char fingerprint = '0';
    for (const Case& c : cases) {
        // The character advances with each case, from '0' to '6' for the seven of them, which
        // keeps the fingerprints distinct and within the hex digits.
        state.operations.push_back(operationNaming(c.groups, c.phase, fingerprint++));
        if (c.kept) expected.push_back(state.operations.back().id);
    }
    state.pruneCompletedOperations();
    std::vector<std::string> kept;
    for (const auto& operation : state.operations) kept.push_back(operation.id);
    // Comparing the lists in order also checks that pruning does not rearrange the survivors: five
    // of the seven remain, in the order they were added.
    EXPECT_EQ(kept, expected);
}
