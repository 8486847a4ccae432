/*
 * Tests the library source that lists photo assets for a scan, describes them, takes snapshots of
 * them and checks that they have not changed since they were captured. Photos are added through
 * the fixture's editor, and the source reads them through a separately opened library instance, so
 * the tests also show which outside changes the source notices. A source may be given a session
 * coordinator; its reads then also need a live lease, which means begin() must come before them
 * and stop() ends them. Permission failures, stale assets and dead sessions are reported as
 * different error types, and the tests keep them apart.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/concurrency/MainExecutor.h"

#include "album_bridge/Reading/CapturedSession.h"
#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "Lumasift_Direct/Library/PhotoKitLibrarySource.h"
#include "StoreCore/Shared/Album.h"
#include "tests/library_read/LibraryFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

using photos::AuthorizationStatus;
using photos::MediaType;
using photos::ResourceType;

using lumasift::testing::failureOf;

class LibrarySourceTest : public testsupport::LibraryTest {
protected:
    // Without a session the source checks only the photo permission; with one, the session must be
    // live as well. The source reads the same library instance that the fixture holds.
    PhotoKitLibrarySource makeSource(std::shared_ptr<LiveSessionCoordinator> session = nullptr) {
        PhotoKitLibrarySource::Options options;
        options.session = std::move(session);
        options.scripted = std::nullopt;
        options.library = library;
        return PhotoKitLibrarySource(options);
    }

    static std::vector<std::string> ids(const std::vector<LibraryAssetDescriptor>& descriptors) {
        std::vector<std::string> out;
        for (const auto& d : descriptors) out.push_back(d.nativeID);
        return out;
    }
};

// Five photos are added out of date order and one of them is hidden, so four remain: undated, 100,
// 200 and 300. Pages of three then give three assets, one asset and finally none.
TEST_F(LibrarySourceTest, SelectionListsVisibleAssetsOldestFirstInPages) {
    const auto late = addPhoto("c", 300.0);
    const auto undated = addPhoto("u", std::nullopt);
    const auto early = addPhoto("a", 100.0);
    addPhoto("h", 50.0, "public.jpeg", [](photos::NewAsset& a) { a.isHidden = true; });
    const auto middle = addPhoto("b", 200.0);

    auto source = makeSource();
    auto cursor = source.openSelection({});
    ASSERT_EQ(cursor->selectionCount(), 4);
    // An empty batch does not by itself mean the end: asking for zero assets returns nothing and
    // leaves the position at the start.
    EXPECT_TRUE(cursor->next(0, {}).empty());

    concurrency::CancellationSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(cursor->next(3, cancelled.token()), CancellationError);

    // Missing dates sort first; the cancelled batch did not move the offset.
    EXPECT_EQ(ids(cursor->next(3, {})), (std::vector<std::string>{undated, early, middle}));
    EXPECT_EQ(ids(cursor->next(3, {})), std::vector<std::string>{late});
    EXPECT_TRUE(cursor->next(3, {}).empty());
    cursor->close();
    // A closed cursor fails, whereas an exhausted one, as just above, returns an empty batch.
    EXPECT_EQ(failureOf<LibraryScanError>([&] { cursor->next(3, {}); }), LibraryScanError::invalidEnumeration);

    // Assets added after opening are not seen by that selection.
    auto second = source.openSelection({});
    addPhoto("d", 400.0);
    // The second selection keeps its four assets, while descriptors() lists the library afresh and
    // finds five.
    EXPECT_EQ(second->selectionCount(), 4);
    EXPECT_EQ(ids(source.descriptors({})).size(), 5u);
}

TEST_F(LibrarySourceTest, EmptyLibraryHasAnEmptySelection) {
    auto source = makeSource();
    auto cursor = source.openSelection({});
    EXPECT_EQ(cursor->selectionCount(), 0);
    EXPECT_TRUE(cursor->next(256, {}).empty());
    EXPECT_TRUE(source.descriptors({}).empty());
}

// Each case adjusts an ordinary JPEG photo and compares the whole descriptor. The raw flag has
// three outcomes: true for a camera raw type, false for a known type or no resource at all, and
// nullopt when the type is not recognised.
TEST_F(LibrarySourceTest, DescriptorFields) {
    struct Case {
        const char* name;
        std::function<void(photos::NewAsset&)> adjust;
        LibraryAssetDescriptor expected;
    };
    auto withUti = [](std::string uti) {
        return [uti](photos::NewAsset& a) { a.resources[0].uniformTypeIdentifier = uti; };
    };
    const Case cases[] = {
        {"plain photo", nullptr, {"", "images", false, false, false, false}},
        {"camera raw", withUti("com.adobe.raw-image"), {"", "images", false, true, false, false}},
        {"unknown type", withUti("org.example.mystery"), {"", "images", false, std::nullopt, false, false}},
        {"no resources", [](photos::NewAsset& a) { a.resources.clear(); }, {"", "images", false, false, false, false}},
        {"live, edited, favorite",
         [](photos::NewAsset& a) {
             // The three properties are set together, so this case shows that they all arrive but
             // would not reveal two of them being swapped.
             a.mediaSubtypes = photos::kSubtypePhotoLive;
             a.hasAdjustments = true;
             a.isFavorite = true;
         },
         {"", "images", true, false, true, true}},
        {"video",
         [](photos::NewAsset& a) {
             // The fixture builds an image, so the media type, resource type and type identifier
             // are all changed to keep the asset consistent.
             a.mediaType = MediaType::video;
             a.resources[0].uniformTypeIdentifier = "public.mpeg-4";
             a.resources[0].type = ResourceType::video;
         },
         {"", "videos", false, false, false, false}},
        {"audio",
         [](photos::NewAsset& a) {
             a.mediaType = MediaType::audio;
             a.resources[0].uniformTypeIdentifier = "public.mp3";
             a.resources[0].type = ResourceType::audio;
         },
         {"", "other", false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null adjust is fine here, because addPhoto tests it before calling it.
        const auto id = addPhoto("x", 1.0, "public.jpeg", c.adjust);
        const auto asset = library->fetchAssets(std::vector<std::string>{id}).firstObject();
        ASSERT_TRUE(asset);
        // The identifier exists only once the photo has been added, so the table leaves it blank
        // and it is filled in on a copy.
        auto expected = c.expected;
        expected.nativeID = id;
        EXPECT_EQ(libraryAssetDescriptor(*library, *asset), expected);
    }
}

// Permission is checked on each call and not just when the source is made: the same source passes
// with limited access and is then refused under three other settings.
TEST_F(LibrarySourceTest, AccessCheckFollowsAuthorizationAndTheSession) {
    addPhoto("a", 1.0);
    auto source = makeSource();
    editor->setAuthorization(AuthorizationStatus::limited);
    EXPECT_NO_THROW(source.checkAccess());
    for (const auto status :
         {AuthorizationStatus::denied, AuthorizationStatus::notDetermined, AuthorizationStatus::restricted}) {
        editor->setAuthorization(status);
        EXPECT_EQ(failureOf<LibraryScanError>([&] { source.openSelection({}); }), LibraryScanError::permissionDenied);
    }

    editor->setAuthorization(AuthorizationStatus::authorized);
    auto session = CapturedPhotoKitSession::create("local-photos-library-v1", library);
    // The coordinator is handed over before begin(), which shows that the source looks at the
    // session when it is used and not when it is built.
    auto guarded = makeSource(session->coordinator());
    EXPECT_THROW(guarded.openSelection({}), Failure<LiveSessionError>);  // no session begun yet
    session->coordinator()->begin();
    EXPECT_NO_THROW(guarded.openSelection({}));
    auto binding = guarded.albumLibraryBinding();
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->context, "local-photos-library-v1");
    // A binding comes from the session, so a source without one has none to give.
    EXPECT_FALSE(makeSource().albumLibraryBinding());
    session->coordinator()->stop();
    EXPECT_THROW(guarded.descriptors({}), Failure<LiveSessionError>);
}

TEST_F(LibrarySourceTest, ALibraryMovedAwayFailsTheSelectionWithItsReason) {
    addPhoto("a", 1.0);
    auto source = makeSource();
    editor->setAuthorization(AuthorizationStatus::authorized);
    EXPECT_NO_THROW(source.openSelection({}));
    // The library instance stays open while its folder disappears. The next selection must fail
    // with the original path in the message and must not look like an empty library.
    std::filesystem::rename(folder, dir.path() / "Moved");
    try {
        source.openSelection({});
        ADD_FAILURE() << "the selection of a vanished library opened";
    } catch (const Failure<photos::PhotoLibraryError>& error) {
        EXPECT_EQ(error.code(), photos::PhotoLibraryError::notFound);
        EXPECT_EQ(error.detail(), "no photo library at " + folder.string());
    }
}

// A source counts as unchanged when the revision captured earlier equals the asset's revision now.
// The tests cover an empty list, repeated assets, a list longer than one chunk, a change that is
// undone and a deleted asset.
TEST_F(LibrarySourceTest, RevisionChecks) {
    std::vector<NativeAssetSource> distinct;
    for (int i = 0; i < 3; ++i) {
        const auto id = addPhoto("p" + std::to_string(i), 1000.0 + i);
        const auto asset = library->fetchAssets(std::vector<std::string>{id}).firstObject();
        // Only the identifier and the revision come from the photo. The other values are the same
        // for all three sources and do not describe its bytes, yet the checks pass, so those
        // values are not compared with the content.
        distinct.push_back(
            {id, "original-photo-0", std::string(64, 'a'), 1, PhotoKitAssetCapture::capture(*library, *asset).revision});
    }
    // 501 sources span two chunks of 500; the last one stands alone in the second chunk.
    std::vector<NativeAssetSource> sources;
    // The first chunk repeats two assets 250 times each, so a fetch that returns each asset once
    // must still satisfy all 500 entries. The third asset appears only at index 500, where a check
    // that stopped after one chunk would miss it.
    for (int i = 0; i < 500; ++i) sources.push_back(distinct[i % 2]);
    sources.push_back(distinct[2]);

    auto source = makeSource();
    EXPECT_NO_THROW(source.verifyAllUnchanged({}));
    EXPECT_NO_THROW(source.verifyAllUnchanged(sources));
    EXPECT_NO_THROW(source.verifyUnchanged(distinct[1]));

    editor->setFavorite(distinct[1].nativeID, true);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.verifyUnchanged(distinct[1]); }), NativeReviewError::stale);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.verifyAllUnchanged(sources); }), NativeReviewError::stale);
    // Undoing the change makes the old revision valid again, so the revision reflects the asset's
    // present values and does not count edits.
    editor->setFavorite(distinct[1].nativeID, false);
    EXPECT_NO_THROW(source.verifyUnchanged(distinct[1]));

    // A missing asset in the second chunk fails the whole check.
    editor->deleteAsset(distinct[2].nativeID);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.verifyAllUnchanged(sources); }), NativeReviewError::stale);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.verifyUnchanged(distinct[2]); }), NativeReviewError::stale);

    // Denied access is the access check's failure, not a stale asset.
    editor->setAuthorization(AuthorizationStatus::denied);
    // The first asset was never changed, so a stale result here could only mean that the denied
    // access had been mistaken for a missing asset.
    EXPECT_EQ(failureOf<LibraryScanError>([&] { source.verifyUnchanged(distinct[0]); }),
              LibraryScanError::permissionDenied);
}

// The checks compare revisions without reading keywords, and lose nothing by it: on an asset that carries
// a long keyword list, every change of what the revision covers is still caught, alone and among others,
// while new keywords alone (which the revision does not cover) leave the asset unchanged.
TEST_F(LibrarySourceTest, RevisionChecksOfAnAssetWithManyKeywordsCatchEveryChange) {
    editor->setKeywordsAvailable(true);
    const std::vector<std::string> keywords(5'000, "keyword");
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        // Whether both checks must report the asset as stale after the change.
        bool stale;
    };
    // Each change has to differ from what addPhoto stored, or the revision would stay equal: the
    // creation date goes from 1.0 to 2.0 and the modification date moves on by one second from
    // 1'600'000'000.
    const std::vector<Case> cases = {
        {"nothing", [](const std::string&) {}, false},
        {"keywords", [&](const std::string& id) { editor->setKeywords(id, {"other"}); }, false},
        {"favorite", [&](const std::string& id) { editor->setFavorite(id, true); }, true},
        {"hidden", [&](const std::string& id) { editor->setHidden(id, true); }, true},
        {"edited", [&](const std::string& id) { editor->setEdited(id, true, 1'700'000'000.0); }, true},
        {"creation date", [&](const std::string& id) { editor->setCreationDate(id, 2.0); }, true},
        {"modification date", [&](const std::string& id) { editor->setModificationDate(id, 1'600'000'001.0); }, true},
        {"location",
         [&](const std::string& id) {
             editor->setLocation(id, photos::Location{10, 20, 0});
         },
         true},
        {"deleted", [&](const std::string& id) { editor->deleteAsset(id); }, true},
    };
    auto source = makeSource();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New photos are made for each case, so that a change such as a deletion cannot reach the
        // next one.
        const auto bystander = addPhoto("b", 1.0);
        const auto id = addPhoto("k", 1.0, "public.jpeg", [&](photos::NewAsset& a) { a.keywords = keywords; });
        std::vector<NativeAssetSource> sources;
        for (const auto& each : {bystander, id}) {
            // Both revisions are captured before the change is made; the bystander lands at index
            // 0 and the changed asset at index 1.
            sources.push_back({each, "original-photo-0", std::string(64, 'a'), 1,
                               PhotoKitAssetCapture::capture(*library, editor->asset(each)).revision});
        }
        c.change(id);
        if (c.stale) {
            EXPECT_EQ(failureOf<NativeReviewError>([&] { source.verifyUnchanged(sources[1]); }), NativeReviewError::stale);
            EXPECT_EQ(failureOf<NativeReviewError>([&] { source.verifyAllUnchanged(sources); }), NativeReviewError::stale);
        } else {
            EXPECT_NO_THROW(source.verifyUnchanged(sources[1]));
            EXPECT_NO_THROW(source.verifyAllUnchanged(sources));
        }
        // The untouched neighbour must still pass, so a stale result belongs to the changed asset
        // alone.
        EXPECT_NO_THROW(source.verifyUnchanged(sources[0]));
    }
}

// The scan reads on a worker that re-checks the session's lease itself: no main thread serves it, so a
// reader holding a store lock can never wait on a main thread that waits for that lock.
TEST_F(LibrarySourceTest, WorkerReadsCheckTheSessionWithoutTheMainThread) {
    const auto id = addPhoto("x", 1.0);
    auto session = CapturedPhotoKitSession::create("local-photos-library-v1", library);
    session->coordinator()->begin();
    PhotoKitLibrarySource::Options options;
    options.session = session->coordinator();
    options.scripted = std::nullopt;
    options.library = library;
    PhotoKitLibrarySource source(options);

    // The async launch policy matters: a deferred task would run inside get() on the test's own
    // thread and prove nothing about workers. While get() blocks, this thread serves no requests,
    // so a read that needed it would hang.
    auto reading = std::async(std::launch::async, [&] {
        auto snapshot = source.snapshot({id, "images", false, false, false, false}, cache, 64, {});
        return std::make_pair(snapshot, source.albumLibraryBinding());
    });
    const auto [snapshot, binding] = reading.get();
    // The photo holds the single byte "x".
    EXPECT_EQ(snapshot.byteCount, 1);
    ASSERT_TRUE(binding);
    EXPECT_NO_THROW(binding->validate());

    // Once the session is stopped, the worker's next read is refused.
    session->coordinator()->stop();
    // The exception thrown on the worker is kept in the future and thrown again by get().
    auto refused = std::async(std::launch::async, [&] {
        source.snapshot({id, "images", false, false, false, false}, cache, 64, {});
    });
    EXPECT_THROW(refused.get(), Failure<LiveSessionError>);
    // The binding taken while the session was live goes stale with it, but reports this as an
    // album workflow error and not as the session error that the read gives.
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { binding->validate(); }), AlbumWorkflowError::sessionNeedsRevalidation);
}

}  // namespace
}  // namespace lumasift
