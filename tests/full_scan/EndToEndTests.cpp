// Whole scans through the real pieces: a photo library made by the library layer, the library source,
// the sealed catalog, the manifest and the engine executable in the bundle folder.
#include <cmath>
#include <cstdlib>

#include "Lumasift_Direct/Library/DirectPhotosScripting.h"
#include "Lumasift_Direct/Library/PhotoKitLibrarySource.h"
#include "platform/photos/LibraryEditor.h"
#include "tests/full_scan/ScanFakes.h"
#include "tests/support/FailureOf.h"

namespace lumasift::scantest {
namespace {

fs::path binaryDir() {
    const char* dir = std::getenv("LUMASIFT_BINARY_DIR");
    return dir && *dir ? fs::path(dir) : fs::path(LUMASIFT_BUILD_DIR);
}

class EndToEndScan : public ::testing::Test {
protected:
    void SetUp() override {
        libraryFolder = temp.path() / "Library";
        // Originals may only be read into folders of the private runtime cache below Application Support.
        ::setenv("LUMASIFT_APP_SUPPORT", (temp.path() / "Support").c_str(), 1);
        ::setenv("LUMASIFT_PHOTO_LIBRARY", libraryFolder.c_str(), 1);
        sample = photos::makeSampleLibrary(libraryFolder, {24, 7});
        editor = std::make_unique<photos::LibraryEditor>(photos::LibraryEditor::open(libraryFolder));
        auto add = [&](photos::NewAsset asset, std::string bytes, double created) {
            asset.pixelWidth = 320;
            asset.pixelHeight = 240;
            asset.creationDate = created;
            asset.modificationDate = created;
            photos::NewResource resource;
            resource.originalFilename = "EXTRA.JPG";
            if (asset.mediaType == photos::MediaType::video) {
                resource.type = photos::ResourceType::video;
                resource.uniformTypeIdentifier = "com.apple.quicktime-movie";
            }
            resource.bytes = Bytes(bytes.begin(), bytes.end());
            asset.resources.push_back(std::move(resource));
            return editor->addAsset(asset);
        };
        const double late = 1'700'000'000.0;
        photos::NewAsset movie;
        movie.mediaType = photos::MediaType::video;
        video = add(movie, "not really a movie", late);
        empty = add({}, "", late + 1);
        oversized = add({}, std::string(300'000, 'o'), late + 2);
        cloud = add({}, "cloud bytes", late + 3);
        editor->setCloudOnly(cloud, true);
        for (const auto& asset : sample) {
            if (asset.fileName == "IMG_1050.JPG") changing = asset.localIdentifier;
        }
        ASSERT_FALSE(changing.empty());
    }

    std::shared_ptr<PhotoKitLibrarySource> makeSource() {
        PhotoKitLibrarySource::Options options;
        options.library = photos::PhotoLibrary::open(libraryFolder);
        DirectPhotosScripting::ReadOptions script;
        script.runner = binaryDir() / "Lumasift.app" / "Contents" / "MacOS" / "photos-script";
        options.scripted = [script](const std::filesystem::path& folder, concurrency::CancellationToken token) {
            DirectPhotosScripting::ReadOptions read = script;
            read.library = folder;
            return DirectPhotosScripting::read(60, std::move(token), read);
        };
        // The hook below tells the watched asset's own read only while reads run one at a time.
        options.snapshotsAtOnce = 1;
        auto source = std::make_shared<PhotoKitLibrarySource>(options);
        // The watched asset changes while its original is being read.
        source->setAfterProviderSnapshotForTesting([this] {
            if (armed && !changed) {
                changed = true;
                editor->setEdited(changing, true);
            }
        });
        return source;
    }

    std::unique_ptr<FullLibraryScanClient> makeClient(std::shared_ptr<PhotoKitLibrarySource> source,
                                                      fs::path bundle = binaryDir() / "Lumasift.app") {
        EngineHost host;
        host.bundle = std::move(bundle);
        // Live limits except a small per-asset cap (the oversized original passes it) and no free-space
        // floor (the test machine's disk is not the product's concern).
        LibraryDiskPolicy policy = LibraryDiskPolicy::live();
        policy.minimumFreeBytes = 0;
        return std::make_unique<FullLibraryScanClient>(source, std::make_shared<LibraryEngineBridge>(nullptr, host),
                                                       cacheRoot, scanKey(), 536'870'912, 8, policy, nullptr,
                                                       LibraryIndexBatchPolicy{8, 262'144}, nullptr);
    }

    std::string fileOf(const std::string& id) const {
        for (const auto& asset : sample) {
            if (asset.localIdentifier == id) return asset.fileName;
        }
        return {};
    }

    TempFolder temp;
    fs::path libraryFolder;
    fs::path cacheRoot = temp.path() / "Support" / "LumasiftStoreProbe" / "Runtime-TEST";
    std::vector<photos::SampleAsset> sample;
    std::unique_ptr<photos::LibraryEditor> editor;
    std::string video, empty, oversized, cloud, changing;
    bool armed = false;
    bool changed = false;
};

TEST_F(EndToEndScan, ScanOfAGeneratedLibraryGroupsDuplicatesSkipsTheRestAndResolvesEveryMember) {
    auto source = makeSource();
    // The watched asset is changed while its own original is read: armed once the assets before it are done.
    const auto order = source->descriptors({});
    const auto position = std::find_if(order.begin(), order.end(), [&](const auto& d) { return d.nativeID == changing; });
    ASSERT_NE(position, order.end());
    const auto before = static_cast<std::size_t>(position - order.begin());
    armed = before == 0;
    auto client = makeClient(source);
    std::vector<double> progress;
    const auto report = client->scan([&](double x) {
        progress.push_back(x);
        if (progress.size() == before) armed = true;
    });
    EXPECT_TRUE(changed);

    EXPECT_NO_THROW(report.validate());
    const auto coverage = client->currentCoverage();
    std::size_t hidden = 0;
    for (const auto& asset : sample) hidden += asset.role == "hidden" ? 1 : 0;
    const std::int64_t selected = static_cast<std::int64_t>(sample.size() - hidden) + 4;
    EXPECT_EQ(coverage.selectionCount, selected);
    EXPECT_EQ(coverage.visitedCount, selected);
    EXPECT_EQ(coverage.skipped, (CountMap{{"unsupported_media", 1},
                                          {"resource_unavailable", 1},
                                          {"resource_budget", 1},
                                          {"nonlocal_network_required", 1},
                                          {"asset_changed", 1}}));
    EXPECT_EQ(report.resourceCount, selected - 5);
    EXPECT_EQ(coverage.observedTypes.at("images"), selected - 1);
    EXPECT_EQ(coverage.observedTypes.at("videos"), 1);
    EXPECT_NO_THROW(coverage.validate(report.resourceCount, report.assetCount, ReviewScope::photosLibrary));

    // Exact copies pair up; the near duplicate 40 s later joins a similar moment, the one 10 minutes
    // later does not.
    std::size_t exactPairs = 0;
    for (const auto& asset : sample) exactPairs += asset.role == "exact-copy" ? 1 : 0;
    EXPECT_EQ(report.exactResourceGroups.size(), exactPairs);
    auto catalog = client->catalog();
    ASSERT_NE(catalog, nullptr);
    std::map<std::string, std::string> fileByToken;
    for (const auto& asset : sample) fileByToken[nativeAssetToken(asset.localIdentifier, scanKey())] = asset.fileName;
    std::size_t nearTogether = 0;
    for (const auto& group : report.allGroups()) {
        std::set<std::string> files;
        for (const auto& member : group.members) {
            const auto handle = catalog->handle(member, group);
            EXPECT_EQ(handle.owner, catalog->owner());
            files.insert(fileByToken.at(member.assetID));
        }
        if (group.matchScope != kSimilarMatchScope) continue;
        for (const auto& asset : sample) {
            if (asset.role == "near-duplicate" && files.count(asset.fileName) && files.count(asset.groupOf))
                ++nearTogether;
            if (asset.role == "near-outside-window") {
                EXPECT_FALSE(files.count(asset.fileName) && files.count(asset.groupOf)) << asset.fileName;
            }
        }
    }
    EXPECT_GE(nearTogether, 1u);

    // Progress: reading to 0.85, the engine's pages to 0.99, 1.0 once the work folder is gone.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_NE(std::find(progress.begin(), progress.end(), 0.85), progress.end());
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double x) { return std::fabs(x - 0.99) < 1e-9; }));
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(entriesStartingWith(cacheRoot, "Library-").empty());
    EXPECT_EQ(entriesStartingWith(cacheRoot, "Catalog-").size(), 1u);
    EXPECT_FALSE(client->scanning());

    client->releaseCatalog();
    EXPECT_EQ(testing::failureOf<NativeReviewError>([&] {
                  catalog->handle(report.exactResourceGroups.at(0).members.at(0), report.exactResourceGroups.at(0));
              }),
              NativeReviewError::invalid);
    EXPECT_TRUE(entriesStartingWith(cacheRoot, "Catalog-").empty());
}

TEST_F(EndToEndScan, CancellationAndAMissingEngineLeaveNothingBehind) {
    auto source = makeSource();
    {
        auto client = makeClient(source);
        concurrency::CancellationSource cancel;
        int reports = 0;
        EXPECT_THROW(client->scan(
                         [&](double) {
                             if (++reports == 10) cancel.cancel();
                         },
                         cancel.token()),
                     CancellationError);
        EXPECT_FALSE(client->scanning());
        EXPECT_EQ(client->catalog(), nullptr);
        EXPECT_EQ(client->currentCoverage().visitedCount, 10);
        EXPECT_TRUE(entriesStartingWith(cacheRoot, "Library-").empty());
        EXPECT_TRUE(entriesStartingWith(cacheRoot, "Catalog-").empty());
    }
    {
        auto client = makeClient(source, temp.path() / "Missing.app");
        try {
            client->scan(nullptr);
            ADD_FAILURE() << "scanned without an engine";
        } catch (const Failure<ReviewFailure>& failure) {
            EXPECT_EQ(failure.code(), ReviewFailure::helperUnavailable);
        }
        EXPECT_FALSE(client->scanning());
        EXPECT_TRUE(entriesStartingWith(cacheRoot, "Library-").empty());
        EXPECT_TRUE(entriesStartingWith(cacheRoot, "Catalog-").empty());
    }
}

}  // namespace
}  // namespace lumasift::scantest
