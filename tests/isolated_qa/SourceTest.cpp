// The isolated source: one enumeration locks the verified inventory; each original is read once and must
// match its record; nothing is answered for an asset not yet read; a changed account or library fails
// every operation, and every failure reaches the caller as engineRejected.
#include <gtest/gtest.h>

#include "StoreCore/Shared/ReviewTypes.h"
#include "tests/isolated_qa/SourceFakes.h"
#include "tests/support/FailureOf.h"

namespace lumasift::testing {
namespace {

// Fixes the expected error type to ReviewFailure, so a test can compare a rejection by value. The
// one test that expects the guard's own error calls failureOf with IsolatedTestError instead.
ReviewFailure rejection(const std::function<void()>& body) { return failureOf<ReviewFailure>(body); }

// Every operation of the source on one asset, by name.
std::vector<std::pair<std::string, std::function<void()>>> everyOperation(IsolatedHarness& h, const std::string& id) {
    // The closures below keep references to the harness and its source, so the returned list must
    // not outlive h. The ID and the asset source are captured by value.
    auto& s = *h.source;
    // Taken straight from the fake through sourceOf, which records no call. Building the list
    // therefore leaves library->calls untouched, and tests can still assert that it is empty.
    const NativeAssetSource source = h.library->sourceOf(id);
    // The order matters: the test that compares the fake's recorded calls expects them in this
    // sequence.
    return {
        {"snapshot", [&h, id] { h.read(id); }},
        {"identity", [&s, id] { s.identity(id); }},
        {"albumLibraryBinding", [&s] { s.albumLibraryBinding(); }},
        {"source", [&s, id] { s.source(id, "photo-original-v1"); }},
        {"presentation", [&s, id] { s.presentation(id); }},
        {"verifyUnchanged", [&s, source] { s.verifyUnchanged(source); }},
        {"verifyAllUnchanged", [&s, source] { s.verifyAllUnchanged({source}); }},
        {"thumbnailPNG", [&s, id] { s.thumbnailPNG(id); }},
    };
}

TEST(IsolatedReadOnlyQASource, EnumeratesTheLockedAssetsOnceInNativeIDOrder) {
    IsolatedHarness h;
    const auto listed = h.source->descriptors({});
    ASSERT_EQ(listed.size(), 6u);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        // The inventory lists ASSET-6 first; the descriptors come sorted.
        EXPECT_EQ(listed[i].nativeID, "ASSET-" + std::to_string(i + 1) + "/L0/001");
        // Compares the whole descriptor, so the "images" value and the three false flags are
        // pinned along with the ID.
        EXPECT_EQ(listed[i], IsolatedHarness::descriptor(listed[i].nativeID));
        EXPECT_FALSE(listed[i].favorite.has_value());
    }
    EXPECT_EQ(h.source->locked().size(), 6u);
    // The fake records "descriptors" when its own enumeration is called, so an empty list shows
    // that the answer came from the locked inventory.
    EXPECT_TRUE(h.library->calls.empty());
    // Nothing has changed since the first call; a second enumeration is refused for being the
    // second.
    EXPECT_EQ(rejection([&] { h.source->descriptors({}); }), ReviewFailure::engineRejected);
}

TEST(IsolatedReadOnlyQASource, AFailedFirstEnumerationLeavesTheSourceUnlocked) {
    IsolatedHarness h;
    h.account.consoleUID.reset();
    EXPECT_EQ(rejection([&] { h.source->descriptors({}); }), ReviewFailure::engineRejected);
    EXPECT_TRUE(h.source->locked().empty());
    // The guard's own error is what verify() reports; the requirement hid it.
    EXPECT_EQ(failureOf<IsolatedTestError>([&] { h.source->verify(); }), IsolatedTestError::wrongConsole);
    // With the account restored, the same source enumerates normally, so the failed attempt did
    // not use up its single enumeration.
    h.account = testAccount();
    EXPECT_EQ(h.source->descriptors({}).size(), 6u);
}

TEST(IsolatedReadOnlyQASource, AnApprovalOfAnotherCorpusIsRefusedBeforeTheInventoryIsRead) {
    // As long as a SHA-256 digest in hex but not the expected one. The harness still passes the
    // right corpus, so only the approval is wrong.
    IsolatedHarness h(std::string(64, 'a'));
    EXPECT_EQ(rejection([&] { h.source->verify(); }), ReviewFailure::engineRejected);
    EXPECT_EQ(rejection([&] { h.source->descriptors({}); }), ReviewFailure::engineRejected);
    EXPECT_EQ(h.inventoryReads, 0);
}

TEST(IsolatedReadOnlyQASource, EachOriginalIsReadOnceUnderTheCapWithAccountAndInventoryCheckedAroundTheRead) {
    IsolatedHarness h;
    h.source->descriptors({});
    // Enumerating already read the account and the inventory, so the counts are compared as
    // differences from here.
    const int accountBefore = h.accountReads;
    const int inventoryBefore = h.inventoryReads;
    // Starts at a value no count can take, so the check below also fails if the hook never ran.
    int inventoryDuringRead = -1;
    h.library->duringCall = [&] { inventoryDuringRead = h.inventoryReads; };

    const auto read = h.read("ASSET-1/L0/001");
    EXPECT_EQ(read.sha256, approvedCorpus().records[0].sha256);
    // One full verification before the read and one after: account, inventory, account each time.
    EXPECT_EQ(inventoryDuringRead, inventoryBefore + 1);
    EXPECT_EQ(h.inventoryReads, inventoryBefore + 2);
    EXPECT_EQ(h.accountReads, accountBefore + 4);
    EXPECT_EQ(h.source->checked(), (std::set<std::string>{"ASSET-1/L0/001"}));

    EXPECT_EQ(rejection([&] { h.read("ASSET-1/L0/001"); }), ReviewFailure::engineRejected);
    // The fake records the limit without enforcing it, so this read succeeds although the original
    // has 1,476 bytes.
    h.read("ASSET-2/L0/001", 1'000);
    // The library gets the smaller of the caller's limit and 1,048,576: the default 10,000,000 is
    // cut to the cap, while 1,000 passes unchanged. The refused second read of ASSET-1 left no
    // entry.
    EXPECT_EQ(h.library->byteLimits, (std::vector<std::int64_t>{1'048'576, 1'000}));
    // An asset outside the lock never reaches the library.
    EXPECT_EQ(rejection([&] { h.read("ASSET-9/L0/001"); }), ReviewFailure::engineRejected);
    EXPECT_EQ(h.library->byteLimits.size(), 2u);
}

TEST(IsolatedReadOnlyQASource, AnOriginalThatDiffersFromItsRecordOrAChangeDuringTheReadLeavesTheAssetUnread) {
    IsolatedHarness h;
    h.source->descriptors({});
    // The size becomes 1,471 instead of 1,470 while the digest still matches, so the size alone
    // must cause the rejection.
    h.library->originals["ASSET-1/L0/001"].byteCount += 1;
    EXPECT_EQ(rejection([&] { h.read("ASSET-1/L0/001"); }), ReviewFailure::engineRejected);
    // The reverse case: the size stays right and the digest is that of another corpus photo.
    h.library->originals["ASSET-2/L0/001"].sha256 = approvedCorpus().records[0].sha256;
    EXPECT_EQ(rejection([&] { h.read("ASSET-2/L0/001"); }), ReviewFailure::engineRejected);
    // The console user changes while the original is being read.
    h.library->duringCall = [&] { h.account.consoleUID = 0; };
    // This original matches its record and the check before the read passes; only the check after
    // it sees console user 0. The case comes last because the account stays changed.
    EXPECT_EQ(rejection([&] { h.read("ASSET-3/L0/001"); }), ReviewFailure::engineRejected);
    EXPECT_TRUE(h.source->checked().empty());
}

TEST(IsolatedReadOnlyQASource, NothingIsAnsweredForAnAssetBeforeItsOriginalWasRead) {
    IsolatedHarness h;
    h.source->descriptors({});
    const std::string id = "ASSET-4/L0/001";
    for (const auto& [name, operation] : everyOperation(h, id)) {
        // snapshot is itself the read that unlocks the others, and albumLibraryBinding names no
        // asset, so neither belongs in this check.
        if (name == "snapshot" || name == "albumLibraryBinding") continue;
        EXPECT_EQ(rejection(operation), ReviewFailure::engineRejected) << name;
    }
    EXPECT_TRUE(h.library->calls.empty());

    h.read(id);
    // snapshot is left out because an original can be read only once. albumLibraryBinding does run
    // here, but the fake counts it in bindingCalls, so it is absent from the call list below.
    for (const auto& [name, operation] : everyOperation(h, id)) {
        if (name == "snapshot") continue;
        EXPECT_NO_THROW(operation()) << name;
    }
    // The batch check goes to the library one source at a time.
    EXPECT_EQ(h.library->calls,
              (std::vector<std::string>{"snapshot " + id, "identity " + id, "source " + id, "presentation " + id,
                                        "verifyUnchanged " + id, "verifyUnchanged " + id, "thumbnailPNG " + id}));
}

TEST(IsolatedReadOnlyQASource, AnEmptyBatchCheckSucceedsEvenUnlockedAndLibraryErrorsBecomeRejections) {
    IsolatedHarness h;
    EXPECT_NO_THROW(h.source->verifyAllUnchanged({}));
    // An empty batch returns before even the account is read, which is why it needs no lock.
    EXPECT_EQ(h.accountReads, 0);
    EXPECT_EQ(rejection([&] { h.source->albumLibraryBinding(); }), ReviewFailure::engineRejected);

    h.source->descriptors({});
    h.read("ASSET-1/L0/001");
    // The fake now throws NativeReviewError::stale, which must reach the caller as a
    // ReviewFailure.
    h.library->failIdentity = true;
    EXPECT_EQ(rejection([&] { h.source->identity("ASSET-1/L0/001"); }), ReviewFailure::engineRejected);
    // A presentation is dropped when the library changed while it was made.
    h.library->duringCall = [&] { h.inventory.pop_back(); };
    EXPECT_EQ(rejection([&] { h.source->presentation("ASSET-1/L0/001"); }), ReviewFailure::engineRejected);
}

TEST(IsolatedReadOnlyQASource, AnyChangeOfTheLibraryAfterTheLockFailsEveryOperation) {
    struct Change {
        std::string name;
        std::function<void(std::vector<ReadOnlyQAAsset>&)> change;
        bool refusedFromTheStart;  // false: a valid inventory, only different from the locked one
    };
    // The inventory is listed in reverse, so v[0] is ASSET-6 and v[5] is ASSET-1. Except for "five
    // assets", which drops ASSET-1, the changes alter or add other entries, yet operations on
    // ASSET-1 must still fail.
    const std::vector<Change> changes = {
        {"ineligible asset", [](auto& v) { v[0].eligible = false; }, true},
        {"empty revision", [](auto& v) { v[1].revision.clear(); }, true},
        {"seventh asset",
         [](auto& v) {
             // The copy gets an ID of its own, so this is not the duplicate-ID case, though it
             // still repeats the file name QA-06.png.
             v.push_back(v[0]);
             v.back().nativeID = "ASSET-7/L0/001";
         },
         true},
        {"five assets", [](auto& v) { v.pop_back(); }, true},
        {"native ID twice", [](auto& v) { v[1].nativeID = v[0].nativeID; }, true},
        {"width off by one", [](auto& v) { v[2].width += 1; }, true},
        {"height off by one", [](auto& v) { v[3].height -= 1; }, true},
        {"file not in the corpus", [](auto& v) { v[4].filename = "QA-07.png"; }, true},
        {"file name twice", [](auto& v) { v[4].filename = v[5].filename; }, true},
        {"other revision", [](auto& v) { v[1].revision = "other"; }, false},
        {"another native ID", [](auto& v) { v[2].nativeID = "ASSET-0/L0/001"; }, false},
    };
    for (const auto& [name, change, refusedFromTheStart] : changes) {
        IsolatedHarness h;
        h.source->descriptors({});
        // Without this read, operations such as identity would be rejected as unread whatever the
        // inventory held.
        h.read("ASSET-1/L0/001");
        change(h.inventory);
        for (const auto& [operation, body] : everyOperation(h, "ASSET-1/L0/001")) {
            EXPECT_EQ(rejection(body), ReviewFailure::engineRejected) << name << ": " << operation;
        }
        EXPECT_EQ(rejection([&] { h.source->revalidate(); }), ReviewFailure::engineRejected) << name;
        // The same inventory from the start is never locked.
        if (!refusedFromTheStart) continue;
        // A new harness is needed because h has already enumerated and would refuse a second time
        // regardless of the change.
        IsolatedHarness fresh;
        change(fresh.inventory);
        EXPECT_EQ(rejection([&] { fresh.source->descriptors({}); }), ReviewFailure::engineRejected) << name;
        EXPECT_TRUE(fresh.source->locked().empty()) << name;
    }
}

TEST(ReadOnlyQAScanPermit, IsConsumedOnce) {
    ReadOnlyQAScanPermit permit;
    EXPECT_FALSE(permit.consumed());
    permit.consume();
    EXPECT_TRUE(permit.consumed());
    EXPECT_EQ(rejection([&] { permit.consume(); }), ReviewFailure::engineRejected);
    // The refused second attempt does not reset the permit.
    EXPECT_TRUE(permit.consumed());
}

}  // namespace
}  // namespace lumasift::testing
