/*
 * Exercises an album send from preparation to completion over a real queue file under the test's
 * folder and a fake photo library held in memory. A test queues groups of members, prepares an
 * operation for a destination and executes it, then compares the stored phase, the album's
 * identifier and the library's call log with what it expects. Hooks on the library and on the
 * queue's writes stop a send or change a photo at a chosen step. Interrupted sends are also
 * imitated by writing a phase straight into the queue. Workflow objects are made afresh for most
 * calls, so what carries over lies in the queue and the library.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "platform/concurrency/StoreLockCheck.h"
#include "StoreCore/Shared/Base64.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_saved_review/StoreFolderFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift::testing {
namespace {

using ::testing::ElementsAre;
using Phase = AlbumOperationPhase;

// The three identifiers differ in their leading characters, and as text they sort A, B, C because
// '0' < '9' < 'B'. The ordering test relies on this; an edit that changes their relative order
// changes its expected result.
constexpr const char* kIdA = "0A000000-0000-4000-8000-000000000000";
constexpr const char* kIdB = "9F000000-0000-4000-8000-000000000000";
constexpr const char* kIdC = "B2000000-0000-4000-8000-000000000000";

// Builds names from the prefix and a three-digit number and marks the first `selected` of them for
// the album. For example ("A", 60, 5) gives A000 to A059, with A000 to A004 selected and the other
// 55 kept. A `selected` of 0 selects none, and one at or above `count` selects the whole list.
std::vector<QueuedMember> membersOf(const std::string& prefix, std::size_t count, std::size_t selected) {
    std::vector<QueuedMember> members;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string digits = std::to_string(i);
        // The padding is 3 minus the number of digits, so 7 becomes "007" and 42 becomes "042".
        // The subtraction is unsigned: `count` must not exceed 1000, because a four-digit number
        // would wrap it to a huge length and the string constructor would throw.
        members.push_back({prefix + std::string(3 - digits.size(), '0') + digits, i < selected});
    }
    return members;
}

// Holds one queue and one fake library per test. Tests that need several independent starting
// points build further queues in subfolders of root_, so that one case's operations cannot be
// found by the next.
class AlbumWorkflowTest : public StoreFolderFixture {
protected:
    // Gives the library a source for 500 assets, A000 to A099 and likewise for B to E, so a group
    // made of these names can be revalidated during a send. Just the names are used here, so the
    // selected count of 0 has no effect.
    void SetUp() override {
        for (const char* prefix : {"A", "B", "C", "D", "E"}) {
            for (const QueuedMember& member : membersOf(prefix, 100, 0)) provider->addSource(sourceOf(member.nativeID));
        }
    }

    // Returns a new workflow at each call over the shared queue and library, so two calls in one
    // test behave like two callers with no object state in common. `provider` is read at the time
    // of the call. Without a binding the send does not ask the library for one.
    AlbumWorkflow workflow(std::optional<AlbumLibraryBinding> binding = std::nullopt) {
        return AlbumWorkflow(queue.queue, queue.service, provider, std::move(binding));
    }
    // The raw bytes of the queue file, compared before and after a step to show that the step left
    // the record alone. The file has to exist, so call it after a group has been queued.
    std::string queueFile() { return read(queue.queue->fileURL()); }
    Phase phaseOf(const AlbumOperationHandle& handle) { return queue.stored(handle.id).phase; }

    // This initializer runs before SetUp, so root_ must already have its value when the base class
    // has been constructed.
    SyntheticQueue queue{root_};
    std::shared_ptr<FakeAlbumProvider> provider = std::make_shared<FakeAlbumProvider>(kQueueContext);
};

// ---- Preparation -----------------------------------------------------------------------------------------

TEST_F(AlbumWorkflowTest, PreparingTheSameSelectionAgainReturnsTheSameOperationAndWritesNothing) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    auto wf = workflow();
    const auto first = wf.prepare({group}, AlbumDestination::newAlbum("Review"));
    // Taken after the first preparation, which did write, so the comparison below covers the
    // second preparation alone.
    const std::string before = queueFile();
    const auto again = wf.prepare({group}, AlbumDestination::newAlbum("Review"));
    EXPECT_EQ(again, first);
    EXPECT_EQ(queueFile(), before) << "the queue file is byte for byte as it was";
    EXPECT_EQ(first.storeFolder, queue.queue->folder().string());

    // A title differing only in a trailing space is another operation; it keeps its space.
    const auto spaced = wf.prepare({group}, AlbumDestination::newAlbum("Review "));
    // The title is part of the fingerprint's input exactly as given, so "Review" and "Review "
    // give two fingerprints and therefore two operations. Trimming the title anywhere on the way
    // would merge them.
    EXPECT_NE(spaced.id, first.id);
    EXPECT_NE(queue.stored(spaced.id).fingerprint, queue.stored(first.id).fingerprint);
    EXPECT_EQ(queue.stored(spaced.id).destination.value, "Review ");

    // An existing album's operation carries its identifier from the start.
    const auto existing = wf.prepare({group}, AlbumDestination::existing("album-x"));
    // For an existing album the identifier is known at preparation. For a new one it stays empty
    // until the library reserves an identifier during the send, and later steps use that
    // difference to tell whether an album may already have been made.
    EXPECT_EQ(queue.stored(existing.id).collectionID, "album-x");
    EXPECT_EQ(queue.stored(existing.id).phase, Phase::prepared);
    EXPECT_FALSE(queue.stored(first.id).collectionID);
}

TEST_F(AlbumWorkflowTest, FingerprintIsTheKeyedDigestOfTheCanonicalInput) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    // The queue hands its key to the callback of mutate; returning it from there gives the test a
    // copy without changing the state. The expected digest has to be made with this queue's own
    // key.
    const Bytes key = queue.queue->mutate([](AlbumQueueState&, const Bytes& k) { return k; });
    const auto groups = queue.queue->queuedGroups();
    // The canonical text spelled out by hand: sorted keys at every level, compact; of each member only its
    // source and selection, of the group only its token, so that another session's tokens and a renewed
    // group id give the same fingerprint.
    auto member = [&](const AlbumQueueMember& m) {
        // Writes one member by hand in sorted key order, with the boolean unquoted. The byte
        // count, revision and role are the fixture's fixed values, so a change to them in the
        // fixture has to be repeated here.
        return std::string("{\"sendToAlbum\":") + (m.sendToAlbum ? "true" : "false") +
               ",\"source\":{\"byteCount\":100,\"digest\":\"" + m.source.digest +
               "\",\"metadataRevision\":\"rev-1\",\"nativeID\":\"" + m.source.nativeID +
               "\",\"resourceRole\":\"original-photo-0\"}}";
    };
    // The top-level keys sort as context, groups, target. The text is spelled out rather than
    // built with the JSON helper, so a change in the canonical form shows up here as a different
    // digest instead of altering both sides of the comparison alike.
    const std::string input = "{\"context\":\"local-photos-library-v1\",\"groups\":[{\"groupToken\":\"" +
                              std::string(64, 'a') + "\",\"members\":[" + member(groups[0].members[0]) + "," +
                              member(groups[0].members[1]) + "]}],\"target\":{\"new\":{\"title\":\"Review\"}}}";
    EXPECT_EQ(queue.stored(handle.id).fingerprint, hmacHex(input, key));
}

// A queue written before fingerprints left out the catalog tokens and group ids: its operation is found
// again by the same selection, and the next write stores it under today's fingerprint as version 5.
TEST_F(AlbumWorkflowTest, AnOperationOfAnEarlierFileIsFoundAgainAndMigratedOnWrite) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    const Bytes key = queue.queue->mutate([](AlbumQueueState&, const Bytes& k) { return k; });
    const auto groups = queue.queue->queuedGroups();
    // The earlier input, spelled out: the whole groups (ids and tokens), sorted keys, compact.
    auto member = [&](const AlbumQueueMember& m) {
        // The earlier form of a member also carries the two catalog tokens, which sort before
        // sendToAlbum. They differ between sessions, which is why this form gives another digest
        // for the same photos.
        return "{\"assetToken\":\"" + m.assetToken + "\",\"resourceToken\":\"" + m.resourceToken +
               "\",\"sendToAlbum\":" + (m.sendToAlbum ? "true" : "false") +
               ",\"source\":{\"byteCount\":100,\"digest\":\"" + m.source.digest +
               "\",\"metadataRevision\":\"rev-1\",\"nativeID\":\"" + m.source.nativeID +
               "\",\"resourceRole\":\"original-photo-0\"}}";
    };
    // The group's id sits between groupToken and members, as sorted keys demand. Together with the
    // tokens above it is what today's input leaves out.
    const std::string legacyInput = "{\"context\":\"local-photos-library-v1\",\"groups\":[{\"groupToken\":\"" +
                                    std::string(64, 'a') + "\",\"id\":\"" + group + "\",\"members\":[" +
                                    member(groups[0].members[0]) + "," + member(groups[0].members[1]) +
                                    "]}],\"target\":{\"new\":{\"title\":\"Review\"}}}";
    // Saved before the file is rewritten, because afterwards the stored fingerprint is the earlier
    // one. The last part of the test compares the migrated value with this.
    const std::string current = queue.stored(handle.id).fingerprint;
    // The file is a JSON object whose payload is the base64 form of the state's canonical text. It
    // has to be decoded and parsed before its version and fingerprint can be set back.
    json::Json payload = json::parse(toString(*base64Decoded(json::parse(queueFile())["payload"].get<std::string>())));
    payload["version"] = 4;
    payload["operations"][0]["fingerprint"] = hmacHex(legacyInput, key);
    const std::string text = json::canonical(payload);
    // The mac is computed over the changed canonical text, not over its base64 form, and with the
    // queue's own key. Both fields are written together so that the rewritten file is a consistent
    // one of the earlier version.
    put(queue.queue->fileURL(),
        json::canonical(json::Json{{"mac", hmacHex(text, key)}, {"payload", base64Encoded(asBytes(text))}}));
    // Read back after the rewrite, so the byte comparison below is against the version 4 file and
    // not against the one the preparation wrote.
    const std::string legacyFile = queueFile();

    EXPECT_EQ(workflow().operation(handle).id, handle.id) << "found under the earlier fingerprint";
    EXPECT_EQ(workflow().prepare({group}, AlbumDestination::newAlbum("Review")), handle);
    EXPECT_EQ(queueFile(), legacyFile) << "reading migrates nothing on storage";
    // This is the first write since the file was set back, and so the one that migrates it. The
    // state returned by the next line is a copy, which can be inspected after the queue has
    // finished with it.
    queue.setPhase(handle.id, Phase::uncertain);
    const AlbumQueueState written = queue.queue->mutate([](AlbumQueueState& state, const Bytes&) { return state; });
    EXPECT_EQ(written.version, 5);
    EXPECT_EQ(written.operations[0].fingerprint, current);
    EXPECT_EQ(workflow().operation(handle).phase, Phase::uncertain);
}

TEST_F(AlbumWorkflowTest, GroupIDsAreOrderedByTheirText) {
    // The groups are queued as c, a, b and requested as b, c, a. The stored list comes out as a,
    // b, c, so neither order reaches the operation, and the same set of groups gives the same
    // operation however it is passed.
    const std::string c = queue.addGroup('c', {{"C000", true}, {"C001", false}}, kIdC);
    const std::string a = queue.addGroup('a', {{"A000", true}, {"A001", false}}, kIdA);
    const std::string b = queue.addGroup('b', {{"B000", true}, {"B001", false}}, kIdB);
    const auto handle = workflow().prepare({b, c, a}, AlbumDestination::newAlbum("Review"));
    EXPECT_THAT(queue.stored(handle.id).groupIDs, ElementsAre(kIdA, kIdB, kIdC));
    auto wf = workflow();
    const AlbumOperation joined = wf.operation(handle);
    // The joined groups follow the order of the stored ids, so the first is the one with kIdA,
    // whose token is 'a' repeated 64 times.
    ASSERT_EQ(joined.groups.size(), 3u);
    EXPECT_EQ(joined.groups[0].groupToken, std::string(64, 'a'));
}

TEST_F(AlbumWorkflowTest, PreparationRefusalsWriteNothing) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    // A001 is selected here but kept in the first group. Each group is valid alone; the
    // contradiction arises when one operation covers both.
    const std::string overlapping = queue.addGroup('b', {{"A001", true}, {"B001", false}});
    const std::string laterKept = queue.addGroup('c', {{"C000", true}, {"C001", false}});
    // The decision is saved after the group was queued, so the queued group still has C000
    // selected while the review now says to keep both. Preparation has to consult the current
    // decision to notice it.
    queue.saveDecision(std::string(64, 'c'), LocalReviewDecision::keepBoth);
    struct Case {
        const char* name;
        std::set<std::string> ids;
        AlbumDestination destination;
        AlbumWorkflowError expected;
    };
    // The expected errors fall into two kinds: `invalid` where the request itself cannot be
    // carried out, such as a blank title or contradictory groups, and `staleQueue` where the
    // request no longer matches what is queued or decided.
    const Case cases[] = {
        {"empty title", {group}, AlbumDestination::newAlbum(""), AlbumWorkflowError::invalid},
        {"title of spaces", {group}, AlbumDestination::newAlbum("   "), AlbumWorkflowError::invalid},
        {"collection id with a control character",
         {group},
         AlbumDestination::existing("a\tb"),
         AlbumWorkflowError::invalid},
        {"no groups", {}, AlbumDestination::newAlbum("Review"), AlbumWorkflowError::invalid},
        {"a group that is not queued",
         {group, "FFFFFFFF-0000-4000-8000-000000000000"},
         AlbumDestination::newAlbum("Review"),
         AlbumWorkflowError::staleQueue},
        {"selected in one group, kept in another",
         {group, overlapping},
         AlbumDestination::newAlbum("Review"),
         AlbumWorkflowError::invalid},
        {"decision changed to Keep both",
         {laterKept},
         AlbumDestination::newAlbum("Review"),
         AlbumWorkflowError::staleQueue},
    };
    // Taken once, after the groups and the decision are in place. Comparing with it after each
    // case shows that no refusal left an operation behind.
    const std::string before = queueFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().prepare(c.ids, c.destination); }), c.expected);
        EXPECT_EQ(queueFile(), before);
    }
}

TEST_F(AlbumWorkflowTest, TitleIsCheckedBeforeTheQueueIsOpened) {
    // Nothing has been queued in this test, so the queue's folder does not exist yet. That it is
    // still absent afterwards shows the title was refused before the queue was opened, which would
    // have been seen as a new folder.
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().prepare({kIdA}, AlbumDestination::newAlbum(" ")); }),
              AlbumWorkflowError::invalid);
    EXPECT_FALSE(std::filesystem::exists(queue.queue->folder()));
}

TEST_F(AlbumWorkflowTest, OutsideTheWholeLibraryAnOperationCoversAtMost100DistinctAssets) {
    // 60 + 40 distinct assets pass; one more kept asset (selected or not) is refused.
    const std::string a = queue.addGroup('a', membersOf("A", 60, 5));
    // Together the two groups hold 100 distinct assets, of which only 10 are selected. That they
    // pass while the next pair does not shows that the limit counts kept members too.
    const std::string b = queue.addGroup('b', membersOf("B", 40, 5));
    EXPECT_NO_THROW(workflow().prepare({a, b}, AlbumDestination::newAlbum("Review")));
    // 60 from the first group and 41 from this one make 101, one above the limit, although just 6
    // of them are selected.
    const std::string c = queue.addGroup('c', membersOf("C", 41, 1));
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] {
                  workflow().prepare({a, c}, AlbumDestination::newAlbum("Review"));
              }),
              AlbumWorkflowError::invalid);
    // An asset in two groups (selected in both) counts once.
    const std::string d = queue.addGroup('d', {{"A000", true}, {"A059", false}});
    // A000 and A059 are already in the first group, so three groups with 102 entries still cover
    // 100 distinct assets. A000 must be selected and A059 kept in both groups, or the refusal
    // would come from the contradiction instead.
    EXPECT_NO_THROW(workflow().prepare({a, b, d}, AlbumDestination::newAlbum("Review")));
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] {
                  // The two new assets bring the distinct count to 102. The group is queued inside
                  // the checked call, as an argument of prepare, so it exists by the time prepare
                  // runs.
                  workflow().prepare({a, b, d, queue.addGroup('e', {{"E000", true}, {"E001", false}})},
                                     AlbumDestination::newAlbum("Review"));
              }),
              AlbumWorkflowError::invalid);
}

TEST_F(AlbumWorkflowTest, HandlesOfAnotherQueueFolderAreRefused) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    // A second queue in a sibling folder, with the same library. The handle's folder is what tells
    // the two apart, and it is checked before the other queue is opened, as its missing folder
    // shows.
    SyntheticQueue other(root_ / "Other");
    AlbumWorkflow elsewhere(other.queue, other.service, provider);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { elsewhere.operation(handle); }), AlbumWorkflowError::invalid);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { elsewhere.hasStarted(handle); }), AlbumWorkflowError::invalid);
    EXPECT_FALSE(std::filesystem::exists(other.queue->folder())) << "the other queue was not touched";
    // Handles carry the standardized folder and are compared as text: another spelling is not accepted.
    AlbumOperationHandle dotted = handle;
    // Joining paths with / does not normalize them, so the text keeps its "." and ".." although it
    // leads to the same directory. Code that builds a handle must therefore use the folder as the
    // store reports it.
    dotted.storeFolder = (queue.queue->folder() / "." / ".." / AlbumQueueStore::kFolderName).string();
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().operation(dotted); }), AlbumWorkflowError::invalid);
}

TEST_F(AlbumWorkflowTest, HasStartedAnswersFromTheStoredPhase) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    // `uncertain` counts as started although nothing may have reached the library: once a send may
    // have changed something, the operation must not be treated as untouched.
    const std::pair<Phase, bool> cases[] = {{Phase::prepared, false}, {Phase::creating, true}, {Phase::uncertain, true}};
    for (const auto& [phase, started] : cases) {
        queue.setPhase(handle.id, phase);
        EXPECT_EQ(workflow().hasStarted(handle), started) << albumOperationPhaseName(phase);
    }
    // The two later phases are tried on an operation for an existing album, which has carried its
    // identifier since preparation. The new-album operation above has none, and a phase that
    // follows creation would not fit it.
    const auto existing = workflow().prepare({group}, AlbumDestination::existing("album-x"));
    for (Phase phase : {Phase::adding, Phase::completed}) {
        queue.setPhase(existing.id, phase);
        EXPECT_TRUE(workflow().hasStarted(existing)) << albumOperationPhaseName(phase);
    }
    AlbumOperationHandle unknown = handle;
    // The folder is right and only the id is unknown. The two lookups answer this differently:
    // hasStarted reports `invalid`, while operation reports `staleQueue`, so a caller cannot
    // handle both with one error case.
    unknown.id = "FFFFFFFF-0000-4000-8000-000000000000";
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().hasStarted(unknown); }), AlbumWorkflowError::invalid);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().operation(unknown); }), AlbumWorkflowError::staleQueue);
}

TEST_F(AlbumWorkflowTest, AfterTheSelectionIsSavedAgainTheOldHandleIsStaleButHasStartedAnswers) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    queue.setPhase(handle.id, Phase::uncertain);
    // Queuing the same group token with another selection replaces the group under a new id. The
    // stored operation still names the old id, so it can no longer be joined with its group.
    const std::string renewed = queue.addGroup('a', {{"A000", true}, {"A001", true}, {"A002", false}});
    ASSERT_NE(renewed, group);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().operation(handle); }), AlbumWorkflowError::staleQueue);
    // This answer comes from the stored record and does not need the group. A caller can thus
    // still learn that a send had begun after the selection has moved on.
    EXPECT_TRUE(workflow().hasStarted(handle));
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }), AlbumWorkflowError::staleQueue);
    // The new selection prepares a new operation.
    EXPECT_NE(workflow().prepare({renewed}, AlbumDestination::newAlbum("Review")).id, handle.id);
}

TEST_F(AlbumWorkflowTest, ATamperedFingerprintFailsTheLookup) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    // The change goes through the queue's own write, so the file itself stays consistent. What no
    // longer agrees is the operation: its fingerprint was made with the title "Review", while its
    // destination now says "Other".
    queue.queue->mutate([&](AlbumQueueState& state, const Bytes&) { state.operations[0].destination.value = "Other"; });
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().operation(handle); }), AlbumWorkflowError::invalid);
    EXPECT_FALSE(workflow().hasStarted(handle)) << "no fingerprint check there";
}

// ---- Execution -------------------------------------------------------------------------------------------

TEST_F(AlbumWorkflowTest, NewAlbumSendMovesThroughItsPhases) {
    // The selected members are queued as A002, A000, A001, and the batch is expected as A000,
    // A001, A002, so the order of adding does not depend on the order of queuing.
    const std::string group = queue.addGroup('a', {{"A002", true}, {"A000", true}, {"A001", true}, {"A003", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum(" Review "));
    std::vector<std::string> seen;  // the stored phase and album when the library is asked to change
    provider->before = [&](const std::string& call) {
        // The hook runs for the library's other calls as well; just the two that change the
        // library are recorded. The phase is read from the queue at that moment, which shows it
        // was stored before the change was requested.
        if (call != "createAlbum" && call != "addAssets") return;
        const AlbumOperation stored = queue.stored(handle.id);
        seen.push_back(call + ":" + std::string(albumOperationPhaseName(stored.phase)) + ":" +
                       stored.collectionID.value_or("-"));
    };
    // The result holds the number of selected assets and whether the album already held them
    // without an add. A first send of three therefore gives {3, false}, and the repeated one below
    // {3, true}.
    EXPECT_EQ(workflow().execute(handle), (AlbumExecutionResult{3, false}));
    EXPECT_THAT(seen, ElementsAre("createAlbum:creating:-", "addAssets:adding:album-1"));
    EXPECT_THAT(provider->batches(), ElementsAre(ElementsAre("A000", "A001", "A002")));
    EXPECT_EQ(provider->titles().at("album-1"), " Review ") << "created with the title as stored";
    EXPECT_EQ(phaseOf(handle), Phase::completed);
    EXPECT_EQ(workflow().collectionID(handle), "album-1");

    // Sending again only confirms it.
    provider->clearLog();
    EXPECT_EQ(workflow().execute(handle), (AlbumExecutionResult{3, true}));
    // The counts are unsigned, so a sum of zero means that each of the three calls was made zero
    // times.
    EXPECT_EQ(provider->count("addAssets") + provider->count("createAlbum") + provider->count("currentSource"), 0u);
    // The user removed one asset from the album: the completed operation is stale, and nothing is written.
    provider->removeMember("album-1", "A001");
    const std::string before = queueFile();
    // A completed operation is not repaired: adding A001 back would undo what the user did in the
    // library. The caller gets `staleQueue`, and the record stays completed.
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }), AlbumWorkflowError::staleQueue);
    EXPECT_EQ(queueFile(), before);
    EXPECT_EQ(provider->count("addAssets"), 0u);
}

TEST_F(AlbumWorkflowTest, ExistingAlbumThatHoldsEverythingIsCompletedWithoutAWrite) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", true}, {"A002", false}});
    // The extra member X belongs to no group. What counts is that the selected assets are in the
    // album, not that it holds nothing else.
    provider->addAlbum("trip", {"A000", "A001", "X"});
    const auto handle = workflow().prepare({group}, AlbumDestination::existing("trip"));
    EXPECT_EQ(workflow().execute(handle), (AlbumExecutionResult{2, true}));
    EXPECT_EQ(phaseOf(handle), Phase::completed);
    EXPECT_EQ(provider->count("addAssets"), 0u);
}

TEST_F(AlbumWorkflowTest, AlbumChecksRefuseMissingAndReadOnlyAlbums) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    // The two albums differ in which of their two flags is off. Either one is enough for
    // `collectionReadOnly`, whereas an album the library does not hold gives
    // `collectionUnavailable`.
    provider->addAlbum("shared", {}, false, true);
    provider->addAlbum("locked", {}, true, false);
    const std::pair<const char*, AlbumWorkflowError> cases[] = {
        {"gone", AlbumWorkflowError::collectionUnavailable},
        {"shared", AlbumWorkflowError::collectionReadOnly},
        {"locked", AlbumWorkflowError::collectionReadOnly},
    };
    for (const auto& [album, expected] : cases) {
        SCOPED_TRACE(album);
        const auto handle = workflow().prepare({group}, AlbumDestination::existing(album));
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }), expected);
        // The album is checked before the operation leaves `prepared`, so a refusal here is not
        // taken for a send that was begun.
        EXPECT_EQ(phaseOf(handle), Phase::prepared);
    }
    EXPECT_EQ(provider->count("addAssets"), 0u);
}

TEST_F(AlbumWorkflowTest, FailuresBeforeTheWritingStepsLeaveThePreparedPhase) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        AlbumWorkflowError expected;
    };
    const Case cases[] = {
        {"limited access",
         [&] {
             provider->setEnvironment({kQueueContext, AlbumPermission::limited, true});
         },
         AlbumWorkflowError::permissionRequired},
        {"denied access",
         [&] {
             provider->setEnvironment({kQueueContext, AlbumPermission::denied, true});
         },
         AlbumWorkflowError::permissionRequired},
        {"unavailable library",
         [&] {
             provider->setEnvironment({kQueueContext, AlbumPermission::authorized, false});
         },
         AlbumWorkflowError::unavailable},
        {"another library",
         [&] {
             provider->setEnvironment({"other-library", AlbumPermission::authorized, true});
         },
         AlbumWorkflowError::libraryChanged},
        {"a revision moved since queueing", [&] { provider->changeRevision("A001", "rev-2"); },
         AlbumWorkflowError::resourceChanged},
    };
    // Each case gets its own folder, queue and library, so an altered environment or revision does
    // not reach the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticQueue fresh(root_ / c.name);
        const std::string id = fresh.addGroup('a', {{"A000", true}, {"A001", false}});
        auto own = std::make_shared<FakeAlbumProvider>(kQueueContext);
        // The arrange functions reach the library through the fixture's `provider` member, so it
        // has to point at this case's library before arrange is called. Otherwise they would alter
        // another library and the send would succeed.
        provider = own;
        own->addSource(sourceOf("A000"));
        own->addSource(sourceOf("A001"));
        // Comes after the group was queued with the first revision, so a change made here is one
        // since queuing. A001 is a kept member, yet its change stops the send: the whole group is
        // revalidated, not just the selected photos.
        c.arrange();
        AlbumWorkflow wf(fresh.queue, fresh.service, own);
        const auto handle = wf.prepare({id}, AlbumDestination::newAlbum("Review"));
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { wf.execute(handle); }), c.expected);
        EXPECT_EQ(fresh.stored(handle.id).phase, Phase::prepared);
        EXPECT_FALSE(wf.hasStarted(handle));
        EXPECT_EQ(own->count("createAlbum") + own->count("addAssets"), 0u);
    }
    (void)group;
}

TEST_F(AlbumWorkflowTest, AnAssetPutInTheAlbumMeanwhileIsLeftOutOfItsBatch) {
    const std::string group = queue.addGroup('a', {{"A002", true}, {"A001", true}, {"A000", true}, {"A003", false}});
    provider->addAlbum("trip");
    const auto handle = workflow().prepare({group}, AlbumDestination::existing("trip"));
    // After the first listing, while the batch's assets are re-read, someone adds A001 by hand.
    provider->before = [&](const std::string& call) {
        // Limiting this to the time after the first listing places the change between that listing
        // and the add. A001 is therefore missing from the first answer, and it can be left out of
        // the batch only if the album is listed again before adding.
        if (call == "currentSource" && provider->count("assetIDs") == 1) provider->putMember("trip", "A001");
    };
    EXPECT_EQ(workflow().execute(handle), (AlbumExecutionResult{3, false}));
    EXPECT_THAT(provider->batches(), ElementsAre(ElementsAre("A000", "A002")));
}

TEST_F(AlbumWorkflowTest, AFailedAddLeavesTheOperationUncertainAndTheNextSendAddsOnlyWhatIsMissing) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", true}, {"A002", false}});
    provider->addAlbum("trip");
    const auto handle = workflow().prepare({group}, AlbumDestination::existing("trip"));
    // The library takes the change and the report is lost.
    provider->before = [&](const std::string& call) {
        // The hook puts one of the two assets in the album and then throws, so the library is left
        // with half of the batch. An exception that is not a workflow error is reported as
        // `completionUncertain`, because the change may have happened.
        if (call == "addAssets") {
            provider->putMember("trip", "A000");
            throw std::runtime_error("completion lost");
        }
    };
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }), AlbumWorkflowError::completionUncertain);
    EXPECT_EQ(phaseOf(handle), Phase::uncertain);
    EXPECT_TRUE(workflow().hasStarted(handle));
    // The hook has to go before the second send, or that one would fail in the same way. The log
    // is cleared as well, so that the batch list below holds the second send's batch alone.
    provider->before = nullptr;
    provider->clearLog();
    EXPECT_EQ(workflow().execute(handle), (AlbumExecutionResult{2, false}));
    EXPECT_THAT(provider->batches(), ElementsAre(ElementsAre("A001")));
    EXPECT_EQ(phaseOf(handle), Phase::completed);
}

TEST_F(AlbumWorkflowTest, AnUncertainOperationWhoseAlbumHoldsEverythingIsReconciledWithoutReading) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", true}, {"A002", false}});
    provider->addAlbum("trip", {"A000", "A001"});
    const auto handle = workflow().prepare({group}, AlbumDestination::existing("trip"));
    // Sets the phase directly instead of staging a failed send. The album already holds both
    // assets, so listing it is enough to settle the operation, and the photos need not be read
    // again.
    queue.setPhase(handle.id, Phase::uncertain);
    EXPECT_EQ(workflow().execute(handle), (AlbumExecutionResult{2, true}));
    EXPECT_EQ(phaseOf(handle), Phase::completed);
    EXPECT_EQ(provider->count("currentSource"), 0u);
    EXPECT_EQ(provider->count("addAssets"), 0u);
}

TEST_F(AlbumWorkflowTest, CreationFailures) {
    struct Case {
        const char* name;
        bool beforeReserve;
        std::optional<std::string> collection;
    };
    // What differs is whether an identifier was stored before the failure. Both cases end as
    // `uncertain`, and the next send uses the recorded identifier, or its absence, to decide
    // between filling an album and creating one.
    const Case cases[] = {
        {"fails after the reservation", false, "album-1"},
        {"fails before the reservation", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticQueue fresh(root_ / c.name);
        const std::string id = fresh.addGroup('a', {{"A000", true}, {"A001", false}});
        auto own = std::make_shared<FakeAlbumProvider>(kQueueContext);
        own->addSource(sourceOf("A000"));
        own->addSource(sourceOf("A001"));
        (c.beforeReserve ? own->createFailsBeforeReserve : own->createFailsAfterReserve) = true;
        AlbumWorkflow wf(fresh.queue, fresh.service, own);
        const auto handle = wf.prepare({id}, AlbumDestination::newAlbum("Review"));
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { wf.execute(handle); }), AlbumWorkflowError::completionUncertain);
        EXPECT_EQ(fresh.stored(handle.id).phase, Phase::uncertain);
        EXPECT_EQ(fresh.stored(handle.id).collectionID, c.collection);

        // Both switches are cleared, whichever the case had set, so that the second execution
        // meets a library that works.
        own->createFailsBeforeReserve = own->createFailsAfterReserve = false;
        // After the reservation the album exists and is completed; before it the library made none, so the
        // next send creates it, once.
        EXPECT_EQ(wf.execute(handle), (AlbumExecutionResult{1, false}));
        EXPECT_EQ(fresh.stored(handle.id).phase, Phase::completed);
        ASSERT_EQ(own->titles().size(), 1u) << "one album";
        EXPECT_EQ(own->members(own->titles().begin()->first), std::set<std::string>{"A000"});
        // Completion does not retire the operation: preparing the same selection and title again
        // leads back to it, and so to the album already made.
        EXPECT_EQ(wf.prepare({id}, AlbumDestination::newAlbum("Review")), handle);
    }
}

// A library that answers the reservation on the main thread makes the queue's lock be taken there: that
// fault of the program reaches the caller as it is, not as an uncertain send.
TEST_F(AlbumWorkflowTest, AStoreLockViolationInTheSendReachesTheCaller) {
    class ReservingOnMain final : public ForwardingProvider<> {
    public:
        using ForwardingProvider::ForwardingProvider;
        // Passes the creation on but wraps the reservation. The wrapper keeps a reference to the
        // caller's callback, which is valid as long as the reservation is made before createAlbum
        // returns.
        void createAlbum(const std::string& title, const ReserveIdentity& reserve,
                         concurrency::CancellationToken t) override {
            inner_->createAlbum(
                title,
                [&reserve](const std::string& id) {
                    // The mark lasts until the end of this function, so the whole reservation,
                    // including the queue's lock, runs as if on the main thread.
                    concurrency::MainThreadMark onMain;
                    reserve(id);
                },
                t);
        }
    };
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    AlbumWorkflow wf(queue.queue, queue.service, std::make_shared<ReservingOnMain>(provider));
    const auto handle = wf.prepare({group}, AlbumDestination::newAlbum("Review"));
    EXPECT_THROW(wf.execute(handle), concurrency::StoreLockViolation);
    // A lock violation is a programming error, so it is not turned into a workflow error, and the
    // operation is not marked `uncertain`. The next check shows that the exception released the
    // locks on its way out.
    EXPECT_NE(phaseOf(handle), Phase::uncertain);
    EXPECT_EQ(concurrency::heldStoreLocks(), 0u);
}

// A group's operation that a send left open is found for the group (to be offered for reconcile) in any
// in-between phase, by a store that did not write it; a prepared or completed one is not, nor one whose
// group changed since, nor one of another group.
TEST_F(AlbumWorkflowTest, AnOperationLeftOpenIsFoundForItsGroupAloneInAnyInBetweenPhase) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const std::string other = queue.addGroup('b', {{"B000", true}, {"B001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    // A second store object over the same folder, scope and library context. It has written
    // nothing itself, so what it finds comes from the shared queue and not from its own memory.
    AlbumQueueStore later(queue.queue->folder(), queue.queue->scope(), queue.queue->libraryContext());
    const struct {
        Phase phase;
        bool open;
    } cases[] = {{Phase::prepared, false},
                 {Phase::creating, true},
                 {Phase::adding, true},
                 {Phase::uncertain, true},
                 {Phase::completed, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(albumOperationPhaseName(c.phase)));
        // The identifier is set in all five cases, including `prepared`, so the phase is the one
        // thing that decides whether the operation is found.
        queue.queue->mutate([&](AlbumQueueState& state, const Bytes&) {
            state.operations[0].phase = c.phase;
            state.operations[0].collectionID = "album-1";
        });
        EXPECT_EQ(openAlbumOperation(later, std::string(64, 'a')),
                  c.open ? std::optional<AlbumOperationHandle>(handle) : std::nullopt);
        EXPECT_EQ(openAlbumOperation(later, std::string(64, 'b')), std::nullopt);
    }
    // One operation of both groups, left open: found for each, until one of its groups changes.
    const auto both = workflow().prepare({group, other}, AlbumDestination::newAlbum("Review"));
    // The first operation was left `completed` by the last case of the table, so this one is the
    // single open operation, and the lookups below cannot find the other in its place.
    queue.setPhase(both.id, Phase::uncertain);
    EXPECT_EQ(openAlbumOperation(later, std::string(64, 'a')), both);
    EXPECT_EQ(openAlbumOperation(later, std::string(64, 'b')), both);
    // Changing group b makes the shared operation stale as a whole. The lookup for group a then
    // finds nothing either, although a itself is unchanged.
    queue.addGroup('b', {{"B000", false}, {"B001", true}});
    EXPECT_EQ(openAlbumOperation(later, std::string(64, 'a')), std::nullopt) << "a group of it changed since";
}

// Whatever step a send stopped at, the next send ends with one album holding the selection, or, where the
// recorded album is gone after the library made it (or may have), refuses without making another.
TEST_F(AlbumWorkflowTest, AnInBetweenStateIsSettledByTheNextSend) {
    struct Case {
        const char* name;
        Phase phase;
        std::optional<std::string> collection;  // the recorded identifier
        bool libraryHolds;                      // the library holds an album under it
        std::size_t creations;                  // albums the send creates
    };
    const Case cases[] = {
        {"creating, nothing reserved", Phase::creating, std::nullopt, false, 1},
        {"uncertain, nothing reserved", Phase::uncertain, std::nullopt, false, 1},
        {"creating, committed", Phase::creating, "album-9", true, 0},
        {"uncertain, committed", Phase::uncertain, "album-9", true, 0},
        {"adding, committed", Phase::adding, "album-9", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticQueue fresh(root_ / c.name);
        const std::string id = fresh.addGroup('a', {{"A000", true}, {"A001", false}});
        auto own = std::make_shared<FakeAlbumProvider>(kQueueContext);
        own->addSource(sourceOf("A000"));
        own->addSource(sourceOf("A001"));
        // The identifier may be dereferenced because the cases whose library holds an album also
        // name one. A new case with libraryHolds set needs an identifier too.
        if (c.libraryHolds) own->addAlbum(*c.collection);
        AlbumWorkflow wf(fresh.queue, fresh.service, own);
        const auto handle = wf.prepare({id}, AlbumDestination::newAlbum("Review"));
        // Stands in for a send that stopped at this step: phase and identifier are written
        // together, in the combination such a send would have left on record.
        fresh.queue->mutate([&](AlbumQueueState& state, const Bytes&) {
            state.operations[0].phase = c.phase;
            state.operations[0].collectionID = c.collection;
        });
        // The album starts empty or absent in these cases, so one asset has to be added and the
        // flag is false. The repeated send further down finds it there and gives {1, true}.
        EXPECT_EQ(wf.execute(handle), (AlbumExecutionResult{1, false}));
        EXPECT_EQ(own->count("createAlbum"), c.creations);
        ASSERT_EQ(own->titles().size(), 1u) << "one album";
        const std::string album = own->titles().begin()->first;
        EXPECT_EQ(own->members(album), std::set<std::string>{"A000"});
        EXPECT_EQ(fresh.stored(handle.id).collectionID, album);
        EXPECT_EQ(fresh.stored(handle.id).phase, Phase::completed);
        EXPECT_EQ(wf.execute(handle), (AlbumExecutionResult{1, true}));
        EXPECT_EQ(own->count("createAlbum"), c.creations) << "never a second album";
    }
    // With an identifier on record, the album was made, or may have been (a commit whose outcome was not known
    // may still stand, a send stopped before it saw the album): one the library does not hold is not made again.
    for (const Phase phase : {Phase::creating, Phase::uncertain, Phase::adding, Phase::completed}) {
        SCOPED_TRACE(std::string(albumOperationPhaseName(phase)));
        SyntheticQueue fresh(root_ / albumOperationPhaseName(phase));
        const std::string id = fresh.addGroup('a', {{"A000", true}, {"A001", false}});
        auto own = std::make_shared<FakeAlbumProvider>(kQueueContext);
        own->addSource(sourceOf("A000"));
        own->addSource(sourceOf("A001"));
        AlbumWorkflow wf(fresh.queue, fresh.service, own);
        const auto handle = wf.prepare({id}, AlbumDestination::newAlbum("Review"));
        fresh.queue->mutate([&](AlbumQueueState& state, const Bytes&) {
            state.operations[0].phase = phase;
            state.operations[0].collectionID = "album-9";
        });
        // Read after the state was set up, so it is the record the refused send starts from. Its
        // bytes stay the same even for `creating`: the phase moves on only once the album has been
        // found.
        const std::string before = read(fresh.queue->fileURL());
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { wf.execute(handle); }), AlbumWorkflowError::collectionUnavailable);
        EXPECT_EQ(own->count("createAlbum"), 0u);
        EXPECT_EQ(read(fresh.queue->fileURL()), before) << "nothing written";
    }
}

// The queue cannot record the new album's identifier during the change: the library withdraws the change,
// so no album exists that nobody recorded, and the next send makes the one album.
TEST_F(AlbumWorkflowTest, AFailedReservationLeavesNoAlbumAndTheNextSendMakesIt) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    int writes = 0;
    provider->before = [&](const std::string& call) {
        if (call != "createAlbum") return;
        // The hook on the queue is installed when createAlbum is called, after the `creating`
        // phase has been written. The first write it counts is therefore the reservation.
        queue.queue->beforeCommit = [&] {
            // Just the first counted write fails. The write after it, which records the operation
            // as `uncertain`, must land, or the stored phase checked below would still be
            // `creating`.
            if (++writes == 1) throw std::runtime_error("disk full");
        };
    };
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }), AlbumWorkflowError::completionUncertain);
    // The hook refers to a local counter and would go on counting the next send's writes, so it is
    // removed before that send.
    queue.queue->beforeCommit = nullptr;
    provider->before = nullptr;
    EXPECT_TRUE(provider->titles().empty());
    EXPECT_EQ(queue.stored(handle.id).collectionID, std::nullopt);
    EXPECT_EQ(phaseOf(handle), Phase::uncertain);
    EXPECT_EQ(workflow().execute(handle), (AlbumExecutionResult{1, false}));
    ASSERT_EQ(provider->titles().size(), 1u);
    EXPECT_EQ(provider->members(provider->titles().begin()->first), std::set<std::string>{"A000"});
    EXPECT_EQ(provider->repeatedCreations(), 0u);
}

// The library hands the reservation a second identifier for the one album it made: the identifier already on
// record stays, the send is left to the next one, and that one fills the album made.
TEST_F(AlbumWorkflowTest, ASecondReservationDuringOneCreationIsRefusedAndTheFirstIdentifierStays) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    // Makes the library reserve twice within one creation. Were the second identifier to replace
    // "album-1", the record would name an album the library does not hold, and the next send would
    // be refused as `collectionUnavailable`.
    provider->reserveAgainAs = "album-elsewhere";
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }), AlbumWorkflowError::completionUncertain);
    provider->reserveAgainAs.reset();
    EXPECT_EQ(queue.stored(handle.id).collectionID, "album-1");
    EXPECT_EQ(phaseOf(handle), Phase::uncertain);
    EXPECT_EQ(workflow().execute(handle), (AlbumExecutionResult{1, false}));
    ASSERT_EQ(provider->titles().size(), 1u);
    EXPECT_EQ(provider->members("album-1"), std::set<std::string>{"A000"});
    // The log was not cleared, so this count covers both sends: the second one filled the album of
    // the first and did not create another.
    EXPECT_EQ(provider->count("createAlbum"), 1u);
}

// A send that finds the album of a "creating" operation made puts it on record as made before anything else:
// when it then stops, a later deletion of that album is never answered with a second one.
TEST_F(AlbumWorkflowTest, ACreatingOperationWhoseAlbumIsMadeStaysOnRecordAsMadeWhenTheSendStops) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    queue.queue->mutate([&](AlbumQueueState& state, const Bytes&) {
        state.operations[0].phase = Phase::creating;
        state.operations[0].collectionID = "album-9";
    });
    provider->addAlbum("album-9");
    provider->before = [&](const std::string& call) {
        // Stops the send at its first read of a photo. At that point the album has been found and
        // its finding recorded, but nothing has been added.
        if (call == "currentSource") fail(AlbumWorkflowError::unavailable, "library went away");
    };
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }), AlbumWorkflowError::unavailable);
    provider->before = nullptr;
    // The phase has moved from `creating` to `adding` even though the send failed, which shows
    // that this write comes before the photos are read.
    EXPECT_EQ(phaseOf(handle), Phase::adding);
    EXPECT_EQ(queue.stored(handle.id).collectionID, "album-9");
    provider->deleteAlbum("album-9");
    // The deleted album is still on record, so the send refuses instead of creating. The user's
    // deletion stands, and a new album takes a new operation.
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }),
              AlbumWorkflowError::collectionUnavailable);
    EXPECT_EQ(provider->count("createAlbum"), 0u);
    EXPECT_TRUE(provider->titles().empty());
}

TEST_F(AlbumWorkflowTest, AChangeFoundBeforeABatchMarksTheOperationUncertain) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    provider->addAlbum("trip");
    const auto handle = workflow().prepare({group}, AlbumDestination::existing("trip"));
    // Two revalidation passes of two reads each come before the batch's own pass.
    int reads = 0;
    provider->before = [&](const std::string& call) {
        // The counter advances for currentSource calls alone, because && skips its right side for
        // the others. With 2 x 2 reads in the earlier passes, the fifth is the first read of the
        // batch's pass, so the change falls inside that pass.
        if (call == "currentSource" && ++reads == 5) provider->changeRevision("A001", "rev-2");
    };
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }), AlbumWorkflowError::completionUncertain);
    // The same change found in the first check of a fresh send gives `resourceChanged` and leaves
    // the operation `prepared`. Here the send is already past that point, so the result is
    // `uncertain`, although no add was requested.
    EXPECT_EQ(phaseOf(handle), Phase::uncertain);
    EXPECT_EQ(provider->count("addAssets"), 0u);
}

// A resumed send checks the members twice before its first write: a photo that changes between the two
// checks may have met the change the earlier send left in flight, so the outcome is uncertain, and on
// record as such, with nothing added.
TEST_F(AlbumWorkflowTest, AResumedSendWhosePhotosChangeBetweenItsTwoChecksIsUncertain) {
    for (const Phase phase : {Phase::adding, Phase::uncertain}) {
        SCOPED_TRACE(std::string(albumOperationPhaseName(phase)));
        SyntheticQueue fresh(root_ / albumOperationPhaseName(phase));
        const std::string id = fresh.addGroup('a', {{"A000", true}, {"A001", false}});
        auto own = std::make_shared<FakeAlbumProvider>(kQueueContext);
        own->addSource(sourceOf("A000"));
        own->addSource(sourceOf("A001"));
        own->addAlbum("trip");
        AlbumWorkflow wf(fresh.queue, fresh.service, own);
        const auto handle = wf.prepare({id}, AlbumDestination::existing("trip"));
        fresh.setPhase(handle.id, phase);
        // The first check reads both members; the second finds A001 changed.
        int reads = 0;
        own->before = [&](const std::string& call) {
            // Reads 1 and 2 are the first check. The change is made at read 3, the start of the
            // second check, so the first check has passed and the second fails.
            if (call == "currentSource" && ++reads == 3) own->changeRevision("A001", "rev-2");
        };
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { wf.execute(handle); }), AlbumWorkflowError::completionUncertain);
        // Two checks of two members make four reads. A fifth would mean that the send had gone on
        // to the batch after the failed check.
        EXPECT_EQ(reads, 4);
        EXPECT_EQ(fresh.stored(handle.id).phase, Phase::uncertain);
        EXPECT_EQ(own->count("addAssets"), 0u);
        EXPECT_TRUE(own->members("trip").empty());
    }
}

TEST_F(AlbumWorkflowTest, ASecondSendWhileOneRunsIsBusy) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    // One promise tells the test that the first send is inside createAlbum, the other lets that
    // send continue. A promise can be set once, so the hook must be reached by a single creation.
    std::promise<void> entered, release;
    std::shared_future<void> held = release.get_future().share();
    provider->before = [&](const std::string& call) {
        if (call != "createAlbum") return;
        entered.set_value();
        held.wait();
    };
    // The first send runs on its own thread and stays blocked in the library until `release` is
    // set. No check before that may leave the test early: the destructor of this future waits for
    // the thread, which would still be waiting for the promise.
    auto first = std::async(std::launch::async, [&] { return workflow().execute(handle); });
    entered.get_future().wait();
    const std::string before = queueFile();
    // This is another workflow object than the one running, so the busy state is not kept in a
    // single workflow. The refused send leaves the record of the running one untouched.
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow().execute(handle); }), AlbumWorkflowError::busy);
    EXPECT_EQ(queueFile(), before);
    // Lookups and preparation still run between the steps of the execution.
    EXPECT_TRUE(workflow().hasStarted(handle));
    // Has to come before first.get(), which would otherwise wait for a send that cannot finish.
    release.set_value();
    EXPECT_EQ(first.get(), (AlbumExecutionResult{1, false}));
    EXPECT_EQ(provider->count("createAlbum"), 1u);
}

TEST_F(AlbumWorkflowTest, BindingChecks) {
    auto authority = LiveSessionAuthority::create();
    const LiveSessionLease lease = authority->activate(authority->generation());
    const AlbumLibraryBinding binding = AlbumLibraryBinding::make(kQueueContext, lease);
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    provider->addAlbum("trip");
    const auto handle = workflow().prepare({group}, AlbumDestination::existing("trip"));

    // A provider that cannot report its binding fails once a binding is expected.
    auto plain = std::make_shared<ForwardingProvider<>>(provider);
    EXPECT_EQ(
        failureOf<AlbumWorkflowError>([&] { AlbumWorkflow(queue.queue, queue.service, plain, binding).execute(handle); }),
        AlbumWorkflowError::libraryContextUnverified);

    provider->binding = binding;
    // The reported binding now differs from the expected one in its authorization revision alone.
    // That is enough for `libraryChanged`, so the whole binding has to match and not just the
    // library's context.
    provider->binding->authorizationRevision = "app-observation-99";
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow(binding).execute(handle); }),
              AlbumWorkflowError::libraryChanged);

    // Here the library and the caller agree with each other, but both name a context other than
    // the queue's. Agreement between the two is not sufficient; the binding must also belong to
    // the library the queue was made for.
    AlbumLibraryBinding otherContext = binding;
    otherContext.context = "another-library";
    provider->binding = otherContext;
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow(otherContext).execute(handle); }),
              AlbumWorkflowError::libraryContextUnverified);

    // The session moved on: refused before any provider call.
    provider->binding = binding;
    // The library reports the expected binding again, so the ended session is the one thing left
    // to refuse. The empty call log shows that the session is checked first.
    authority->invalidate(LiveSessionInvalidation::libraryChanged);
    provider->clearLog();
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { workflow(binding).execute(handle); }),
              AlbumWorkflowError::sessionNeedsRevalidation);
    EXPECT_TRUE(provider->calls().empty());
    EXPECT_EQ(phaseOf(handle), Phase::prepared);

    // Current again: the send goes through; without an expected binding the provider is never asked.
    const AlbumLibraryBinding fresh =
        AlbumLibraryBinding::make(kQueueContext, authority->activate(authority->generation()));
    provider->binding = fresh;
    EXPECT_EQ(workflow(fresh).execute(handle), (AlbumExecutionResult{1, false}));
    provider->clearLog();
    // The plain library failed above when a binding was expected; without one the same library is
    // accepted. The operation was completed by the send before, so this one merely confirms it.
    EXPECT_EQ(AlbumWorkflow(queue.queue, queue.service, plain).execute(handle), (AlbumExecutionResult{1, true}));
    EXPECT_EQ(provider->count("currentBinding"), 0u);
}

TEST_F(AlbumWorkflowTest, ACancelledSendStopsBeforeTheLibraryIsAsked) {
    const std::string group = queue.addGroup('a', {{"A000", true}, {"A001", false}});
    const auto handle = workflow().prepare({group}, AlbumDestination::newAlbum("Review"));
    concurrency::CancellationSource cancellation;
    cancellation.cancel();
    // The token is cancelled before the send begins. The cancellation reaches the caller as its
    // own exception type, not as a workflow error, and the operation stays `prepared`, so it does
    // not count as started.
    EXPECT_THROW(workflow().execute(handle, cancellation.token()), CancellationError);
    EXPECT_TRUE(provider->calls().empty());
    EXPECT_EQ(phaseOf(handle), Phase::prepared);
}

}  // namespace
}  // namespace lumasift::testing
