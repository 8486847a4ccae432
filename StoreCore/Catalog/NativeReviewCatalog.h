#pragma once
// NativeReviewCatalog: the one authority that maps what a scan read from the photo library to the keyed
// tokens the engine and the review report see, and back. A scan registers each read asset and receives a
// NativeAssetHandle (asset token + resource token under the scan key, plus this catalog's owner and
// session). Every later use of a report member goes through the catalog again, which re-checks each time
// that the live session is current, this catalog is open and issued the handle, the entry exists and the
// library still shows the asset unchanged. Native identifiers leave the catalog only inside the sources
// of album queue members.
//
// Entries live in memory (catalogs without a store: synthetic presentations) or, for live scans, in a
// SealedCatalogStore (one sealed row per resource token). A store's rows are decoded once: the decoded
// entries stay in memory, most recently used first, within a byte budget, and registration leaves the
// entry it wrote there, so the review's repeated look-ups open no sealed box. Registration bounds the
// metadata it keeps (a list or title over the bound becomes unknown), so one asset with enormous metadata
// costs its size once, on the scan's thread, and never again on the review's.
//
// Ownership: shared by reference (std::shared_ptr; prepared identities keep their catalog); the last
// holder's release closes it, and an owner may close it earlier.
// Threads (the one statement of them; other headers point here): every call may be made on any thread,
// and any number of threads may use one catalog at once, close() included: the review's thread, the
// workers that decode comparison images, the slices that prepare identities side by side, the scan's
// registration. The catalog's lock covers only its entries and its store (registration, look-up, close),
// never a call to the provider, so a provider that needs the main thread cannot deadlock against it; the
// provider is therefore called from several threads at once and must allow that. prepareSource seals
// beside any call; registrations are applied one at a time. A call that runs into a close() on another
// thread ends as it would have before it, or fails as on a closed catalog (invalid or stale); none uses
// the closed store. A handle is checked against the provider outside the lock, and a comparison image
// again after its decode. The slow operations (prepareDecisionIdentities, comparisonImage) are blocking
// calls that take a stop token, so their thread can abandon them.
// Errors: Failure<NativeReviewError> as documented per operation; errors of the provider, the sealed store
// and the group token check (Failure<DecisionBindingError>) pass through unchanged; CancellationError.
#include <atomic>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/Bytes.h"
#include "StoreCore/Cache/SealedCatalogStore.h"
#include "StoreCore/LiveSession/AlbumLibraryBinding.h"
#include "StoreCore/LiveSession/LibrarySource.h"
#include "StoreCore/Review/ComparisonImage.h"
#include "StoreCore/Review/CompleteAssetGroupEvidence.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Review/ProtectionReview.h"
#include "StoreCore/Review/ReviewPreferences.h"
#include "StoreCore/Shared/Album.h"
#include "StoreCore/Shared/AlbumQueueMember.h"
#include "StoreCore/Shared/CompleteAssetEvidence.h"
#include "StoreCore/Shared/NativeAsset.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

class NativeReviewCatalog;

// Handles of the selected members of a group, for saving an album plan. Changes nothing anywhere.
struct SelectedAlbumPlan {
    ReviewAlbumTarget target = ReviewAlbumTarget::newReviewAlbum;
    std::int64_t assetCount = 0;
    bool photosWriteAllowed = false;         // a plan never allows a library change by itself
    bool photosAPIsInvoked = false;          // making a plan calls no library change
    std::vector<NativeAssetHandle> handles;  // in the group's member order
    bool operator==(const SelectedAlbumPlan&) const = default;
};

struct PreparedDecisionIdentities {
    std::shared_ptr<NativeReviewCatalog> catalog;  // the catalog that prepared them
    std::string context;
    std::vector<std::string> groupIDs;  // each group's sha256, in the order given
    std::vector<std::string> values;    // each group's native group identity, same order
};

class NativeReviewCatalog : public std::enable_shared_from_this<NativeReviewCatalog> {
public:
    using Entry = SealedCatalogStore::Entry;

    static constexpr std::string_view kLiveLibraryContext = "local-photos-library-v1";
    static constexpr std::string_view kGroupIdentityPrefix = "native-review-group-v1:";
    static constexpr std::int64_t kMaximumThumbnailBytes = 2'097'152;
    // A registered list (albums, keywords) or title over either bound is kept as unknown.
    static constexpr std::size_t kMaximumMetadataListItems = 1'024;
    static constexpr std::size_t kMaximumMetadataFieldBytes = 16'384;
    // The memory that a store-backed catalog gives to decoded entries.
    static constexpr std::size_t kDecodedEntryBudget = 33'554'432;

    // A catalog that keeps its entries in memory. Never fails.
    static std::shared_ptr<NativeReviewCatalog> make(std::shared_ptr<LocalReviewPresentationProvider> provider,
                                                     std::string libraryContext,
                                                     std::optional<AlbumLibraryBinding> albumLibraryBinding);
    // The same with a sealed store created at storeRoot (which must not exist yet); the store's error
    // passes through and no catalog is made. decodedEntryBudget: the bytes of decoded entries kept.
    static std::shared_ptr<NativeReviewCatalog> make(std::shared_ptr<LocalReviewPresentationProvider> provider,
                                                     std::string libraryContext,
                                                     std::optional<AlbumLibraryBinding> albumLibraryBinding,
                                                     const std::filesystem::path& storeRoot,
                                                     std::size_t decodedEntryBudget = kDecodedEntryBudget);

    // metadata with every list or title over the bounds made unknown (value and known mark removed). The
    // copy is made after the bounds are checked, so a list over them is never copied.
    static PhotoSafetyMetadata boundedMetadata(const PhotoSafetyMetadata& metadata);
    static PhotoSafetyMetadata boundedMetadata(PhotoSafetyMetadata&& metadata);

    NativeReviewCatalog(const NativeReviewCatalog&) = delete;
    NativeReviewCatalog& operator=(const NativeReviewCatalog&) = delete;
    ~NativeReviewCatalog();

    // --- Registration and handles ---

    // Registers what a scan read of one asset under the scan key (at least 32 bytes) and returns its
    // handle; registering the same source again returns the same handle and replaces metadata and
    // evidence. invalid: closed catalog, short key, malformed source, evidence that does not fit the
    // source, or a different source already registered under the same identifier and role.
    NativeAssetHandle registerSource(const NativeAssetSource& source, ByteView key,
                                     const std::optional<PhotoSafetyMetadata>& metadata,
                                     const std::optional<CompleteAssetEvidence>& evidence);

    // registerSource in two steps, so that the costly part of many registrations runs side by side:
    // prepareSource makes the handle's tokens, bounds the metadata and seals the store's row (on any
    // thread, beside any other call); registerPrepared checks the catalog and writes it. Both refuse what
    // registerSource refuses, at the same step; registerPrepared also refuses what another catalog
    // prepared (invalid).
    struct PreparedSource {
        NativeAssetSource source;
        std::string assetToken;
        std::string resourceToken;
        std::optional<PhotoSafetyMetadata> metadata;  // bounded
        std::optional<CompleteAssetEvidence> evidence;
        std::optional<Bytes> sealed;                      // the store's row; none without a store
        const NativeReviewCatalog* preparedBy = nullptr;  // a row sealed for another store would never open
    };
    PreparedSource prepareSource(const NativeAssetSource& source, ByteView key,
                                 const std::optional<PhotoSafetyMetadata>& metadata,
                                 const std::optional<CompleteAssetEvidence>& evidence) const;
    NativeAssetHandle registerPrepared(PreparedSource prepared);
    // The handle of a report member after checking it against its entry (invalid) and validating it.
    NativeAssetHandle handle(const PreviewMember& member, const PreviewGroup& group);
    // Throws stale unless the live session is current, this open catalog issued the handle, its entry
    // exists and the provider still shows the asset unchanged (provider errors pass through).
    void validate(const NativeAssetHandle& handle);
    // Throws stale unless the catalog is open, belongs to context (a valid token) and its live session is
    // current.
    void requireLiveContext(std::string_view context);
    // Ends the catalog for good and removes its store folder; never fails; harmless twice.
    void close() noexcept;

    bool active() const { return active_; }
    const std::string& owner() const { return owner_; }
    const std::string& session() const { return session_; }
    const std::string& libraryContext() const { return libraryContext_; }
    const std::optional<AlbumLibraryBinding>& albumLibraryBinding() const { return albumLibraryBinding_; }
    const std::shared_ptr<LocalReviewPresentationProvider>& provider() const { return provider_; }
    // What the binding's lease sees through its authority, or none without a binding or lease.
    std::optional<LiveSessionState> liveSessionState() const;
    // The store's folder while a store is open (for the scan's clean-up and tests).
    std::optional<std::filesystem::path> storeRoot() const;
    // Rows read from the store so far, each one opened and decoded (0 without a store).
    std::uint64_t storeReads() const;
    // Sets the bytes of decoded entries kept, letting the least recently used go down to it.
    void setDecodedEntryBudget(std::size_t bytes);

    // --- Presentations, group identity and plans ---

    // Thumbnail and metadata of a handle; a thumbnail that is empty, over 2 MiB or not PNG is unavailable.
    NativePresentation presentation(const NativeAssetHandle& handle);
    // Metadata of every member keyed by member key; a member without stored metadata whose presentation
    // the provider cannot produce gets all-unknown metadata.
    MemberMetadataMap safetyMetadata(const PreviewGroup& group);
    // Proof that an exact group of more than one member consists of complete, identical assets.
    // invalid: not an exact group, one member or blocked; unavailable: a member without fitting evidence or
    // a repeated asset; selectionRequired: the members' content signatures differ.
    CompleteAssetGroupEvidence completeAssetGroupEvidence(const PreviewGroup& group);
    // The protection review over the group's metadata and, when it can be had, its group evidence.
    ProtectionReviewAdvice protectionAdvice(const PreviewGroup& group, const ReviewPreferences& preferences);
    // Every member of the group in member order, marked whether its key is in selection. selectionRequired
    // for any fault of the selection or the group's flags; invalid for a member without entry or a
    // repeated asset.
    std::vector<AlbumQueueMember> queueMembers(const PreviewGroup& group, const std::set<std::string>& selection);
    std::vector<AlbumQueueMember> selectedHandles(const PreviewGroup& group, const std::set<std::string>& selection) {
        return queueMembers(group, selection);
    }
    // Validated handles of the selected members. selectionRequired, exactReviewRequired (blocked by an
    // exact group), invalid (a key that names no member, a member that does not fit its entry).
    SelectedAlbumPlan selectedAlbumPlan(const PreviewGroup& group, const std::set<std::string>& selection,
                                        ReviewAlbumTarget target);
    // The native group identity after the live-context check and the group token check.
    std::string groupIdentity(const PreviewGroup& group, ReviewScope scope, std::string_view libraryContext);
    // "native-review-group-v1:" + hex SHA-256 of the sorted-key JSON of the members' registered sources,
    // the scope, the context, the match scope and the near settings. Independent of member order.
    std::string makeGroupIdentity(const PreviewGroup& group, ReviewScope scope, std::string_view libraryContext);
    // Identities of many groups in order, with one bulk revision check of every member.
    std::vector<std::string> decisionIdentities(const std::vector<PreviewGroup>& groups, ReviewScope scope,
                                                std::string_view libraryContext);
    // The same in chunks (a size below 2 counts as 1) with a 1 ms pause between chunks; a stop request
    // before a chunk or during a pause throws CancellationError and returns nothing.
    PreparedDecisionIdentities prepareDecisionIdentities(std::span<const PreviewGroup> groups, ReviewScope scope,
                                                         std::string_view libraryContext, std::int64_t chunkSize,
                                                         std::stop_token stop = {});

    // The catalog is open and its provider offers comparison images and has them available.
    bool comparisonImagesAvailable() const;
    // unavailable unless comparison images are available; then every handle must validate.
    void requireComparisonHandles(const std::vector<NativeAssetHandle>& handles);
    // The decoded full image of a handle under the standard limits, validated before and after decoding.
    ComparisonImage comparisonImage(const NativeAssetHandle& handle, std::stop_token stop = {});

private:
    struct PrivateTag {};

public:
    NativeReviewCatalog(PrivateTag, std::shared_ptr<LocalReviewPresentationProvider> provider, std::string libraryContext,
                        std::optional<AlbumLibraryBinding> albumLibraryBinding);

private:
    using EntryRef = std::shared_ptr<const Entry>;

    EntryRef entry(const std::string& resourceToken);
    // The entry of a member's resource token, checked against the member (invalid when missing or unfit).
    EntryRef memberEntry(const PreviewMember& member, const PreviewGroup& group);
    // Keeps a store's decoded entry as the most recent, dropping the least recent beyond the budget.
    void keepDecoded(const std::string& resourceToken, EntryRef entry);
    // Lets the least recently used decoded entries go until at most limit bytes remain.
    void trimDecoded(std::size_t limit);
    // memberEntry's checks and source alone, without copying the entry's metadata and evidence.
    NativeAssetSource memberSource(const PreviewMember& member, const PreviewGroup& group);
    // The same for every member of the groups, in member order; an in-memory catalog is locked once.
    std::vector<NativeAssetSource> memberSources(std::span<const PreviewGroup> groups);
    // The registered source of a member of an in-memory catalog, checked as memberSource does; the caller
    // holds mutex_.
    const NativeAssetSource& registeredSourceLocked(const PreviewMember& member, const PreviewGroup& group) const;
    bool leaseIsCurrent() const;
    void requireContext(std::string_view context);
    NativeAssetSource currentSource(const NativeAssetSource& source);
    std::vector<std::string> identitiesOf(std::span<const PreviewGroup> groups, ReviewScope scope,
                                          std::string_view libraryContext);
    std::string identityOf(const PreviewGroup& group, std::span<const NativeAssetSource> sources, ReviewScope scope,
                           std::string_view libraryContext) const;

    std::string owner_;
    std::string session_;
    mutable std::recursive_mutex mutex_;
    // Held shared while a registration is sealed outside mutex_, and by close() while it takes the store.
    mutable std::shared_mutex sealing_;
    std::atomic<bool> active_ = true;
    std::shared_ptr<LocalReviewPresentationProvider> provider_;
    std::string libraryContext_;
    std::optional<AlbumLibraryBinding> albumLibraryBinding_;
    // Keyed by resource token; looked up once or twice per member of every group a result binds.
    std::unordered_map<std::string, NativeAssetSource> sources_;
    std::unordered_map<std::string, PhotoSafetyMetadata> memoryMetadata_;
    std::unordered_map<std::string, CompleteAssetEvidence> memoryEvidence_;
    std::unique_ptr<SealedCatalogStore> disk_;
    std::unordered_map<std::string, NativeAssetHandle> handlesByResource_;

    struct Decoded {
        EntryRef entry;
        std::size_t cost = 0;
        std::list<std::string>::iterator position;  // in recency_
    };
    std::size_t decodedBudget_ = kDecodedEntryBudget;
    std::size_t decodedBytes_ = 0;
    std::unordered_map<std::string, Decoded> decoded_;
    std::list<std::string> recency_;  // resource tokens, most recently used first
    std::uint64_t storeReads_ = 0;

    // What close() took out of the catalog, released with it.
    struct Retired {
        std::unordered_map<std::string, Decoded> decoded;
        std::list<std::string> recency;
        std::unordered_map<std::string, NativeAssetSource> sources;
        std::unordered_map<std::string, NativeAssetHandle> handles;
        std::unordered_map<std::string, PhotoSafetyMetadata> metadata;
        std::unordered_map<std::string, CompleteAssetEvidence> evidence;
    };
    std::unique_ptr<Retired> retired_;
};

}  // namespace lumasift
