#pragma once
// IsolatedAlbumProvider: the album provider of the isolated read-only QA mode. It wraps the real provider
// and, before every one of the six operations, verifies isolation from scratch: the process still runs as
// the test account (before and after fresh library evidence is read), the evidence carries both operator
// confirmations and the expected library context, and its original digests are exactly the expected
// ones. It then refuses any asset or album member outside the evidence, forwards the call, and checks
// the account once more when the call returns. Nothing is stored between calls; nothing is rolled back
// when the check after a write fails (the write already happened).
//
// IsolatedEvidenceProvider: where the account context and the library evidence come from; this build
// holds no implementation of it (IsolatedAccountGuard::matchCorpus builds such evidence).
//
// Threads: every operation blocks its calling worker thread like the wrapped provider's; the provider has
// no mutable state, so calls may come from any thread.
// Errors: Failure<IsolatedTestError> for its own refusals (the guard's account errors included); the
// evidence provider's and the wrapped provider's errors unchanged.
#include <memory>
#include <string>
#include <vector>

#include "StoreCore/Album/AlbumProviders.h"
#include "StoreCore/IsolatedQA/IsolatedAccountGuard.h"

namespace lumasift {

class IsolatedEvidenceProvider {
public:
    virtual ~IsolatedEvidenceProvider() = default;
    // The running process's account context; never fails.
    virtual IsolatedAccountContext accountContext() = 0;
    // Fresh evidence of the isolated library; may block and fail.
    virtual IsolatedLibraryEvidence libraryEvidence(concurrency::CancellationToken cancellation) = 0;
};

class IsolatedAlbumProvider final : public AlbumExecutionProvider {
public:
    // At most this many expected digests (and at least one).
    static constexpr std::size_t kMaximumExpectedDigests = 100;

    // Stores its arguments; checks nothing.
    IsolatedAlbumProvider(std::shared_ptr<AlbumExecutionProvider> base,
                          std::shared_ptr<IsolatedEvidenceProvider> evidenceProvider,
                          std::vector<std::string> expectedDigests, std::string expectedContext);

    // Fresh evidence, checked. First failure wins: the account; the evidence provider's error; the account
    // again; libraryUnverified without the library confirmation, for an empty expected context or another
    // context; cloudUnverified without the no-cloud confirmation; corpusMismatch for 0 or more than 100
    // expected digests or one that is not 64 lower-case hexadecimal digits, for a native ID of the evidence
    // that is no valid token, or for evidence digests that are not the expected ones as a multiset.
    IsolatedLibraryEvidence verifyIsolation(concurrency::CancellationToken cancellation);

    // AlbumExecutionProvider. After the isolation check: currentSource needs the evidence to map the
    // source's native ID to its digest (foreignAsset) and the re-read source to equal the given one
    // (corpusMismatch); assetIDs needs every member in the evidence (foreignAsset, after the call);
    // addAssets needs a non-empty list of distinct IDs of the evidence (foreignAsset, before the call);
    // environment needs the expected context (libraryUnverified, after the call).
    AlbumEnvironment environment(concurrency::CancellationToken cancellation) override;
    NativeAssetSource currentSource(const NativeAssetSource& recorded,
                                    concurrency::CancellationToken cancellation) override;
    std::optional<AlbumCollection> collection(const std::string& id, concurrency::CancellationToken cancellation) override;
    std::set<std::string> assetIDs(const std::string& collectionID, concurrency::CancellationToken cancellation) override;
    void createAlbum(const std::string& title, const ReserveIdentity& reserveIdentity,
                     concurrency::CancellationToken cancellation) override;
    void addAssets(const std::vector<std::string>& assetIDs, const std::string& collectionID,
                   concurrency::CancellationToken cancellation) override;

private:
    void checkAccount() const;

    std::shared_ptr<IsolatedEvidenceProvider> evidenceProvider_;
    std::shared_ptr<AlbumExecutionProvider> base_;
    std::vector<std::string> expectedDigests_;
    std::string expectedContext_;
};

}  // namespace lumasift
