/*
 * Keeps the photo resources registered in one scan and answers the review's questions about them:
 * whether they are still unchanged, their thumbnails, metadata, duplicate evidence, album plans
 * and group identities. Sources enter through prepareSource and registerPrepared, and live either
 * in maps in memory or sealed in a SealedCatalogStore with a bounded cache of decoded entries in
 * front. Later calls match a group member to its entry, then compare that entry with the
 * provider's current state before giving an answer. mutex_ guards the entries, sealing_ guards the
 * store against sealing threads, and after close() nothing can be registered or looked up.
 */
#include "StoreCore/Catalog/NativeReviewCatalog.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <unordered_set>

#include "platform/concurrency/Cancellation.h"
#include "platform/core/CanonicalJson.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Review/GroupContentToken.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {
namespace {

constexpr std::uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Looks at size and leading signature only; the picture is not decoded. The size test has to come
// before std::equal, which would otherwise read past the end of a body shorter than the signature.
bool isAcceptableThumbnail(const Bytes& png) {
    return !png.empty() && static_cast<std::int64_t>(png.size()) <= NativeReviewCatalog::kMaximumThumbnailBytes &&
           png.size() >= sizeof kPngSignature &&
           std::equal(std::begin(kPngSignature), std::end(kPngSignature), png.begin());
}

// A proper selection leaves at least one member unselected: in a group of three, one or two may be
// chosen, and in a group of one nothing can. Only sizes are compared here, so a selection of
// foreign ids may pass; callers pair this with namesOnlyMembers.
bool selectionIsProper(const PreviewGroup& group, const std::set<std::string>& selection) {
    return !selection.empty() && selection.size() < group.members.size() && !group.assetDuplicatesVerified &&
           !group.decision.can_auto_queue;
}

// std::includes needs both ranges in the same order, which the two std::set objects give. An empty
// selection passes, so emptiness has to be refused by selectionIsProper.
bool namesOnlyMembers(const PreviewGroup& group, const std::set<std::string>& selection) {
    std::set<std::string> keys;
    for (const PreviewMember& member : group.members) keys.insert(member.id());
    return std::includes(keys.begin(), keys.end(), selection.begin(), selection.end());
}

// Bytes of text in a list, with a little for each item's own storage.
std::size_t listBytes(const std::vector<std::string>& items) {
    // Counts characters alone: "ab" and "cde" give 5. listCost adds sizeof(std::string) per item
    // for the cache's accounting, while overBounds compares this bare sum with the metadata limit.
    std::size_t bytes = 0;
    for (const std::string& item : items) bytes += item.size();
    return bytes;
}

std::size_t listCost(const std::optional<std::vector<std::string>>& items) {
    return items ? listBytes(*items) + items->size() * sizeof(std::string) : 0;
}

// What a decoded entry holds in memory, roughly: its texts and lists and a fixed share for the rest.
std::size_t entryCost(const SealedCatalogStore::Entry& entry) {
    // An estimate used for the cache budget, not an exact size. Texts not added here, such as the
    // digest, the resource role and those of the complete-asset evidence, fall under the fixed
    // share. keepDecoded stores the result beside the entry, so that eviction subtracts exactly
    // what was added.
    std::size_t cost = sizeof entry + 512 + entry.source.nativeID.size() + entry.handleAsset.size();
    if (entry.metadata) {
        const PhotoSafetyMetadata& metadata = *entry.metadata;
        cost += listCost(metadata.albums) + listCost(metadata.keywords) + listCost(metadata.knownFields);
        if (metadata.title) cost += metadata.title->size();
        if (metadata.captureDate) cost += metadata.captureDate->size();
    }
    return cost;
}

// Waits one millisecond between identity chunks; a stop request ends the wait at once.
void pauseBetweenChunks(std::stop_token stop) {
    // Nobody notifies this condition variable, and mutex and variable are local because the wait
    // needs them. The predicate is constantly false, so a spurious wake-up goes back to waiting
    // and just the timeout or the stop token ends it. The check afterwards turns a stop into the
    // cancellation failure.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, std::chrono::milliseconds(1), [] { return false; });
    concurrency::throwIfCancelled(stop);
}

}  // namespace

// Each catalog draws a fresh owner and session id, and every handle it issues carries both.
// validate() compares them, so a handle from another catalog is stale even when both catalogs
// describe the same library.
NativeReviewCatalog::NativeReviewCatalog(PrivateTag, std::shared_ptr<LocalReviewPresentationProvider> provider,
                                         std::string libraryContext,
                                         std::optional<AlbumLibraryBinding> albumLibraryBinding)
    : owner_(newUuid()),
      session_(newUuid()),
      provider_(std::move(provider)),
      libraryContext_(std::move(libraryContext)),
      albumLibraryBinding_(std::move(albumLibraryBinding)) {}

NativeReviewCatalog::~NativeReviewCatalog() { close(); }

// Catalogs are created under a shared_ptr because prepareDecisionIdentities calls
// shared_from_this(), which throws for an object that no shared_ptr owns.
std::shared_ptr<NativeReviewCatalog> NativeReviewCatalog::make(std::shared_ptr<LocalReviewPresentationProvider> provider,
                                                               std::string libraryContext,
                                                               std::optional<AlbumLibraryBinding> albumLibraryBinding) {
    return std::make_shared<NativeReviewCatalog>(PrivateTag{}, std::move(provider), std::move(libraryContext),
                                                 std::move(albumLibraryBinding));
}

std::shared_ptr<NativeReviewCatalog> NativeReviewCatalog::make(std::shared_ptr<LocalReviewPresentationProvider> provider,
                                                               std::string libraryContext,
                                                               std::optional<AlbumLibraryBinding> albumLibraryBinding,
                                                               const std::filesystem::path& storeRoot,
                                                               std::size_t decodedEntryBudget) {
    // The store is attached before the catalog is handed to anyone, so no registration can land in
    // the memory maps first. If opening the store throws, the half-built catalog is destroyed and
    // the failure reaches the caller.
    auto catalog = make(std::move(provider), std::move(libraryContext), std::move(albumLibraryBinding));
    catalog->disk_ = SealedCatalogStore::open(storeRoot);
    catalog->decodedBudget_ = decodedEntryBudget;
    return catalog;
}

namespace {

bool overBounds(const std::optional<std::vector<std::string>>& list) {
    return list && (list->size() > NativeReviewCatalog::kMaximumMetadataListItems ||
                    listBytes(*list) > NativeReviewCatalog::kMaximumMetadataFieldBytes);
}

bool overBounds(const std::optional<std::string>& text) {
    return text && text->size() > NativeReviewCatalog::kMaximumMetadataFieldBytes;
}

}  // namespace

// Drops an oversized field whole instead of cutting it, and removes its name from knownFields as
// well, so that the field reads as unknown and not as known to be empty. A field exactly at the
// limit is kept. Albums and keywords are bounded both by item count and by total text.
PhotoSafetyMetadata NativeReviewCatalog::boundedMetadata(PhotoSafetyMetadata&& metadata) {
    const auto bound = [&](auto& field, std::string_view name) {
        if (overBounds(field)) {
            field.reset();
            std::erase(metadata.knownFields, name);
        }
    };
    bound(metadata.albums, "albums");
    bound(metadata.keywords, "keywords");
    bound(metadata.title, "title");
    return std::move(metadata);
}

PhotoSafetyMetadata NativeReviewCatalog::boundedMetadata(const PhotoSafetyMetadata& metadata) {
    // Does the same for a source that must stay unchanged, testing each field before copying it so
    // that an oversized list is never duplicated. The three kept() calls edit this copy of the
    // known names, so they must finish before the return statement moves it into the result.
    std::vector<std::string> known = metadata.knownFields;
    const auto kept = [&](const auto& field, std::string_view name) -> std::decay_t<decltype(field)> {
        if (!overBounds(field)) return field;
        std::erase(known, name);
        return std::nullopt;
    };
    auto albums = kept(metadata.albums, "albums");
    auto keywords = kept(metadata.keywords, "keywords");
    auto title = kept(metadata.title, "title");
    // Every field by position, so that a field added later cannot be left out unnoticed.
    return PhotoSafetyMetadata{std::move(known),     metadata.favorite, metadata.edited,     metadata.raw,
                               metadata.livePhoto,   std::move(albums), std::move(keywords), std::move(title),
                               metadata.captureDate, metadata.location, metadata.width,      metadata.height};
}

// --- Registration and handles ---

NativeReviewCatalog::PreparedSource NativeReviewCatalog::prepareSource(
    const NativeAssetSource& source, ByteView key, const std::optional<PhotoSafetyMetadata>& metadata,
    const std::optional<CompleteAssetEvidence>& evidence) const {
    // Does the costly part of a registration without mutex_: checks, token derivation and sealing,
    // so several threads can prepare sources at once. Nothing is registered yet; registerPrepared
    // does that. The asset token comes from the native id and the resource token from id and role,
    // so the resources of one asset share the former.
    if (evidence && !evidence->matches(source)) fail(NativeReviewError::invalid, "evidence does not fit the source");
    if (!active_) fail(NativeReviewError::invalid, "catalog closed");
    if (key.size() < kMinimumScanKeyBytes) fail(NativeReviewError::invalid, "scan key too short");
    if (!isWellFormedSource(source)) fail(NativeReviewError::invalid, "malformed source");
    PreparedSource prepared{source,
                            nativeAssetToken(source.nativeID, key),
                            nativeResourceToken(source.nativeID, source.resourceRole, key),
                            std::nullopt,
                            evidence,
                            std::nullopt,
                            this};
    if (metadata) prepared.metadata = boundedMetadata(*metadata);
    // Held shared, so sealing threads do not block one another, while close() takes it exclusively
    // and cannot destroy the store during a seal. If close() wins the race, disk_ is null and the
    // result stays unsealed; registerPrepared then refuses it because the catalog is no longer
    // active.
    std::shared_lock sealing(sealing_);
    if (disk_) {
        // The bounded metadata is sealed, not the caller's, so the stored row and the decoded
        // entry kept by registerPrepared agree.
        prepared.sealed =
            disk_->seal(Entry{source, prepared.assetToken, prepared.metadata, evidence}, prepared.resourceToken);
    }
    return prepared;
}

NativeAssetHandle NativeReviewCatalog::registerPrepared(PreparedSource prepared) {
    // The lock covers both the look-up and the write, so two threads cannot each register a
    // different source for one resource. entry() takes mutex_ again on this thread, which is why
    // the mutex has to be recursive.
    std::lock_guard guard(mutex_);
    if (!active_) fail(NativeReviewError::invalid, "catalog closed");
    if (prepared.preparedBy != this) fail(NativeReviewError::invalid, "prepared by another catalog");
    // Registering the same source again is allowed and replaces its metadata and evidence. A
    // different source under the same resource token is refused, since handles already issued
    // would silently come to mean another file.
    if (EntryRef existing = entry(prepared.resourceToken); existing && !(existing->source == prepared.source)) {
        fail(NativeReviewError::invalid, "another source is registered for this resource");
    }
    NativeAssetHandle handle{std::move(prepared.assetToken), prepared.resourceToken, owner_, session_};
    if (disk_) {
        // A catalog has its store from the start: what it prepared was sealed for it.
        disk_->putSealed(handle.resourceToken, *prepared.sealed);
        // The write to the store comes first: if it throws, the decoded cache is left as it was
        // and does not offer an entry the store refused. The asset token is read from the handle
        // because it was moved out of prepared above.
        auto written = std::make_shared<const Entry>(Entry{std::move(prepared.source), handle.assetToken,
                                                           std::move(prepared.metadata), std::move(prepared.evidence)});
        // The entry just written is the one the review asks for first; it need not be read back.
        keepDecoded(handle.resourceToken, std::move(written));
        return handle;
    }
    sources_[handle.resourceToken] = std::move(prepared.source);
    handlesByResource_[handle.resourceToken] = handle;
    // Absent metadata or evidence erases what an earlier registration left, so that a repeated
    // registration replaces the entry as a whole, just as the store's row is replaced.
    if (prepared.metadata) {
        memoryMetadata_[handle.resourceToken] = std::move(*prepared.metadata);
    } else {
        memoryMetadata_.erase(handle.resourceToken);
    }
    if (prepared.evidence) {
        memoryEvidence_[handle.resourceToken] = std::move(*prepared.evidence);
    } else {
        memoryEvidence_.erase(handle.resourceToken);
    }
    return handle;
}

NativeAssetHandle NativeReviewCatalog::registerSource(const NativeAssetSource& source, ByteView key,
                                                      const std::optional<PhotoSafetyMetadata>& metadata,
                                                      const std::optional<CompleteAssetEvidence>& evidence) {
    return registerPrepared(prepareSource(source, key, metadata, evidence));
}

// Puts an entry at the front of the recency list; the caller holds mutex_. Any earlier copy is
// removed first with its recorded cost, so that an entry too large for the budget leaves no
// outdated copy behind. Room is made before adding: with a budget of 100 and a cost of 30, the
// rest is trimmed to 70 or less. The early return also keeps the unsigned subtraction from
// wrapping.
void NativeReviewCatalog::keepDecoded(const std::string& resourceToken, EntryRef entry) {
    const std::size_t cost = entryCost(*entry);
    if (auto known = decoded_.find(resourceToken); known != decoded_.end()) {
        decodedBytes_ -= known->second.cost;
        recency_.erase(known->second.position);
        decoded_.erase(known);
    }
    if (cost > decodedBudget_) return;
    trimDecoded(decodedBudget_ - cost);
    recency_.push_front(resourceToken);
    decoded_.emplace(resourceToken, Decoded{std::move(entry), cost, recency_.begin()});
    decodedBytes_ += cost;
}

// Finds an entry by resource token, or returns null when there is none, which is also the result
// after close(). The shared pointer keeps an entry usable after the cache evicts it or the catalog
// closes. Without a store a new object is assembled from the maps on each call, so entries should
// be compared by content and not by address.
NativeReviewCatalog::EntryRef NativeReviewCatalog::entry(const std::string& resourceToken) {
    std::lock_guard guard(mutex_);
    if (disk_) {
        if (auto known = decoded_.find(resourceToken); known != decoded_.end()) {
            // splice moves the list node without copying it, so the position stored in the decoded
            // record remains valid.
            recency_.splice(recency_.begin(), recency_, known->second.position);
            return known->second.entry;
        }
        std::optional<Entry> read = disk_->entry(resourceToken);
        // A missing row is not remembered, so asking again goes to the store again. storeReads_
        // counts just the reads that produced an entry, not misses or cache hits.
        if (!read) return nullptr;
        ++storeReads_;
        auto found = std::make_shared<const Entry>(std::move(*read));
        keepDecoded(resourceToken, found);
        return found;
    }
    auto source = sources_.find(resourceToken);
    auto handle = handlesByResource_.find(resourceToken);
    if (source == sources_.end() || handle == handlesByResource_.end()) return nullptr;
    Entry out{source->second, handle->second.assetToken, std::nullopt, std::nullopt};
    if (auto found = memoryMetadata_.find(resourceToken); found != memoryMetadata_.end()) out.metadata = found->second;
    if (auto found = memoryEvidence_.find(resourceToken); found != memoryEvidence_.end()) {
        out.completeAssetEvidence = found->second;
    }
    return std::make_shared<const Entry>(std::move(out));
}

// Ties a group's claim about a member to what was registered: asset token, digest and byte count
// must all agree. A member without a digest of its own takes the group's. This is a check against
// the catalog alone; whether the asset has changed in the library is validate()'s question.
NativeReviewCatalog::EntryRef NativeReviewCatalog::memberEntry(const PreviewMember& member, const PreviewGroup& group) {
    if (!active_) fail(NativeReviewError::invalid, "catalog closed");
    EntryRef found = entry(member.resourceID);
    if (!found) fail(NativeReviewError::invalid, "member not registered");
    const std::string& digest = member.resourceSHA256 ? *member.resourceSHA256 : group.sha256;
    if (found->handleAsset != member.assetID || found->source.digest != digest ||
        found->source.byteCount != member.byteCount) {
        fail(NativeReviewError::invalid, "member does not match its entry");
    }
    return found;
}

// Makes the same checks as memberEntry straight on the maps, without assembling an Entry. The
// result is a reference into sources_, so the caller must hold mutex_ and copy the source before
// letting go of it.
const NativeAssetSource& NativeReviewCatalog::registeredSourceLocked(const PreviewMember& member,
                                                                     const PreviewGroup& group) const {
    auto source = sources_.find(member.resourceID);
    auto handle = handlesByResource_.find(member.resourceID);
    if (source == sources_.end() || handle == handlesByResource_.end()) {
        fail(NativeReviewError::invalid, "member not registered");
    }
    const std::string& digest = member.resourceSHA256 ? *member.resourceSHA256 : group.sha256;
    if (handle->second.assetToken != member.assetID || source->second.digest != digest ||
        source->second.byteCount != member.byteCount) {
        fail(NativeReviewError::invalid, "member does not match its entry");
    }
    return source->second;
}

NativeAssetSource NativeReviewCatalog::memberSource(const PreviewMember& member, const PreviewGroup& group) {
    if (!active_) fail(NativeReviewError::invalid, "catalog closed");
    {
        // The store is looked at under the lock: a close() on another thread takes it away.
        std::lock_guard guard(mutex_);
        // The returned source is copied while the guard is still held, so a close() right after
        // cannot pull it away.
        if (!disk_) return registeredSourceLocked(member, group);
    }
    return memberEntry(member, group)->source;
}

// Returns the sources in group order and, within a group, in member order, without gaps: the first
// member that fails ends the call with an exception. identitiesOf relies on this to find a group's
// sources by position.
std::vector<NativeAssetSource> NativeReviewCatalog::memberSources(std::span<const PreviewGroup> groups) {
    std::size_t count = 0;
    for (const PreviewGroup& group : groups) count += group.members.size();
    std::vector<NativeAssetSource> out;
    out.reserve(count);
    if (!active_) fail(NativeReviewError::invalid, "catalog closed");
    // The store is looked at under the lock: a close() on another thread takes it away.
    std::unique_lock guard(mutex_);
    if (disk_) {
        // Each member's entry takes the lock for itself.
        guard.unlock();
        for (const PreviewGroup& group : groups)
            for (const PreviewMember& member : group.members) out.push_back(memberEntry(member, group)->source);
        return out;
    }
    // Slices prepared side by side would otherwise take turns at the lock for every member.
    for (const PreviewGroup& group : groups)
        for (const PreviewMember& member : group.members) out.push_back(registeredSourceLocked(member, group));
    return out;
}

NativeAssetHandle NativeReviewCatalog::handle(const PreviewMember& member, const PreviewGroup& group) {
    // Called for its checks; the entry itself is not needed. Once they pass, the member's own ids
    // are known to equal the registered tokens, so the handle can be built from them. validate()
    // then confirms the asset with the provider.
    memberEntry(member, group);
    NativeAssetHandle handle{member.assetID, member.resourceID, owner_, session_};
    validate(handle);
    return handle;
}

bool NativeReviewCatalog::leaseIsCurrent() const {
    // A catalog without a live lease has nothing that can lapse and counts as current. With one,
    // whatever standard exception the lease's check throws is reduced to false, and callers raise
    // LiveSessionLapsedFailure themselves.
    if (!albumLibraryBinding_ || !albumLibraryBinding_->liveLease) return true;
    try {
        albumLibraryBinding_->liveLease->validate();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

NativeAssetSource NativeReviewCatalog::currentSource(const NativeAssetSource& source) {
    return provider_->source(source.nativeID, source.resourceRole);
}

// The gate in front of each use of a handle. The lease is tested first, so that a lapsed session
// is reported as such and not as a stale handle. A provider that tracks revisions makes the
// comparison itself; otherwise the source is fetched again and must equal the registered one in
// full.
void NativeReviewCatalog::validate(const NativeAssetHandle& handle) {
    if (!leaseIsCurrent()) throw LiveSessionLapsedFailure();
    if (!active_ || handle.owner != owner_ || handle.session != session_) {
        fail(NativeReviewError::stale, "handle of another or a closed catalog");
    }
    EntryRef found = entry(handle.resourceToken);
    if (!found) fail(NativeReviewError::stale, "no entry");
    if (auto* revisions = dynamic_cast<LocalRevisionPresentationProvider*>(provider_.get())) {
        revisions->verifyUnchanged(found->source);
        return;
    }
    if (!(currentSource(found->source) == found->source)) fail(NativeReviewError::stale, "asset changed");
}

void NativeReviewCatalog::requireContext(std::string_view context) {
    // The token check is not implied by the comparison: make() accepts whatever context it is
    // given, so a catalog created with a malformed one is refused here even when the caller
    // repeats it exactly.
    if (!active_ || context != libraryContext_ || !isValidToken(context)) {
        fail(NativeReviewError::stale, "catalog closed or of another library");
    }
}

void NativeReviewCatalog::requireLiveContext(std::string_view context) {
    requireContext(context);
    if (!leaseIsCurrent()) throw LiveSessionLapsedFailure();
}

void NativeReviewCatalog::close() noexcept {
    // Lock order is mutex_, then sealing_; prepareSource takes sealing_ alone, so the two cannot
    // deadlock. The exclusive lock waits for seals in progress before the store goes away. Calling
    // close() again is harmless, and the destructor does so.
    std::lock_guard guard(mutex_);
    std::unique_lock sealing(sealing_);
    active_ = false;
    if (disk_) {
        disk_->close();
        disk_.reset();
    }
    // The entries leave the catalog at once; their memory (a whole library's in a catalog without a store) is
    // released with the catalog itself, by whichever holder lets it go last, not by the thread closing it.
    // A closed catalog registers nothing, so only the first close has entries to take.
    if (!retired_) {
        retired_ = std::make_unique<Retired>(Retired{std::move(decoded_), std::move(recency_), std::move(sources_),
                                                     std::move(handlesByResource_), std::move(memoryMetadata_),
                                                     std::move(memoryEvidence_)});
    }
    // A moved-from container is valid but not guaranteed to be empty, so each is cleared
    // explicitly. decodedBytes_ must return to zero together with decoded_, because trimDecoded
    // relies on the two agreeing.
    decoded_.clear();
    recency_.clear();
    sources_.clear();
    handlesByResource_.clear();
    memoryMetadata_.clear();
    memoryEvidence_.clear();
    decodedBytes_ = 0;
}

std::optional<LiveSessionState> NativeReviewCatalog::liveSessionState() const {
    if (!albumLibraryBinding_ || !albumLibraryBinding_->liveLease || !albumLibraryBinding_->liveLease->authority) {
        return std::nullopt;
    }
    const LiveSessionLease& lease = *albumLibraryBinding_->liveLease;
    return lease.authority->state(lease);
}

std::uint64_t NativeReviewCatalog::storeReads() const {
    std::lock_guard guard(mutex_);
    return storeReads_;
}

// Lowering the budget evicts at once; raising it loads nothing. With a budget of 0 no entry is
// kept, as each costs more than that, and every look-up in a catalog with a store reads the
// database.
void NativeReviewCatalog::setDecodedEntryBudget(std::size_t bytes) {
    std::lock_guard guard(mutex_);
    decodedBudget_ = bytes;
    trimDecoded(bytes);
}

// Evicts from the back of the recency list, the least recently used end, until the total is within
// the limit. With costs 40, 30 and 20 from oldest to newest and a limit of 55, dropping the 40
// leaves 50 and the loop stops. Each token in recency_ must have its record in decoded_, since the
// find result is used unchecked; the caller holds mutex_.
void NativeReviewCatalog::trimDecoded(std::size_t limit) {
    while (decodedBytes_ > limit && !recency_.empty()) {
        auto oldest = decoded_.find(recency_.back());
        decodedBytes_ -= oldest->second.cost;
        decoded_.erase(oldest);
        recency_.pop_back();
    }
}

std::optional<std::filesystem::path> NativeReviewCatalog::storeRoot() const {
    std::lock_guard guard(mutex_);
    if (!disk_) return std::nullopt;
    // Returned as a copy, because close() may destroy the store as soon as the lock is released.
    return disk_->root();
}

// --- Presentations, group identity and plans ---

NativePresentation NativeReviewCatalog::presentation(const NativeAssetHandle& handle) {
    // Validated before and again after the thumbnail is fetched, so that a picture taken while the
    // asset changed is not returned as the registered one's.
    validate(handle);
    EntryRef found = entry(handle.resourceToken);
    if (!found) fail(NativeReviewError::invalid, "no entry");
    NativePresentation out;
    auto* revisions = dynamic_cast<LocalRevisionPresentationProvider*>(provider_.get());
    // With registered metadata and a provider that tracks revisions, only the thumbnail is
    // requested and the stored metadata is used. Otherwise the provider supplies both together.
    if (revisions && found->metadata) {
        out = {revisions->thumbnailPNG(found->source.nativeID), *found->metadata};
    } else {
        out = provider_->presentation(found->source.nativeID);
    }
    if (!isAcceptableThumbnail(out.png)) fail(NativeReviewError::unavailable, "thumbnail is not an acceptable PNG");
    validate(handle);
    return out;
}

// Gives every member a map entry, keyed by member id. Registered metadata is preferred and the
// provider is asked just for members without it. A provider failure leaves that member's metadata
// unknown, but a stale handle or an unregistered member still fails the whole call.
MemberMetadataMap NativeReviewCatalog::safetyMetadata(const PreviewGroup& group) {
    MemberMetadataMap out;
    for (const PreviewMember& member : group.members) {
        NativeAssetHandle memberHandle = handle(member, group);
        PhotoSafetyMetadata metadata;
        EntryRef found = entry(memberHandle.resourceToken);
        if (found && found->metadata) {
            metadata = *found->metadata;
        } else {
            found = entry(memberHandle.resourceToken);
            if (!found) fail(NativeReviewError::invalid, "no entry");
            try {
                metadata = provider_->presentation(found->source.nativeID).metadata;
            } catch (const std::exception&) {
                // Without a presentation the member's metadata is simply unknown.
                metadata = PhotoSafetyMetadata{};
            }
        }
        // The provider may have been read since handle() validated the member, so it is checked
        // once more before its metadata is accepted.
        validate(memberHandle);
        out[member.id()] = std::move(metadata);
    }
    return out;
}

// Succeeds when every member has evidence fitting its source, all belong to different assets and
// all share one content signature. Two resources of a single asset are refused, as they are not
// two copies. Missing evidence ends the loop at once, so it is reported before a difference in
// signatures, which can be judged only after the last member.
CompleteAssetGroupEvidence NativeReviewCatalog::completeAssetGroupEvidence(const PreviewGroup& group) {
    if (group.matchScope != kExactMatchScope || group.members.size() < 2 || group.blockedByExact.value_or(false)) {
        fail(NativeReviewError::invalid, "not an exact group of several members");
    }
    std::set<std::string> nativeIDs, signatures, memberIDs;
    for (const PreviewMember& member : group.members) {
        NativeAssetHandle memberHandle = handle(member, group);
        EntryRef found = entry(memberHandle.resourceToken);
        if (!found || !found->completeAssetEvidence || !found->completeAssetEvidence->matches(found->source)) {
            fail(NativeReviewError::unavailable, "member without complete evidence");
        }
        if (!nativeIDs.insert(found->source.nativeID).second) fail(NativeReviewError::unavailable, "repeated asset");
        validate(memberHandle);
        signatures.insert(found->completeAssetEvidence->contentSignature);
        memberIDs.insert(member.id());
    }
    if (signatures.size() > 1) fail(NativeReviewError::selectionRequired, "members differ beyond their originals");
    return {group.sha256, std::move(memberIDs)};
}

ProtectionReviewAdvice NativeReviewCatalog::protectionAdvice(const PreviewGroup& group,
                                                             const ReviewPreferences& preferences) {
    // Kept outside the try block on purpose of outcome: a failure here, such as a changed asset,
    // reaches the caller, whereas a group that merely lacks evidence still gets advice.
    MemberMetadataMap metadata = safetyMetadata(group);
    std::optional<CompleteAssetGroupEvidence> evidence;
    try {
        evidence = completeAssetGroupEvidence(group);
    } catch (const std::exception&) {
        // Advice without evidence asks for complete-asset verification instead.
    }
    return ProtectionReview::advice(group, metadata, preferences, evidence);
}

// Returns all members, each flagged as selected or not, so the receiver also learns which ones
// stay. selectedAlbumPlan, by contrast, lists just the selected. Here an improper selection, a
// blocked group and an unknown id share one error.
std::vector<AlbumQueueMember> NativeReviewCatalog::queueMembers(const PreviewGroup& group,
                                                                const std::set<std::string>& selection) {
    if (!selectionIsProper(group, selection) || group.blockedByExact.value_or(false) ||
        !namesOnlyMembers(group, selection)) {
        fail(NativeReviewError::selectionRequired);
    }
    std::vector<AlbumQueueMember> out;
    std::set<std::string> nativeIDs;
    for (const PreviewMember& member : group.members) {
        NativeAssetHandle memberHandle = handle(member, group);
        EntryRef found = entry(memberHandle.resourceToken);
        if (!found) fail(NativeReviewError::invalid, "no entry");
        nativeIDs.insert(found->source.nativeID);
        out.push_back(
            {found->source, memberHandle.assetToken, memberHandle.resourceToken, selection.count(member.id()) > 0});
    }
    // Three members with two distinct native ids give a set of 2 against a list of 3 and are
    // refused: one asset could otherwise be both selected and kept.
    if (nativeIDs.size() != out.size()) fail(NativeReviewError::invalid, "repeated asset");
    return out;
}

SelectedAlbumPlan NativeReviewCatalog::selectedAlbumPlan(const PreviewGroup& group, const std::set<std::string>& selection,
                                                         ReviewAlbumTarget target) {
    // The checks run in this order so that each cause has its own error: first the shape of the
    // selection, then a group blocked by exact review, then ids that are not members.
    if (!selectionIsProper(group, selection)) fail(NativeReviewError::selectionRequired);
    if (group.blockedByExact.value_or(false)) fail(NativeReviewError::exactReviewRequired);
    if (!namesOnlyMembers(group, selection)) fail(NativeReviewError::invalid, "selection names no member");
    SelectedAlbumPlan plan;
    plan.target = target;
    std::set<std::string> assetTokens;
    for (const PreviewMember& member : group.members) {
        if (!selection.count(member.id())) continue;
        plan.handles.push_back(handle(member, group));
        assetTokens.insert(plan.handles.back().assetToken);
    }
    // Compared among the selected members alone, so assetCount is the number of distinct assets in
    // the plan.
    if (assetTokens.size() != plan.handles.size()) fail(NativeReviewError::invalid, "repeated asset");
    plan.assetCount = static_cast<std::int64_t>(plan.handles.size());
    return plan;
}

std::string NativeReviewCatalog::identityOf(const PreviewGroup& group, std::span<const NativeAssetSource> sources,
                                            ReviewScope scope, std::string_view libraryContext) const {
    // Sorts pointers, so the sources are neither copied nor reordered for the caller. Ordering by
    // native id and then role makes the identity independent of member order: members B, A and A,
    // B hash the same text. Sources equal in both keys keep their given order.
    std::vector<const NativeAssetSource*> ordered;
    ordered.reserve(sources.size());
    for (const NativeAssetSource& source : sources) ordered.push_back(&source);
    std::stable_sort(ordered.begin(), ordered.end(), [](const NativeAssetSource* a, const NativeAssetSource* b) {
        return std::tie(a->nativeID, a->resourceRole) < std::tie(b->nativeID, b->resourceRole);
    });
    // The canonical text of the identity's object, written directly in byte order of its keys ("context",
    // "matchScope", "members", "nearSettings", "scope", "version"; in a member "asset", "bytes", "digest",
    // "role"), with the canonical serializer's string and integer forms.
    std::string text = "{\"context\":";
    json::appendQuoted(text, libraryContext);
    text += ",\"matchScope\":";
    json::appendQuoted(text, group.matchScope);
    text += ",\"members\":[";
    bool first = true;
    for (const NativeAssetSource* source : ordered) {
        if (!first) text.push_back(',');
        first = false;
        text += "{\"asset\":";
        json::appendQuoted(text, source->nativeID);
        text += ",\"bytes\":";
        json::appendInteger(text, source->byteCount);
        text += ",\"digest\":";
        json::appendQuoted(text, source->digest);
        text += ",\"role\":";
        json::appendQuoted(text, source->resourceRole);
        text.push_back('}');
    }
    text.push_back(']');
    // The object is still open here; the keys that sort after "members" and the closing come from
    // this call. A change to the key order or to any text form above changes the hash, and
    // identities computed before would no longer match.
    appendGroupDescriptionTail(text, group, scope);
    return std::string(kGroupIdentityPrefix) + sha256DigestHex(text);
}

// Takes one group the slow way: every member gets a handle and is checked with the provider
// separately. Both this and identitiesOf finish in identityOf, so they yield the same identity for
// the same sources.
std::string NativeReviewCatalog::makeGroupIdentity(const PreviewGroup& group, ReviewScope scope,
                                                   std::string_view libraryContext) {
    std::vector<NativeAssetSource> sources;
    sources.reserve(group.members.size());
    for (const PreviewMember& member : group.members) {
        NativeAssetHandle memberHandle = handle(member, group);
        EntryRef found = entry(memberHandle.resourceToken);
        if (!found) fail(NativeReviewError::invalid, "no entry");
        sources.push_back(found->source);
    }
    return identityOf(group, sources, scope, libraryContext);
}

std::string NativeReviewCatalog::groupIdentity(const PreviewGroup& group, ReviewScope scope,
                                               std::string_view libraryContext) {
    requireContext(libraryContext);
    // The token is discarded; the call is made for its checks on the group. The live lease is not
    // tested by requireContext, but by validate() for each member.
    groupContentToken(group, scope);
    return makeGroupIdentity(group, scope, libraryContext);
}

std::vector<std::string> NativeReviewCatalog::decisionIdentities(const std::vector<PreviewGroup>& groups,
                                                                 ReviewScope scope, std::string_view libraryContext) {
    return identitiesOf(groups, scope, libraryContext);
}

std::vector<std::string> NativeReviewCatalog::identitiesOf(std::span<const PreviewGroup> groups, ReviewScope scope,
                                                           std::string_view libraryContext) {
    requireLiveContext(libraryContext);
    // The groups are checked before their members' sources are taken; a group that fails is reported
    // after any member of an earlier group that fails, as checking them one group at a time would.
    std::size_t described = 0;
    // With groups A, B and C where C is malformed, described is 2, and the handler takes the
    // sources of A and B first. If one of their members fails, that exception replaces C's; if
    // none does, C's own is rethrown.
    try {
        for (const PreviewGroup& group : groups) {
            groupContentToken(group, scope);
            ++described;
        }
    } catch (...) {
        memberSources(groups.first(described));
        throw;
    }
    // Every member's source, in member order: a group's sources are a contiguous run of them.
    const std::vector<NativeAssetSource> sources = memberSources(groups);

    // Each resource is checked against the library once, however many groups hold it.
    std::unordered_set<std::string_view> seen;
    seen.reserve(sources.size());
    // Holds the position in sources of each resource's first appearance. Groups {a, b} and {b, c}
    // give four sources and the positions 0, 1 and 3. The views in seen point into the groups'
    // members, which outlive this call.
    std::vector<std::size_t> firsts;
    firsts.reserve(sources.size());
    {
        std::size_t at = 0;
        for (const PreviewGroup& group : groups) {
            for (const PreviewMember& member : group.members) {
                if (seen.insert(member.resourceID).second) firsts.push_back(at);
                ++at;
            }
        }
    }
    if (auto* revisions = dynamic_cast<LocalRevisionPresentationProvider*>(provider_.get())) {
        // Equal sizes mean no resource repeats, so the full list is passed on and the copy into a
        // second vector is saved.
        if (firsts.size() == sources.size()) {
            revisions->verifyAllUnchanged(sources);
        } else {
            std::vector<NativeAssetSource> distinct;
            distinct.reserve(firsts.size());
            for (const std::size_t at : firsts) distinct.push_back(sources[at]);
            revisions->verifyAllUnchanged(distinct);
        }
    } else {
        for (const std::size_t at : firsts) {
            if (!(currentSource(sources[at]) == sources[at])) fail(NativeReviewError::stale, "asset changed");
        }
    }

    std::vector<std::string> identities;
    identities.reserve(groups.size());
    // Advances by each group's member count: groups of 2 and 3 members use sources 0 to 1 and 2 to
    // 4. The spans do not own anything, so sources must stay unmodified during the loop.
    std::size_t first = 0;
    for (const PreviewGroup& group : groups) {
        const std::span<const NativeAssetSource> own(sources.data() + first, group.members.size());
        identities.push_back(identityOf(group, own, scope, libraryContext));
        first += group.members.size();
    }
    return identities;
}

PreparedDecisionIdentities NativeReviewCatalog::prepareDecisionIdentities(std::span<const PreviewGroup> groups,
                                                                          ReviewScope scope,
                                                                          std::string_view libraryContext,
                                                                          std::int64_t chunkSize, std::stop_token stop) {
    PreparedDecisionIdentities out{shared_from_this(), std::string(libraryContext), {}, {}};
    if (groups.empty()) {
        // Still run the checks, so a closed catalog or a moved session is reported.
        identitiesOf({}, scope, libraryContext);
        return out;
    }
    // Zero, negative and one all mean single-group chunks, which keeps the loop moving and the
    // cast free of negative values. For 250 groups and a chunk of 100 the slices hold 100, 100 and
    // 50, with two pauses between them and none after the last.
    const std::size_t chunk = chunkSize < 2 ? 1 : static_cast<std::size_t>(chunkSize);
    out.values.reserve(groups.size());
    for (std::size_t start = 0; start < groups.size(); start += chunk) {
        concurrency::throwIfCancelled(stop);
        std::size_t end = std::min(groups.size(), start + chunk);
        std::span<const PreviewGroup> slice(groups.data() + start, end - start);
        // Each slice repeats the context, lease and source checks, so a catalog closed between
        // chunks ends the run with a failure and no partial result. A resource held by groups in
        // different slices is checked once per slice.
        for (std::string& identity : identitiesOf(slice, scope, libraryContext)) out.values.push_back(std::move(identity));
        if (end < groups.size()) pauseBetweenChunks(stop);
    }
    // Filled in group order, like values, so the same index in both lists belongs to the same
    // group.
    out.groupIDs.reserve(groups.size());
    for (const PreviewGroup& group : groups) out.groupIDs.push_back(group.sha256);
    return out;
}

bool NativeReviewCatalog::comparisonImagesAvailable() const {
    if (!active_) return false;
    auto* images = dynamic_cast<LocalComparisonImageProvider*>(provider_.get());
    return images && images->comparisonImagesAvailable();
}

void NativeReviewCatalog::requireComparisonHandles(const std::vector<NativeAssetHandle>& handles) {
    // Availability is tested before the handles, so an empty list also fails when no comparison
    // images can be had. The first handle that does not validate ends the check.
    if (!comparisonImagesAvailable()) fail(NativeReviewError::unavailable, "comparison images unavailable");
    for (const NativeAssetHandle& each : handles) validate(each);
}

ComparisonImage NativeReviewCatalog::comparisonImage(const NativeAssetHandle& handle, std::stop_token stop) {
    concurrency::throwIfCancelled(stop);
    validate(handle);
    if (!comparisonImagesAvailable()) fail(NativeReviewError::unavailable, "comparison images unavailable");
    EntryRef found = entry(handle.resourceToken);
    if (!found) fail(NativeReviewError::unavailable, "no entry");
    // comparisonImagesAvailable() has already shown that this cast succeeds, so the pointer is
    // used without another test.
    auto* images = dynamic_cast<LocalComparisonImageProvider*>(provider_.get());
    ComparisonImage image = images->comparisonImage(found->source, ComparisonImageLimits::standard(), stop);
    // An image finished after a stop request is dropped, and so is one whose asset changed while
    // it was being produced.
    concurrency::throwIfCancelled(stop);
    validate(handle);
    return image;
}

}  // namespace lumasift
