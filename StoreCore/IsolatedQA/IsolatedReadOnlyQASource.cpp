/*
 * Lets an isolated run read one locked inventory and nothing else. descriptors must come first: it
 * verifies the inventory and locks it in locked_. snapshot then reads each locked original once,
 * compares it with its corpus record and notes it in checked_, and only noted assets are open to
 * identity, source, presentation, thumbnails and the unchanged checks. Nearly every step calls
 * revalidate, which verifies again and compares with the lock. mutex_ guards both containers and
 * is not held during verification or library calls.
 */
#include "StoreCore/IsolatedQA/IsolatedReadOnlyQASource.h"

#include <algorithm>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

namespace {

[[noreturn]] void reject(const char* detail) { throw Failure<ReviewFailure>(ReviewFailure::engineRejected, detail); }

// Runs one forwarded requirement: whatever it throws, the caller sees only engineRejected, so no error of
// the real library (or of the guard) tells a caller more than that the isolated run refused.
template <typename Body>
auto rejectingAll(Body&& body) -> decltype(body()) {
    // The return also works for a body that yields void, as in verifyUnchanged.
    try {
        return body();
    } catch (const Failure<ReviewFailure>& failure) {
        // A rejection made in here keeps its detail text; a ReviewFailure with another code is
        // replaced by the general one.
        if (failure.code() == ReviewFailure::engineRejected) throw;
        reject("isolated source refused");
    } catch (...) {
        // Must come before reject, whose own exception would take the place of the one being
        // handled. Guard errors such as wrongAccount are another Failure type and land in this
        // handler.
        rethrowProgrammingError();
        reject("isolated source refused");
    }
}

}  // namespace

// Verifies nothing; the first check runs in descriptors. The two readers are kept as callables
// because verify calls them again every time.
IsolatedReadOnlyQASource::IsolatedReadOnlyQASource(std::shared_ptr<LocalLibrarySource> library,
                                                   std::shared_ptr<LocalRevisionPresentationProvider> revisions,
                                                   ReadOnlyQACorpus corpus, VerifiedIsolationApproval approval,
                                                   AccountReader account, InventoryReader inventory)
    : library_(std::move(library)),
      revisions_(std::move(revisions)),
      corpus_(std::move(corpus)),
      approval_(std::move(approval)),
      account_(std::move(account)),
      inventory_(std::move(inventory)) {}

// Builds the inventory map from fresh reads and leaves locked_ and checked_ alone, so it serves
// both the first enumeration and later comparisons.
std::map<std::string, ReadOnlyQAAsset> IsolatedReadOnlyQASource::verify() const {
    IsolatedAccountGuard::validate(account_());
    // IsolatedAccountGuard::approve tested only the form of this digest; here it must be the
    // digest of this corpus.
    if (approval_.corpusSHA256 != ReadOnlyQACorpus::expectedDigest) reject("approval names another corpus");
    const std::vector<ReadOnlyQAAsset> inventory = inventory_();
    // Repeated because the account could have changed while the inventory was read.
    IsolatedAccountGuard::validate(account_());

    if (static_cast<std::int64_t>(inventory.size()) != ReadOnlyQACorpus::kAssetCount) reject("inventory size");
    std::map<std::string, ReadOnlyQAAsset> verified;
    std::set<std::string> files;
    for (const auto& asset : inventory) {
        if (!verified.emplace(asset.nativeID, asset).second) reject("native ID listed twice");
        files.insert(asset.filename);
    }
    std::set<std::string> corpusFiles;
    for (const auto& record : corpus_.records) corpusFiles.insert(record.file);
    // A set drops repeats, so a file listed twice shows up as another one missing: a, b, b becomes
    // {a, b} and differs from {a, b, c}.
    if (files != corpusFiles) reject("inventory files differ from the corpus");

    for (const auto& asset : inventory) {
        const auto* record = corpus_.record(asset.filename);
        // The null test must stay in front of the size comparisons, which read the record. The
        // revision need only be non-empty here; the content is compared in snapshot.
        if (record == nullptr || !asset.eligible || asset.nativeID.empty() || asset.revision.empty() ||
            asset.width != record->width || asset.height != record->height) {
            reject("inventory asset differs from its record");
        }
    }
    return verified;
}

// Callers must not hold mutex_, which is taken here. The library binding is asked for last and its
// value dropped: only an error thrown by that call matters.
void IsolatedReadOnlyQASource::revalidate() const {
    std::map<std::string, ReadOnlyQAAsset> lock;
    {
        std::lock_guard guard(mutex_);
        // Copied so that verify, which runs the outside readers, works without the mutex.
        lock = locked_;
    }
    // A successful verify returns a non-empty map, so an empty lock means that descriptors has not
    // locked anything yet.
    if (lock.empty()) reject("source not enumerated");
    if (verify() != lock) reject("inventory changed since it was locked");
    (void)library_->albumLibraryBinding();
}

// Returns a copy, which the caller can walk without the mutex while other threads go on reading.
std::map<std::string, ReadOnlyQAAsset> IsolatedReadOnlyQASource::locked() const {
    std::lock_guard guard(mutex_);
    return locked_;
}

// Holds only IDs whose original matched its corpus record, again as a copy.
std::set<std::string> IsolatedReadOnlyQASource::checked() const {
    std::lock_guard guard(mutex_);
    return checked_;
}

void IsolatedReadOnlyQASource::requireRead(const std::string& nativeID) const {
    // Must finish before the lock below is taken, since revalidate locks the same non-recursive
    // mutex.
    revalidate();
    std::lock_guard guard(mutex_);
    if (!checked_.contains(nativeID)) reject("asset not read");
}

std::vector<LibraryAssetDescriptor> IsolatedReadOnlyQASource::descriptors(concurrency::CancellationToken) {
    return rejectingAll([&] {
        {
            std::lock_guard guard(mutex_);
            // Spares a full verification when the inventory is already locked; the decisive test
            // is the one repeated below.
            if (!locked_.empty()) reject("source enumerates once");
        }
        auto verified = verify();
        {
            std::lock_guard guard(mutex_);
            // Another enumeration may have locked it while this one verified.
            if (!locked_.empty()) reject("source enumerates once");
            // Assigned as a copy, because verified still supplies the descriptors. The lock stays
            // in place if the revalidation after it throws, so a later enumeration is refused.
            locked_ = verified;
        }
        revalidate();
        // The map's keys come in ascending byte order.
        std::vector<LibraryAssetDescriptor> out;
        for (const auto& entry : verified) {
            out.push_back(LibraryAssetDescriptor{entry.first, "images", false, false, false, std::nullopt});
        }
        return out;
    });
}

PhotoResourceSnapshot IsolatedReadOnlyQASource::snapshot(const LibraryAssetDescriptor& descriptor,
                                                         const std::filesystem::path& cacheDirectory,
                                                         std::int64_t byteLimit,
                                                         concurrency::CancellationToken cancellation) {
    return rejectingAll([&] {
        revalidate();
        ReadOnlyQAAsset asset;
        {
            std::lock_guard guard(mutex_);
            const auto found = locked_.find(descriptor.nativeID);
            // Refuses an ID outside the lock as well as one already read.
            if (found == locked_.end() || checked_.contains(descriptor.nativeID)) reject("asset not readable");
            asset = found->second;
        }
        const auto* record = corpus_.record(asset.filename);
        if (record == nullptr) reject("asset has no corpus record");

        // A caller can lower the byte limit but not raise it above kOriginalByteCap.
        PhotoResourceSnapshot read =
            library_->snapshot(descriptor, cacheDirectory, std::min(byteLimit, kOriginalByteCap), std::move(cancellation));
        revalidate();
        // On a mismatch the ID does not enter checked_, so requireRead goes on refusing this
        // asset.
        if (read.sha256 != record->sha256 || read.byteCount != record->bytes) reject("original differs from its record");
        {
            std::lock_guard guard(mutex_);
            // A concurrent read of the same asset that finished first keeps the one read it was allowed.
            if (!checked_.insert(descriptor.nativeID).second) reject("asset read twice");
        }
        return read;
    });
}

NativeAssetSource IsolatedReadOnlyQASource::identity(const std::string& nativeID) {
    return rejectingAll([&] {
        requireRead(nativeID);
        return library_->identity(nativeID);
    });
}

std::optional<AlbumLibraryBinding> IsolatedReadOnlyQASource::albumLibraryBinding() {
    return rejectingAll([&] {
        // Needs the enumeration but no asset read, unlike the calls that take a native ID.
        revalidate();
        return library_->albumLibraryBinding();
    });
}

NativeAssetSource IsolatedReadOnlyQASource::source(const std::string& nativeID, const std::string& resourceRole) {
    return rejectingAll([&] {
        requireRead(nativeID);
        return revisions_->source(nativeID, resourceRole);
    });
}

NativePresentation IsolatedReadOnlyQASource::presentation(const std::string& nativeID) {
    return rejectingAll([&] {
        requireRead(nativeID);
        NativePresentation shown = revisions_->presentation(nativeID);
        // Checked again after the call, so a presentation made while the inventory changed is not
        // handed out.
        revalidate();
        return shown;
    });
}

void IsolatedReadOnlyQASource::verifyUnchanged(const NativeAssetSource& source) {
    rejectingAll([&] {
        requireRead(source.nativeID);
        revisions_->verifyUnchanged(source);
    });
}

void IsolatedReadOnlyQASource::verifyAllUnchanged(const std::vector<NativeAssetSource>& sources) {
    rejectingAll([&] {
        // Each source costs a full revalidation, and the first failure ends the loop. An empty
        // list returns without any check.
        for (const auto& source : sources) {
            requireRead(source.nativeID);
            revisions_->verifyUnchanged(source);
        }
    });
}

Bytes IsolatedReadOnlyQASource::thumbnailPNG(const std::string& nativeID) {
    return rejectingAll([&] {
        requireRead(nativeID);
        Bytes png = revisions_->thumbnailPNG(nativeID);
        // As for presentation, the image is returned only if the inventory still equals the lock.
        revalidate();
        return png;
    });
}

bool ReadOnlyQAScanPermit::consumed() const {
    std::lock_guard guard(mutex_);
    return consumed_;
}

void ReadOnlyQAScanPermit::consume() {
    std::lock_guard guard(mutex_);
    // Test and set share one lock, so of two threads arriving together exactly one gets the permit
    // and the other is rejected.
    if (consumed_) reject("scan permit already used");
    consumed_ = true;
}

}  // namespace lumasift
