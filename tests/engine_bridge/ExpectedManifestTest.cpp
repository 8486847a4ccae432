/*
 * Exercises a manifest that stores one row per scanned resource in a database file and later
 * checks an engine report against those rows. The tests build small resources, insert them through
 * the fixture, derive a matching report from the same resources, and then alter one thing so that
 * a refusal has one cause. Rows must go in before a report is built, because the report takes its
 * counts from the manifest. Some tests open the file on a second connection, to look at what was
 * stored or to change it without the manifest's knowledge.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "FakeHelper.h"
#include "Lumasift_Direct/Engine/LibraryExpectedManifest.h"
#include "ReportFixtures.h"
#include "StoreCore/Shared/Hex.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

using namespace lumasift::testing;

// Also used for the second open of an existing manifest, so that refusal cannot come from a
// different key.
const Bytes kKey(32, 0x21);

// Two resources with the same digest seed stand for identical copies, while different names keep
// their identifiers and paths apart.
struct Resource {
    std::string name;    // asset and resource identifiers derive from it
    std::string digest;  // a seed of the content digest
    // A set, so the names of the missing fields come out sorted and without repeats.
    std::set<std::string> gaps;
};

// Depends on nothing but its argument, so a test can call it again to get the identifiers of a row
// it inserted earlier. The size varies with the length of the name: "a1" gives 1002 bytes and "c"
// gives 1001.
PhotoResourceSnapshot snapshotOf(const Resource& r) {
    PhotoResourceSnapshot snapshot;
    snapshot.assetID = hexOf("asset-" + r.name);
    snapshot.resourceID = hexOf("resource-" + r.name);
    snapshot.cachePath = "W/" + r.name + ".jpg";
    snapshot.sha256 = hexOf(r.digest);
    snapshot.byteCount = 1000 + static_cast<std::int64_t>(r.name.size());
    return snapshot;
}

// Takes its values from snapshotOf, so the member agrees with the row inserted for the same
// resource. The member's own digest stays unset unless ownDigest is true, which lets tests cover
// both forms.
PreviewMember memberOf(const Resource& r, bool ownDigest = false) {
    auto snapshot = snapshotOf(r);
    PreviewMember member;
    member.assetID = snapshot.assetID;
    member.resourceID = snapshot.resourceID;
    member.cachePath = snapshot.cachePath;
    member.byteCount = snapshot.byteCount;
    member.missingMetadata.assign(r.gaps.begin(), r.gaps.end());
    if (ownDigest) member.resourceSHA256 = snapshot.sha256;
    return member;
}

// Derives the similarity from the distance as a share of 64, so the two agree: the default
// distance 3 gives 100 * (1 - 3/64) = 95.3125. The caller states the copy count, which has to be
// the number of rows with that digest.
PreviewMember similarOf(const Resource& r, std::int64_t copies, std::int64_t distance = 3) {
    PreviewMember member = memberOf(r, true);
    member.distance = distance;
    member.similarity = 100.0 * (1.0 - static_cast<double>(distance) / 64.0);
    member.exactCopyCount = copies;
    return member;
}

// The decision depends on the members: one member with missing metadata is enough to turn it into
// unknown and keep_both. Otherwise the decision set by exactGroup stays.
PreviewGroup exactOf(const std::string& digestSeed, std::vector<PreviewMember> members) {
    PreviewGroup group = exactGroup(hexOf(digestSeed), std::move(members));
    bool missing = false;
    for (const auto& m : group.members) missing = missing || !m.missingMetadata.empty();
    if (missing) group.decision = {"unknown", false, "keep_both"};
    return group;
}

class ExpectedManifestTest : public ::testing::Test {
protected:
    // Each test starts on a fresh folder, which matters because the constructor refuses a folder
    // that already holds a manifest.
    void SetUp() override { manifest_.emplace(folder_.path(), kKey); }

    void insertAll(const std::vector<Resource>& resources) {
        for (const auto& r : resources) manifest_->insert(snapshotOf(r), r.gaps);
    }
    // Reads the row count at the moment of the call, so a report built before insertAll would
    // carry the wrong totals.
    PreviewReport reportOf(std::vector<PreviewGroup> exact, std::vector<PreviewGroup> similar = {}) {
        PreviewReport r = report(manifest_->count(), std::move(exact), std::move(similar));
        r.nearSettings = kLiveNearSettings;
        return r;
    }
    // Turns the outcome of verify into a bool. A refusal must carry engineRejected, or the test
    // fails even where false was expected; an exception of another type passes through and fails
    // the test as well.
    bool verifies(const PreviewReport& report) {
        try {
            manifest_->verify(report);
            return true;
        } catch (const Failure<ReviewFailure>& failure) {
            EXPECT_EQ(failure.code(), ReviewFailure::engineRejected);
            return false;
        }
    }
    // Opens a new connection on each call, to the same file that the manifest has open.
    sqlite::Database raw() { return sqlite::Database(folder_.path() / LibraryExpectedManifest::kFileName); }

    // Declared before the manifest so that it is destroyed after it, and the database is closed
    // before its folder goes.
    TempFolder folder_;
    std::optional<LibraryExpectedManifest> manifest_;
};

TEST_F(ExpectedManifestTest, IsAPrivateNewFile) {
    struct stat info {};
    ASSERT_EQ(::stat((folder_.path() / LibraryExpectedManifest::kFileName).c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    try {
        LibraryExpectedManifest again(folder_.path(), kKey);
        FAIL() << "an existing manifest was opened again";
    } catch (const Failure<LibraryIndexFailure>& failure) {
        EXPECT_EQ(failure.code(), LibraryIndexFailure::operationFailed);
    }
}

// A page takes consecutive slots from its start slot, and one bad descriptor must keep the whole
// page out.
TEST_F(ExpectedManifestTest, RecordsPagesWholeOrNotAtAll) {
    auto page = [](std::vector<std::string> ids) {
        std::vector<LibraryAssetDescriptor> out;
        for (auto& id : ids) {
            LibraryAssetDescriptor descriptor;
            descriptor.nativeID = id;
            descriptor.kind = "images";
            out.push_back(descriptor);
        }
        return out;
    };
    manifest_->recordSeen(page({"n/1", "n/2", "n/3"}), 256);
    // An empty page uses up no slot: 259 is still free for the page recorded at the end.
    manifest_->recordSeen({}, 259);
    auto expectSlots = [&](std::vector<std::int64_t> expected) {
        auto db = raw();
        auto statement = db.prepare("SELECT slot,asset FROM seen ORDER BY slot");
        std::vector<std::int64_t> slots;
        while (statement.next()) {
            slots.push_back(statement.columnInt64(0));
            // The column holds a 64-digit lowercase hex value, not the native identifier such as
            // "n/1".
            EXPECT_TRUE(isLowerHex64(statement.columnText(1)));
        }
        EXPECT_EQ(slots, expected);
    };
    expectSlots({256, 257, 258});
    EXPECT_EQ(raw().prepare("SELECT asset FROM seen WHERE slot=256").next(), true);

    // The first page repeats an identifier within itself, the second brings back one already
    // stored at slot 256. Both begin with an acceptable descriptor, so a page written row by row
    // would leave slot 259 behind.
    const std::vector<std::vector<LibraryAssetDescriptor>> broken = {page({"n/4", "n/4"}), page({"n/5", "n/1"})};
    for (const auto& p : broken) {
        try {
            manifest_->recordSeen(p, 259);
            FAIL() << "an inconsistent page was recorded";
        } catch (const Failure<LibraryScanError>& failure) {
            EXPECT_EQ(failure.code(), LibraryScanError::invalidEnumeration);
        }
    }
    // The identifier is new here, but slot 258 already belongs to n/3.
    EXPECT_EQ(failureOf<LibraryScanError>([&] { manifest_->recordSeen(page({"n/6"}), 258); }),
              LibraryScanError::invalidEnumeration);
    expectSlots({256, 257, 258});
    // Slot 259 can still be taken, so the refused pages left neither a row nor an unfinished
    // write.
    manifest_->recordSeen(page({"n/7"}), 259);
    expectSlots({256, 257, 258, 259});
}

TEST_F(ExpectedManifestTest, RefusesASecondRowForTheSamePathAssetOrResource) {
    insertAll({{"a", "A", {}}});
    // Each snapshot is valid apart from the one value it shares with the stored row, so each
    // refusal tests one uniqueness rule.
    auto samePath = snapshotOf({"b", "B", {}});
    samePath.cachePath = snapshotOf({"a", "A", {}}).cachePath;
    auto sameAsset = snapshotOf({"c", "C", {}});
    sameAsset.assetID = snapshotOf({"a", "A", {}}).assetID;
    for (const auto& snapshot : {samePath, sameAsset}) {
        try {
            manifest_->insert(snapshot, {});
            FAIL() << "a repeated row was inserted";
        } catch (const Failure<LibraryIndexFailure>& failure) {
            EXPECT_EQ(failure.code(), LibraryIndexFailure::operationFailed);
        }
    }
    EXPECT_EQ(manifest_->count(), 1);
}

TEST_F(ExpectedManifestTest, ExactGroupsAreExactlyTheDuplicatedDigests) {
    const Resource a1{"a1", "A", {"title"}}, a2{"a2", "A", {"keywords", "title"}}, b{"b", "B", {}};
    insertAll({a1, a2, b});
    // A member may state its own digest or leave it out; here a2 states it and a1 does not.
    EXPECT_TRUE(verifies(reportOf({exactOf("A", {memberOf(a1), memberOf(a2, true)})})));
    // Digest A has two rows, so a report without groups hides a duplicate.
    EXPECT_FALSE(verifies(reportOf({})));
    // Digest B has a single row, so no exact group may exist for it.
    EXPECT_FALSE(
        verifies(reportOf({exactOf("A", {memberOf(a1), memberOf(a2)}), exactOf("B", {memberOf(b), memberOf(a1)})})));

    // Counts must equal the rows.
    auto report = reportOf({exactOf("A", {memberOf(a1), memberOf(a2)})});
    report.resourceCount = 4;
    EXPECT_FALSE(verifies(report));
    // Puts the first count right again, so that the next refusal rests on the asset count alone.
    report.resourceCount = 3;
    report.assetCount = 2;
    EXPECT_FALSE(verifies(report));

    // Missing metadata is compared as a set.
    auto reordered = memberOf(a2);
    // The names come sorted from the set, so reversing them gives title before keywords.
    std::reverse(reordered.missingMetadata.begin(), reordered.missingMetadata.end());
    EXPECT_TRUE(verifies(reportOf({exactOf("A", {memberOf(a1), reordered})})));
    auto extra = memberOf(a2);
    extra.missingMetadata.push_back("albums");
    EXPECT_FALSE(verifies(reportOf({exactOf("A", {memberOf(a1), extra})})));

    // A member that names no row, or carries another path or size.
    auto stranger = memberOf({"z", "A", {}});
    EXPECT_FALSE(verifies(reportOf({exactOf("A", {memberOf(a1), stranger})})));
    auto moved = memberOf(a2);
    moved.cachePath = "W/elsewhere.jpg";
    EXPECT_FALSE(verifies(reportOf({exactOf("A", {memberOf(a1), moved})})));
    auto resized = memberOf(a2);
    resized.byteCount += 1;
    EXPECT_FALSE(verifies(reportOf({exactOf("A", {memberOf(a1), resized})})));
}

TEST_F(ExpectedManifestTest, SeveralDuplicatedDigestsMatchInAnyGroupOrder) {
    const Resource a1{"a1", "A", {}}, a2{"a2", "A", {}}, c1{"c1", "C", {}}, c2{"c2", "C", {}}, b{"b", "B", {}};
    // The copies are inserted interleaved, so the rows do not lie next to each other by digest.
    insertAll({c1, b, a1, c2, a2});
    const PreviewGroup groupA = exactOf("A", {memberOf(a1), memberOf(a2)});
    const PreviewGroup groupC = exactOf("C", {memberOf(c1), memberOf(c2)});
    EXPECT_TRUE(verifies(reportOf({groupA, groupC})));
    EXPECT_TRUE(verifies(reportOf({groupC, groupA})));
    EXPECT_FALSE(verifies(reportOf({groupA})));
    EXPECT_FALSE(verifies(reportOf({groupC})));
}

TEST_F(ExpectedManifestTest, AnExactGroupListsEveryRowOfItsDigest) {
    // Three rows of one digest; a group naming two of them matches the duplicated digests, the counts and
    // every member's row, yet leaves a copy out.
    const Resource a1{"a1", "A", {}}, a2{"a2", "A", {}}, a3{"a3", "A", {}};
    insertAll({a1, a2, a3});
    EXPECT_TRUE(verifies(reportOf({exactOf("A", {memberOf(a1), memberOf(a2), memberOf(a3)})})));
    EXPECT_FALSE(verifies(reportOf({exactOf("A", {memberOf(a1), memberOf(a3)})})));
}

TEST_F(ExpectedManifestTest, TwoExactGroupsWithSwappedMembersAreRefused) {
    // Rows A, A, B, B; the engine pairs each A with a B. The per-digest counts still add up and every
    // member's own digest matches its row, but neither group holds identical bytes.
    const Resource a1{"a1", "A", {}}, a2{"a2", "A", {}}, b1{"b1", "B", {}}, b2{"b2", "B", {}};
    insertAll({a1, a2, b1, b2});
    EXPECT_TRUE(verifies(reportOf({exactOf("A", {memberOf(a1, true), memberOf(a2, true)}),
                                   exactOf("B", {memberOf(b1, true), memberOf(b2, true)})})));
    EXPECT_FALSE(verifies(reportOf({exactOf("A", {memberOf(a1, true), memberOf(b1, true)}),
                                    exactOf("B", {memberOf(a2, true), memberOf(b2, true)})})));
    // The same swap with members that claim the group's digest is refused by the row digests.
    auto claimsA = memberOf(b1);
    claimsA.resourceSHA256 = hexOf("A");
    auto claimsB = memberOf(a2);
    claimsB.resourceSHA256 = hexOf("B");
    EXPECT_FALSE(verifies(reportOf({exactOf("A", {memberOf(a1), claimsA}), exactOf("B", {claimsB, memberOf(b2)})})));
}

TEST_F(ExpectedManifestTest, SimilarGroupsMustCarryCopyCountsBlockingAndLiveSettings) {
    const Resource a1{"a1", "A", {}}, a2{"a2", "A", {}}, c{"c", "C", {}}, d{"d", "D", {}};
    insertAll({a1, a2, c, d});
    const auto exact = exactOf("A", {memberOf(a1), memberOf(a2)});
    // Blocked because a1 also belongs to the exact group; its copy count is 2 for the two rows of
    // digest A. The second group holds c and d, which have one row each, and stays free.
    auto blocked = similarGroup("s1", {similarOf(a1, 2), similarOf(c, 1)});
    blocked.blockedByExact = true;
    auto free = similarGroup("s2", {similarOf(c, 1), similarOf(d, 1)});
    free.blockedByExact = false;
    EXPECT_TRUE(verifies(reportOf({exact}, {blocked, free})));

    struct Case {
        const char* name;
        std::function<void(PreviewGroup&)> change;
    };
    // Each case spoils one value of the blocked group. The second member is c, whose correct copy
    // count is 1 and whose digest comes from "C".
    const Case cases[] = {
        {"blocked group marked free", [](PreviewGroup& g) { g.blockedByExact = false; }},
        {"blocking flag missing", [](PreviewGroup& g) { g.blockedByExact.reset(); }},
        {"copy count wrong", [](PreviewGroup& g) { g.members[1].exactCopyCount = 2; }},
        {"copy count missing", [](PreviewGroup& g) { g.members[1].exactCopyCount.reset(); }},
        {"own digest wrong", [](PreviewGroup& g) { g.members[1].resourceSHA256 = hexOf("D"); }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so that changes do not add up.
        auto changed = blocked;
        c.change(changed);
        EXPECT_FALSE(verifies(reportOf({exact}, {changed, free}))) << c.name;
    }
    // Near settings other than the live scan's are refused even when the report is consistent.
    auto slower = free;
    slower.nearSettings = NearSettings{120, 10};
    auto report = reportOf({exact}, {slower});
    report.nearSettings = NearSettings{120, 10};
    // Shows that the report is valid in itself, which leaves the comparison with the live settings
    // as the reason for the refusal.
    EXPECT_NO_THROW(report.validate());
    EXPECT_FALSE(verifies(report));
}

TEST_F(ExpectedManifestTest, ATamperedRowIsRefusedEvenUnderAConsistentReport) {
    const Resource a1{"a1", "A", {}}, a2{"a2", "A", {}};
    insertAll({a1, a2});
    const auto good = reportOf({exactOf("A", {memberOf(a1), memberOf(a2)})});
    // The same report has to pass first, or the refusal after the edit would prove nothing.
    ASSERT_TRUE(verifies(good));
    {
        auto db = raw();
        // The stored body writes a slash as \/, so the search text needs the backslash too. The
        // path keeps its length, and the proof column is left as it was.
        db.exec("UPDATE rows SET body=replace(body,'W\\/a1','W\\/x1') WHERE asset='" + snapshotOf(a1).assetID + "'");
        // Guards the test itself: an update that found no row would leave nothing tampered with.
        ASSERT_EQ(db.changes(), 1);
    }
    EXPECT_FALSE(verifies(good));
}

TEST_F(ExpectedManifestTest, AlteredProofIsRefusedAndAnEmptyManifestMatchesAnEmptyReport) {
    EXPECT_TRUE(verifies(reportOf({})));
    const Resource a1{"a1", "A", {}}, a2{"a2", "A", {}};
    insertAll({a1, a2});
    {
        auto db = raw();
        // Drops the first character of the proof and appends a zero, so the length stays the same
        // and the body is untouched.
        db.exec("UPDATE rows SET proof=substr(proof,2)||'0' WHERE asset='" + snapshotOf(a2).assetID + "'");
    }
    EXPECT_FALSE(verifies(reportOf({exactOf("A", {memberOf(a1), memberOf(a2)})})));

    concurrency::CancellationSource source;
    // Cancelled before verify starts. The altered row would cause a refusal, so the expected
    // exception also shows that cancellation is noticed first.
    source.cancel();
    EXPECT_THROW(manifest_->verify(reportOf({exactOf("A", {memberOf(a1), memberOf(a2)})}), source.token()),
                 CancellationError);
}

TEST(ExpectedManifestBody, IsCompactSortedAndEscapesSlashes) {
    LibraryExpectedManifest::Row row{"a", "r", "W/x.jpg", "d", 5, {"keywords", "title"}};
    // Pins the exact text: keys in alphabetical order rather than the field order of the row, no
    // spaces, and the slash escaped.
    EXPECT_EQ(LibraryExpectedManifest::encodeBody(row),
              R"({"asset":"a","bytes":5,"digest":"d","gaps":["keywords","title"],"path":"W\/x.jpg","resource":"r"})");
}

}  // namespace
}  // namespace lumasift
