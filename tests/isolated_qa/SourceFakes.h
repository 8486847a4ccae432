#pragma once
// A recording stand-in for the real library source under the isolated source, and a harness that builds
// the isolated source over it with a switchable account and inventory.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StoreCore/IsolatedQA/IsolatedReadOnlyQASource.h"
#include "tests/isolated_qa/IsolatedFixtures.h"

namespace lumasift::testing {

class FakeLibrary final : public LocalLibrarySource, public LocalRevisionPresentationProvider {
public:
    // Each corpus asset's original as the library would read it: the record's digest and size.
    std::map<std::string, PhotoResourceSnapshot> originals;
    std::vector<std::string> calls;        // "snapshot <id>", "identity <id>", ... in order
    std::vector<std::int64_t> byteLimits;  // of every snapshot call
    std::function<void()> duringCall;      // runs inside every forwarded call but albumLibraryBinding
    int bindingCalls = 0;
    bool failIdentity = false;

    std::vector<LibraryAssetDescriptor> descriptors(concurrency::CancellationToken) override {
        calls.push_back("descriptors");
        return {};
    }
    PhotoResourceSnapshot snapshot(const LibraryAssetDescriptor& d, const std::filesystem::path&, std::int64_t limit,
                                   concurrency::CancellationToken) override {
        record("snapshot " + d.nativeID);
        byteLimits.push_back(limit);
        return originals.at(d.nativeID);
    }
    NativeAssetSource identity(const std::string& id) override {
        record("identity " + id);
        if (failIdentity) throw Failure<NativeReviewError>(NativeReviewError::stale);
        return sourceOf(id);
    }
    std::optional<AlbumLibraryBinding> albumLibraryBinding() override {
        ++bindingCalls;
        return std::nullopt;
    }
    NativeAssetSource source(const std::string& id, const std::string&) override {
        record("source " + id);
        return sourceOf(id);
    }
    NativePresentation presentation(const std::string& id) override {
        record("presentation " + id);
        return NativePresentation{Bytes{1, 2, 3}, PhotoSafetyMetadata{}};
    }
    void verifyUnchanged(const NativeAssetSource& source) override { record("verifyUnchanged " + source.nativeID); }
    void verifyAllUnchanged(const std::vector<NativeAssetSource>&) override { record("verifyAllUnchanged"); }
    Bytes thumbnailPNG(const std::string& id) override {
        record("thumbnailPNG " + id);
        return Bytes{9};
    }

    NativeAssetSource sourceOf(const std::string& id) const {
        const auto& read = originals.at(id);
        return NativeAssetSource{id, "photo-original-v1", read.sha256, read.byteCount, "rev"};
    }

private:
    void record(std::string call) {
        calls.push_back(std::move(call));
        if (duringCall) duringCall();
    }
};

// The isolated source over a FakeLibrary holding the corpus, with the account and the inventory read
// from fields a test may change at any time; counts how often each is read.
struct IsolatedHarness {
    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    IsolatedAccountContext account = testAccount();
    std::vector<ReadOnlyQAAsset> inventory = corpusInventory();
    int accountReads = 0;
    int inventoryReads = 0;
    std::shared_ptr<IsolatedReadOnlyQASource> source;

    explicit IsolatedHarness(std::string approvedDigest = std::string(ReadOnlyQACorpus::expectedDigest)) {
        const ReadOnlyQACorpus corpus = approvedCorpus();
        for (const auto& asset : corpusInventory()) {
            const auto* record = corpus.record(asset.filename);
            PhotoResourceSnapshot read;
            read.cachePath = asset.filename;
            read.sha256 = record->sha256;
            read.byteCount = record->bytes;
            library->originals[asset.nativeID] = read;
        }
        source = std::make_shared<IsolatedReadOnlyQASource>(
            library, approvedCorpus(), VerifiedIsolationApproval{"1F0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41", approvedDigest},
            [this] {
                ++accountReads;
                return account;
            },
            [this] {
                ++inventoryReads;
                return inventory;
            });
    }

    static LibraryAssetDescriptor descriptor(const std::string& id) {
        return LibraryAssetDescriptor{id, "images", false, false, false, std::nullopt};
    }
    PhotoResourceSnapshot read(const std::string& id, std::int64_t limit = 10'000'000) {
        return source->snapshot(descriptor(id), "/nonexistent", limit, {});
    }
    // Enumerates and reads every asset.
    void readAll() {
        for (const auto& d : source->descriptors({})) read(d.nativeID);
    }
};

}  // namespace lumasift::testing
