/*
 * Guards each call to the wrapped album provider with evidence read for that call alone.
 * verifyIsolation runs first with a copy of the cancellation token, and the token itself then
 * moves into the wrapped call. currentSource and addAssets hold their arguments against the
 * evidence before forwarding, while environment and assetIDs judge what comes back. The members
 * are set in the constructor and only read afterwards.
 */
#include "StoreCore/IsolatedQA/IsolatedAlbumProvider.h"

#include <algorithm>
#include <set>

#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

namespace {

[[noreturn]] void refuseAlbum(IsolatedTestError error) { throw Failure<IsolatedTestError>(error); }

}  // namespace

// Both pointers must be non-null, as later calls dereference them untested. Digests and context
// are judged on each call, by verifyIsolation.
IsolatedAlbumProvider::IsolatedAlbumProvider(std::shared_ptr<AlbumExecutionProvider> base,
                                             std::shared_ptr<IsolatedEvidenceProvider> evidenceProvider,
                                             std::vector<std::string> expectedDigests, std::string expectedContext)
    : evidenceProvider_(std::move(evidenceProvider)),
      base_(std::move(base)),
      expectedDigests_(std::move(expectedDigests)),
      expectedContext_(std::move(expectedContext)) {}

// Asks for the context anew each time, so a user switch between two calls is noticed.
void IsolatedAlbumProvider::checkAccount() const { IsolatedAccountGuard::validate(evidenceProvider_->accountContext()); }

IsolatedLibraryEvidence IsolatedAlbumProvider::verifyIsolation(concurrency::CancellationToken cancellation) {
    checkAccount();
    IsolatedLibraryEvidence evidence = evidenceProvider_->libraryEvidence(std::move(cancellation));
    // Reading the evidence may block for a while; this second look refuses evidence during whose
    // reading the account changed.
    checkAccount();
    if (!evidence.systemLibraryReviewed) refuseAlbum(IsolatedTestError::libraryUnverified);
    // The test for an empty expectation keeps evidence with an empty context ID from counting as a
    // match.
    if (expectedContext_.empty() || evidence.contextID != expectedContext_)
        refuseAlbum(IsolatedTestError::libraryUnverified);
    if (!evidence.noCloudReviewed) refuseAlbum(IsolatedTestError::cloudUnverified);
    if (expectedDigests_.empty() || expectedDigests_.size() > kMaximumExpectedDigests) {
        refuseAlbum(IsolatedTestError::corpusMismatch);
    }
    for (const auto& digest : expectedDigests_) {
        // Malformed text on both sides would otherwise compare equal. Because the evidence must
        // equal this list in the end, its digests need no format check of their own.
        if (!isLowerHex64(digest)) refuseAlbum(IsolatedTestError::corpusMismatch);
    }
    std::vector<std::string> found;
    for (const auto& [nativeID, digest] : evidence.originalDigestsByNativeID) {
        if (!isValidToken(nativeID)) refuseAlbum(IsolatedTestError::corpusMismatch);
        found.push_back(digest);
    }
    std::vector<std::string> expected = expectedDigests_;
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    // Compared as sorted lists, not sets, so two assets may share a digest only if it is expected
    // twice: found a, a against expected a, b is refused.
    if (found != expected) refuseAlbum(IsolatedTestError::corpusMismatch);
    return evidence;
}

AlbumEnvironment IsolatedAlbumProvider::environment(concurrency::CancellationToken cancellation) {
    (void)verifyIsolation(cancellation);
    AlbumEnvironment environment = base_->environment(std::move(cancellation));
    checkAccount();
    // The wrapped provider reports its own context, which ties it to the same library as the
    // evidence.
    if (environment.context != expectedContext_) refuseAlbum(IsolatedTestError::libraryUnverified);
    return environment;
}

NativeAssetSource IsolatedAlbumProvider::currentSource(const NativeAssetSource& recorded,
                                                       concurrency::CancellationToken cancellation) {
    const IsolatedLibraryEvidence evidence = verifyIsolation(cancellation);
    const auto known = evidence.originalDigestsByNativeID.find(recorded.nativeID);
    // The lookup must be tested against end() before the digest is read through it. A source the
    // evidence does not know never reaches the wrapped provider.
    if (known == evidence.originalDigestsByNativeID.end() || known->second != recorded.digest) {
        refuseAlbum(IsolatedTestError::foreignAsset);
    }
    NativeAssetSource current = base_->currentSource(recorded, std::move(cancellation));
    checkAccount();
    // The evidence vouches only for native ID and digest; this comparison also covers what the
    // wrapped provider reads now.
    if (current != recorded) refuseAlbum(IsolatedTestError::corpusMismatch);
    return current;
}

// A collection that is not found is passed on as an empty optional and is no refusal.
std::optional<AlbumCollection> IsolatedAlbumProvider::collection(const std::string& id,
                                                                 concurrency::CancellationToken cancellation) {
    (void)verifyIsolation(cancellation);
    std::optional<AlbumCollection> found = base_->collection(id, std::move(cancellation));
    checkAccount();
    return found;
}

std::set<std::string> IsolatedAlbumProvider::assetIDs(const std::string& collectionID,
                                                      concurrency::CancellationToken cancellation) {
    const IsolatedLibraryEvidence evidence = verifyIsolation(cancellation);
    std::set<std::string> members = base_->assetIDs(collectionID, std::move(cancellation));
    checkAccount();
    for (const auto& member : members) {
        // One foreign member refuses the whole answer; members are not filtered out. The evidence
        // dates from before the call, so an asset that joined the library since then counts as
        // foreign.
        if (!evidence.originalDigestsByNativeID.contains(member)) refuseAlbum(IsolatedTestError::foreignAsset);
    }
    return members;
}

void IsolatedAlbumProvider::createAlbum(const std::string& title, const ReserveIdentity& reserveIdentity,
                                        concurrency::CancellationToken cancellation) {
    (void)verifyIsolation(cancellation);
    // Title and reserveIdentity are forwarded untouched. If this call throws, its error leaves at
    // once and the closing account check does not run.
    base_->createAlbum(title, reserveIdentity, std::move(cancellation));
    checkAccount();
}

void IsolatedAlbumProvider::addAssets(const std::vector<std::string>& assetIDs, const std::string& collectionID,
                                      concurrency::CancellationToken cancellation) {
    const IsolatedLibraryEvidence evidence = verifyIsolation(cancellation);
    if (assetIDs.empty()) refuseAlbum(IsolatedTestError::foreignAsset);
    std::set<std::string> distinct;
    for (const auto& id : assetIDs) {
        // The whole list is checked before anything is forwarded, so a, b, a is refused at the
        // third entry with nothing added.
        if (!distinct.insert(id).second || !evidence.originalDigestsByNativeID.contains(id)) {
            refuseAlbum(IsolatedTestError::foreignAsset);
        }
    }
    base_->addAssets(assetIDs, collectionID, std::move(cancellation));
    checkAccount();
}

}  // namespace lumasift
