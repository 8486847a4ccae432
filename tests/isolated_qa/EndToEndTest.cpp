// An isolated scan through the real pieces: a library of the six corpus photos made by the library tool,
// the library source, the full-library scan client with its sealed catalog, and the engine executable in
// the bundle folder, read through the isolated source and accepted by the isolated client.
#include <gtest/gtest.h>

#include <cstdlib>

#include "Lumasift_Direct/Library/PhotoKitLibrarySource.h"
#include "Lumasift_Direct/Scan/FullLibraryScanClient.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/IsolatedQA/IsolatedReadOnlyQAClient.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "tests/isolated_qa/IsolatedFixtures.h"
#include "tests/support/FailureOf.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {
namespace {

namespace fs = std::filesystem;

fs::path binaryDir() {
    const char* dir = std::getenv("LUMASIFT_BINARY_DIR");
    return dir && *dir ? fs::path(dir) : fs::path(LUMASIFT_BUILD_DIR);
}

// The engine of the one-snapshot road: it hides the bridge's batched road, so the scan client keeps every
// copy until the end and skips an asset once its cache budget is spent.
class SnapshotOnlyEngine final : public LibraryScanEngine {
public:
    explicit SnapshotOnlyEngine(std::shared_ptr<LibraryEngineBridge> bridge) : bridge_(std::move(bridge)) {}
    PreviewReport scan(const PhotoScanSnapshot& snapshot, const fs::path& cacheRoot,
                       concurrency::CancellationToken cancel) override {
        return bridge_->scan(snapshot, cacheRoot, std::move(cancel));
    }

private:
    std::shared_ptr<LibraryEngineBridge> bridge_;
};

class IsolatedEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("LUMASIFT_APP_SUPPORT", (temp.path() / "Support").c_str(), 1);
        const std::string tool = (binaryDir() / "platform" / "photos_tool" / "lumasift-library").string();
        const std::string quiet = " > '" + (temp.path() / "tool.log").string() + "'";
        ASSERT_EQ(std::system(("'" + tool + "' --library '" + libraryFolder.string() + "' create '" +
                               corpusFolder().string() + "'" + quiet)
                                  .c_str()),
                  0);
        ASSERT_EQ(std::system(
                      ("'" + tool + "' --library '" + libraryFolder.string() + "' authorize authorized" + quiet).c_str()),
                  0);
        library = photos::PhotoLibrary::open(libraryFolder);
    }

    // The library's inventory as a live setup would report it: every non-hidden asset with its original's
    // file name, size in pixels and local availability; the revision is the digest of the photo the
    // library was made from.
    std::vector<ReadOnlyQAAsset> readInventory() {
        ++inventoryReads;
        std::vector<ReadOnlyQAAsset> out;
        for (const auto& asset : library->fetchAssets(std::nullopt)) {
            const auto resources = library->assetResources(asset);
            if (resources.empty()) continue;
            const auto& original = resources.front();
            const Bytes bytes = readBytes(corpusFolder() / original.originalFilename);
            out.push_back(ReadOnlyQAAsset{asset.localIdentifier, original.originalFilename, sha256DigestHex(bytes),
                                          asset.pixelWidth, asset.pixelHeight,
                                          original.locallyAvailable && asset.mediaType == photos::MediaType::image});
        }
        return out;
    }

    // The isolated source over the real library source, the full scan client reading through it, and the
    // isolated client around that.
    void assemble(std::int64_t cacheBudget = 536'870'912, bool batched = true) {
        PhotoKitLibrarySource::Options options;
        options.library = library;
        options.scripted = std::nullopt;
        base = std::make_shared<PhotoKitLibrarySource>(options);
        base->setAfterProviderSnapshotForTesting([this] {
            readsSeen.push_back(inventoryReads);
            if (afterRead) afterRead(readsSeen.size());
        });
        const auto corpus = ReadOnlyQACorpus::load(approvedManifest());
        const auto approval = IsolatedAccountGuard::approve(IsolatedAccountGuard::systemLibraryPath(kTestHome), true,
                                                            ReadOnlyQACorpus::expectedDigest, testAccount(), std::nullopt);
        source = std::make_shared<IsolatedReadOnlyQASource>(
            base, corpus, approval, [this] { return account; }, [this] { return readInventory(); });
        LibraryDiskPolicy policy = LibraryDiskPolicy::live();
        policy.minimumFreeBytes = 0;
        EngineHost host;
        host.bundle = binaryDir() / "Lumasift.app";
        auto bridge = std::make_shared<LibraryEngineBridge>(nullptr, host);
        std::shared_ptr<LibraryScanEngine> engine = bridge;
        if (!batched) engine = std::make_shared<SnapshotOnlyEngine>(bridge);
        scanner = std::make_shared<FullLibraryScanClient>(
            source, engine, temp.path() / "Support" / "LumasiftStoreProbe" / "Runtime-TEST", Bytes(32, 0x5A), cacheBudget,
            8, policy, nullptr, LibraryIndexBatchPolicy{8, 262'144}, nullptr);
        client = std::make_shared<IsolatedReadOnlyQAClient>(scanner, source);
    }

    TempFolder temp;
    fs::path libraryFolder = temp.path() / "Pictures" / "Lumasift Photos Library";
    std::shared_ptr<photos::PhotoLibrary> library;
    IsolatedAccountContext account = testAccount();
    int inventoryReads = 0;
    std::vector<int> readsSeen;  // the inventory reads so far, at each original read
    std::function<void(std::size_t)> afterRead;

    std::shared_ptr<PhotoKitLibrarySource> base;
    std::shared_ptr<IsolatedReadOnlyQASource> source;
    std::shared_ptr<FullLibraryScanClient> scanner;
    std::shared_ptr<IsolatedReadOnlyQAClient> client;
};

TEST_F(IsolatedEndToEnd, AScanOfTheCorpusLibraryIsAcceptedWithTheInventoryVerifiedAroundEveryRead) {
    assemble();
    const auto report = client->scan(FixtureScenario::matches, nullptr);
    EXPECT_EQ(report.resourceCount, 6);
    EXPECT_EQ(report.assetCount, 6);
    EXPECT_TRUE(report.exactResourceGroups.empty());
    const auto coverage = client->coverage(report, FixtureScenario::matches);
    EXPECT_EQ(coverage.selectionCount, 6);
    EXPECT_EQ(coverage.visitedCount, 6);
    EXPECT_EQ(coverage.skippedTotal(), 0);
    EXPECT_TRUE(client->accepted());
    ASSERT_NE(client->catalog(), nullptr);
    EXPECT_EQ(source->checked().size(), 6u);

    // The inventory was locked and verified again before the first read, and read again after each read
    // and before the next one.
    ASSERT_EQ(readsSeen.size(), 6u);
    EXPECT_GE(readsSeen[0], 2);
    for (std::size_t i = 1; i < readsSeen.size(); ++i) EXPECT_GE(readsSeen[i] - readsSeen[i - 1], 2) << i;
    EXPECT_GT(inventoryReads, readsSeen.back());

    const auto catalog = client->catalog();
    client->releaseCatalog();
    EXPECT_EQ(client->catalog(), nullptr);
    EXPECT_FALSE(catalog->active());
}

TEST_F(IsolatedEndToEnd, AScanThatSkipsAnAssetIsRejectedWithNoCatalog) {
    // The cache budget holds the first five originals in reading order; the sixth is skipped.
    assemble();
    std::int64_t firstFive = 0;
    {
        auto inventory = readInventory();
        std::sort(inventory.begin(), inventory.end(),
                  [](const auto& a, const auto& b) { return a.nativeID < b.nativeID; });
        const auto corpus = approvedCorpus();
        for (std::size_t i = 0; i < 5; ++i) firstFive += corpus.record(inventory[i].filename)->bytes;
    }
    assemble(firstFive, false);
    EXPECT_EQ(failureOf<ReviewFailure>([&] { client->scan(FixtureScenario::matches, nullptr); }),
              ReviewFailure::engineRejected);
    const auto coverage = scanner->currentCoverage();
    EXPECT_EQ(coverage.visitedCount, 6);
    EXPECT_EQ(coverage.skippedTotal(), 1);
    EXPECT_EQ(source->checked().size(), 5u);
    EXPECT_FALSE(client->accepted());
    EXPECT_EQ(client->catalog(), nullptr);
    ASSERT_NE(scanner->catalog(), nullptr);
    EXPECT_FALSE(scanner->catalog()->active());
}

TEST_F(IsolatedEndToEnd, AnAccountOrLibraryChangeDuringTheScanRejectsIt) {
    for (const std::string change : {"console", "seventh photo"}) {
        assemble();
        afterRead = [&](std::size_t reads) {
            if (reads != 3) return;
            if (change == "console") {
                account.consoleUID = 0;
            } else {
                const std::string tool = (binaryDir() / "platform" / "photos_tool" / "lumasift-library").string();
                ASSERT_EQ(std::system(("'" + tool + "' --library '" + libraryFolder.string() + "' add '" +
                                       (corpusFolder() / "QA-01.png").string() + "' > /dev/null")
                                          .c_str()),
                          0);
            }
        };
        EXPECT_THROW(client->scan(FixtureScenario::matches, nullptr), std::exception) << change;
        EXPECT_FALSE(client->accepted()) << change;
        EXPECT_EQ(client->catalog(), nullptr) << change;
        EXPECT_LE(source->checked().size(), 3u) << change;
        account = testAccount();
        afterRead = nullptr;
        readsSeen.clear();
    }
}

}  // namespace
}  // namespace lumasift::testing
