/*
 * Checks the album adapter against a real library on disk. The editor prepares albums and photos,
 * the adapter is called through the session's live lease, and the test compares the answer or the
 * typed failure, often reading the library or the cache folder again to see what the call left
 * behind. The library, editor, session, owner and adapter are fixture members shared by the
 * helpers and tests, so the adapter is usable once the session has begun and stops answering when
 * the session or the owner ends. Refusals and reads are called directly on the test thread, while
 * the calls that really change the library go through a worker with this thread serving the main
 * executor.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "album_bridge/Reading/LocalPhotoChunks.h"
#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "platform/photos/LibraryDatabase.h"
#include "platform/sqlite/Sqlite.h"
#include "StoreCore/Shared/ContentIdentity.h"
#include "tests/album_bridge/AlbumAdapterFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

using lumasift::testing::failureOf;
using photos::AuthorizationStatus;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class AlbumAdapter : public testsupport::AlbumAdapterTest {
protected:
    // Captures the asset afresh on each call, so the result follows the library's present state. A
    // test that needs an outdated revision must take it before the edit.
    std::string revisionOf(const std::string& id) {
        return PhotoKitAssetCapture::capture(*library, editor->asset(id)).revision;
    }
    // The digest and the length need not match the photo: currentSource() reads the original again
    // and answers with the values it found. The revision does have to be current when the adapter
    // is called, or the call fails with revisionChanged.
    NativeAssetSource recorded(const std::string& id) {
        return NativeAssetSource{id, "original-photo-0", std::string(64, '0'), 0, revisionOf(id)};
    }
};

TEST_F(AlbumAdapter, ConstructionRefusesFoldersOutsideItsOwnerAndOtherContexts) {
    const auto outsideOwner = probe / "Elsewhere";
    std::filesystem::create_directories(outsideOwner);
    // The refused folder is a sibling of the owner's folder, under the same parent, so sharing the
    // runtime caches' parent is not enough.
    EXPECT_EQ(failureOf<AlbumWorkflowError>(
                  [&] { DisabledPhotoKitAlbumAdapter("local-photos-library-v1", outsideOwner, session, owner); }),
              AlbumWorkflowError::invalid);
    // A link inside the owner's folder that leads outside it.
    std::filesystem::create_directory_symlink(outsideOwner, owner->directory() / "Link");
    // By its text this path lies below the owner's folder, so a comparison of path prefixes alone
    // would accept it. The refusal depends on where the link leads.
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] {
                  DisabledPhotoKitAlbumAdapter("local-photos-library-v1", owner->directory() / "Link", session, owner);
              }),
              AlbumWorkflowError::invalid);
    // The folder is an acceptable one here, which leaves the context as the reason for the
    // refusal: the session was created for "local-photos-library-v1".
    EXPECT_EQ(failureOf<AlbumWorkflowError>(
                  [&] { DisabledPhotoKitAlbumAdapter("another-library", owner->directory() / "Album", session, owner); }),
              AlbumWorkflowError::invalid);
    EXPECT_EQ(failureOf<AlbumWorkflowError>(
                  [&] { DisabledPhotoKitAlbumAdapter("", owner->directory() / "Album", session, owner); }),
              AlbumWorkflowError::invalid);
    // An owned folder outside the runtime caches' parent.
    auto elsewhere = OwnedCacheDirectory::create(dir.path(), "Runtime-OUT", false);
    // This owner is valid in itself, but its folder was created directly in dir.path() instead of
    // in the probe folder.
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { DisabledPhotoKitAlbumAdapter::make(session, elsewhere); }),
              AlbumWorkflowError::invalid);
    EXPECT_EQ(adapter->cacheDirectory(), owner->directory() / "Album");
}

TEST_F(AlbumAdapter, LimitedAccessIsRefusedEverywhereButCurrentBinding) {
    const auto photo = addPhoto("abc", 1000);
    const auto album = editor->createAlbum("Trip");
    // The application runs a session under confirmed limited access.
    editor->setAuthorization(AuthorizationStatus::limited);
    // Begins again after the authorization changed, so the calls below have a lease taken under
    // limited access; the currentBinding() check at the end needs that lease to be live.
    session->coordinator()->begin();
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"environment", [&] { adapter->environment({}); }},
        {"currentSource", [&] { adapter->currentSource(recorded(photo), {}); }},
        {"collection", [&] { adapter->collection(album, {}); }},
        {"assetIDs", [&] { adapter->assetIDs(album, {}); }},
        {"createAlbum", [&] { adapter->createAlbum("Review", [](const std::string&) {}, {}); }},
        {"addAssets", [&] { adapter->addAssets({photo}, album, {}); }},
        {"collections", [&] { adapter->collections({}); }},
    };
    // Each entry must fail with the same error, so the trace name is what tells a failing
    // operation from the others.
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf<AlbumWorkflowError>(operation), AlbumWorkflowError::permissionRequired);
    }
    // The binding is still answered under limited access, and it carries the very lease the
    // coordinator holds now.
    const auto binding = adapter->currentBinding({});
    EXPECT_EQ(binding.context, "local-photos-library-v1");
    EXPECT_EQ(binding.liveLease, session->coordinator()->currentLease());
    // The one album is "Trip", made by the editor above. A second one would mean that the refused
    // createAlbum() had reached the library.
    EXPECT_EQ(editor->albums().size(), 1u) << "nothing was created";
    EXPECT_TRUE(editor->albumMembers(album).empty());
}

TEST_F(AlbumAdapter, GuardRefusesAnUnavailableLibraryAndAStaleSession) {
    editor->setUnavailable(photos::photosError(3164));
    // The coordinator sees the library unusable first and ends the session.
    EXPECT_THROW(adapter->environment({}), Failure<LiveSessionError>);
    editor->setUnavailable(std::nullopt);
    // The library is available again at this point, yet the call still fails until begin() starts
    // a new session.
    EXPECT_THROW(adapter->environment({}), Failure<LiveSessionError>) << "an ended session stays ended";
    session->coordinator()->begin();
    EXPECT_EQ(adapter->environment({}), (AlbumEnvironment{"local-photos-library-v1", AlbumPermission::authorized, true}));
    // Session and library are both usable now, so the failure that follows comes from the closed
    // owner alone.
    owner->close();
    EXPECT_THROW(adapter->environment({}), Failure<CacheOwnershipError>);
}

TEST_F(AlbumAdapter, ListsRegularAlbumsOnlyAndLooksThemUp) {
    const auto trip = editor->createAlbum("Trip");
    const auto untitled = editor->createAlbum(std::nullopt);
    // The last argument makes the album one that takes no additions; it comes back as the false in
    // the third field of the expected values below.
    const auto readOnly = editor->createAlbum("Shared", photos::AssetCollectionType::album,
                                              photos::AssetCollectionSubtype::albumRegular, false);
    const auto smart = editor->createAlbum("Favorites", photos::AssetCollectionType::smartAlbum,
                                           photos::AssetCollectionSubtype::smartAlbumFavorites);
    const auto folderID = editor->createFolder("Folder");
    const auto gone = editor->createAlbum("Gone");
    editor->deleteAlbum(gone);

    // ElementsAre also fixes the order, here the order of creation. The smart album, the folder
    // and the deleted album must be absent, and an album without a title is listed with an empty
    // one.
    EXPECT_THAT(adapter->collections({}), ElementsAre(AlbumPickerCollection{{trip, true, true}, "Trip"},
                                                      AlbumPickerCollection{{untitled, true, true}, ""},
                                                      AlbumPickerCollection{{readOnly, true, false}, "Shared"}));
    EXPECT_EQ(adapter->collection(trip, {}), (AlbumCollection{trip, true, true}));
    EXPECT_EQ(adapter->collection(readOnly, {}), (AlbumCollection{readOnly, true, false}));
    // The two calls answer differently for the same identifier: looking up the collection gives
    // nothing, while asking for its members is an error, so a caller cannot mistake a missing
    // album for an empty one.
    for (const auto& missing : {smart, folderID, gone}) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(adapter->collection(missing, {}), std::nullopt);
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { adapter->assetIDs(missing, {}); }),
                  AlbumWorkflowError::collectionUnavailable);
    }
}

// A library whose database cannot be read answers with an error, never with an empty album or a missing
// one: an empty answer would make a completed send look stale, or an existing album look never created.
TEST_F(AlbumAdapter, AFailingDatabaseReadIsAnErrorNotAnEmptyAlbum) {
    // Moving "memberships" away breaks only the member list, and the album itself is still found.
    // Moving "collections" away breaks both calls.
    struct Case {
        const char* table;  // moved away under the library
        bool collectionFails;
    };
    for (const Case c : {Case{"memberships", false}, Case{"collections", true}}) {
        SCOPED_TRACE(c.table);
        const auto photo = addPhoto(c.table, 1000);
        const auto album = editor->createAlbum(std::string("Album ") + c.table);
        editor->addToAlbum(album, {photo});
        // Establishes that the read works before the table is moved, so the failure below is due
        // to the rename.
        ASSERT_THAT(adapter->assetIDs(album, {}), ElementsAre(photo));
        // A second connection to the library's database file, opened for this round and closed at
        // its end. The rename made through it is seen by the library that the adapter reads.
        sqlite::Database database = photos::db::openDatabase(folder);
        database.exec(std::string("ALTER TABLE ") + c.table + " RENAME TO moved_away");
        EXPECT_EQ(failureOf<photos::PhotoLibraryError>([&] { adapter->assetIDs(album, {}); }),
                  photos::PhotoLibraryError::invalid);
        if (c.collectionFails) {
            EXPECT_EQ(failureOf<photos::PhotoLibraryError>([&] { adapter->collection(album, {}); }),
                      photos::PhotoLibraryError::invalid);
        } else {
            EXPECT_EQ(adapter->collection(album, {}), (AlbumCollection{album, true, true}));
        }
        // The name must be put back before the next round, which needs the table for its own album
        // and would find "moved_away" already taken. The read after it shows that the earlier
        // error does not stick to the adapter.
        database.exec(std::string("ALTER TABLE moved_away RENAME TO ") + c.table);
        EXPECT_THAT(adapter->assetIDs(album, {}), ElementsAre(photo));
    }
}

TEST_F(AlbumAdapter, CurrentSourceRereadsTheOriginalAndKeepsNoCopy) {
    const auto photo = addPhoto("abc", 1000);
    const auto source = adapter->currentSource(recorded(photo), {});
    // SHA-256("abc"), FIPS 180-2 appendix B.1.
    EXPECT_EQ(source, (NativeAssetSource{photo, "original-photo-0",
                                         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3,
                                         revisionOf(photo)}));
    EXPECT_TRUE(cacheFiles().empty());
    EXPECT_TRUE(std::filesystem::is_empty(adapter->cacheDirectory()));

    // Taken before the favorite flag changes. The photo's bytes stay the same, so this shows that
    // a change of metadata alone makes a recorded revision outdated.
    const auto before = recorded(photo);
    editor->setFavorite(photo, true);
    EXPECT_EQ(failureOf<PhotoResourceContractError>([&] { adapter->currentSource(before, {}); }),
              PhotoResourceContractError::revisionChanged);

    const auto cloud = addPhoto("cloud", 2000);
    editor->setCloudOnly(cloud, true);
    // Caught by hand because the check is on the code inside the error the exception carries.
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
        adapter->currentSource(recorded(cloud), {});
        ADD_FAILURE() << "a cloud-only original was read";
    } catch (const PhotosRequestError& error) {
        EXPECT_EQ(error.error.code, photos::kErrorNetworkAccessRequired);
    }
    EXPECT_TRUE(std::filesystem::is_empty(adapter->cacheDirectory()));

    photos::FaultKnobs knobs;
    // The revision is captured afresh for this call and recorded() gives a length of 0, so a read
    // that delivers no bytes is refused even though it agrees with the recorded length.
    knobs.zeroByteResources = true;
    library->setFaultKnobs(knobs);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { adapter->currentSource(recorded(photo), {}); }),
              AlbumWorkflowError::resourceChanged);
    EXPECT_TRUE(std::filesystem::is_empty(adapter->cacheDirectory()));
    const auto video = addPhoto("v", 3000, "public.mpeg-4", [](photos::NewAsset& asset) {
        asset.mediaType = photos::MediaType::video;
        asset.resources[0].type = photos::ResourceType::video;
    });
    // The revision is written by hand instead of captured from the asset. The expected error is
    // unavailable, not revisionChanged, so the refusal must not turn on the revision.
    const NativeAssetSource videoSource{video, "original-photo-0", std::string(64, '0'), 1,
                                        "photo-content-v1:" + std::string(64, '0')};
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { adapter->currentSource(videoSource, {}); }),
              AlbumWorkflowError::unavailable);
}

TEST_F(AlbumAdapter, AnOriginalRemovedSinceItWasQueuedIsSaidToBeUnreadable) {
    const auto photo = addPhoto("gone", 1000);
    const auto queued = recorded(photo);
    // Deletes the files behind the library's back and leaves its database alone. The asset is
    // therefore still listed, and the failure arises when its bytes are to be read.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "originals")) {
        if (entry.is_regular_file()) std::filesystem::remove(entry.path());
    }
    EXPECT_EQ(failureOf<OriginalStreamError>([&] { adapter->currentSource(queued, {}); }),
              OriginalStreamError::resourceUnavailable);
    EXPECT_TRUE(std::filesystem::is_empty(adapter->cacheDirectory()));
}

TEST_F(AlbumAdapter, AddAssetsRefusesBadListsBeforeAnyChange) {
    const auto a = addPhoto("a", 1000);
    const auto b = addPhoto("b", 2000);
    const auto album = editor->createAlbum("Trip");
    const auto readOnly = editor->createAlbum("Shared", photos::AssetCollectionType::album,
                                              photos::AssetCollectionSubtype::albumRegular, false);
    const auto deleted = addPhoto("c", 3000);
    editor->deleteAsset(deleted);
    std::vector<std::string> many;
    // The identifiers run from "-0" to "-100", which makes 101 different ones. None repeats, so
    // the count is what makes the list invalid.
    for (int i = 0; i < 101; ++i) many.push_back(a + "-" + std::to_string(i));
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::string album;
        AlbumWorkflowError expected;
    };
    // The "missing asset" list starts with a good photo, and the whole list must still be refused.
    const Case cases[] = {
        {"none", {}, album, AlbumWorkflowError::invalid},
        {"101", many, album, AlbumWorkflowError::invalid},
        {"repeated", {a, b, a}, album, AlbumWorkflowError::invalid},
        {"missing asset", {a, deleted}, album, AlbumWorkflowError::unavailable},
        {"read-only album", {a}, readOnly, AlbumWorkflowError::collectionReadOnly},
        {"no such album", {a}, "no-such-album", AlbumWorkflowError::collectionUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { adapter->addAssets(c.ids, c.album, {}); }), c.expected);
    }
    // Also proves that nothing was added in part, such as the good photo from the list with the
    // deleted one.
    EXPECT_TRUE(editor->albumMembers(album).empty());
    EXPECT_TRUE(editor->albumMembers(readOnly).empty());
    // Cut to 100, the same made-up identifiers get past the limit and fail at the next obstacle,
    // since no such assets exist: the error changes from invalid to unavailable.
    many.resize(100);
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { adapter->addAssets(many, album, {}); }), AlbumWorkflowError::unavailable)
        << "100 passes the count check";
}

TEST_F(AlbumAdapter, CreatesAnAlbumAndAddsAssetsToTheLibrary) {
    const auto sample = photos::makeSampleLibrary(dir.path() / "Sample");
    ASSERT_GE(sample.size(), 3u);
    // Library and editor are both reopened on the sample's folder, so the editor reads back what
    // the adapter writes there.
    library = photos::PhotoLibrary::open(dir.path() / "Sample");
    editor = std::make_unique<photos::LibraryEditor>(photos::LibraryEditor::open(dir.path() / "Sample"));
    editor->setAuthorization(AuthorizationStatus::authorized);
    // Stopped before it is replaced, because TearDown() stops only the session that the member
    // holds by then. The adapter has to be made anew as well, since the old one was built over the
    // old session.
    session->coordinator()->stop();
    session = CapturedPhotoKitSession::create("local-photos-library-v1", library);
    session->coordinator()->begin();
    adapter = DisabledPhotoKitAlbumAdapter::make(session, owner, {&timers});

    std::string reserved;
    int reservations = 0;
    // The lambda may capture locals by reference, and they may be read afterwards, because
    // onWorker() returns only once the call has ended.
    onWorker([&] {
        adapter->createAlbum("  Trip  ",
                             [&](const std::string& id) {
                                 reserved = id;
                                 ++reservations;
                             },
                             {});
    });
    EXPECT_EQ(reservations, 1);
    const auto albums = editor->albums();
    ASSERT_EQ(albums.size(), 1u);
    // The identifier handed to the callback must be the one the album really has in the library,
    // as the additions below use it.
    EXPECT_EQ(albums[0].localIdentifier, reserved);
    EXPECT_EQ(albums[0].localizedTitle, "  Trip  ") << "untrimmed";

    // The order 2, 0, 1 differs from the sample's own, so the ordered comparison on the editor's
    // side shows that the album keeps the order given. The adapter's list is compared without
    // regard to order.
    std::vector<std::string> ids = {sample[2].localIdentifier, sample[0].localIdentifier, sample[1].localIdentifier};
    onWorker([&] { adapter->addAssets(ids, reserved, {}); });
    EXPECT_THAT(editor->albumMembers(reserved), ElementsAre(ids[0], ids[1], ids[2]));
    EXPECT_THAT(adapter->assetIDs(reserved, {}), UnorderedElementsAre(ids[0], ids[1], ids[2]));
    // The manual clock is not advanced in this test, so a deadline that a finished call failed to
    // cancel would still be counted here.
    EXPECT_EQ(timers.pendingCount(), 0u) << "no deadline is left behind";
}

}  // namespace
}  // namespace lumasift
