#pragma once
// IsolatedReadOnlyQASource: the library source that an isolated read-only QA scan reads through. It stands
// between the scan client and the real library source and lets nothing through but the six corpus assets:
// the first enumeration compares the library's inventory with the corpus and locks it; every later
// operation verifies the account and the whole inventory again against that lock before it is forwarded
// (and reads, presentations and thumbnails once more after); each original may be read once and must
// match its corpus record; identities, presentations and unchanged-checks are only answered for assets
// already read. The source is single-use: a second enumeration fails.
//
// ReadOnlyQAScanPermit: a one-shot permit.
//
// Threads: the operations block their calling thread (the scan client's worker, or the catalog's caller)
// and may come from several threads; the lock and the set of read assets are behind a mutex that is
// never held across a call to the base, the inventory or the account function.
// Errors: every LocalLibrarySource and presentation requirement fails with
// Failure<ReviewFailure>(engineRejected) whatever went wrong, its own check or the base's error; verify()
// and revalidate() pass on the guard's Failure<IsolatedTestError> and the inventory's error unchanged.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "StoreCore/IsolatedQA/IsolatedAccountGuard.h"
#include "StoreCore/IsolatedQA/ReadOnlyQACorpus.h"
#include "StoreCore/LiveSession/LibrarySource.h"

namespace lumasift {

class IsolatedReadOnlyQASource final : public LocalLibrarySource, public LocalRevisionPresentationProvider {
public:
    using AccountReader = std::function<IsolatedAccountContext()>;
    // The library's current inventory; may fail.
    using InventoryReader = std::function<std::vector<ReadOnlyQAAsset>()>;

    // No original is read past this, whatever the caller allows.
    static constexpr std::int64_t kOriginalByteCap = 1'048'576;

    // base: the real library source, which must also answer revision checks and thumbnails. Reads nothing.
    template <typename Base>
    requires std::is_base_of_v<LocalLibrarySource, Base> && std::is_base_of_v<LocalRevisionPresentationProvider, Base>
    IsolatedReadOnlyQASource(std::shared_ptr<Base> base, ReadOnlyQACorpus corpus, VerifiedIsolationApproval approval,
                             AccountReader account, InventoryReader inventory)
        : IsolatedReadOnlyQASource(std::shared_ptr<LocalLibrarySource>(base),
                                   std::shared_ptr<LocalRevisionPresentationProvider>(base), std::move(corpus),
                                   std::move(approval), std::move(account), std::move(inventory)) {}

    const ReadOnlyQACorpus& corpus() const { return corpus_; }
    const VerifiedIsolationApproval& approval() const { return approval_; }

    // The inventory verified against the corpus, keyed by native ID; stores nothing. First failure wins:
    // the account (guard error); the approval's digest is the built-in corpus digest (engineRejected,
    // before the inventory is read); the inventory (its error); the account again; six assets with
    // distinct native IDs whose file names are the corpus's (engineRejected); each asset eligible, with
    // a native ID, a revision and the dimensions of its record (engineRejected).
    std::map<std::string, ReadOnlyQAAsset> verify() const;
    // engineRejected before the first enumeration; verify()'s error; engineRejected unless the fresh
    // inventory equals the locked one; the base's albumLibraryBinding error.
    void revalidate() const;

    // The locked inventory and the assets read so far (copies, for checks).
    std::map<std::string, ReadOnlyQAAsset> locked() const;
    std::set<std::string> checked() const;

    // LocalLibrarySource.
    std::vector<LibraryAssetDescriptor> descriptors(concurrency::CancellationToken cancellation) override;
    PhotoResourceSnapshot snapshot(const LibraryAssetDescriptor& descriptor, const std::filesystem::path& cacheDirectory,
                                   std::int64_t byteLimit, concurrency::CancellationToken cancellation) override;
    NativeAssetSource identity(const std::string& nativeID) override;
    std::optional<AlbumLibraryBinding> albumLibraryBinding() override;

    // LocalReviewPresentationProvider.
    NativeAssetSource source(const std::string& nativeID, const std::string& resourceRole) override;
    NativePresentation presentation(const std::string& nativeID) override;

    // LocalRevisionPresentationProvider. The batch check asks the base one source at a time, each after a
    // revalidation; an empty list succeeds at once.
    void verifyUnchanged(const NativeAssetSource& source) override;
    void verifyAllUnchanged(const std::vector<NativeAssetSource>& sources) override;
    Bytes thumbnailPNG(const std::string& nativeID) override;

private:
    IsolatedReadOnlyQASource(std::shared_ptr<LocalLibrarySource> library,
                             std::shared_ptr<LocalRevisionPresentationProvider> revisions, ReadOnlyQACorpus corpus,
                             VerifiedIsolationApproval approval, AccountReader account, InventoryReader inventory);

    // Revalidates and checks that the asset was read.
    void requireRead(const std::string& nativeID) const;

    std::shared_ptr<LocalLibrarySource> library_;
    std::shared_ptr<LocalRevisionPresentationProvider> revisions_;
    ReadOnlyQACorpus corpus_;
    VerifiedIsolationApproval approval_;
    AccountReader account_;
    InventoryReader inventory_;

    mutable std::mutex mutex_;  // guards the two fields below
    std::map<std::string, ReadOnlyQAAsset> locked_;
    std::set<std::string> checked_;
};

class ReadOnlyQAScanPermit final {
public:
    bool consumed() const;
    // engineRejected (and no change) when already consumed.
    void consume();

private:
    mutable std::mutex mutex_;
    bool consumed_ = false;
};

}  // namespace lumasift
