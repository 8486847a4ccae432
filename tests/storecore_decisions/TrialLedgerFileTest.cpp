/*
 * Pins the ledger's file format and the rules by which the store reads, remembers and replaces it.
 * Ledgers are built in memory or taken from fixed canonical texts, sealed with an integrity digest
 * and put on disk; the store then loads them under its lock, and saves are compared with the
 * expected bytes. A table of damaged documents covers the refusals, each of which must leave the
 * file as it was. Since a store may answer from the ledger it remembers, tests that need the
 * disk's view ask a second store on the same folder. Two replaceable hooks, readingClock and
 * fileIdentity, decide when that memory may be used.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "StoreCore/Shared/JsonDecode.h"
#include "tests/storecore_decisions/LedgerFixture.h"
#include "tests/support/FailureOf.h"
#include "tests/support/StoreFileDamage.h"

using namespace lumasift;
using namespace lumasift::testing;
namespace fs = std::filesystem;

namespace {

// Canonical texts and their digests by python3 (json.dumps sort_keys, compact, "/" escaped; hashlib).
const std::string kVersion2File =
    R"({"integrity":"102d5acd34d4ce6a586940bccba25ef39f2265c21eb06179855754d69048ac20","ledgerID":"11111111-2222-4333-8444-555555555555","records":{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":{"decision":"keepBoth"}},"salt":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","schemaVersion":2,"scope":"synthetic"})";
// Carries what the version 2 text lacks: a history, an open session, fractional times, a title
// whose slash is written as "\/", and Thai letters that stay unescaped.
const std::string kVersion4File =
    R"({"history":[{"after":"reviewLater","at":786240001.25,"groupToken":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","id":"00000000-0000-4000-8000-000000000001","kind":"save","sessionID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"}],"integrity":"852acdcc84b5976c5812993369402567b95b4de08b87992e6b20beb950e16300","ledgerID":"11111111-2222-4333-8444-555555555555","records":{"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb":{"decision":"reviewLater"}},"reviewSessions":[{"id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","startedAt":786240000.5,"title":"Week 1\/2 ไทย"}],"salt":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","schemaVersion":4,"scope":"synthetic"})";

// Every optional member present: a binding, a recovery, an undo, an undecided record, a closed session with
// frozen totals and a title with characters that need escaping; canonical text and digest by python3 as above.
const std::string kVersion5File =
    R"({"activeBinding":{"fixtureScenario":"matches","formatVersion":1,"groupTokens":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"],"ledgerID":"11111111-2222-4333-8444-555555555555","proof":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","scope":"synthetic","snapshotID":"99999999-8888-4777-8666-555555555555"},"history":[{"after":"keepBoth","at":110.125,"groupToken":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","id":"00000000-0000-4000-8000-000000000001","kind":"save","sessionID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"},{"after":"reviewLater","at":115,"before":"keepBoth","groupToken":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","id":"00000000-0000-4000-8000-000000000002","kind":"save","sessionID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"},{"after":"keepBoth","at":120.3,"before":"reviewLater","groupToken":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","id":"00000000-0000-4000-8000-000000000003","kind":"save","recoveredFrom":"00000000-0000-4000-8000-000000000001","sessionID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"},{"after":"reviewLater","at":130,"groupToken":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","id":"00000000-0000-4000-8000-000000000004","kind":"save","sessionID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"},{"at":140,"before":"reviewLater","groupToken":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","id":"00000000-0000-4000-8000-000000000005","kind":"undo","sessionID":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","undoOf":"00000000-0000-4000-8000-000000000004"}],"historyCompacted":true,"integrity":"76fbd48be7d638185e332f2cc2a694f2075403d4763995d30d1e27153fa4e3d4","ledgerID":"11111111-2222-4333-8444-555555555555","records":{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":{"decision":"keepBoth"},"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb":{}},"reviewSessions":[{"endedAt":200,"id":"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE","startedAt":100.5,"title":"Q\"1\\2\/3 ไทย","totals":{"distinctGroups":2,"recoveredChoices":1,"savedChoices":9,"undoCount":1}}],"salt":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f","schemaVersion":5,"scope":"synthetic"})";

// Fills the members that a plain save or undo needs; sessionID, undoOf and recoveredFrom are left
// for the caller. An absent before means that the group had no decision yet, an absent after that
// the change took the decision away.
StoredDecisionChange change(std::string id, const std::string& group, double at, LocalDecisionHistoryKind kind,
                            std::optional<LocalReviewDecision> before, std::optional<LocalReviewDecision> after) {
    StoredDecisionChange c;
    c.id = std::move(id);
    c.groupToken = group;
    c.at = at;
    c.kind = kind;
    c.before = before;
    c.after = after;
    return c;
}

// Ids of the rich ledger's changes in the order they happen; the undo refers back to the second.
constexpr const char* kC1 = "00000000-0000-4000-8000-000000000001";
constexpr const char* kC2 = "00000000-0000-4000-8000-000000000002";
constexpr const char* kC3 = "00000000-0000-4000-8000-000000000003";

// Version 4: A kept, B saved and undone (its record stays without a decision), all inside one closed
// session, bound to a receipt that names both groups.
TrialLedger richLedger() {
    // The parts depend on each other: the end of each group's history must equal its record, the
    // changes must fall within their session, and the binding must carry this ledger's id and
    // scope. The damage cases break these links one by one, so a change here can alter which rule
    // a case meets.
    TrialLedger ledger = emptyLedger();
    // Set by hand because toJson writes the field as it stands; only a save derives the version
    // from the content.
    ledger.schemaVersion = 4;
    ledger.records[kA].decision = kKeep;
    // A record without a decision is accepted only because the history below explains it: B goes
    // from nothing to reviewLater and back to nothing.
    ledger.records[kB] = DecisionRecord{};
    auto c1 = change(kC1, kA, 110, kSave, std::nullopt, kKeep);
    auto c2 = change(kC2, kB, 120, kSave, std::nullopt, kLater);
    // The undo's before repeats the after of the second change, which keeps B's chain unbroken.
    auto c3 = change(kC3, kB, 130, kUndo, kLater, std::nullopt);
    c3.undoOf = kC2;
    // Has to come before the next statement, which copies the changes into the history.
    for (auto* c : {&c1, &c2, &c3}) c->sessionID = kSession;
    ledger.history = {c1, c2, c3};
    // The changes at 110, 120 and 130 lie between the start at 100 and the end at 200. The last
    // member, the totals, stays empty because this ledger is not compacted.
    ledger.reviewSessions = {{kSession, "Morning", 100, 200, std::nullopt}};
    DecisionBindingReceipt receipt;
    receipt.scope = ReviewScope::synthetic;
    receipt.snapshotID = "99999999-8888-4777-8666-555555555555";
    receipt.ledgerID = kLedgerID;
    receipt.groupTokens = {kA, kB};
    // Loading accepts this made-up value, so a proof needs the form of a digest here: 64
    // lower-case hex digits.
    receipt.proof = std::string(64, 'c');
    ledger.activeBinding = receipt;
    return ledger;
}

// Each call to store() gives a new object over the same folder. Two of them share the files but no
// memory, so a second store shows what is really on disk.
struct StoreTest : DecisionStoreFixture {
    std::unique_ptr<TrialDecisionStore> store(ReviewScope scope = ReviewScope::synthetic) {
        return std::make_unique<TrialDecisionStore>(folder_, scope);
    }
};

}  // namespace

TEST_F(StoreTest, MissingFileReadsAsNoLedgerAndLoadOrCreateWritesAPrivateVersion2Ledger) {
    auto s = store();
    // Reading alone creates nothing; only loadOrCreate below may write the first ledger.
    EXPECT_EQ(s->withLock([&] { return s->load(); }), std::nullopt);
    EXPECT_FALSE(fs::exists(file_));

    // Takes the process's mask out of the way, so that 0600 and 0700 below are the store's own
    // doing.
    mode_t previous = ::umask(0);
    TrialLedger created = s->withLock([&] { return s->loadOrCreate(); });
    ::umask(previous);
    EXPECT_EQ(created.schemaVersion, 2);
    EXPECT_TRUE(created.records.empty());
    EXPECT_TRUE(isLowerHex64(created.salt));
    EXPECT_TRUE(isUpperUuid(created.ledgerID));
    // Absent, not empty: an empty history would already make the ledger version 3.
    EXPECT_FALSE(created.history || created.reviewSessions || created.activeBinding || created.historyCompacted);

    json::Json written = json::parse(read(file_));
    EXPECT_EQ(written["schemaVersion"], 2);
    EXPECT_EQ(written["records"], json::Json::object());
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The second call must find the ledger on disk. Creating another one would bring a new salt
    // and id, and the two would not compare equal.
    EXPECT_EQ(s->withLock([&] { return s->loadOrCreate(); }), created);
}

TEST_F(StoreTest, HandWrittenLedgersLoadWhateverTheirFormattingAndAreWrittenBackByteForByte) {
    auto s = store();
    for (const std::string& canonicalText : {kVersion2File, kVersion4File}) {
        // Reformatted: pretty-printed by the generic writer, keys in another order. The digest is taken
        // over the canonical re-serialization, so this still loads.
        putText(json::parse(canonicalText).dump(2));
        // Loading accepts the odd layout, and the save below then restores the canonical one, so
        // the text on disk ends up equal to the constant it was made from.
        std::optional<TrialLedger> loaded = s->withLock([&] { return s->load(); });
        ASSERT_TRUE(loaded);
        s->withLock([&] { s->save(*loaded, nullptr); });
        EXPECT_EQ(read(file_), canonicalText);
    }
    // The loop leaves its last text on disk, the version 4 one, and these checks look at single
    // values in it: the quarter of a second is kept and "\/" reads as a plain slash.
    TrialLedger loaded = *s->withLock([&] { return s->load(); });
    EXPECT_EQ(loaded.history->front().at, 786240001.25);
    EXPECT_EQ(loaded.reviewSessions->front().title, "Week 1/2 ไทย");
}

// Builds in code the very ledger that the version 5 constant spells out, so a difference in member
// order, number format or escaping shows up as a difference in bytes.
TEST_F(StoreTest, ALedgerWithEveryOptionalMemberIsWrittenByteForByteAndReadBackAsWritten) {
    TrialLedger ledger = emptyLedger();
    ledger.records[kA].decision = kKeep;
    ledger.records[kB] = DecisionRecord{};
    // The times exercise the number format: 110.125 has an exact binary value, 115 must come out
    // without a decimal point, and 120.3 has no exact binary value and must still be written as
    // 120.3.
    auto c1 = change("00000000-0000-4000-8000-000000000001", kA, 110.125, kSave, std::nullopt, kKeep);
    auto c2 = change("00000000-0000-4000-8000-000000000002", kA, 115, kSave, kKeep, kLater);
    auto c3 = change("00000000-0000-4000-8000-000000000003", kA, 120.3, kSave, kLater, kKeep);
    // Marks the third change as bringing back the choice of the first one; its before is still
    // reviewLater, the decision it replaces.
    c3.recoveredFrom = c1.id;
    auto c4 = change("00000000-0000-4000-8000-000000000004", kB, 130, kSave, std::nullopt, kLater);
    auto c5 = change("00000000-0000-4000-8000-000000000005", kB, 140, kUndo, kLater, std::nullopt);
    c5.undoOf = c4.id;
    ledger.history = {c1, c2, c3, c4, c5};
    for (auto& c : *ledger.history) c.sessionID = kSession;
    // The totals are saved choices 9, recovered choices 1, undos 1 and distinct groups 2. Nine is
    // more than the changes still held add up to, which is allowed because compaction drops old
    // changes while the frozen totals keep counting them.
    ledger.reviewSessions = {{kSession, "Q\"1\\2/3 ไทย", 100.5, 200, ReviewSessionTotals{9, 1, 1, 2}}};
    ledger.historyCompacted = true;
    // The rich ledger's receipt fits here because both ledgers have the same id and scope and hold
    // the groups A and B.
    ledger.activeBinding = richLedger().activeBinding;

    auto s = store();
    s->withLock([&] { s->save(ledger, nullptr); });
    EXPECT_EQ(read(file_), kVersion5File);
    // The save wrote version 5 to the file but left the caller's ledger alone, so the expected
    // value has to be raised by hand before the comparison.
    ledger.schemaVersion = 5;
    EXPECT_EQ(s->withLock([&] { return s->load(); }), ledger);
    // The same document in another spelling reads as the same ledger.
    putText(json::parse(kVersion5File).dump(1));
    EXPECT_EQ(s->withLock([&] { return s->load(); }), ledger);
}

// Starts from a version 1 ledger and gives each copy a different set of optional members. The
// version written depends on what is present, not on the number the ledger was loaded with:
// nothing extra gives 2, a history gives 3, a session gives 4.
TEST_F(StoreTest, VersionIsDerivedFromTheContentOnEverySave) {
    auto s = store();
    TrialLedger ledger = emptyLedger();
    ledger.schemaVersion = 1;
    // A history, even an empty one, does not belong in a version 1 document.
    ledger.history.reset();
    ledger.records[kA].decision = kKeep;
    putDocument(sealed(toJson(ledger)));
    TrialLedger loaded = *s->withLock([&] { return s->load(); });  // version 1 reads
    EXPECT_EQ(loaded.schemaVersion, 1);

    struct Case {
        const char* name;
        std::function<void(TrialLedger&)> change;
        std::int64_t version;
        bool emptyHistoryWritten;
    };
    const std::vector<Case> cases = {
        {"no history", [](TrialLedger&) {}, 2, false},
        {"history", [](TrialLedger& l) { l.history.emplace(); }, 3, true},
        {"first session only",
         [](TrialLedger& l) {
             // Sets a session and leaves the history absent; the file must still contain an empty
             // history array, as version 4 needs one.
             l.reviewSessions = {{kSession, "S", 100, std::nullopt, {}}};
         },
         4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes its own copy, so a member added by one does not raise the version of
        // the next.
        TrialLedger copy = loaded;
        c.change(copy);
        s->withLock([&] { s->save(copy, nullptr); });
        json::Json written = json::parse(read(file_));
        EXPECT_EQ(written["schemaVersion"], c.version);
        EXPECT_EQ(written.contains("history"), c.emptyHistoryWritten);
        if (c.emptyHistoryWritten) {
            EXPECT_EQ(written["history"], json::Json::array());
        }
    }
}

// A save remembers the ledger it wrote for the next reading: that ledger is the file's, as a store that
// never saw the save decodes it, after the save derived the version and compacted the history.
TEST_F(StoreTest, TheNextReadingAfterASaveServesTheLedgerAsTheFileHoldsIt) {
    TrialLedger ledger = emptyLedger();
    // A number that no longer fits once changes are recorded; the save has to derive the right
    // one.
    ledger.schemaVersion = 1;
    // 40 changes of one group: 8 over the 32 a group keeps.
    for (int i = 0; i < 40; ++i) ledger.recordChange(i % 2 ? kLater : kKeep, kA, 100 + i);
    // Set without recording a change, which is allowed: a decided record needs no history, only an
    // undecided one does.
    ledger.records[kB].decision = kKeep;
    auto s = store();
    s->readingClock = [] { return timespec{0, 0}; };  // no change time settled: the bytes are compared
    s->withLock([&] { s->save(ledger, nullptr); });
    const std::shared_ptr<const TrialLedger> served = s->withLock([&] { return s->loadShared(); });
    ASSERT_TRUE(served);
    // Version 5 follows from the compaction, which marks the ledger as having dropped changes.
    EXPECT_EQ(served->schemaVersion, 5);
    EXPECT_EQ(served->history->size(), 32u);
    EXPECT_EQ(served->history->front().before, kLater);  // the 9th change, from reviewLater back to keepBoth
    // This store did not see the save, so what it returns is decoded from the bytes on disk.
    auto fresh = store();
    EXPECT_EQ(fresh->withLock([&] { return fresh->load(); }), *served);
    // Served again without a change: the same ledger.
    EXPECT_EQ(s->withLock([&] { return s->loadShared(); }), served);
}

namespace {

// Names which layer turns a document down: the ledger's own rules and digest, the typed decoding
// of a member, the JSON parser, the binding's check, or the store's check of the file.
enum class Refusal { invalidState, decoder, parser, binding, savedInvalid };

// One way to spoil the rich ledger. The function receives the document without its integrity and
// decides by itself whether to seal it, before or after the damage, or not at all.
struct DamageCase {
    const char* name;
    // Returns the file text made from the rich ledger's document.
    std::function<std::string(json::Json)> damage;
    Refusal expected;
};

// Applies the change first and computes the digest afterwards, so the digest matches the damaged
// content and the refusal must come from the rule that the case is about.
std::function<std::string(json::Json)> resealed(std::function<void(json::Json&)> change) {
    return [change](json::Json document) {
        // The document arrives by value, so the change stays within this case and the shared rich
        // document is not altered.
        change(document);
        return json::canonical(sealed(document));
    };
}

void expectRefused(Refusal expected, const std::function<void()>& body) {
    // The first three kinds carry a code that is compared as well; for the decoder and the parser
    // the exception's type is all that is checked.
    switch (expected) {
        case Refusal::invalidState:
            EXPECT_EQ(failureOf<DecisionPolicyError>(body), DecisionPolicyError::invalidState);
            break;
        case Refusal::binding: EXPECT_EQ(failureOf<DecisionBindingError>(body), DecisionBindingError::invalid); break;
        case Refusal::savedInvalid: EXPECT_EQ(failureOf<SavedReviewError>(body), SavedReviewError::invalid); break;
        case Refusal::decoder: EXPECT_THROW(body(), json::JsonDecodeError); break;
        case Refusal::parser: EXPECT_THROW(body(), nlohmann::json::parse_error); break;
    }
}

// Where a rule has a limit, the case picks a value just beyond it: the session runs from 100 to
// 200, so a change at 99 or 201 is refused. Where a case needs another version, it also adjusts
// the members that this version does not allow, so that they do not cause the refusal instead.
std::vector<DamageCase> damageCases() {
    // The lambdas outlive this function inside the returned cases, which is why they capture these
    // strings by copy.
    const std::string a = kA, b = kB;
    return {
        {"a decision changed without a matching integrity",
         [](json::Json d) {
             std::string text = json::canonical(sealed(d));
             // Keys are sorted, so "history" comes before "records" and the first match is the
             // after of the first change. "deadBoth" is no known decision either, yet the expected
             // refusal is invalidState and not the decoder's: the digest is judged before the
             // decisions are decoded.
             auto at = text.find("keepBoth");
             text.replace(at, 8, "deadBoth");
             return text;
         },
         Refusal::invalidState},
        {"a flipped digit in the integrity",
         [](json::Json d) {
             d = sealed(d);
             std::string integrity = d["integrity"];
             // Picks a digit that differs whatever was there, and one that is still lower-case
             // hex, so the digest keeps its form and only its value is wrong.
             integrity[0] = integrity[0] == '0' ? '1' : '0';
             d["integrity"] = integrity;
             return json::canonical(d);
         },
         Refusal::invalidState},
        {"a changed date without a matching integrity",
         [](json::Json d) {
             d = sealed(d);
             // 111 is a legal time, after the session's start and before the next change at 120.
             // Only the digest can tell that it used to be 110.
             d["history"][0]["at"] = 111;
             return json::canonical(d);
         },
         Refusal::invalidState},
        {"no integrity", [](json::Json d) { return json::canonical(d); }, Refusal::invalidState},
        {"not JSON", [](json::Json) { return std::string("{\"schemaVersion\":"); }, Refusal::parser},
        {"an array at the top", [](json::Json) { return std::string("[]"); }, Refusal::invalidState},
        {"an extra top-level key", resealed([](json::Json& d) { d["note"] = 1; }), Refusal::invalidState},
        {"an extra key in a record", resealed([a](json::Json& d) { d["records"][a]["why"] = "x"; }),
         Refusal::invalidState},
        {"an extra key in a change", resealed([](json::Json& d) { d["history"][0]["by"] = "x"; }), Refusal::invalidState},
        {"an extra key in a session", resealed([](json::Json& d) { d["reviewSessions"][0]["note"] = "x"; }),
         Refusal::invalidState},
        {"a binding without its proof", resealed([](json::Json& d) { d["activeBinding"].erase("proof"); }),
         Refusal::invalidState},
        {"a binding of another ledger",
         resealed([](json::Json& d) { d["activeBinding"]["ledgerID"] = "12345678-1234-4234-8234-123456789ABC"; }),
         Refusal::invalidState},
        {"a binding of another scope", resealed([](json::Json& d) { d["activeBinding"]["scope"] = "boundedPhotos"; }),
         Refusal::invalidState},
        {"a binding whose proof is not a digest", resealed([](json::Json& d) { d["activeBinding"]["proof"] = "00"; }),
         Refusal::binding},
        {"a foreign scope", resealed([](json::Json& d) { d["scope"] = "photosLibrary"; }), Refusal::invalidState},
        {"version 6", resealed([](json::Json& d) { d["schemaVersion"] = 6; }), Refusal::invalidState},
        {"version 0", resealed([](json::Json& d) { d["schemaVersion"] = 0; }), Refusal::invalidState},
        {"version 2 with a history", resealed([b](json::Json& d) {
             d["schemaVersion"] = 2;
             // Sessions are not allowed in version 2 either, so they go, and the history is left
             // as the one member too many.
             d.erase("reviewSessions");
             d["history"] = json::Json::array();
             // Without a history B's undecided record would be refused on its own account, so it
             // gets a decision.
             d["records"][b]["decision"] = "keepBoth";
         }),
         Refusal::invalidState},
        {"version 1 with a binding", resealed([b](json::Json& d) {
             d["schemaVersion"] = 1;
             // With sessions and history gone and B decided below, the binding is all that does
             // not fit version 1.
             d.erase("reviewSessions");
             d.erase("history");
             d["records"][b]["decision"] = "keepBoth";
         }),
         Refusal::invalidState},
        {"version 3 with sessions", resealed([](json::Json& d) { d["schemaVersion"] = 3; }), Refusal::invalidState},
        {"version 4 marked compacted", resealed([](json::Json& d) { d["historyCompacted"] = true; }),
         Refusal::invalidState},
        {"historyCompacted false", resealed([](json::Json& d) {
             d["schemaVersion"] = 5;
             // The mark is either true or absent. The version is raised to 5, where the mark is
             // allowed, so that its value alone is at fault.
             d["historyCompacted"] = false;
         }),
         Refusal::invalidState},
        {"version 3 without a history", resealed([](json::Json& d) {
             d["schemaVersion"] = 3;
             d.erase("history");
             d.erase("reviewSessions");
         }),
         Refusal::invalidState},
        {"a salt with an upper-case digit",
         resealed([](json::Json& d) { d["salt"] = "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f"; }),
         Refusal::invalidState},
        {"a record key with an upper-case digit",
         resealed([](json::Json& d) { d["records"][std::string(63, 'c') + "C"]["decision"] = "keepBoth"; }),
         Refusal::invalidState},
        {"an undecided record without history",
         resealed([](json::Json& d) { d["records"][std::string(64, 'd')] = json::Json::object(); }),
         Refusal::invalidState},
        {"a history whose before chain breaks", resealed([](json::Json& d) { d["history"][2]["before"] = "keepBoth"; }),
         Refusal::invalidState},
        {"a history whose end differs from the record",
         resealed([a](json::Json& d) { d["records"][a]["decision"] = "reviewLater"; }), Refusal::invalidState},
        {"a change before 1970", resealed([](json::Json& d) { d["history"][0]["at"] = -978307201; }),
         Refusal::invalidState},
        {"a session with totals in an uncompacted ledger", resealed([](json::Json& d) {
             // The numbers are high enough to cover the changes still held, so it is not their
             // size that is refused but their presence without a compacted history.
             d["reviewSessions"][0]["totals"] = {
                 {"savedChoices", 9}, {"recoveredChoices", 0}, {"undoCount", 9}, {"distinctGroups", 9}};
         }),
         Refusal::invalidState},
        {"an open session with totals", resealed([](json::Json& d) {
             // Version 5 and the compaction mark make frozen totals legal in general; what remains
             // wrong is that the session has no end.
             d["schemaVersion"] = 5;
             d["historyCompacted"] = true;
             d["reviewSessions"][0].erase("endedAt");
             d["reviewSessions"][0]["totals"] = {
                 {"savedChoices", 9}, {"recoveredChoices", 0}, {"undoCount", 9}, {"distinctGroups", 9}};
         }),
         Refusal::invalidState},
        {"frozen totals below the changes still held", resealed([](json::Json& d) {
             d["schemaVersion"] = 5;
             d["historyCompacted"] = true;
             // Only savedChoices is too low: the ledger still holds two saves, while one undo and
             // two groups match exactly.
             d["reviewSessions"][0]["totals"] = {
                 {"savedChoices", 1}, {"recoveredChoices", 0}, {"undoCount", 1}, {"distinctGroups", 2}};
         }),
         Refusal::invalidState},
        {"a frozen undo count below the undos still held", resealed([](json::Json& d) {
             d["schemaVersion"] = 5;
             d["historyCompacted"] = true;
             // The other way round: the remaining numbers are generous, and zero undos contradict
             // the one that is still held.
             d["reviewSessions"][0]["totals"] = {
                 {"savedChoices", 9}, {"recoveredChoices", 9}, {"undoCount", 0}, {"distinctGroups", 9}};
         }),
         Refusal::invalidState},
        {"two open sessions", resealed([](json::Json& d) {
             // Reopens the stored session and adds another without an end; each would be
             // acceptable alone.
             d["reviewSessions"][0].erase("endedAt");
             d["reviewSessions"].push_back(
                 {{"id", "BBBBBBBB-BBBB-4CCC-8DDD-EEEEEEEEEEEE"}, {"title", "Two"}, {"startedAt", 300}});
         }),
         Refusal::invalidState},
        {"a change of a session that is not stored",
         resealed([](json::Json& d) { d["history"][0]["sessionID"] = "CCCCCCCC-BBBB-4CCC-8DDD-EEEEEEEEEEEE"; }),
         Refusal::invalidState},
        {"a change before its session started", resealed([](json::Json& d) { d["history"][0]["at"] = 99; }),
         Refusal::invalidState},
        {"a change after its session ended", resealed([](json::Json& d) { d["history"][2]["at"] = 201; }),
         Refusal::invalidState},
        {"a session title with a tab", resealed([](json::Json& d) { d["reviewSessions"][0]["title"] = "Mor\tning"; }),
         Refusal::invalidState},
        {"a session ending before it started", resealed([](json::Json& d) { d["reviewSessions"][0]["endedAt"] = 99; }),
         Refusal::invalidState},
        {"an unknown decision", resealed([a](json::Json& d) { d["records"][a]["decision"] = "deleteAll"; }),
         Refusal::decoder},
        {"a version written as text", resealed([](json::Json& d) { d["schemaVersion"] = "4"; }), Refusal::decoder},
        {"a lower-case change id",
         resealed([](json::Json& d) { d["history"][0]["id"] = "00000000-0000-4000-8000-00000000000a"; }),
         Refusal::decoder},
    };
}

}  // namespace

TEST_F(StoreTest, DamagedOrForeignLedgersAreRefusedAndLeftAsTheyAre) {
    auto s = store();
    const json::Json rich = toJson(richLedger());
    putDocument(sealed(rich));
    // Shows that the undamaged document loads, so the refusals below are due to the damage and not
    // to the rich ledger itself.
    ASSERT_EQ(s->withLock([&] { return s->load(); }), richLedger());

    for (const DamageCase& c : damageCases()) {
        SCOPED_TRACE(c.name);
        const std::string text = c.damage(rich);
        putText(text);
        // A refused ledger stays refused, for the same reason, for starting a session, and nothing is rewritten.
        expectRefused(c.expected, [&] { s->withLock([&] { return s->load(); }); });
        // Called without withLock because startSession takes the lock itself. It has to read the
        // ledger before adding to it, and so meets the same refusal.
        expectRefused(c.expected, [&] { s->startSession("Evening"); });
        // Whatever refused it, the refusal names the ledger as damaged, for the user to put a copy back or
        // move it aside.
        const std::optional<StoreFileCause> cause = causeOf([&] { s->withLock([&] { return s->load(); }); });
        ASSERT_TRUE(cause);
        EXPECT_EQ(cause->problem(), StoreFileProblem::damagedFile);
        EXPECT_EQ(cause->path(), file_);
        // Compared after three refused attempts, so a repair, a truncation or a rewrite by one of
        // them would show.
        EXPECT_EQ(read(file_), text);
    }
}

// White space around the document is formatting, which the digest over the re-serialization ignores; any
// other byte after it, a NUL included, is not JSON.
TEST_F(StoreTest, BytesAfterTheDocumentAreRefusedUnlessTheyAreWhiteSpace) {
    auto s = store();
    const std::string good = kVersion2File;
    struct Case {
        const char* name;
        std::string appended;
        bool accepted;
    };
    // Strings holding a NUL are built with an explicit length, since a plain literal would end at
    // the NUL and append less than the case says.
    const std::vector<Case> cases = {
        {"line feed", "\n", true},
        {"carriage return and line feed", "\r\n", true},
        {"space and tab", " \t", true},
        {"NUL", std::string(1, '\0'), false},
        {"line feed and NUL", std::string("\n\0", 2), false},
        {"NUL and a second document", std::string("\0{}", 3), false},
        {"a second document", "{}", false},
        {"a letter", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        putText(good);
        // Loading the good text first gives the store a ledger to remember; the longer file that
        // follows must not be answered from that memory.
        const TrialLedger before = *s->withLock([&] { return s->load(); });
        putText(good + c.appended);
        if (c.accepted) {
            EXPECT_EQ(s->withLock([&] { return s->load(); }), before);
        } else {
            expectRefused(Refusal::parser, [&] { s->withLock([&] { return s->load(); }); });
            expectRefused(Refusal::parser, [&] { s->startSession("Evening"); });
            EXPECT_EQ(read(file_), good + c.appended);
        }
    }
}

namespace {

// Two sealed ledgers of the same size that differ in the group they hold.
std::string ledgerText(const std::string& group) {
    // Encoded without going through a store, so a test can place the text on disk behind the
    // store's back. The group tokens have the same length, which is what makes two such texts
    // equal in size.
    TrialLedger ledger = emptyLedger();
    ledger.records[group].decision = kKeep;
    return ledger.encodedWithIntegrity(ReviewScope::synthetic);
}

// The text with one byte of its integrity digest changed: the same size, refused.
std::string damagedText(std::string text) {
    // The search text is 13 characters long, so the position is that of the first digit of the
    // digest.
    const std::size_t at = text.find("\"integrity\":\"") + 13;
    text[at] = text[at] == '0' ? '1' : '0';
    return text;
}

}  // namespace

// A ledger served from memory is the same shared ledger: it is served only while the file keeps the status
// it was read at, and a file changed behind the store's back with the same size is read and checked again.
TEST_F(StoreTest, ARememberedLedgerServesOnlyTheUnchangedFile) {
    // Equal sizes matter because a different size would already give the change away, and the
    // other parts of the file's status would go untested.
    const std::string textA = ledgerText(kA);
    const std::string textB = ledgerText(kB);
    ASSERT_EQ(textA.size(), textB.size());
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::optional<std::string> holds;  // the group of the ledger read afterwards; nothing when refused
    };
    const std::vector<Case> cases = {
        {"written in place, same size, other modification time",
         [&](const fs::path& path) {
             const timespec before = modifiedTime(path);
             put(path, textB);
             // Moving the time back by 100 seconds makes sure that it differs; a rewrite right
             // after the first read could otherwise fall into the same time tick.
             setModifiedTime(path, {before.tv_sec - 100, before.tv_nsec});
         },
         kB},
        {"damaged in place, same size, other modification time",
         [&](const fs::path& path) {
             const timespec before = modifiedTime(path);
             put(path, damagedText(textA));
             setModifiedTime(path, {before.tv_sec - 100, before.tv_nsec});
         },
         std::nullopt},
        {"replaced, same size and modification time",
         [&](const fs::path& path) {
             const timespec before = modifiedTime(path);
             const fs::path next = path.parent_path() / "next.json";
             put(next, textB);
             // Size and modification time now match the old file. The rename still puts another
             // inode at the path, because both files exist at once, and that is left for the store
             // to notice.
             setModifiedTime(next, before);
             fs::rename(next, path);
         },
         kB},
    };
    // One store serves the whole table, so its memory from one case is still there when the next
    // begins.
    auto s = store();
    // Every change time counts as settled.
    s->readingClock = [] { return timespec{::time(nullptr) + 3600, 0}; };
    auto load = [&] { return s->withLock([&] { return s->loadShared(); }); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        putText(textA);
        const std::shared_ptr<const TrialLedger> first = load();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->records.contains(kA));
        // Compares the pointers, not the contents: the second read must hand out the object it
        // already had.
        EXPECT_EQ(load(), first);

        c.change(file_);
        if (c.holds) {
            const std::shared_ptr<const TrialLedger> after = load();
            ASSERT_TRUE(after);
            // A different object is required here, as the remembered one describes bytes that are
            // gone.
            EXPECT_NE(after, first);
            EXPECT_TRUE(after->records.contains(*c.holds));
            EXPECT_FALSE(after->records.contains(kA));
        } else {
            EXPECT_EQ(failureOf<DecisionPolicyError>(load), DecisionPolicyError::invalidState);
            // The refusal forgot the earlier ledger: the damaged file stays refused.
            EXPECT_EQ(failureOf<DecisionPolicyError>(load), DecisionPolicyError::invalidState);
        }
    }
}

// A change time that is too recent could survive a later write within the timestamp granularity, so a
// freshly written file is read again and compared byte for byte; its own saves are read afresh.
TEST_F(StoreTest, AFreshlyWrittenLedgerIsComparedByteForByteOnEveryRead) {
    const std::string textA = ledgerText(kA);
    const std::string textB = ledgerText(kB);
    ASSERT_EQ(textA.size(), textB.size());
    auto s = store();
    // No change time counts as settled.
    s->readingClock = [] { return timespec{0, 0}; };
    // A file system whose time stamps do not move between the writes below: every rewrite in place keeps
    // the file's status whole (device, inode, size and both times).
    s->fileIdentity = [](const struct stat& status) {
        // Keeps device, inode and size from the real status and replaces both times with a
        // constant, so that only the file's bytes can tell the rewrites apart.
        StoredFileIdentity identity = StoredFileIdentity::of(status);
        identity.modified = identity.changed = timespec{1'700'000'000, 0};
        return identity;
    };
    auto load = [&] { return s->withLock([&] { return s->loadShared(); }); };
    putText(textA);
    const std::shared_ptr<const TrialLedger> first = load();
    ASSERT_TRUE(first);
    // The same object comes back even though no time counts as settled: the bytes are read again,
    // found equal, and the decoded ledger is used once more.
    EXPECT_EQ(load(), first);

    // Rewritten in place within the same time tick, with the same size: the other ledger is read, not the
    // remembered one.
    put(file_, textB);
    const std::shared_ptr<const TrialLedger> rewritten = load();
    ASSERT_TRUE(rewritten);
    // Both texts have the same size and the same reported status, so finding B here proves that
    // the contents were compared.
    EXPECT_TRUE(rewritten->records.contains(kB));
    EXPECT_FALSE(rewritten->records.contains(kA));

    // The same status, bytes that do not check: refused.
    put(file_, damagedText(textB));
    EXPECT_EQ(failureOf<DecisionPolicyError>(load), DecisionPolicyError::invalidState);

    putText(textA);
    const std::shared_ptr<const TrialLedger> again = load();
    ASSERT_TRUE(again);
    // The shared ledger is const, so the change is made on a copy and goes back through save.
    TrialLedger changed = *again;
    changed.records[kB].decision = kLater;
    s->withLock([&] { s->save(changed, nullptr); });
    const std::shared_ptr<const TrialLedger> saved = load();
    ASSERT_TRUE(saved);
    // The save leaves the reported times as they were too, and the reading after it must still
    // give the new decision.
    EXPECT_EQ(saved->records.at(kB).decision, kLater);
}

TEST_F(StoreTest, LedgerOfExactlyTheCapIsReadAndOneByteMoreIsRefused) {
    auto s = store();
    std::string text = kVersion2File;
    // Pads with blanks right after the opening brace. White space is outside the digest, so the
    // ledger stays valid at whatever size it is blown up to.
    text.insert(1, static_cast<std::size_t>(TrialDecisionStore::kMaximumBytes) - text.size(), ' ');
    ASSERT_EQ(text.size(), 8u * 1024 * 1024);
    putText(text);
    EXPECT_TRUE(s->withLock([&] { return s->load(); }));
    // The text is still valid JSON with a matching digest; one byte over the 8 MiB is the only
    // thing wrong with it.
    text.insert(1, " ");
    putText(text);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { s->withLock([&] { return s->load(); }); }), SavedReviewError::invalid);
}

TEST_F(StoreTest, LedgerThatIsASymbolicLinkOrAFolderIsRefused) {
    auto s = store();
    fs::create_directories(folder_);
    // The link leads to a perfectly good ledger, so the refusal has to be about the link.
    put(root_ / "elsewhere.json", kVersion2File);
    fs::create_symlink(root_ / "elsewhere.json", file_);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { s->withLock([&] { return s->load(); }); }), SavedReviewError::invalid);
    fs::remove(file_);
    // A dangling link must not count as a missing file, which would read as no ledger and invite a
    // new one to be created.
    fs::create_symlink(root_ / "missing.json", file_);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { s->withLock([&] { return s->load(); }); }), SavedReviewError::invalid);
    fs::remove(file_);
    fs::create_directory(file_);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { s->withLock([&] { return s->load(); }); }), SavedReviewError::invalid);
}

TEST_F(StoreTest, FailedSavesLeaveTheEarlierFile) {
    auto s = store();
    putText(kVersion2File);
    TrialLedger ledger = *s->withLock([&] { return s->load(); });

    TrialLedger broken = ledger;
    // The ledger is checked before anything replaces the file, so the refusal finds the earlier
    // text in place.
    broken.records[kB] = DecisionRecord{};  // undecided without any history
    EXPECT_EQ(failureOf<DecisionPolicyError>([&] { s->withLock([&] { s->save(broken, nullptr); }); }),
              DecisionPolicyError::invalidState);
    EXPECT_EQ(read(file_), kVersion2File);

    TrialLedger changed = ledger;
    changed.records[kA].decision = kLater;
    // The hook runs when the new text is prepared but has not replaced the old one. Throwing there
    // stands for a failure at the last moment before the commit.
    s->beforeCommit = [] { throw std::runtime_error("hook"); };
    EXPECT_THROW(s->withLock([&] { s->save(changed, s->beforeCommit); }), std::runtime_error);
    EXPECT_EQ(read(file_), kVersion2File);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(folder_)) left.push_back(entry.path().filename());
    EXPECT_EQ(left.size(), 2u);  // the ledger and the lock file, no pending file
}

// A change made through the store is made on its own memory of the ledger when no reader shares it, so
// a ledger a reader still holds never changes under it, and a change or write that fails leaves the file
// and every later reading as they were.
TEST_F(StoreTest, AChangeThroughTheStoreLeavesHeldLedgersAndAfterAFailureTheFileAndReadingsAsTheyWere) {
    // The flags say what to expect: whether an outside reader keeps the ledger alive, whether the
    // call must throw, and whether the file must hold the new decision afterwards. The change
    // returns true when it altered something and false when there is nothing to write.
    struct Case {
        const char* name;
        bool readerHolds;
        std::function<bool(TrialLedger&)> change;
        BeforeCommit hook;
        bool fails;
        bool written;
    };
    const auto later = [](TrialLedger& l) {
        l.records[kA].decision = kLater;
        return true;
    };
    const std::vector<Case> cases = {
        {"a reader holds the ledger", true, later, nullptr, false, true},
        {"no one else holds it", false, later, nullptr, false, true},
        {"the change says it changed nothing", false, [](TrialLedger&) { return false; }, nullptr, false, false},
        {"the change fails half-way", false,
         [](TrialLedger& l) -> bool {
             // The ledger is already altered when the exception comes. If the store worked on its
             // own remembered object, that object may no longer be served.
             l.records[kA].decision = kLater;
             throw std::runtime_error("change");
         },
         nullptr, true, false},
        {"the write fails", false, later, [] { throw std::runtime_error("hook"); }, true, false},
        {"the changed ledger is refused", false,
         [](TrialLedger& l) {
             l.records[kB] = DecisionRecord{};  // undecided without any history
             return true;
         },
         nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = store();
        putText(kVersion2File);
        std::shared_ptr<const TrialLedger> reader = s->withLock([&] { return s->loadShared(); });
        ASSERT_TRUE(reader);
        // A full copy, needed to notice a change made to the object that the reader holds.
        const TrialLedger asRead = *reader;
        // Kept for comparing addresses only; it does not own the ledger and is not dereferenced.
        const TrialLedger* shared = reader.get();
        // Drops the test's share, so that only the store's memory still refers to the ledger and
        // the store is free to change it in place.
        if (!c.readerHolds) reader.reset();
        std::shared_ptr<const TrialLedger> after;
        // The ledger goes straight from loadShared into saveChange. Keeping it in a local variable
        // would count as another holder and defeat the cases without a reader.
        const auto change = [&] { s->withLock([&] { after = s->saveChange(s->loadShared(), c.change, c.hook); }); };
        if (c.fails) {
            EXPECT_ANY_THROW(change());
        } else {
            change();
        }
        if (reader) {
            // The reader's object must still show the old decision although the file has moved on.
            EXPECT_EQ(*reader, asRead);
        }
        // A store without memory tells what reached the disk, which is then the measure for the
        // first store's next reading.
        auto fresh = store();
        const TrialLedger onDisk = *fresh->withLock([&] { return fresh->load(); });
        EXPECT_EQ(onDisk.records.at(kA).decision, c.written ? kLater : kKeep);
        if (!c.written) {
            EXPECT_EQ(read(file_), kVersion2File);
        }
        // The store's next reading is the file's ledger, never a change that did not reach it.
        const std::shared_ptr<const TrialLedger> next = s->withLock([&] { return s->loadShared(); });
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, onDisk);
        if (!c.fails) {
            // Compares pointers: the ledger returned by saveChange is the one the store remembers
            // and serves next, whether or not anything was written.
            EXPECT_EQ(after, next);
        }
        if (!c.fails && !c.written) {
            // With nothing changed, the caller gets back the very object it passed in.
            EXPECT_EQ(after.get(), shared);
        }
    }
}

// A whole library's ledger (12,000 groups, over a megabyte) is checked while its text is written and its
// digest computed while the rest of it is read: the rules and the order of the refusals are a small one's.
TEST_F(StoreTest, AWholeLibraryLedgerIsSavedAndReadByTheSameRulesAsASmallOne) {
    auto s = store();
    putText(kVersion2File);
    TrialLedger ledger = *s->withLock([&] { return s->load(); });
    // Digests of the numbers 0 to 11999 give distinct keys of the required form, 64 lower-case hex
    // digits. Decided records need no history, so the ledger stays at version 2.
    for (int i = 0; i < 12000; ++i) ledger.records[sha256DigestHex(std::to_string(i))].decision = kKeep;

    TrialLedger broken = ledger;
    broken.records[kB] = DecisionRecord{};  // undecided without any history
    EXPECT_EQ(failureOf<DecisionPolicyError>([&] { s->withLock([&] { s->save(broken, nullptr); }); }),
              DecisionPolicyError::invalidState);
    // A title that is not UTF-8 fails the check and could not be written either: the check's refusal comes.
    TrialLedger unwritable = ledger;
    // The byte 0xff does not occur in UTF-8. Checking and writing overlap for a large ledger, and
    // the caller must still see the check's error and not one from the writer.
    unwritable.reviewSessions = {{kSession, "Week \xff", 100, std::nullopt, std::nullopt}};
    EXPECT_EQ(failureOf<DecisionPolicyError>([&] { s->withLock([&] { s->save(unwritable, nullptr); }); }),
              DecisionPolicyError::invalidState);
    // Covers both refused saves above: the small ledger is still there, byte for byte.
    EXPECT_EQ(read(file_), kVersion2File);

    s->withLock([&] { s->save(ledger, nullptr); });
    const std::string written = read(file_);
    // One record takes 91 bytes with its key and comma, so 12,000 of them come to 1,092,000, just
    // above the 1,048,576 asked for here.
    ASSERT_GT(written.size(), std::size_t{1} << 20);
    auto reread = store();
    EXPECT_EQ(*reread->withLock([&] { return reread->load(); }), ledger);

    // One decision changed and the digest left: still canonical, refused by its digest.
    std::string changed = written;
    // Searching from the end picks the last record, so the altered bytes lie far into the text and
    // not in the part that is read first.
    const std::size_t at = changed.rfind(R"({"decision":"keepBoth"})");
    ASSERT_NE(at, std::string::npos);
    // 23 is the length of the text being replaced. The result keeps its sorted, compact form, and
    // without the digest it would pass as a valid ledger.
    changed.replace(at, 23, R"({"decision":"reviewLater"})");
    putText(changed);
    auto fresh = store();
    EXPECT_EQ(failureOf<DecisionPolicyError>([&] { fresh->withLock([&] { return fresh->load(); }); }),
              DecisionPolicyError::invalidState);
    EXPECT_EQ(read(file_), changed);
}

// A key is the HMAC-SHA256 of the group's identity, with the salt's 32 decoded bytes as the secret
// key, written as 64 hex digits. The same group therefore gets the same key within one ledger and
// another key under another salt.
TEST(TrialLedgerKeys, RecordKeysAreSaltedDigestsOfTheIdentity) {
    TrialLedger ledger = emptyLedger();
    // python3: hmac.new(bytes(range(32)), b"group-one", hashlib.sha256).hexdigest()
    EXPECT_EQ(ledger.recordKey("group-one"), "48f29fa471eb118eef3294f3d452aaf446f4340310307bbb3f21ec4f9276ea6d");
    EXPECT_EQ(ledger.recordKey("group-one"), ledger.recordKey("group-one"));
    TrialLedger other = emptyLedger();
    other.salt = std::string(64, 'f');
    EXPECT_NE(other.recordKey("group-one"), ledger.recordKey("group-one"));
    // 1024 bytes is still accepted, and the key's length does not depend on that of the identity.
    EXPECT_EQ(ledger.recordKey(std::string(1024, 'x')).size(), 64u);

    // Refused identities: an empty one, one of 1025 bytes, one with a control character, one with
    // an invisible zero-width space, and one that is not UTF-8. The literal before "b" is split
    // because b is a hex digit and would otherwise be read as part of the escape.
    for (const std::string& identity : {std::string(), std::string(1025, 'x'), std::string("a\tb"),
                                        std::string("a\xE2\x80\x8B"
                                                    "b"),
                                        std::string("\xFF")}) {
        SCOPED_TRACE(identity);
        EXPECT_EQ(failureOf<DecisionPolicyError>([&] { ledger.recordKey(identity); }), DecisionPolicyError::invalidGroup);
    }
    // The identity is fine this time and the salt is not, as it contains upper-case digits. The
    // error therefore blames the ledger's state and not the group.
    other.salt = "000102030405060708090A0B0C0D0E0F101112131415161718191a1b1c1d1e1f";
    EXPECT_EQ(failureOf<DecisionPolicyError>([&] { other.recordKey("group-one"); }), DecisionPolicyError::invalidState);
}
