// Fetches, authorization, availability, collections and change requests of the photo library layer.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "PhotoFixtures.h"
#include "platform/photos/LibraryDatabase.h"
#include "tests/support/FailureOf.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/ReadOnlyFiles.h"
#include "tests/support/ReadsAtOnce.h"

namespace lumasift::photos {
namespace {

using namespace fixtures;
using lumasift::testing::descriptorIn;
using lumasift::testing::descriptorsTo;
using lumasift::testing::failedReadsAtOnce;
using lumasift::testing::failureOf;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<std::string> ids(const AssetFetchResult& result) {
    std::vector<std::string> out;
    for (const auto& asset : result) out.push_back(asset.localIdentifier);
    return out;
}

// Every asset of a paged fetch, read `pageSize` at a time.
std::vector<Asset> allPages(AssetFetchPages pages, std::size_t pageSize = 2) {
    std::vector<Asset> out;
    for (auto page = pages.next(pageSize); !page.empty(); page = pages.next(pageSize)) {
        EXPECT_LE(page.size(), pageSize);
        out.insert(out.end(), page.begin(), page.end());
    }
    EXPECT_EQ(out.size(), pages.count());
    return out;
}

std::vector<std::string> ids(const std::vector<Asset>& assets) {
    std::vector<std::string> out;
    for (const auto& asset : assets) out.push_back(asset.localIdentifier);
    return out;
}

FetchOptions creationOrder() {
    FetchOptions options;
    options.sortDescriptors.push_back({"creationDate", true});
    return options;
}

struct ChangeOutcome {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::pair<bool, std::optional<PhotosError>>> result;
    std::thread::id thread;

    ChangeCompletionHandler handler() {
        return [this](bool success, std::optional<PhotosError> error) {
            std::lock_guard lock(mutex);
            result.emplace(success, std::move(error));
            thread = std::this_thread::get_id();
            done.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds deadline = 20s) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, deadline, [&] { return result.has_value(); });
    }
};

class PhotoLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = temp / "Library";
        editor.emplace(LibraryEditor::create(folder));
        editor->setAuthorization(AuthorizationStatus::authorized);
        library = PhotoLibrary::open(folder);
    }

    // Opens the library again with its database file read-only; nothing in this process keeps the file open
    // for writing.
    void reopenWithReadOnlyDatabase(testsupport::ReadOnlyFiles& files) {
        library.reset();
        editor.reset();
        files.makeReadOnly(folder / "library.sqlite3");
        library = PhotoLibrary::open(folder);
    }
    // SQLite made the log and the shared index beside the database with its mode: they are made writable too.
    void makeDatabaseWritable(testsupport::ReadOnlyFiles& files) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const fs::path file = (folder / "library.sqlite3").string() + suffix;
            if (fs::exists(file)) files.makeWritable(file);
        }
    }

    TempFolder temp;
    fs::path folder;
    std::optional<LibraryEditor> editor;
    std::shared_ptr<PhotoLibrary> library;
};

TEST_F(PhotoLibraryTest, FetchOrdersByCreationDateWithMissingDatesFirstAndTiesByIdentifierAndSkipsHidden) {
    auto late = editor->addAsset(photoAsset(3000));
    auto tieA = editor->addAsset(photoAsset(2000));
    auto tieB = editor->addAsset(photoAsset(2000));
    auto undated = editor->addAsset(photoAsset(std::nullopt));
    auto early = editor->addAsset(photoAsset(1000));
    auto hidden = editor->addAsset(photoAsset(1500));
    editor->setHidden(hidden, true);

    auto ties = std::minmax(tieA, tieB);
    EXPECT_THAT(ids(library->fetchAssets(creationOrder())), ElementsAre(undated, early, ties.first, ties.second, late));

    auto withHidden = creationOrder();
    withHidden.includeHiddenAssets = true;
    EXPECT_THAT(ids(library->fetchAssets(withHidden)), ElementsAre(undated, early, hidden, ties.first, ties.second, late));

    // By identifier: hidden only when the options include it, one identifier as several.
    for (const std::vector<std::string>& asked :
         {std::vector<std::string>{hidden}, std::vector<std::string>{hidden, late}}) {
        EXPECT_THAT(ids(library->fetchAssets(asked, creationOrder())), Not(Contains(hidden)));
        EXPECT_THAT(ids(library->fetchAssets(asked, withHidden)), Contains(hidden));
    }

    // Without options: the library's order, hidden excluded.
    EXPECT_THAT(ids(library->fetchAssets(std::nullopt)), ElementsAre(late, tieA, tieB, undated, early));

    // The paged form lists the same assets in the same order.
    for (const std::optional<FetchOptions>& options :
         {std::optional(creationOrder()), std::optional(withHidden), std::optional<FetchOptions>()}) {
        EXPECT_EQ(allPages(library->fetchAssetPages(options)), library->fetchAssets(options).objects());
    }

    FetchOptions bad;
    bad.sortDescriptors.push_back({"title", true});
    EXPECT_EQ(failureOf<PhotoLibraryError>([&] { library->fetchAssets(bad); }), PhotoLibraryError::invalid);
    EXPECT_EQ(failureOf<PhotoLibraryError>([&] { library->fetchAssetPages(bad); }), PhotoLibraryError::invalid);
}

// The paged fetch holds one page at a time, yet what it lists is fixed when it runs: changes made while
// it is being read (even to assets not read yet) show in none of its pages.
TEST_F(PhotoLibraryTest, PagedFetchReadsOneFixedSnapshotPageByPage) {
    std::vector<std::string> made;
    for (int i = 1; i <= 5; ++i) made.push_back(editor->addAsset(photoAsset(1000.0 * i)));
    const auto whole = library->fetchAssets(creationOrder()).objects();
    auto pages = library->fetchAssetPages(creationOrder());
    ASSERT_EQ(pages.count(), 5u);
    EXPECT_TRUE(pages.next(0).empty());
    editor->addAsset(photoAsset(500));  // after the fetch, before its first page; it would sort first
    auto read = pages.next(2);
    EXPECT_THAT(ids(read), ElementsAre(made[0], made[1]));

    editor->deleteAsset(made[2]);
    editor->setFavorite(made[3], true);
    editor->setHidden(made[4], true);

    for (auto page = pages.next(2); !page.empty(); page = pages.next(2)) read.insert(read.end(), page.begin(), page.end());
    EXPECT_EQ(read, whole);
    EXPECT_FALSE(read[3].isFavorite);
    EXPECT_THAT(library->assetResources(read[2]), IsEmpty()) << "the deleted asset is listed, its reads fail";
    EXPECT_EQ(pages.count(), 5u);

    // Closed, it lists nothing more; a new fetch sees the library as it is now.
    pages.close();
    EXPECT_TRUE(pages.next(2).empty());
    EXPECT_EQ(allPages(library->fetchAssetPages(creationOrder())), library->fetchAssets(creationOrder()).objects());
    EXPECT_EQ(library->fetchAssetPages(creationOrder()).count(), 4u);

    // A fetch outlives the library instance that made it.
    auto kept = PhotoLibrary::open(folder)->fetchAssetPages(creationOrder());
    EXPECT_EQ(ids(allPages(std::move(kept))).size(), 4u);
}

TEST_F(PhotoLibraryTest, FetchResultIsAFixedSnapshotOfValues) {
    auto first = editor->addAsset(photoAsset(1000));
    auto second = editor->addAsset(photoAsset(2000));
    auto result = library->fetchAssets(creationOrder());
    ASSERT_EQ(result.count(), 2u);

    editor->addAsset(photoAsset(500));
    editor->setFavorite(first, true);
    editor->deleteAsset(second);

    EXPECT_EQ(result.count(), 2u);
    EXPECT_EQ(result.object(0).localIdentifier, first);
    EXPECT_FALSE(result.object(0).isFavorite) << "asset values keep their properties at fetch time";
    EXPECT_EQ(result.object(1).localIdentifier, second);
    EXPECT_THROW(result.object(2), std::out_of_range);

    // The deleted asset is still listed, but it has no resources and reading what was listed fails.
    EXPECT_THAT(library->assetResources(result.object(1)), IsEmpty());
    AssetResource stale;
    stale.assetLocalIdentifier = second;
    stale.resourceId = 2;
    DataCollector collector;
    library->requestData(stale, {}, collector.chunkHandler(), collector.completionHandler());
    ASSERT_TRUE(collector.waitForCompletion());
    ASSERT_TRUE(collector.error.has_value());
    EXPECT_EQ(collector.error->code, kErrorAssetMissing);
    EXPECT_EQ(collector.chunks, 0u);
    drain(*library);

    EXPECT_EQ(library->fetchAssets(creationOrder()).count(), 2u);
}

TEST_F(PhotoLibraryTest, FetchByIdentifiersSkipsUnknownIdsKeepsHiddenAndHandlesLargeBatches) {
    auto visible = editor->addAsset(photoAsset(1000));
    auto hidden = editor->addAsset(photoAsset(2000));
    editor->setHidden(hidden, true);

    auto result =
        library->fetchAssets(std::vector<std::string>{hidden, "AAAAAAAA-0000-0000-0000-000000000000/L0/001", visible});
    EXPECT_THAT(ids(result), ElementsAre(visible, hidden));
    EXPECT_EQ(result.firstObject()->localIdentifier, visible);
    EXPECT_TRUE(library->fetchAssets(std::vector<std::string>{}).empty());
    EXPECT_FALSE(library->fetchAssets(std::vector<std::string>{"nope"}).firstObject().has_value());

    // Identifiers with quotes and percent signs are data, never SQL.
    EXPECT_TRUE(library->fetchAssets(std::vector<std::string>{"x' OR '1'='1", "%"}).empty());

    std::vector<std::string> many(600, "missing");
    many[599] = visible;
    EXPECT_THAT(ids(library->fetchAssets(many)), ElementsAre(visible));
}

TEST_F(PhotoLibraryTest, AuthorizationDecidesWhatEveryFetchSees) {
    auto selected = editor->addAsset(photoAsset(1000));
    auto other = editor->addAsset(photoAsset(2000));
    editor->setInLimitedSelection(other, false);
    auto album = editor->createAlbum("Trip");
    editor->addToAlbum(album, {selected, other});
    auto albumValue = editor->albums().front();

    struct Case {
        AuthorizationStatus status;
        std::vector<std::string> visible;
        bool collections;
    };
    const std::vector<Case> cases = {
        {AuthorizationStatus::authorized, {selected, other}, true},
        {AuthorizationStatus::limited, {selected}, true},
        {AuthorizationStatus::denied, {}, false},
        {AuthorizationStatus::restricted, {}, false},
        {AuthorizationStatus::notDetermined, {}, false},
        {static_cast<AuthorizationStatus>(99), {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(authorizationName(c.status));
        editor->setAuthorization(c.status);
        EXPECT_EQ(library->authorizationStatus(), c.status);
        EXPECT_EQ(ids(library->fetchAssets(creationOrder())), c.visible);
        EXPECT_EQ(ids(allPages(library->fetchAssetPages(creationOrder()))), c.visible);
        // Seeing nothing under the authorization is no answer about what the library holds.
        EXPECT_EQ(library->fetchAssetPages(creationOrder()).answered(), c.collections);
        EXPECT_EQ(ids(library->fetchAssets(std::vector<std::string>{selected, other})), c.visible);
        EXPECT_EQ(library->fetchAssets(std::vector<std::string>{other}).count(), c.visible.size() == 2 ? 1u : 0u);
        EXPECT_EQ(ids(library->fetchAssets(albumValue)), c.visible);
        EXPECT_EQ(library->fetchAssetCollections({album}).count(), c.collections ? 1u : 0u);
        Asset probe;
        probe.localIdentifier = other;
        EXPECT_EQ(library->assetResources(probe).size(), c.visible.size() == 2 ? 1u : 0u);
    }
}

TEST_F(PhotoLibraryTest, RequestAuthorizationAnswersFromThePresetOnlyWhenNotDetermined) {
    struct Case {
        AuthorizationStatus before;
        AuthorizationStatus preset;
        AuthorizationStatus expected;
    };
    const std::vector<Case> cases = {
        {AuthorizationStatus::notDetermined, AuthorizationStatus::authorized, AuthorizationStatus::authorized},
        {AuthorizationStatus::notDetermined, AuthorizationStatus::limited, AuthorizationStatus::limited},
        {AuthorizationStatus::notDetermined, AuthorizationStatus::denied, AuthorizationStatus::denied},
        {AuthorizationStatus::restricted, AuthorizationStatus::authorized, AuthorizationStatus::restricted},
        {AuthorizationStatus::denied, AuthorizationStatus::authorized, AuthorizationStatus::denied},
        {AuthorizationStatus::limited, AuthorizationStatus::authorized, AuthorizationStatus::limited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(authorizationName(c.before) + " preset " + authorizationName(c.preset));
        editor->setAuthorization(c.before);
        editor->setDialogAnswer(c.preset);
        std::mutex mutex;
        std::condition_variable done;
        std::optional<AuthorizationStatus> answer;
        std::thread::id thread;
        library->requestAuthorization(AccessLevel::readWrite, [&](AuthorizationStatus status) {
            std::lock_guard lock(mutex);
            answer = status;
            thread = std::this_thread::get_id();
            done.notify_all();
        });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return answer.has_value(); }));
        EXPECT_EQ(*answer, c.expected);
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_EQ(library->authorizationStatus(), c.expected) << "the answer is recorded";
    }
    EXPECT_EQ(failureOf<PhotoLibraryError>([&] { editor->setDialogAnswer(AuthorizationStatus::restricted); }),
              PhotoLibraryError::invalid);
}

// Keywords come only with the capability switched on, and only to a fetch that asks for them: every other
// read leaves a list that may be megabytes unread.
TEST_F(PhotoLibraryTest, KeywordsAppearOnlyWithTheCapabilitySwitchedOnAndForAFetchThatAsksForThem) {
    auto id = editor->addAsset(photoAsset(1000));
    editor->setKeywords(id, {"beach", "2021"});
    auto album = editor->createAlbum("Trip");
    editor->addToAlbum(album, {id});
    const AssetCollection trip = library->fetchAssetCollections(std::vector<std::string>{album}).object(0);

    struct Form {
        const char* name;
        std::function<Asset(const std::optional<FetchOptions>&)> fetch;
    };
    const std::vector<Form> forms = {
        {"whole library", [&](const auto& o) { return library->fetchAssets(o.value_or(FetchOptions{})).object(0); }},
        {"pages", [&](const auto& o) { return allPages(library->fetchAssetPages(o)).at(0); }},
        {"by identifier", [&](const auto& o) { return library->fetchAssets(std::vector<std::string>{id}, o).object(0); }},
        {"by identifiers",
         [&](const auto& o) {
             return library->fetchAssets(std::vector<std::string>{id, "none/L0/001"}, o).object(0);
         }},
        {"in an album", [&](const auto& o) { return library->fetchAssets(trip, o).object(0); }},
    };
    FetchOptions asking = creationOrder();
    asking.includeKeywords = true;
    for (const bool capability : {false, true}) {
        editor->setKeywordsAvailable(capability);
        EXPECT_EQ(library->keywordsAvailable(), capability);
        for (const Form& form : forms) {
            SCOPED_TRACE(std::string(form.name) + (capability ? ", capability on" : ", capability off"));
            EXPECT_EQ(form.fetch(std::nullopt).localIdentifier, id);
            EXPECT_FALSE(form.fetch(std::nullopt).keywords.has_value());
            EXPECT_FALSE(form.fetch(creationOrder()).keywords.has_value());
            const auto asked = form.fetch(asking).keywords;
            if (capability) {
                ASSERT_TRUE(asked.has_value());
                EXPECT_THAT(*asked, ElementsAre("beach", "2021"));
            } else {
                EXPECT_FALSE(asked.has_value());
            }
        }
        // An image request reads the file and the stated size, never the keywords.
        const auto image = library->imageSource(id);
        ASSERT_FALSE(image.error);
        EXPECT_FALSE(image.asset.keywords.has_value());
    }
}

// The stored keyword text is a JSON array of strings; its strings are the keywords, and anything else in
// the text gives none of its own.
TEST(KeywordText, OnlyTheStringsOfATopLevelArrayAreKeywords) {
    struct Case {
        const char* text;
        std::vector<std::string> keywords;
    };
    const std::vector<Case> cases = {
        {R"([])", {}},
        {R"(["sea","sky"])", {"sea", "sky"}},
        {R"(["a\"b","\u00e9t\u00e9","x\/y"])", {"a\"b", "\xc3\xa9t\xc3\xa9", "x/y"}},
        {R"(["sea",1,null,true,["nested"],{"k":"object"},"sky"])", {"sea", "sky"}},
        {R"({"keywords":["sea"]})", {}},
        {R"("sea")", {}},
        {R"(["sea",)", {}},
        {"not json", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(db::decodeKeywords(c.text), c.keywords);
    }
}

TEST_F(PhotoLibraryTest, AssetFieldsAndResourcesAreReportedAsStored) {
    NewAsset asset = photoAsset(1234.5);
    asset.mediaType = MediaType::audio;
    asset.mediaSubtypes = kSubtypePhotoLive;
    asset.pixelWidth = 0;
    asset.pixelHeight = 0;
    asset.modificationDate.reset();
    asset.isFavorite = true;
    asset.hasAdjustments = true;
    asset.location = Location{-33.5, 151.25, -3};
    NewResource extra;
    extra.type = static_cast<ResourceType>(12);
    extra.uniformTypeIdentifier = "com.example.unknown";
    extra.originalFilename = "IMG.XYZ";
    extra.bytes = Bytes{1, 2, 3};
    extra.locallyAvailable = false;
    asset.resources.push_back(extra);
    auto id = editor->addAsset(asset);

    auto fetched = library->fetchAssets(std::vector<std::string>{id}).object(0);
    EXPECT_NE(fetched.localIdentifier.find('/'), std::string::npos);
    EXPECT_EQ(fetched.mediaType, MediaType::audio);
    EXPECT_EQ(fetched.mediaSubtypes, 8u);
    EXPECT_EQ(fetched.pixelWidth, 0);
    EXPECT_EQ(fetched.creationDate, 1234.5);
    EXPECT_FALSE(fetched.modificationDate.has_value());
    EXPECT_TRUE(fetched.isFavorite);
    EXPECT_TRUE(fetched.hasAdjustments);
    EXPECT_EQ(fetched.location, (Location{-33.5, 151.25, -3}));

    auto resources = library->assetResources(fetched);
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].type, ResourceType::photo);
    EXPECT_EQ(resources[0].originalFilename, "IMG.JPG");
    EXPECT_TRUE(resources[0].locallyAvailable);
    EXPECT_EQ(static_cast<int>(resources[1].type), 12);
    EXPECT_EQ(resources[1].uniformTypeIdentifier, "com.example.unknown");
    EXPECT_FALSE(resources[1].locallyAvailable);
    EXPECT_EQ(library->assetResources(fetched), resources) << "stable order";
}

TEST_F(PhotoLibraryTest, EditingAddsTheRenderedPhotoAndAdjustmentDataAndUndoingRemovesThem) {
    auto id = editor->addAsset(photoAsset(1000, "original"));
    editor->setEdited(id, true, 5000);
    auto asset = library->fetchAssets(std::vector<std::string>{id}).object(0);
    EXPECT_TRUE(asset.hasAdjustments);
    EXPECT_EQ(asset.modificationDate, 5000);
    auto resources = library->assetResources(asset);
    ASSERT_EQ(resources.size(), 3u);
    EXPECT_EQ(resources[0].type, ResourceType::photo);
    EXPECT_EQ(resources[1].type, ResourceType::fullSizePhoto);
    EXPECT_EQ(resources[2].type, ResourceType::adjustmentData);
    auto rendered = editor->resourceFile(id, 1);
    EXPECT_EQ(readFile(rendered), readFile(editor->resourceFile(id, 0)));

    editor->setEdited(id, true, 6000);  // editing again adds nothing
    EXPECT_EQ(library->assetResources(asset).size(), 3u);

    editor->setEdited(id, false, 7000);
    EXPECT_EQ(library->assetResources(asset).size(), 1u);
    EXPECT_FALSE(fs::exists(rendered));
    EXPECT_FALSE(library->fetchAssets(std::vector<std::string>{id}).object(0).hasAdjustments);
}

TEST_F(PhotoLibraryTest, CollectionsFoldersAndMembership) {
    auto a = editor->addAsset(photoAsset(1000));
    auto b = editor->addAsset(photoAsset(2000));
    auto c = editor->addAsset(photoAsset(3000));
    auto second = editor->createAlbum("Second");
    auto untitled = editor->createAlbum(std::nullopt);
    auto smart =
        editor->createAlbum("Favourites", AssetCollectionType::smartAlbum, AssetCollectionSubtype::smartAlbumFavorites);
    auto readOnly = editor->createAlbum("Shared", AssetCollectionType::album, AssetCollectionSubtype::albumRegular, false);
    auto folderId = editor->createFolder("Folder");
    editor->addToAlbum(second, {c, a});
    editor->addToAlbum(untitled, {a});
    editor->addToAlbum(smart, {a});
    editor->addToAlbum(second, {a});  // already there: the order stays

    auto regular = library->fetchAssetCollections(AssetCollectionType::album, AssetCollectionSubtype::albumRegular);
    ASSERT_EQ(regular.count(), 3u);
    EXPECT_EQ(regular.object(0).localIdentifier, second);
    EXPECT_EQ(regular.object(1).localIdentifier, untitled);
    EXPECT_FALSE(regular.object(1).localizedTitle.has_value());
    EXPECT_TRUE(regular.object(0).canPerformEditOperation(CollectionEditOperation::addContent));
    EXPECT_FALSE(regular.object(2).canPerformEditOperation(CollectionEditOperation::addContent)) << "read-only album";
    EXPECT_EQ(library->fetchAssetCollections(AssetCollectionType::album, AssetCollectionSubtype::any).count(), 3u);

    auto smartValue = library->fetchAssetCollections({smart}).object(0);
    EXPECT_EQ(smartValue.assetCollectionType, AssetCollectionType::smartAlbum);
    EXPECT_FALSE(smartValue.canPerformEditOperation(CollectionEditOperation::addContent));
    EXPECT_TRUE(library->fetchAssetCollections({folderId}).empty()) << "a folder is not an asset collection";
    EXPECT_EQ(library->fetchAssetCollections({readOnly, "missing"}).count(), 1u);

    EXPECT_THAT(ids(library->fetchAssets(regular.object(0))), ElementsAre(c, a));
    auto aValue = library->fetchAssets(std::vector<std::string>{a}).object(0);
    auto containing = library->fetchAssetCollectionsContaining(aValue, AssetCollectionType::album);
    ASSERT_EQ(containing.count(), 2u);
    EXPECT_EQ(containing.object(0).localIdentifier, second);
    EXPECT_EQ(containing.object(1).localIdentifier, untitled);
    auto bValue = library->fetchAssets(std::vector<std::string>{b}).object(0);
    EXPECT_TRUE(library->fetchAssetCollectionsContaining(bValue, AssetCollectionType::album).empty());
}

// ---- Availability ----

class RecordingObserver : public AvailabilityObserver {
public:
    void libraryDidBecomeUnavailable(const std::shared_ptr<PhotoLibrary>& library) override {
        std::lock_guard lock(mutex);
        reported.push_back(library);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return reported.size() >= count; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return reported.size();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<PhotoLibrary>> reported;
    std::vector<std::thread::id> threads;
};

TEST_F(PhotoLibraryTest, UnavailabilityReasonsAreReadFromTheStateAndReportedOnceOnAnotherThread) {
    editor->addAsset(photoAsset(1000));
    library->setWatchInterval(10ms);
    auto observer = std::make_shared<RecordingObserver>();
    library->registerAvailabilityObserver(observer);
    EXPECT_FALSE(library->unavailabilityReason().has_value());

    editor->setUnavailable(PhotosError{std::string(kPhotosErrorDomain), kErrorLibraryHandedOff, {}});
    ASSERT_TRUE(observer->waitFor(1));
    EXPECT_EQ(observer->reported[0], library);
    EXPECT_NE(observer->threads[0], std::this_thread::get_id());
    auto reason = library->unavailabilityReason();
    ASSERT_TRUE(reason.has_value());
    EXPECT_TRUE(reason->is(kPhotosErrorDomain, 3142));
    EXPECT_TRUE(library->fetchAssets(creationOrder()).empty()) << "an unavailable library lists nothing";

    // Staying unavailable reports nothing new; another reason does.
    ASSERT_TRUE(library->awaitWatchPassForTesting());
    EXPECT_EQ(observer->count(), 1u);
    editor->setUnavailable(PhotosError{"OtherDomain", 7, {}});
    ASSERT_TRUE(observer->waitFor(2));
    EXPECT_TRUE(library->unavailabilityReason()->is("OtherDomain", 7));

    // A witness still registered hears the next unavailability, which the unregistered observer does not.
    library->unregisterAvailabilityObserver(observer);
    auto witness = std::make_shared<RecordingObserver>();
    library->registerAvailabilityObserver(witness);
    editor->setUnavailable(std::nullopt);
    ASSERT_TRUE(library->awaitWatchPassForTesting());
    editor->setUnavailable(PhotosError{std::string(kPhotosErrorDomain), 1, {}});
    ASSERT_TRUE(library->awaitWatchPassForTesting());
    EXPECT_EQ(witness->count(), 1u);
    EXPECT_EQ(observer->count(), 2u) << "an unregistered observer hears nothing";
}

TEST_F(PhotoLibraryTest, AReplacedLibraryIsReportedAsAnotherInstanceWithCode3143) {
    library->setWatchInterval(10ms);
    auto observer = std::make_shared<RecordingObserver>();
    library->registerAvailabilityObserver(observer);
    auto newUuid = editor->replaceIdentity();
    ASSERT_TRUE(observer->waitFor(1));
    ASSERT_NE(observer->reported[0], library);
    EXPECT_EQ(observer->reported[0]->identity().uuid, newUuid);
    EXPECT_NE(library->identity(), observer->reported[0]->identity());
    EXPECT_TRUE(library->unavailabilityReason()->is(kPhotosErrorDomain, kErrorLibrarySwitched));
    EXPECT_FALSE(observer->reported[0]->unavailabilityReason().has_value());
}

// Reads on several threads at once each take a connection, and the library keeps them for later reads. Those
// taken while another library stood in the folder read that library: once the library is put back, every read
// finds it again, one after another and from several threads. Letting go of them takes nothing from the
// library back in the folder, whose database log still holds a change its writer made.
TEST_F(PhotoLibraryTest, ALibraryPutBackAfterAnotherStoodInItsFolderIsFoundByEveryLaterRead) {
    std::vector<std::string> mine = {editor->addAsset(photoAsset(1000.0)), editor->addAsset(photoAsset(2000.0))};
    const fs::path aside = temp / "Aside";
    fs::rename(folder, aside);
    {
        LibraryEditor other = LibraryEditor::create(folder);
        other.setAuthorization(AuthorizationStatus::authorized);
        other.addAsset(photoAsset(3000.0));
    }
    const int notReplaced = failedReadsAtOnce(8, 100, [&] {
        const auto reason = library->unavailabilityReason();
        return reason && reason->is(kPhotosErrorDomain, kErrorLibrarySwitched) &&
               library->fetchAssets(creationOrder()).empty();
    });
    EXPECT_EQ(notReplaced, 0);

    // The way out: the other library taken away and this one put back in the folder. Its writer, still open,
    // adds a photo, which stays in the database's log until the writer closes.
    fs::remove_all(folder);
    fs::rename(aside, folder);
    mine.push_back(editor->addAsset(photoAsset(4000.0)));
    auto findsIt = [&] {
        return !library->unavailabilityReason() && ids(library->fetchAssets(creationOrder())) == mine &&
               library->authorizationStatus() == AuthorizationStatus::authorized;
    };
    int missed = 0;
    for (int i = 0; i < 200; ++i) {
        if (!findsIt()) ++missed;
    }
    EXPECT_EQ(missed, 0) << "of 200 reads one after another";
    EXPECT_EQ(failedReadsAtOnce(8, 100, findsIt), 0) << "of 800 reads from eight threads";
    editor.reset();
    EXPECT_EQ(ids(PhotoLibrary::open(folder)->fetchAssets(creationOrder())), mine);
}

// The library's folder and the other library's trade places by two renames, as a user moving folders would:
// on an even swap the library is back at its path (true), on an odd one the other library stands there.
bool swapFolders(int swap, const fs::path& folder, const fs::path& aside, const fs::path& otherFolder) {
    if (swap % 2 == 0) {
        fs::rename(folder, otherFolder);
        fs::rename(aside, folder);
        return true;
    }
    fs::rename(folder, aside);
    fs::rename(otherFolder, folder);
    return false;
}

// A user swaps the library's folder with another library's, two renames back to back, again and again, while
// the library is read on eight threads and an album is made after each swap. Every connection reads one
// library's database with that same library's log and shared index: nothing crashes, a read that answers
// answers with this library's photos, a change commits exactly while this library stands in the folder, and
// every album it committed is in this library's file and none in the other's. A pairing across the two shows
// in some rounds only, so the run is made a few times.
TEST_F(PhotoLibraryTest, ALibraryFolderSwappedWithAnotherWhileItIsReadAndChangedKeepsEachLibrarysAlbumsInIt) {
    const std::vector<std::string> mine = {editor->addAsset(photoAsset(1000.0)), editor->addAsset(photoAsset(2000.0))};
    editor.reset();  // its writer would stand in the folder swapped with it
    constexpr int kRounds = 4;
    constexpr int kSwaps = 60;
    std::vector<std::string> committed;  // over every round
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path otherFolder = temp / ("Other-" + std::to_string(round));
        const fs::path aside = temp / "Aside";
        {
            LibraryEditor other = LibraryEditor::create(otherFolder);
            other.setAuthorization(AuthorizationStatus::authorized);
            other.addAsset(photoAsset(3000.0));
        }
        library = PhotoLibrary::open(folder);
        std::atomic<bool> swapped{false};
        std::atomic<int> foreign{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 8; ++t) {
            readers.emplace_back([&] {
                while (!swapped) {
                    const auto fetched = ids(library->fetchAssets(creationOrder()));
                    if (!fetched.empty() && fetched != mine) ++foreign;
                    (void)library->unavailabilityReason();
                    (void)library->authorizationStatus();
                }
            });
        }
        int wrongOutcomes = 0;
        for (int swap = 1; swap <= kSwaps; ++swap) {
            const bool mineInPlace = swapFolders(swap, folder, aside, otherFolder);
            ChangeOutcome outcome;
            std::string album;
            library->performChanges([&](ChangeTransaction& changes) { album = changes.createAssetCollection("Review"); },
                                    outcome.handler());
            if (!outcome.wait()) {
                ADD_FAILURE() << "no outcome of the change after swap " << swap;
                break;
            }
            const auto& [success, error] = *outcome.result;
            if (success) committed.push_back(album);
            const bool refusedAsAnother = !success && error && error->is(kPhotosErrorDomain, kErrorLibrarySwitched);
            if (mineInPlace ? !success : !refusedAsAnother) ++wrongOutcomes;
        }
        swapped = true;
        for (std::thread& reader : readers) reader.join();
        EXPECT_EQ(foreign.load(), 0) << "reads that answered with another library's photos";
        EXPECT_EQ(wrongOutcomes, 0) << "changes not committed with this library in place, or not refused with the other";
        EXPECT_EQ(committed.size(), std::size_t(round + 1) * kSwaps / 2);

        // Read from the files alone, once every connection of this process is closed.
        library.reset();
        const auto albumsIn = [](const fs::path& at) {
            std::vector<std::string> out;
            for (const auto& album : PhotoLibrary::open(at)->fetchAssetCollections(AssetCollectionType::album,
                                                                                   AssetCollectionSubtype::albumRegular)) {
                out.push_back(album.localIdentifier);
            }
            return out;
        };
        EXPECT_EQ(albumsIn(folder), committed) << "albums the library said it committed, in its file";
        EXPECT_THAT(albumsIn(otherFolder), IsEmpty()) << "albums in the other library's file";
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(PhotoLibraryTest, AMissingLibraryIsUnavailableAndEmptyAndTheTestHookDeliversAnyInstance) {
    auto missing = PhotoLibrary::open(temp / "Nowhere");
    EXPECT_TRUE(missing->unavailabilityReason()->is(kPhotosErrorDomain, kErrorLibraryMissing));
    EXPECT_EQ(missing->authorizationStatus(), AuthorizationStatus::notDetermined);
    EXPECT_TRUE(missing->fetchAssets(creationOrder()).empty());
    EXPECT_EQ(missing->fetchAssetPages(creationOrder()).count(), 0u);
    EXPECT_FALSE(missing->fetchAssetPages(creationOrder()).answered());
    EXPECT_TRUE(library->fetchAssetPages(creationOrder()).answered()) << "an empty library answers";
    EXPECT_EQ(failureOf<PhotoLibraryError>([&] { missing->setFaultKnobs({}); }), PhotoLibraryError::notFound);

    auto observer = std::make_shared<RecordingObserver>();
    library->registerAvailabilityObserver(observer);
    library->notifyUnavailableForTesting(missing);
    ASSERT_EQ(observer->count(), 1u);
    EXPECT_EQ(observer->reported[0], missing);
    EXPECT_NE(observer->threads[0], std::this_thread::get_id());
}

// Whether a change that makes an album commits in the library.
bool albumCommits(PhotoLibrary& library) {
    ChangeOutcome outcome;
    library.performChanges([](ChangeTransaction& changes) { changes.createAssetCollection("Review"); }, outcome.handler());
    return outcome.wait() && outcome.result->first;
}

// A library in a folder this account may not write (a read-only folder or mount) still reads as it stands,
// but opening it needs a write (the database's shared index and log lie beside it); one whose database files
// alone may not be written opens for reading alone, and no album could be added to it. Either is told apart
// from a library that cannot be read at all, with what stands in the way, and once that can be written again
// it opens with every asset and takes an album. The refusal is injected, since the tests run as root, whom
// file modes do not refuse.
TEST_F(PhotoLibraryTest, ALibraryThatReadsButCannotBeWrittenIsToldApartFromOneThatCannotBeRead) {
    editor->addAsset(photoAsset(1000.0));
    editor->addAsset(photoAsset(2000.0));
    // No connection is left open, so the database file holds everything and no log beside it does.
    editor.reset();
    library.reset();
    const fs::path database = db::databasePath(folder);
    const fs::path aside = temp / "database-aside";
    struct Lift {
        ~Lift() { db::setWriteRefusalForTesting({}, std::nullopt); }
    } lift;
    struct Row {
        const char* name;
        fs::path refused;  // none: nothing is
        int error;
        bool noDatabase;  // a file that is no database stands in the database's place
        std::optional<PhotoLibrary::OpenFailure> seen;
        std::vector<fs::path> files;  // what unwritableFiles names
    };
    const fs::path wal = database.string() + "-wal";
    const fs::path shm = database.string() + "-shm";
    const Row rows[] = {
        {"as made", {}, 0, false, std::nullopt, {}},
        {"on a read-only mount", folder, EROFS, false, PhotoLibrary::OpenFailure::unwritable, {}},
        {"in a folder this account may not write", folder, EACCES, false, PhotoLibrary::OpenFailure::unwritable, {}},
        {"its database file read-only", database, EACCES, false, PhotoLibrary::OpenFailure::unwritable, {database}},
        {"its database's log read-only", wal, EACCES, false, PhotoLibrary::OpenFailure::unwritable, {wal}},
        {"its database's shared index read-only", shm, EPERM, false, PhotoLibrary::OpenFailure::unwritable, {shm}},
        {"no database in its place, on a read-only mount", folder, EROFS, true, PhotoLibrary::OpenFailure::unreadable, {}},
        // A file this account reads that is no database: making it readable would change nothing.
        {"no database in its place, the folder writable", {}, 0, true, PhotoLibrary::OpenFailure::notALibrary, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.noDatabase) {
            fs::rename(database, aside);
            std::ofstream(database) << "not a photo library";
        }
        if (!row.refused.empty()) db::setWriteRefusalForTesting(row.refused, row.error);
        auto opened = PhotoLibrary::open(folder);
        EXPECT_EQ(opened->openFailure(), row.seen);
        if (row.seen == PhotoLibrary::OpenFailure::unwritable) {
            EXPECT_EQ(opened->unwritableFiles(), row.files);
            EXPECT_FALSE(albumCommits(*opened));
        }

        // The way out: what was refused made writable (and the database put back).
        db::setWriteRefusalForTesting({}, std::nullopt);
        if (row.noDatabase) fs::rename(aside, database);
        opened.reset();
        auto reopened = PhotoLibrary::open(folder);
        EXPECT_EQ(reopened->openFailure(), std::nullopt);
        EXPECT_EQ(reopened->fetchAssets(creationOrder()).count(), 2u);
        EXPECT_TRUE(albumCommits(*reopened));
    }
}

// The same on a real read-only bind mount, which holds for root too: the test binary runs this test again in
// a mount namespace of its own, with the library's folder, or its database file alone, mounted read-only, and
// that run checks what the library reports. Where no mount namespace can be made, there is nothing to run it in.
TEST_F(PhotoLibraryTest, OnAReadOnlyMountTheLibraryIsReadableButNotWritable) {
    constexpr const char* kMounted = "LUMASIFT_TEST_READ_ONLY_LIBRARY";
    if (const char* mounted = std::getenv(kMounted)) {
        const fs::path readOnly = mounted;
        const bool fileAlone = fs::is_regular_file(readOnly);
        const fs::path library = fileAlone ? readOnly.parent_path() : readOnly;
        std::ofstream(library / "probe") << "x";
        if (fileAlone) {
            ASSERT_TRUE(fs::remove(library / "probe")) << "the folder is not writable beside the file";
            const int fd = ::open(readOnly.c_str(), O_WRONLY | O_CLOEXEC);
            const int error = errno;
            if (fd >= 0) ::close(fd);
            ASSERT_TRUE(fd < 0 && error == EROFS) << "the file is not mounted read-only";
        } else {
            ASSERT_FALSE(fs::exists(library / "probe")) << "the folder is not mounted read-only";
        }
        const auto refusal = db::writeRefusal(library);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->error, EROFS);
        EXPECT_EQ(refusal->paths.front(), readOnly);
        auto opened = PhotoLibrary::open(library);
        EXPECT_EQ(opened->openFailure(), PhotoLibrary::OpenFailure::unwritable);
        EXPECT_EQ(opened->unwritableFiles(), fileAlone ? std::vector<fs::path>{readOnly} : std::vector<fs::path>{});
        EXPECT_FALSE(albumCommits(*opened));
        return;
    }
    editor->addAsset(photoAsset(1000.0));
    editor.reset();
    library.reset();
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::string script =
        "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" \"$1\" || exit 77; exec \"$2\" "
        "--gtest_filter=PhotoLibraryTest.OnAReadOnlyMountTheLibraryIsReadableButNotWritable";
    for (const fs::path& mounted : {folder, db::databasePath(folder)}) {
        SCOPED_TRACE(mounted);
        const CommandResult run = runCommand("/usr/bin/unshare",
                                             {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                                              mounted.string(), std::string(self, static_cast<std::size_t>(length))},
                                             {std::string(kMounted) + "=" + mounted.string()});
        if (run.status == 77 || (run.status != 0 && run.err.find("unshare failed") != std::string::npos)) {
            GTEST_SKIP() << "no read-only mount can be made here: " << run.err;
        }
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
        // Outside that namespace nothing was ever read-only: the library opens with its asset and takes an album.
        auto opened = PhotoLibrary::open(folder);
        EXPECT_EQ(opened->openFailure(), std::nullopt);
        EXPECT_EQ(opened->fetchAssets(creationOrder()).count(), 1u);
        EXPECT_TRUE(albumCommits(*opened));
    }
}

// The albums of the library in a folder, read from its files alone.
std::set<std::string> albumsIn(const fs::path& at) {
    std::set<std::string> out;
    for (const auto& album :
         PhotoLibrary::open(at)->fetchAssetCollections(AssetCollectionType::album, AssetCollectionSubtype::albumRegular)) {
        out.insert(album.localIdentifier);
    }
    return out;
}

// What SQLite's own check of a library's database file says: "ok" when nothing is damaged.
std::string integrityOf(const fs::path& at) {
    try {
        sqlite::Database database = db::openDatabase(at);
        auto check = database.prepare("PRAGMA integrity_check");
        std::string out;
        while (check.next()) out += check.columnText(0);
        return out;
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The device and inode of the file at a path (none when nothing stands there).
std::optional<std::pair<dev_t, ino_t>> fileIdentity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// The highest descriptor number this process has open.
int highestDescriptor() {
    int highest = -1;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    return highest;
}

constexpr const char* kSwapPeerLibrary = "LUMASIFT_TEST_SWAP_PEER_LIBRARY";
constexpr const char* kSwapPeerReady = "LUMASIFT_TEST_SWAP_PEER_READY";
constexpr const char* kSwapPeerStop = "LUMASIFT_TEST_SWAP_PEER_STOP";

// The second process of the two-process swap run: the library layer on the library at `path`, reading and making an
// album again and again until the stop file stands, printing each album it was told is committed.
void runSwapPeer(const fs::path& path) {
    auto library = PhotoLibrary::open(path);
    ASSERT_FALSE(library->identity().uuid.empty());
    const int ready = ::open(std::getenv(kSwapPeerReady), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(ready, 0);
    ASSERT_EQ(::write(ready, "r", 1), 1);
    ::close(ready);
    const fs::path stop = std::getenv(kSwapPeerStop);
    for (int i = 0; i < 100000 && !fs::exists(stop); ++i) {
        (void)library->fetchAssets(creationOrder());
        (void)library->unavailabilityReason();
        ChangeOutcome outcome;
        std::string album;
        library->performChanges([&](ChangeTransaction& changes) { album = changes.createAssetCollection("Peer"); },
                                outcome.handler());
        ASSERT_TRUE(outcome.wait()) << "no outcome of a change";
        if (outcome.result->first) std::cout << "committed " << album << std::endl;
    }
}

// The same swaps with a second process of the library layer on the library: each process keeps one shared index
// per database file, named through a descriptor of the folder it was opened in. Were that name's descriptor closed
// while another connection to the file stayed open, its number could go to the other library's folder, and the
// last close would unlink the other library's shared index; the second process would then make a new one, and the
// two would no longer share the log's index and write lock: committed albums lost, files damaged. Every album
// either process was told is committed is in this library's file, none in the other's, and both files are whole.
// Swaps the library's folder with the other library's `swaps` times while `readerCount` threads read it, with an
// album made after each swap; `done` is set once the swaps are over and the readers joined. The albums the library
// said were committed.
std::set<std::string> swapWhileReadingAndMakingAlbums(PhotoLibrary& library, int swaps, int readerCount,
                                                      const fs::path& folder, const fs::path& aside,
                                                      const fs::path& otherFolder, std::atomic<bool>& done) {
    std::vector<std::thread> readers;
    for (int t = 0; t < readerCount; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                (void)library.fetchAssets(creationOrder());
                (void)library.unavailabilityReason();
            }
        });
    }
    std::set<std::string> committed;
    for (int swap = 1; swap <= swaps; ++swap) {
        swapFolders(swap, folder, aside, otherFolder);
        ChangeOutcome outcome;
        std::string album;
        library.performChanges([&](ChangeTransaction& changes) { album = changes.createAssetCollection("Review"); },
                               outcome.handler());
        if (!outcome.wait()) {
            ADD_FAILURE() << "no outcome of the change after swap " << swap;
            break;
        }
        if (outcome.result->first) committed.insert(album);
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    return committed;
}

TEST_F(PhotoLibraryTest, ALibraryFolderSwappedWhileTwoProcessesReadAndChangeItKeepsEveryCommittedAlbumInIt) {
    if (const char* peer = std::getenv(kSwapPeerLibrary)) {
        runSwapPeer(peer);
        return;
    }
    const std::vector<std::string> mine = {editor->addAsset(photoAsset(1000.0))};
    editor.reset();
    const fs::path otherFolder = temp / "Other";
    const fs::path aside = temp / "Aside";
    {
        LibraryEditor other = LibraryEditor::create(otherFolder);
        other.setAuthorization(AuthorizationStatus::authorized);
        other.addAsset(photoAsset(3000.0));
    }
    const fs::path ready = temp / "peer-ready";
    const fs::path stop = temp / "peer-stop";
    ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
    const int readyFd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(readyFd, 0);
    CommandResult peerRun;
    std::thread peer([&] {
        peerRun = runCommand(
            fs::read_symlink("/proc/self/exe").string(),
            {"--gtest_filter=PhotoLibraryTest."
             "ALibraryFolderSwappedWhileTwoProcessesReadAndChangeItKeepsEveryCommittedAlbumInIt"},
            {std::string(kSwapPeerLibrary) + "=" + folder.string(), std::string(kSwapPeerReady) + "=" + ready.string(),
             std::string(kSwapPeerStop) + "=" + stop.string()});
    });
    struct StopPeer {
        const fs::path& stop;
        std::thread& peer;
        ~StopPeer() {
            std::ofstream(stop) << "stop";
            if (peer.joinable()) peer.join();
        }
    } stopPeer{stop, peer};
    // The peer has opened this library before it is swapped (a safety limit only: the peer writes at once).
    pollfd readable{readyFd, POLLIN, 0};
    const bool peerReady = ::poll(&readable, 1, 120000) == 1;
    ::close(readyFd);
    ASSERT_TRUE(peerReady) << "the peer did not start";

    // A descriptor number is taken by another library's folder as soon as it is free: a connection to the other
    // library is opened, every free number up to past the highest in use is given to this library's folder, and the
    // connection is closed, the last to its file. Were the number it names its files through let go of once the open
    // returned, the log and shared index it deletes at its close by that name would be looked up in this library's
    // folder: it deletes its own library's log, and this library's, which the peer keeps open, stay as they are.
    {
        const fs::path log = db::databasePath(folder).string() + "-wal";
        const fs::path index = db::databasePath(folder).string() + "-shm";
        const auto logBefore = fileIdentity(log);
        const auto indexBefore = fileIdentity(index);
        ASSERT_TRUE(logBefore && indexBefore) << "the peer keeps this library's log and shared index";
        std::vector<UniqueFd> taken;
        {
            sqlite::Database other = db::openDatabase(otherFolder);
            const int highest = highestDescriptor();
            for (;;) {
                taken.emplace_back(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                ASSERT_TRUE(taken.back());
                if (taken.back().get() > highest + 16) break;
            }
        }
        EXPECT_EQ(fileIdentity(log), logBefore) << "this library's log";
        EXPECT_EQ(fileIdentity(index), indexBefore) << "this library's shared index";
        EXPECT_FALSE(fs::exists(db::databasePath(otherFolder).string() + "-wal")) << "the other library's own log";
    }

    constexpr int kSwaps = 600;
    library = PhotoLibrary::open(folder);
    std::atomic<bool> swapped{false};
    std::set<std::string> committed =
        swapWhileReadingAndMakingAlbums(*library, kSwaps, 8, folder, aside, otherFolder, swapped);
    std::ofstream(stop) << "stop";
    peer.join();
    EXPECT_EQ(peerRun.status, 0) << peerRun.out << peerRun.err;
    std::set<std::string> peerCommitted;
    std::istringstream lines(peerRun.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("committed ")) peerCommitted.insert(line.substr(10));
    }
    EXPECT_EQ(committed.size(), std::size_t(kSwaps / 2)) << "changes committed with this library in place";
    EXPECT_FALSE(peerCommitted.empty()) << "the peer committed no album";
    committed.insert(peerCommitted.begin(), peerCommitted.end());

    // Read from the files alone, once every connection of both processes is closed.
    library.reset();
    EXPECT_EQ(integrityOf(folder), "ok");
    EXPECT_EQ(integrityOf(otherFolder), "ok");
    const std::set<std::string> found = albumsIn(folder);
    std::vector<std::string> lost;
    std::set_difference(committed.begin(), committed.end(), found.begin(), found.end(), std::back_inserter(lost));
    EXPECT_THAT(lost, IsEmpty()) << "albums either process was told are committed, missing from the library's file ("
                                 << found.size() << " found of " << committed.size() << ")";
    std::vector<std::string> unknown;
    std::set_difference(found.begin(), found.end(), committed.begin(), committed.end(), std::back_inserter(unknown));
    EXPECT_THAT(unknown, IsEmpty()) << "albums in the library's file that no process was told are committed";
    EXPECT_THAT(albumsIn(otherFolder), IsEmpty()) << "albums in the other library's file";
}

// Runs the library tool with `args`, stopped once right after it opened the library's database file and before it
// read any of it: `whileStopped` runs then, and the tool goes on once it returned. Its output (both streams) and
// status; -1 when it never stopped there.
CommandResult runToolStoppedAfterOpen(const std::vector<std::string>& args, const std::function<void()>& whileStopped) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> argStrings{LUMASIFT_LIBRARY_TOOL};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& each : argStrings) argv.push_back(each.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings{"LUMASIFT_TOOL_STOP_AFTER_DATABASE_OPEN=1"};
    for (char** entry = environ; *entry != nullptr; ++entry) envStrings.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& each : envStrings) envp.push_back(each.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, LUMASIFT_LIBRARY_TOOL, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("spawn failed");
    }
    CommandResult result;
    int status = 0;
    ::waitpid(pid, &status, WUNTRACED);
    const bool stopped = WIFSTOPPED(status);
    if (stopped) {
        struct GoOn {
            pid_t pid;
            ~GoOn() { ::kill(pid, SIGCONT); }
        } goOn{pid};
        whileStopped();
    }
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (stopped) ::waitpid(pid, &status, 0);
    result.status = !stopped ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// What a library's database file holds, read from the files alone: its identity, authorization and album titles.
struct LibraryFile {
    std::string uuid;
    AuthorizationStatus authorization = AuthorizationStatus::notDetermined;
    std::multiset<std::string> albums;
};
LibraryFile libraryFileAt(const fs::path& at) {
    sqlite::Database database = db::openDatabase(at);
    LibraryFile file{db::readState(database, db::kKeyLibraryUuid).value_or(""), db::readAuthorization(database), {}};
    auto titles = database.prepare("SELECT title FROM collections WHERE is_folder = 0");
    while (titles.next()) file.albums.insert(titles.columnText(0));
    return file;
}

// Whether the library makes an album with this title.
bool albumCommits(PhotoLibrary& library, const std::string& title) {
    ChangeOutcome outcome;
    library.performChanges([&](ChangeTransaction& changes) { changes.createAssetCollection(title); }, outcome.handler());
    return outcome.wait() && outcome.result->first;
}

// The library tool is stopped right after it opened the library's database file, before it read any of it; the
// library's folder is swapped with another library's, and the tool goes on. What it was asked to do is done in the
// library it opened (now standing at the other's path), read with that library's own log and shared index: the
// album the library's window layer had just made and not yet written into the file is still there, and nothing of
// the tool's reaches the other library, whose own recent album stays. Both files are whole.
TEST_F(PhotoLibraryTest, TheToolStoppedRightAfterOpeningTheLibraryActsOnTheLibraryItOpenedWhenTheFoldersAreSwapped) {
    editor.reset();
    library.reset();
    struct Case {
        const char* what;
        std::vector<std::string> command;
        std::multiset<std::string> albums;  // of the library the tool opened, afterwards
        AuthorizationStatus authorization;  // of that library, afterwards
    };
    const Case cases[] = {
        {"album", {"album", "create", "FIRST"}, {"Mine earlier", "FIRST"}, AuthorizationStatus::authorized},
        {"authorize", {"authorize", "denied"}, {"Mine earlier"}, AuthorizationStatus::denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path mine = temp / (std::string("Mine-") + c.what);
        const fs::path other = temp / (std::string("Other-") + c.what);
        const fs::path aside = temp / "Aside";
        std::string mineUuid;
        std::string otherUuid;
        for (const fs::path& at : {mine, other}) {
            LibraryEditor made = LibraryEditor::create(at);
            made.setAuthorization(AuthorizationStatus::authorized);
            (at == mine ? mineUuid : otherUuid) = made.libraryUuid();
        }
        // Each library's newest album is in its log alone while the window's layer keeps a connection to it open.
        auto mineOpen = PhotoLibrary::open(mine);
        auto otherOpen = PhotoLibrary::open(other);
        ASSERT_TRUE(albumCommits(*mineOpen, "Mine earlier"));
        ASSERT_TRUE(albumCommits(*otherOpen, "Other's earlier"));
        std::vector<std::string> args = {"--library", mine.string()};
        args.insert(args.end(), c.command.begin(), c.command.end());
        const CommandResult run = runToolStoppedAfterOpen(args, [&] {
            fs::rename(mine, aside);
            fs::rename(other, mine);
            fs::rename(aside, other);
        });
        EXPECT_EQ(run.status, 0) << run.out;
        mineOpen.reset();
        otherOpen.reset();

        EXPECT_EQ(integrityOf(other), "ok");
        EXPECT_EQ(integrityOf(mine), "ok");
        const LibraryFile opened = libraryFileAt(other);  // the library the tool opened, moved to the other's path
        EXPECT_EQ(opened.uuid, mineUuid);
        EXPECT_EQ(opened.albums, c.albums);
        EXPECT_EQ(opened.authorization, c.authorization);
        const LibraryFile untouched = libraryFileAt(mine);
        EXPECT_EQ(untouched.uuid, otherUuid);
        EXPECT_EQ(untouched.albums, std::multiset<std::string>{"Other's earlier"});
        EXPECT_EQ(untouched.authorization, AuthorizationStatus::authorized);
    }
}

// `create` from a folder with no photos removes the empty library it made. Stopped right after it made that library's
// database, its folder swapped with another library's, then let go on: the library standing at the path then is
// the other one, which stays whole, its photo and original with it; the empty one is left where it was moved.
TEST_F(PhotoLibraryTest, TheToolsCreateFromNoPhotosRemovesOnlyTheLibraryItMade) {
    editor.reset();
    library.reset();
    const fs::path made = temp / "Made";
    const fs::path other = temp / "Other";
    const fs::path aside = temp / "Aside";
    const fs::path empty = temp / "NoPhotos";
    fs::create_directory(empty);
    std::string otherUuid;
    std::string otherAsset;
    fs::path otherOriginal;
    {
        LibraryEditor existing = LibraryEditor::create(other);
        existing.setAuthorization(AuthorizationStatus::authorized);
        otherUuid = existing.libraryUuid();
        otherAsset = existing.addAsset(photoAsset(1000.0));
        otherOriginal = fs::relative(existing.resourceFile(otherAsset, 0), other);
    }
    const CommandResult run = runToolStoppedAfterOpen({"--library", made.string(), "create", empty.string()}, [&] {
        fs::rename(made, aside);
        fs::rename(other, made);
        fs::rename(aside, other);
    });
    EXPECT_EQ(run.status, 1) << run.out;
    ASSERT_TRUE(fs::exists(db::databasePath(made))) << "the library put at the path was removed: " << run.out;
    EXPECT_EQ(libraryFileAt(made).uuid, otherUuid);
    EXPECT_TRUE(fs::exists(made / otherOriginal)) << otherOriginal;
    EXPECT_EQ(integrityOf(made), "ok");
    EXPECT_THAT(ids(PhotoLibrary::open(made)->fetchAssets(creationOrder())), ElementsAre(otherAsset));
    EXPECT_NE(libraryFileAt(other).uuid, otherUuid) << "the empty library made, moved away";
}

// The two-process swap run with the library tool as the second process: it makes an album at the library's path
// again and again, in whichever library stands there when it opens it. Every album the library layer was told is
// committed is in this library's file and none in the other's; every album the tool said it made is in one of the
// two files, once; neither holds an album no process was told of; both files are whole.
TEST_F(PhotoLibraryTest, ALibraryFolderSwappedWhileTheToolMakesAlbumsAtItsPathKeepsEveryAlbumInOneLibraryOnce) {
    editor.reset();
    const fs::path otherFolder = temp / "Other";
    const fs::path aside = temp / "Aside";
    {
        LibraryEditor other = LibraryEditor::create(otherFolder);
        other.setAuthorization(AuthorizationStatus::authorized);
    }
    std::atomic<bool> swapped{false};
    std::multiset<std::string> toolMade;
    int toolRuns = 0;
    std::thread tool([&] {
        while (!swapped) {
            const CommandResult made =
                runCommand(LUMASIFT_LIBRARY_TOOL, {"--library", folder.string(), "album", "create", "Tool"});
            ++toolRuns;
            // Refused while no library stands at the path, between the two renames.
            if (made.status != 0) continue;
            if (!made.out.starts_with("album ")) {
                ADD_FAILURE() << "the tool said " << made.out;
                continue;
            }
            toolMade.insert(made.out.substr(6, made.out.find(' ', 6) - 6));
        }
    });
    struct Join {
        std::atomic<bool>& swapped;
        std::thread& tool;
        ~Join() {
            swapped = true;
            if (tool.joinable()) tool.join();
        }
    } join{swapped, tool};

    constexpr int kSwaps = 600;
    const std::set<std::string> committed =
        swapWhileReadingAndMakingAlbums(*library, kSwaps, 4, folder, aside, otherFolder, swapped);
    tool.join();
    EXPECT_EQ(committed.size(), std::size_t(kSwaps / 2)) << "changes committed with this library in place";
    EXPECT_FALSE(toolMade.empty()) << "the tool made no album in " << toolRuns << " runs";

    library.reset();
    EXPECT_EQ(integrityOf(folder), "ok");
    EXPECT_EQ(integrityOf(otherFolder), "ok");
    const std::set<std::string> mine = albumsIn(folder);
    const std::set<std::string> others = albumsIn(otherFolder);
    std::vector<std::string> lost;
    std::set_difference(committed.begin(), committed.end(), mine.begin(), mine.end(), std::back_inserter(lost));
    EXPECT_THAT(lost, IsEmpty()) << "albums the library was told are committed, missing from its file";
    std::vector<std::string> strayed;
    std::set_intersection(committed.begin(), committed.end(), others.begin(), others.end(), std::back_inserter(strayed));
    EXPECT_THAT(strayed, IsEmpty()) << "albums the library was told are committed, in the other library's file";
    std::vector<std::string> toolNotOnce;
    for (const std::string& album : toolMade) {
        if (toolMade.count(album) != 1 || mine.count(album) + others.count(album) != 1) toolNotOnce.push_back(album);
    }
    EXPECT_THAT(toolNotOnce, IsEmpty()) << "albums the tool said it made, not in exactly one library's file ("
                                        << toolMade.size() << " made in " << toolRuns << " runs)";
    std::vector<std::string> unknown;
    for (const std::set<std::string>* file : {&mine, &others}) {
        for (const std::string& album : *file) {
            if (committed.count(album) == 0 && toolMade.count(album) == 0) unknown.push_back(album);
        }
    }
    EXPECT_THAT(unknown, IsEmpty()) << "albums in a library's file that no process was told are made";
}

// A system without /proc names no descriptor: the library is opened by its path there, and it reads and takes an
// album as anywhere else, rather than reading as a library this account may not read.
TEST_F(PhotoLibraryTest, WithoutTheSystemsFolderOfDescriptorsTheLibraryIsOpenedByItsPath) {
    const std::string asset = editor->addAsset(photoAsset(1000.0));
    editor.reset();
    library.reset();
    struct Restore {
        ~Restore() { sqlite::setDescriptorFolderForTesting(""); }
    } restore;
    sqlite::setDescriptorFolderForTesting((temp / "no-proc").string());
    auto opened = PhotoLibrary::open(folder);
    EXPECT_EQ(opened->openFailure(), std::nullopt);
    EXPECT_EQ(opened->unavailabilityReason(), std::nullopt);
    EXPECT_THAT(ids(opened->fetchAssets(creationOrder())), ElementsAre(asset));
    EXPECT_EQ(opened->fetchAssetPages(creationOrder()).count(), 1u);
    EXPECT_TRUE(albumCommits(*opened));
    EXPECT_EQ(sqlite::heldFoldersForTesting(), 0u) << "nothing is opened in a folder descriptor";
}

// Connections whose folder was taken away from the library's path are let go of at the library's next step, all of
// them: the last to close deletes the database's log in that folder then, not at some later step while the folder
// is being copied or removed. Reads on several threads at once leave several idle connections behind.
TEST_F(PhotoLibraryTest, EveryConnectionToAFolderMovedAwayIsLetGoOfAtTheNextStep) {
    editor->addAsset(photoAsset(1000.0));
    editor.reset();
    // Each connection that read has the database's log open.
    const fs::path log = db::databasePath(folder).string() + "-wal";
    for (int round = 0; round < 50 && descriptorsTo(log) < 2; ++round) {
        ASSERT_EQ(failedReadsAtOnce(8, 5, [&] { return !library->unavailabilityReason(); }), 0);
    }
    ASSERT_GE(descriptorsTo(log), 2u) << "idle connections";
    const fs::path aside = temp / "Aside";
    fs::rename(folder, aside);
    const auto reason = library->unavailabilityReason();
    EXPECT_TRUE(reason && reason->is(kPhotosErrorDomain, kErrorLibraryMissing));
    EXPECT_FALSE(descriptorIn(aside)) << "a connection in the folder moved away is still open";
    EXPECT_FALSE(fs::exists(aside / "library.sqlite3-wal")) << "the last one to close deletes the log";

    fs::rename(aside, folder);
    EXPECT_EQ(library->unavailabilityReason(), std::nullopt) << "the library put back is read anew";
}

// The folder moved away on the first database file the process opens once armed (on whatever thread opens it).
std::atomic<bool> gMoveArmed{false};
fs::path gMoveFrom;
fs::path gMoveTo;
void moveFolderOnOpen() {
    if (gMoveArmed.exchange(false)) fs::rename(gMoveFrom, gMoveTo);
}

// A read under way while the library's folder is moved away reads the folder it opened to its end; its connection,
// given back, is closed then, since its place no longer stands at the path: nothing of the process stays open in
// the moved folder, and the last close deleted the log there, not at some later step while the folder is copied or
// removed.
TEST_F(PhotoLibraryTest, AConnectionGivenBackAfterItsFolderWasMovedAwayIsClosed) {
    editor->addAsset(photoAsset(1000.0));
    editor.reset();
    library.reset();
    const fs::path aside = temp / "Aside";
    gMoveFrom = folder;
    gMoveTo = aside;
    struct Disarm {
        ~Disarm() {
            sqlite::setOpenedHookForTesting(nullptr);
            gMoveArmed = false;
        }
    } disarm;
    sqlite::setOpenedHookForTesting(moveFolderOnOpen);
    gMoveArmed = true;
    // Opening the library reads its identity through a new connection: the folder moves as it is opened.
    library = PhotoLibrary::open(folder);
    ASSERT_FALSE(gMoveArmed) << "no database file was opened";
    ASSERT_TRUE(fs::exists(aside / "library.sqlite3"));
    EXPECT_FALSE(library->identity().uuid.empty()) << "the read went on in the folder it opened";
    EXPECT_FALSE(descriptorIn(aside)) << "a connection in the folder moved away is still open";
    EXPECT_FALSE(fs::exists(aside / "library.sqlite3-wal")) << "the last one to close deletes the log";
}

// An idle connection reads one database file with the log and shared index of one folder: it is taken again only
// while that folder and that file both stand at the library's path. Rows: the database file in the folder replaced
// by another library's (the folder the same), and the database file moved into another folder put at the path (the
// file the same: a second process then writes its log and shared index there).
TEST_F(PhotoLibraryTest, AnIdleConnectionIsTakenAgainOnlyForTheSameFolderAndTheSameDatabaseFile) {
    const std::string asset = editor->addAsset(photoAsset(1000.0));
    editor.reset();  // its close leaves the whole library in the database file
    {
        SCOPED_TRACE("the database file in the folder replaced by another library's");
        const fs::path other = temp / "Other";
        {
            LibraryEditor made = LibraryEditor::create(other);
            made.setAuthorization(AuthorizationStatus::authorized);
        }
        ASSERT_EQ(library->unavailabilityReason(), std::nullopt);  // leaves an idle connection to the file
        const fs::path kept = temp / "Kept";
        fs::create_directory(kept);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const fs::path file = (folder / "library.sqlite3").string() + suffix;
            if (fs::exists(file)) fs::rename(file, kept / file.filename());
        }
        fs::rename(other / "library.sqlite3", folder / "library.sqlite3");
        const auto reason = library->unavailabilityReason();
        EXPECT_TRUE(reason && reason->is(kPhotosErrorDomain, kErrorLibrarySwitched));
        EXPECT_TRUE(library->fetchAssets(creationOrder()).empty());
        // Put back with its log (SQLite checkpoints nothing into a file no longer at its name).
        library.reset();
        fs::remove(folder / "library.sqlite3");
        for (const auto& entry : fs::directory_iterator(kept)) fs::rename(entry.path(), folder / entry.path().filename());
    }
    {
        SCOPED_TRACE("the database file moved into another folder put at the path");
        db::openDatabase(folder).exec("PRAGMA wal_checkpoint(TRUNCATE)");  // the file alone holds the library
        library = PhotoLibrary::open(folder);
        ASSERT_EQ(library->unavailabilityReason(), std::nullopt);
        const fs::path old = temp / "Old";
        fs::rename(folder, old);
        fs::create_directory(folder);
        fs::rename(old / "library.sqlite3", folder / "library.sqlite3");
        for (const auto& entry : fs::directory_iterator(old)) {
            if (entry.path().filename() == "originals") fs::rename(entry.path(), folder / "originals");
        }
        const CommandResult made =
            runCommand(LUMASIFT_LIBRARY_TOOL, {"--library", folder.string(), "album", "create", "Peer"});
        ASSERT_EQ(made.status, 0) << made.err;
        ASSERT_TRUE(made.out.starts_with("album ")) << made.out;
        const std::string album = made.out.substr(6, made.out.find(' ', 6) - 6);
        EXPECT_EQ(library->fetchAssetCollections({album}).count(), 1u) << "the album the other process made";
        EXPECT_THAT(ids(library->fetchAssets(creationOrder())), ElementsAre(asset));
        EXPECT_FALSE(descriptorIn(old)) << "the connection in the old folder was let go of";
    }
}

TEST(SharedPhotoLibrary, IsOneInstancePerProcessAtTheConfiguredPath) {
    TempFolder temp;
    ::setenv("LUMASIFT_PHOTO_LIBRARY", (temp / "Shared").c_str(), 1);
    resetSharedPhotoLibraryForTesting();
    auto first = sharedPhotoLibrary();
    EXPECT_EQ(first, sharedPhotoLibrary());
    EXPECT_EQ(first->folder(), temp / "Shared");
    EXPECT_EQ(defaultLibraryPath(), temp / "Shared");
    resetSharedPhotoLibraryForTesting();
    ::unsetenv("LUMASIFT_PHOTO_LIBRARY");
    EXPECT_EQ(defaultLibraryPath().filename(), "Lumasift Photos Library");
}

// Whether a thread of this process has this name.
bool threadNamed(const std::string& name) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

std::atomic<bool> gExitHandlerLetGo{false};

// A library whose last reference goes on one of its own threads hands that thread over to be joined. At exit
// the shared library is let go of while one of its threads may still hold it (the watcher for a pass, a data
// request's completion), so its last reference may go on that thread after the exit handler has joined every
// thread handed over: that thread must never be left for a destructor to find running, which ends the process
// with std::terminate. The run is a process of its own, started from this binary, whose request's completion
// holds the library until the library's exit handler has let go of it, and whose exit goes on once the
// request's thread has ended.
TEST(SharedPhotoLibrary, AProcessExitingWhileALibraryThreadHoldsTheLibraryEndsCleanly) {
    constexpr const char* kExiting = "LUMASIFT_TEST_EXIT_WHILE_HELD";
    if (std::getenv(kExiting)) {
        // Registered before the library's exit handler, so it runs after it.
        std::atexit([] {
            gExitHandlerLetGo = true;
            int waits = 0;
            for (; waits < 2000 && threadNamed("lumasift-read"); ++waits) std::this_thread::sleep_for(5ms);
            if (waits < 2000) std::cout << "the request's thread ended" << std::endl;
        });
        auto library = sharedPhotoLibrary();
        const auto assets = library->fetchAssets(creationOrder());
        ASSERT_EQ(assets.count(), 1u);
        library->requestData(library->assetResources(assets.object(0)).at(0), {}, nullptr,
                             [library](std::optional<PhotosError>) {
                                 for (int waits = 0; waits < 2000 && !gExitHandlerLetGo; ++waits) {
                                     std::this_thread::sleep_for(5ms);
                                 }
                             });
        library.reset();
        std::exit(0);
    }
    TempFolder temp;
    {
        LibraryEditor editor = LibraryEditor::create(temp / "Library");
        editor.setAuthorization(AuthorizationStatus::authorized);
        editor.addAsset(photoAsset(1000));
    }
    const CommandResult exited =
        runCommand(fs::read_symlink("/proc/self/exe").string(),
                   {"--gtest_filter=SharedPhotoLibrary.AProcessExitingWhileALibraryThreadHoldsTheLibraryEndsCleanly"},
                   {std::string(kExiting) + "=1", "LUMASIFT_PHOTO_LIBRARY=" + (temp / "Library").string()});
    EXPECT_EQ(exited.status, 0) << exited.err;
    EXPECT_EQ(exited.err.find("terminate called"), std::string::npos) << exited.err;
    EXPECT_NE(exited.out.find("the request's thread ended"), std::string::npos) << exited.out;
}

// ---- Change requests ----

TEST_F(PhotoLibraryTest, AChangeCreatesAnAlbumAndAddsAssetsInOneCommitWithCompletionOnAnotherThread) {
    auto a = editor->addAsset(photoAsset(1000));
    auto b = editor->addAsset(photoAsset(2000));
    std::string placeholder;
    std::thread::id blockThread;
    ChangeOutcome outcome;
    library->performChanges(
        [&](ChangeTransaction& changes) {
            blockThread = std::this_thread::get_id();
            placeholder = changes.createAssetCollection("Review");
            EXPECT_TRUE(changes.addAssets(placeholder, {b, a}));
            EXPECT_FALSE(changes.addAssets("missing/L0/040", {a}));
        },
        outcome.handler());
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(outcome.result->first);
    EXPECT_FALSE(outcome.result->second.has_value());
    EXPECT_NE(blockThread, std::this_thread::get_id());
    EXPECT_NE(outcome.thread, blockThread);
    EXPECT_NE(outcome.thread, std::this_thread::get_id());

    auto album = library->fetchAssetCollections({placeholder});
    ASSERT_EQ(album.count(), 1u);
    EXPECT_EQ(album.object(0).localizedTitle, "Review");
    EXPECT_EQ(album.object(0).assetCollectionSubtype, AssetCollectionSubtype::albumRegular);
    EXPECT_THAT(ids(library->fetchAssets(album.object(0))), ElementsAre(b, a));
}

// A library opened while this account may read its database but not write it, as the application opens it
// at a start: reads are served, a change is refused as one of a database that cannot be written and commits
// nothing. Once the file may be written again, the next change of the same library commits, although every
// connection the library had opened could only read.
TEST_F(PhotoLibraryTest, AChangeOfADatabaseThatCannotBeWrittenCommitsNothingAndOnceItCanTheNextCommits) {
    const testsupport::ReadOnlyRun run = testsupport::ReadOnlyFiles::where();
    if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
    if (!run.here) return;
    const std::string asset = editor->addAsset(photoAsset(1000));
    testsupport::ReadOnlyFiles files;
    reopenWithReadOnlyDatabase(files);
    ASSERT_EQ(library->fetchAssets(creationOrder()).count(), 1u);
    ASSERT_EQ(library->authorizationStatus(AccessLevel::readWrite), AuthorizationStatus::authorized);

    auto makeAlbum = [&](ChangeOutcome& outcome) {
        std::string album;
        library->performChanges(
            [&](ChangeTransaction& changes) {
                album = changes.createAssetCollection("Review");
                changes.addAssets(album, {asset});
            },
            outcome.handler());
        EXPECT_TRUE(outcome.wait());
        return album;
    };
    const auto albums = [&] {
        return library->fetchAssetCollections(AssetCollectionType::album, AssetCollectionSubtype::albumRegular).count();
    };
    ChangeOutcome refused;
    makeAlbum(refused);
    EXPECT_FALSE(refused.result->first);
    ASSERT_TRUE(refused.result->second);
    EXPECT_EQ(refused.result->second->code, kErrorLibraryReadOnly) << refused.result->second->message;
    EXPECT_EQ(albums(), 0u);

    makeDatabaseWritable(files);
    ChangeOutcome committed;
    const std::string album = makeAlbum(committed);
    EXPECT_TRUE(committed.result->first) << committed.result->second.value_or(PhotosError{}).message;
    EXPECT_EQ(albums(), 1u);
    const auto made = library->fetchAssetCollections({album});
    ASSERT_EQ(made.count(), 1u);
    EXPECT_THAT(ids(library->fetchAssets(made.object(0))), ElementsAre(asset));
}

// The access answer is a change too: read while the database could not be written, the library then holds a
// connection opened for reading alone, and an answer written through it once the files are writable again
// would fail and be taken for a refusal.
TEST_F(PhotoLibraryTest, TheAccessAnswerAskedForOnceTheDatabaseIsWritableAgainIsRecorded) {
    const testsupport::ReadOnlyRun run = testsupport::ReadOnlyFiles::where();
    if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
    if (!run.here) return;
    editor->setAuthorization(AuthorizationStatus::notDetermined);
    editor->setDialogAnswer(AuthorizationStatus::authorized);
    testsupport::ReadOnlyFiles files;
    reopenWithReadOnlyDatabase(files);
    ASSERT_EQ(library->authorizationStatus(AccessLevel::readWrite), AuthorizationStatus::notDetermined);
    EXPECT_EQ(library->fetchAssets(creationOrder()).count(), 0u);

    makeDatabaseWritable(files);
    std::mutex mutex;
    std::condition_variable done;
    std::optional<AuthorizationStatus> answer;
    library->requestAuthorization(AccessLevel::readWrite, [&](AuthorizationStatus status) {
        std::lock_guard lock(mutex);
        answer = status;
        done.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 20s, [&] { return answer.has_value(); }));
    }
    EXPECT_EQ(*answer, AuthorizationStatus::authorized);
    EXPECT_EQ(library->authorizationStatus(AccessLevel::readWrite), AuthorizationStatus::authorized);
    EXPECT_EQ(PhotoLibrary::open(folder)->authorizationStatus(AccessLevel::readWrite), AuthorizationStatus::authorized)
        << "the answer is in the library's file";
}

TEST_F(PhotoLibraryTest, ReadsOnSeveralThreadsAtOnceAnswerInFullWhileAChangeCommits) {
    std::vector<std::string> all;
    for (int i = 0; i < 12; ++i) all.push_back(editor->addAsset(photoAsset(1000 + i)));
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 60; ++i) {
                const auto fetched = library->fetchAssets(all);
                if (fetched.count() != all.size()) ++wrong;
                if (library->assetResources(fetched.object(static_cast<std::size_t>(i) % all.size())).empty()) ++wrong;
                if (library->authorizationStatus(AccessLevel::readWrite) != AuthorizationStatus::authorized) ++wrong;
                if (library->unavailabilityReason()) ++wrong;
            }
        });
    }
    std::string placeholder;
    ChangeOutcome outcome;
    library->performChanges(
        [&](ChangeTransaction& changes) {
            placeholder = changes.createAssetCollection("Review");
            EXPECT_TRUE(changes.addAssets(placeholder, {all[3], all[1]}));
        },
        outcome.handler());
    ASSERT_TRUE(outcome.wait());
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(outcome.result->first);
    auto album = library->fetchAssetCollections({placeholder});
    ASSERT_EQ(album.count(), 1u);
    EXPECT_THAT(ids(library->fetchAssets(album.object(0))), ElementsAre(all[3], all[1]));
}

TEST_F(PhotoLibraryTest, ChangesCommitNothingWithoutFullAccessOrWhenUnavailable) {
    auto a = editor->addAsset(photoAsset(1000));
    struct Case {
        std::string name;
        std::function<void()> arrange;
        int code;
    };
    const std::vector<Case> cases = {
        {"limited", [&] { editor->setAuthorization(AuthorizationStatus::limited); }, kErrorAccessDenied},
        {"denied", [&] { editor->setAuthorization(AuthorizationStatus::denied); }, kErrorAccessDenied},
        {"unavailable",
         [&] {
             editor->setAuthorization(AuthorizationStatus::authorized);
             editor->setUnavailable(PhotosError{std::string(kPhotosErrorDomain), 3143, {}});
         },
         3143},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        ChangeOutcome outcome;
        library->performChanges(
            [&](ChangeTransaction& changes) { changes.addAssets(changes.createAssetCollection("X"), {a}); },
            outcome.handler());
        ASSERT_TRUE(outcome.wait());
        EXPECT_FALSE(outcome.result->first);
        ASSERT_TRUE(outcome.result->second.has_value());
        EXPECT_EQ(outcome.result->second->code, c.code);
    }
    editor->setUnavailable(std::nullopt);
    EXPECT_TRUE(editor->albums().empty());
}

TEST_F(PhotoLibraryTest, ChangeCompletionKnobsDelayDropOrFailWithoutAnError) {
    auto album = editor->createAlbum("Existing");
    auto a = editor->addAsset(photoAsset(1000));

    FaultKnobs knobs;
    knobs.failChangeWithoutError = true;
    library->setFaultKnobs(knobs);
    ChangeOutcome failed;
    library->performChanges([&](ChangeTransaction& changes) { changes.addAssets(album, {a}); }, failed.handler());
    ASSERT_TRUE(failed.wait());
    EXPECT_FALSE(failed.result->first);
    EXPECT_FALSE(failed.result->second.has_value());
    EXPECT_TRUE(editor->albumMembers(album).empty());

    knobs = {};
    knobs.dropChangeCompletion = true;
    library->setFaultKnobs(knobs);
    ChangeOutcome dropped;
    library->performChanges([&](ChangeTransaction& changes) { changes.addAssets(album, {a}); }, dropped.handler());
    ASSERT_TRUE(eventually([&] { return editor->albumMembers(album).size() == 1; })) << "the change still commits";
    EXPECT_FALSE(dropped.wait(100ms));

    knobs = {};
    knobs.changeCompletionDelay = 150ms;
    library->setFaultKnobs(knobs);
    ChangeOutcome late;
    auto started = std::chrono::steady_clock::now();
    library->performChanges([](ChangeTransaction&) {}, late.handler());
    ASSERT_TRUE(late.wait());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_TRUE(late.result->first);
}

TEST_F(PhotoLibraryTest, ChangeCommitKnobsCommitLateOrFailAfterCommitting) {
    auto album = editor->createAlbum("Existing");
    auto a = editor->addAsset(photoAsset(1000));
    auto b = editor->addAsset(photoAsset(2000));

    FaultKnobs knobs;
    knobs.failChangeAfterCommit = true;
    library->setFaultKnobs(knobs);
    ChangeOutcome failed;
    library->performChanges([&](ChangeTransaction& changes) { changes.addAssets(album, {a}); }, failed.handler());
    ASSERT_TRUE(failed.wait());
    EXPECT_FALSE(failed.result->first);
    ASSERT_TRUE(failed.result->second.has_value());
    EXPECT_EQ(failed.result->second->code, kErrorInjectedFault);
    EXPECT_THAT(editor->albumMembers(album), ElementsAre(a)) << "committed although reported as failed";

    knobs = {};
    knobs.changeCommitDelay = 150ms;
    library->setFaultKnobs(knobs);
    ChangeOutcome slow;
    std::atomic<bool> blockRan = false;
    auto started = std::chrono::steady_clock::now();
    library->performChanges(
        [&](ChangeTransaction& changes) {
            changes.addAssets(album, {b});
            blockRan = true;
        },
        slow.handler());
    ASSERT_TRUE(slow.wait());
    EXPECT_TRUE(blockRan);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    EXPECT_TRUE(slow.result->first);
    EXPECT_THAT(editor->albumMembers(album), ElementsAre(a, b));
}

// A change the database refuses says whether it may stand: refused before its COMMIT, or at the COMMIT for a
// full disk (the log's commit record was never whole) or a lock held past the wait (the transaction stays
// open and is rolled back), nothing of it stands; a COMMIT failing for an I/O error may come after the commit
// record was written, which a later open replays, so that outcome is told as unknown. The library commits the
// next change once the cause is gone.
TEST_F(PhotoLibraryTest, AChangeTheDatabaseRefusedSaysWhetherItMayStand) {
    const std::string asset = editor->addAsset(photoAsset(1000));
    struct Row {
        const char* name;
        int sqliteCode;  // SQLITE_FULL 13, SQLITE_IOERR 10, SQLITE_BUSY 5, SQLITE_CORRUPT 11
        bool atCommit;
        int expected;
    };
    const Row rows[] = {
        {"the disk full while the change is written", 13, false, kErrorLibraryFull},
        {"the disk full at the commit", 13, true, kErrorLibraryFull},
        {"an I/O error before the commit", 10, false, kErrorChangeNotCommitted},
        {"a damaged page before the commit", 11, false, kErrorChangeNotCommitted},
        {"the database held past the wait at the commit", 5, true, kErrorChangeNotCommitted},
        {"an I/O error at the commit", 10, true, kErrorChangeOutcomeUnknown},
        {"a damaged page at the commit", 11, true, kErrorChangeOutcomeUnknown},
    };
    const auto albums = [&] {
        return library->fetchAssetCollections(AssetCollectionType::album, AssetCollectionSubtype::albumRegular).count();
    };
    const auto makeAlbum = [&](ChangeOutcome& outcome) {
        library->performChanges(
            [&](ChangeTransaction& changes) { changes.addAssets(changes.createAssetCollection("Review"), {asset}); },
            outcome.handler());
        EXPECT_TRUE(outcome.wait());
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FaultKnobs knobs;
        knobs.changeFailsWithSqliteCode = row.sqliteCode;
        knobs.changeFailsAtCommit = row.atCommit;
        library->setFaultKnobs(knobs);
        const std::size_t before = albums();
        ChangeOutcome refused;
        makeAlbum(refused);
        EXPECT_FALSE(refused.result->first);
        ASSERT_TRUE(refused.result->second);
        EXPECT_EQ(refused.result->second->code, row.expected) << refused.result->second->message;
        EXPECT_EQ(albums(), before);

        library->setFaultKnobs({});
        ChangeOutcome committed;
        makeAlbum(committed);
        EXPECT_TRUE(committed.result->first);
        EXPECT_EQ(albums(), before + 1);
    }
}

// A block that withdraws its change leaves nothing of it, whichever requests it made before or after.
TEST_F(PhotoLibraryTest, AWithdrawnChangeCommitsNothing) {
    auto album = editor->createAlbum("Existing");
    auto a = editor->addAsset(photoAsset(1000));
    ChangeOutcome withdrawn;
    library->performChanges(
        [&](ChangeTransaction& changes) {
            changes.addAssets(changes.createAssetCollection("New"), {a});
            changes.discard();
            changes.addAssets(album, {a});
        },
        withdrawn.handler());
    ASSERT_TRUE(withdrawn.wait());
    EXPECT_FALSE(withdrawn.result->first);
    ASSERT_TRUE(withdrawn.result->second.has_value());
    EXPECT_EQ(withdrawn.result->second->code, kErrorOperationCancelled);
    EXPECT_EQ(editor->albums().size(), 1u);
    EXPECT_TRUE(editor->albumMembers(album).empty());
}

// What a block holds lives as long as its change may still commit: a slow commit keeps it until then, and
// a library that goes first drops it with the change.
TEST_F(PhotoLibraryTest, ABlockIsKeptUntilItsChangeCommitsOrIsDropped) {
    auto album = editor->createAlbum("Existing");
    auto a = editor->addAsset(photoAsset(1000));
    FaultKnobs knobs;
    knobs.changeCommitDelay = 150ms;
    library->setFaultKnobs(knobs);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> held = token;
    std::atomic<bool> blockRan = false;
    ChangeOutcome slow;
    library->performChanges(
        [&, token](ChangeTransaction& changes) {
            changes.addAssets(album, {a});
            blockRan = true;
        },
        slow.handler());
    token.reset();
    ASSERT_TRUE(slow.wait());
    EXPECT_TRUE(blockRan);
    EXPECT_THAT(editor->albumMembers(album), ElementsAre(a));
    EXPECT_TRUE(held.expired());

    knobs.changeCommitDelay = 1h;
    library->setFaultKnobs(knobs);
    auto second = std::make_shared<int>(0);
    std::weak_ptr<int> dropped = second;
    std::atomic<bool> secondRan = false;
    library->performChanges([&secondRan, second](ChangeTransaction&) { secondRan = true; }, nullptr);
    second.reset();
    // The change thread is serial: once a later block runs, the task that ran this one has ended.
    std::atomic<bool> fenceRan = false;
    library->performChanges([&fenceRan](ChangeTransaction&) { fenceRan = true; }, nullptr);
    ASSERT_TRUE(eventually([&] { return secondRan.load() && fenceRan.load(); }));
    EXPECT_FALSE(dropped.expired()) << "released before its commit";
    library.reset();
    ASSERT_TRUE(eventually([&] { return dropped.expired(); })) << "dropped with the library";
}

TEST_F(PhotoLibraryTest, FaultKnobsRoundTripThroughTheDatabase) {
    FaultKnobs knobs;
    knobs.chunkSize = 3;
    knobs.chunkDelay = 7ms;
    knobs.completionDelay = 9ms;
    knobs.synchronousCallbacks = true;
    knobs.failAfterChunks = 2;
    knobs.zeroByteResources = true;
    knobs.scriptExitCode = 4;
    knobs.scriptDuplicateIds = true;
    knobs.changeCommitDelay = 11ms;
    knobs.failChangeAfterCommit = true;
    library->setFaultKnobs(knobs);
    EXPECT_EQ(library->faultKnobs(), knobs);
    EXPECT_EQ(editor->faultKnobs(), knobs);
    EXPECT_EQ(PhotoLibrary::open(folder)->faultKnobs(), knobs) << "another instance (another process) sees them";
}

}  // namespace
}  // namespace lumasift::photos
