// The isolated album provider: every operation verifies the account and fresh evidence first, refuses
// assets and members outside the evidence, and checks the account again after the wrapped call.
#include <gtest/gtest.h>

#include "StoreCore/IsolatedQA/IsolatedAlbumProvider.h"
#include "tests/isolated_qa/IsolatedFixtures.h"
#include "tests/support/FailureOf.h"

namespace lumasift::testing {
namespace {

constexpr const char* kContext = "isolated-photos-library-v1";

// Supplies an account and evidence that pass as they stand; a test breaks one by changing the
// public fields. They are read anew on each request, so a change made while an operation runs is
// seen by the check that follows it.
class FakeEvidence final : public IsolatedEvidenceProvider {
public:
    IsolatedAccountContext account = testAccount();
    // Built by the real matching code, so the starting evidence already has the right context,
    // both confirmations and the six corpus digests by native ID.
    IsolatedLibraryEvidence evidence =
        IsolatedAccountGuard::matchCorpus(corpusDigests(), corpusInventory(), testAccount(), kContext);
    // Counts evidence reads only, not account reads, so a test can tell whether evidence was
    // fetched again or kept from an earlier operation.
    int evidenceReads = 0;

    IsolatedAccountContext accountContext() override { return account; }
    IsolatedLibraryEvidence libraryEvidence(concurrency::CancellationToken) override {
        ++evidenceReads;
        return evidence;
    }
};

// Records the name of each call that gets through and answers from its fields. An empty calls list
// is how the tests prove that a refusal came before the wrapped provider was reached.
class FakeAlbums final : public AlbumExecutionProvider {
public:
    std::vector<std::string> calls;
    std::function<void()> afterCall;  // runs at the end of every call
    std::set<std::string> members;
    // Empty until a test sets it; currentSource() passes only when this matches the source that
    // was asked for, which operations() arranges.
    NativeAssetSource reread;
    AlbumEnvironment environmentAnswer{kContext, AlbumPermission::authorized, true};

    AlbumEnvironment environment(concurrency::CancellationToken) override {
        done("environment");
        return environmentAnswer;
    }
    NativeAssetSource currentSource(const NativeAssetSource&, concurrency::CancellationToken) override {
        done("currentSource");
        return reread;
    }
    std::optional<AlbumCollection> collection(const std::string&, concurrency::CancellationToken) override {
        done("collection");
        // The album is reported as not found, and the isolated provider must pass that answer on
        // without treating it as a failure.
        return std::nullopt;
    }
    std::set<std::string> assetIDs(const std::string&, concurrency::CancellationToken) override {
        done("assetIDs");
        return members;
    }
    // Never calls the reserve callback, which is why operations() can pass nullptr for it.
    void createAlbum(const std::string&, const ReserveIdentity&, concurrency::CancellationToken) override {
        done("createAlbum");
    }
    void addAssets(const std::vector<std::string>&, const std::string&, concurrency::CancellationToken) override {
        done("addAssets");
    }

private:
    // Records the call before running the hook, so the call is counted whatever the hook does. The
    // hook runs before the answer is returned, between the isolated provider's checks before and
    // after the call.
    void done(const char* call) {
        calls.emplace_back(call);
        // Calling an empty std::function would throw, and most tests set no hook.
        if (afterCall) afterCall();
    }
};

// Holds the parts of an isolated provider. The fakes are shared with each provider made here, so
// changing them later still affects it; expected and context are handed over when provider() is
// called, so change those first.
struct Harness {
    std::shared_ptr<FakeEvidence> evidence = std::make_shared<FakeEvidence>();
    std::shared_ptr<FakeAlbums> albums = std::make_shared<FakeAlbums>();
    std::vector<std::string> expected = corpusDigests();
    std::string context = kContext;

    IsolatedAlbumProvider provider() { return IsolatedAlbumProvider(albums, evidence, expected, context); }

    // Gives the source of corpus photo n, counted from 1 to 6: member(1) uses record 0 and the
    // native ID ASSET-1/L0/001, the same ID the evidence uses as its key. An n of 0 would index
    // outside the records.
    NativeAssetSource member(int n) const {
        const auto record = approvedCorpus().records[static_cast<std::size_t>(n - 1)];
        return NativeAssetSource{"ASSET-" + std::to_string(n) + "/L0/001", "photo-original-v1", record.sha256,
                                 record.bytes, "rev"};
    }

    // Every operation, with arguments that pass the checks before the call.
    std::vector<std::pair<std::string, std::function<void(IsolatedAlbumProvider&)>>> operations() {
        const NativeAssetSource one = member(1);
        // Side effect: the wrapped provider now re-reads exactly the source that is asked for. A
        // test that wants a different re-read must set it after calling operations().
        albums->reread = one;
        // The lambdas hold copies of the source and take the provider as an argument, so the same
        // list can run against several providers.
        return {
            {"environment", [](auto& p) { p.environment({}); }},
            {"currentSource", [one](auto& p) { p.currentSource(one, {}); }},
            {"collection", [](auto& p) { p.collection("album", {}); }},
            {"assetIDs", [](auto& p) { p.assetIDs("album", {}); }},
            {"createAlbum", [](auto& p) { p.createAlbum("Review later", nullptr, {}); }},
            {"addAssets", [one](auto& p) { p.addAssets({one.nativeID}, "album", {}); }},
        };
    }
};

// Runs the body and gives the isolation error it failed with, so that a test can compare it with
// the expected one.
IsolatedTestError refusal(const std::function<void()>& body) { return failureOf<IsolatedTestError>(body); }

TEST(IsolatedAlbumProvider, EveryOperationPassesWithTheVerifiedLibraryAndFetchesEvidenceEachTime) {
    Harness h;
    auto provider = h.provider();
    // The same six digests in another order are the expected ones.
    std::reverse(h.expected.begin(), h.expected.end());
    // Gets the digests in reverse while the evidence stays as it was, so it passes only if the
    // comparison ignores order.
    auto reordered = h.provider();
    for (const auto& [name, operation] : h.operations()) {
        EXPECT_NO_THROW(operation(provider)) << name;
        EXPECT_NO_THROW(operation(reordered)) << name;
    }
    // Six operations on two providers make 12 wrapped calls. The same 12 evidence reads mean one
    // for each operation, with nothing cached and no second read after the call.
    EXPECT_EQ(h.albums->calls.size(), 12u);
    EXPECT_EQ(h.evidence->evidenceReads, 12);
}

// Each case is tried on verifyIsolation() and then on all six operations, so an operation that
// left out the check would show up here.
TEST(IsolatedAlbumProvider, IsolationIsCheckedInOrderBeforeTheWrappedProviderIsAsked) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> change;
        IsolatedTestError expected;
    };
    // Changes the first expected digest and the evidence's copy of it alike, so only the form rule refuses.
    auto sameInEvidence = [](Harness& h, const std::function<void(std::string&)>& change) {
        // Edits the map's values in place. This must run before expected[0] itself is changed,
        // because that digest is what the loop looks for.
        for (auto& [id, digest] : h.evidence->evidence.originalDigestsByNativeID) {
            if (digest == h.expected[0]) change(digest);
        }
        change(h.expected[0]);
    };
    // Most cases break a single rule of a harness that otherwise passes. The case with neither
    // confirmation breaks two and pins their order: the library error comes before the cloud
    // error.
    const std::vector<Case> cases = {
        {"not the test account", [](Harness& h) { h.evidence->account.effectiveUID = 0; },
         IsolatedTestError::wrongAccount},
        {"no library confirmation", [](Harness& h) { h.evidence->evidence.systemLibraryReviewed = false; },
         IsolatedTestError::libraryUnverified},
        {"neither confirmation",
         [](Harness& h) { h.evidence->evidence.systemLibraryReviewed = h.evidence->evidence.noCloudReviewed = false; },
         IsolatedTestError::libraryUnverified},
        {"another context", [](Harness& h) { h.evidence->evidence.contextID = "other"; },
         IsolatedTestError::libraryUnverified},
        {"empty expected context",
         [](Harness& h) {
             // Both contexts are emptied so that they still equal each other; only the rule that a
             // context must not be empty can refuse them.
             h.context.clear();
             h.evidence->evidence.contextID.clear();
         },
         IsolatedTestError::libraryUnverified},
        {"no no-cloud confirmation", [](Harness& h) { h.evidence->evidence.noCloudReviewed = false; },
         IsolatedTestError::cloudUnverified},
        // The evidence holds the same digests, so only the count rule refuses.
        {"no expected digests",
         [](Harness& h) {
             h.expected.clear();
             h.evidence->evidence.originalDigestsByNativeID.clear();
         },
         IsolatedTestError::corpusMismatch},
        {"101 expected digests",
         [](Harness& h) {
             // Expected digests and evidence both hold 101 well-formed, equal digests, so the two
             // sides agree and only their number is wrong.
             h.expected.assign(101, std::string(64, 'a'));
             auto& map = h.evidence->evidence.originalDigestsByNativeID;
             map.clear();
             // The IDs have to differ, since the map would otherwise fold the entries into one and
             // the counts would no longer agree.
             for (int i = 0; i < 101; ++i) map["ASSET-" + std::to_string(i) + "/L0/001"] = std::string(64, 'a');
         },
         IsolatedTestError::corpusMismatch},
        {"a digest of 63 digits", [&](Harness& h) { sameInEvidence(h, [](std::string& d) { d.pop_back(); }); },
         IsolatedTestError::corpusMismatch},
        {"an upper-case digest", [&](Harness& h) { sameInEvidence(h, [](std::string& d) { d[0] = 'C'; }); },
         IsolatedTestError::corpusMismatch},
        {"a seventh asset in the evidence",
         [](Harness& h) { h.evidence->evidence.originalDigestsByNativeID["ASSET-7/L0/001"] = std::string(64, 'a'); },
         IsolatedTestError::corpusMismatch},
        {"a native ID with a control character",
         [](Harness& h) {
             auto& map = h.evidence->evidence.originalDigestsByNativeID;
             // Taking the node out allows its key to be changed while the digest stays with it.
             // The entry must exist, because an empty node has no key to set.
             auto node = map.extract("ASSET-1/L0/001");
             // U+200B is a zero-width space that does not show when printed. Count and digests
             // still match, so only the form of the ID can be refused.
             node.key() = "ASSET-1\u200b/L0/001";
             map.insert(std::move(node));
         },
         IsolatedTestError::corpusMismatch},
        {"another digest",
         [](Harness& h) { h.evidence->evidence.originalDigestsByNativeID["ASSET-1/L0/001"] = std::string(64, 'a'); },
         IsolatedTestError::corpusMismatch},
    };
    for (const auto& c : cases) {
        Harness h;
        // Comes before provider(), because some cases change the expected digests or the context
        // that the provider is built from.
        c.change(h);
        auto provider = h.provider();
        EXPECT_EQ(refusal([&] { provider.verifyIsolation({}); }), c.expected) << c.name;
        // The arguments are valid ones from operations(), so the refusal can come only from the
        // isolation check.
        for (const auto& [name, operation] : h.operations()) {
            EXPECT_EQ(refusal([&] { operation(provider); }), c.expected) << c.name << ": " << name;
        }
        EXPECT_TRUE(h.albums->calls.empty()) << c.name;
    }
}

TEST(IsolatedAlbumProvider, AssetsOutsideTheEvidenceAreRefusedBeforeTheCallAndMembersAfterIt) {
    Harness h;
    auto provider = h.provider();
    const std::string one = h.member(1).nativeID;
    // No assets, one asset twice, and a known asset next to a foreign one: a single bad entry
    // refuses the whole list. The first element spells out its type so that the braces after it
    // can be read as the same type.
    for (const std::vector<std::string>& ids : {std::vector<std::string>{}, {one, one}, {one, "OTHER/L0/001"}}) {
        EXPECT_EQ(refusal([&] { provider.addAssets(ids, "album", {}); }), IsolatedTestError::foreignAsset) << ids.size();
    }
    NativeAssetSource otherDigest = h.member(1);
    // The ID and the digest are each in the evidence but belong to different photos, so this fails
    // only if they are checked as a pair.
    otherDigest.digest = h.member(2).digest;
    EXPECT_EQ(refusal([&] { provider.currentSource(otherDigest, {}); }), IsolatedTestError::foreignAsset);
    EXPECT_TRUE(h.albums->calls.empty());

    // An empty album passes; one that also holds a photo outside the evidence fails after the call.
    EXPECT_TRUE(provider.assetIDs("album", {}).empty());
    // One member is a corpus photo and the other is not; a single foreign member is enough to fail
    // the album.
    h.albums->members = {one, "OTHER/L0/001"};
    EXPECT_EQ(refusal([&] { provider.assetIDs("album", {}); }), IsolatedTestError::foreignAsset);
    // The refused call is recorded too: the members are not known until the wrapped provider has
    // answered, so this check can only follow the call.
    EXPECT_EQ(h.albums->calls, (std::vector<std::string>{"assetIDs", "assetIDs"}));

    // A re-read source whose revision changed; an environment of another context.
    h.albums->reread = h.member(1);
    // ID, digest and size stay the same and only the revision differs. The asset is still a known
    // one, so the error is corpusMismatch and not foreignAsset.
    h.albums->reread.metadataRevision = "rev-2";
    EXPECT_EQ(refusal([&] { provider.currentSource(h.member(1), {}); }), IsolatedTestError::corpusMismatch);
    h.albums->environmentAnswer.context = "local-photos-library-v1";
    EXPECT_EQ(refusal([&] { provider.environment({}); }), IsolatedTestError::libraryUnverified);
}

TEST(IsolatedAlbumProvider, AnAccountChangeDuringTheCallFailsItAfterwardsWithoutUndoingIt) {
    Harness h;
    auto provider = h.provider();
    for (const auto& [name, operation] : h.operations()) {
        // Undoes the change from the round before. Without this the next operation would fail
        // before its call, and the count of six below would not be reached.
        h.evidence->account = testAccount();
        // Runs inside the wrapped call, after the first account check has passed, so only the
        // check after the call can notice it.
        h.albums->afterCall = [&] { h.evidence->account.consoleUID = 0; };
        EXPECT_EQ(refusal([&] { operation(provider); }), IsolatedTestError::wrongConsole) << name;
    }
    // All six calls were made although each operation failed: a late refusal does not mean that
    // nothing happened in the library.
    EXPECT_EQ(h.albums->calls.size(), 6u);
}

TEST(IsolatedAlbumProvider, TheEvidenceProvidersErrorPassesUnchanged) {
    class Failing final : public IsolatedEvidenceProvider {
    public:
        // A valid account, so the check gets past it and reaches the evidence read that throws.
        IsolatedAccountContext accountContext() override { return testAccount(); }
        IsolatedLibraryEvidence libraryEvidence(concurrency::CancellationToken) override {
            throw Failure<NativeReviewError>(NativeReviewError::unavailable);
        }
    };
    auto albums = std::make_shared<FakeAlbums>();
    IsolatedAlbumProvider provider(albums, std::make_shared<Failing>(), corpusDigests(), kContext);
    // The error keeps its own type and is not turned into an isolation error, so a caller can tell
    // missing evidence from refused evidence.
    EXPECT_EQ(failureOf<NativeReviewError>([&] { provider.collection("album", {}); }), NativeReviewError::unavailable);
    EXPECT_TRUE(albums->calls.empty());
}

}  // namespace
}  // namespace lumasift::testing
