/*
 * Reads photos from a library fixture to check engine previews, asset revisions and snapshots. For
 * a preview the provider copies the chosen originals into a private folder, runs the engine on it
 * and removes the folder again. The engine here is a small shell script that saves its request and
 * a folder listing to files, which the tests read once the call has returned. The capture tests
 * change assets with the editor and watch the revision, then read through PhotoKitLibrarySource
 * with callbacks that arrive before the request returns.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "Lumasift_Direct/Engine/EnginePreview.h"
#include "Lumasift_Direct/Library/PhotoKitLibrarySource.h"
#include "tests/library_read/LibraryFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

using lumasift::testing::failureOf;

class PreviewTest : public testsupport::LibraryTest {
protected:
    // A stand-in engine that keeps its request and the cache folder listing, and answers ok.
    EngineHost fakeEngine() {
        const auto bundle = dir.path() / "Lumasift.app";
        // The script has to lie where EngineHost looks for the helper inside the bundle, or the
        // host would not find it.
        const auto helper = bundle / std::string(kEngineHelperRelativePath);
        std::filesystem::create_directories(helper.parent_path());
        request = dir.path() / "request.json";
        listing = dir.path() / "listing.txt";
        // The script reads its standard input to the end, lists the folder given as its second
        // argument and prints one JSON object as the reply. Nothing else may go to standard
        // output, since that is where the reply is read from. A later run overwrites both files,
        // so they show the last run only.
        testsupport::writeFile(helper, "#!/bin/sh\ncat > '" + request.string() + "'\nls \"$2\" > '" + listing.string() +
                                           "'\necho '{\"ok\":true,\"schemaVersion\":1}'\n");
        ::chmod(helper.c_str(), 0755);
        return EngineHost{bundle};
    }
    // Empty until fakeEngine has run, so a test calls that before it reads either file.
    std::filesystem::path request;
    std::filesystem::path listing;
};

TEST_F(PreviewTest, SelectedAssetsAreReadIntoAPrivateFolderThatIsRemovedAfterwards) {
    const auto a = addPhoto("first", 1.0);
    const auto b = addPhoto("second", 2.0);
    PhotoKitSnapshotProvider provider{library, nullptr};
    const auto host = fakeEngine();
    const auto reply = provider.previewSelection({a, b}, {}, host);
    EXPECT_EQ(reply.at("ok"), true);

    const auto sent = json::parse(testsupport::readFile(request));
    ASSERT_EQ(sent.at("resources").size(), 2u);
    // The resources follow the order of the selection.
    EXPECT_EQ(sent.at("resources")[0].at("assetID"), a);
    // The test passes no such number, so this is the default window.
    EXPECT_EQ(sent.at("nearSettings").at("windowSeconds"), 180);
    // The engine saw both originals in its cache root; the folder is gone now.
    const auto listed = testsupport::readFile(listing);
    // ls writes one name on a line when its output is a file, so two line breaks mean two
    // originals.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2);
    // The parent folder itself stays, as is_empty throws for a missing path; only the private
    // folder inside it is removed.
    EXPECT_TRUE(std::filesystem::is_empty(support / "LumasiftStoreProbe"));

    // Refusals come before any read.
    const std::vector<std::string> tooMany(2001, "x");
    // A list that names one asset twice gets the same code as one with 2,001 entries, so
    // snapshotTooLarge does not always mean that the list is long.
    for (const auto& ids : {tooMany, std::vector<std::string>{a, a}}) {
        try {
            provider.previewSelection(ids, {}, host);
            ADD_FAILURE();
        } catch (const Failure<EnginePreviewError>& e) {
            EXPECT_EQ(e.code(), EnginePreviewError::snapshotTooLarge);
        }
    }
    // A failed read ends the preview and still removes the folder.
    editor->deleteAsset(b);
    EXPECT_EQ(failureOf<PhotoSnapshotError>([&] {
                  provider.previewSelection({a, b}, {}, host);
              }),
              PhotoSnapshotError::assetUnavailable);
    EXPECT_TRUE(std::filesystem::is_empty(support / "LumasiftStoreProbe"));
    // No identifiers: the engine runs on an empty resource list.
    EXPECT_NO_THROW(provider.previewSelection({}, {}, host));
    // The list is sent even when it is empty; at would throw if the key were left out.
    EXPECT_EQ(json::parse(testsupport::readFile(request)).at("resources").size(), 0u);
}

TEST_F(PreviewTest, APreviewFolderThatCannotBeMadePassesOnTheSystemError) {
    const auto a = addPhoto("first", 1.0);
    PhotoKitSnapshotProvider provider{library, nullptr};
    const auto host = fakeEngine();
    // A plain file takes the place of the folder, so making anything beneath it fails with
    // ENOTDIR.
    testsupport::writeFile(support / "LumasiftStoreProbe", "not a folder");
    try {
        provider.previewSelection({a}, {}, host);
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        // Two error codes are equal only if value and category both match, so the error has to be
        // in the generic category.
        EXPECT_EQ(e.code(), std::error_code(ENOTDIR, std::generic_category()));
    }
}

class CaptureTest : public testsupport::LibraryTest {
protected:
    // Fetches the asset anew on each call, so the revision reflects the editor's latest change.
    std::string revisionOf(const std::string& id) {
        const auto asset = library->fetchAssets(std::vector<std::string>{id}).firstObject();
        return PhotoKitAssetCapture::capture(*library, *asset).revision;
    }
};

TEST_F(CaptureTest, RevisionMovesWithEveryPropertyThatMatters) {
    const auto id = addPhoto("x", 1.0);
    const auto base = revisionOf(id);
    // Without a change the revision must repeat. A value that differed on every call would
    // otherwise pass the loop below.
    EXPECT_EQ(revisionOf(id), base);
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"favorite", [&] { editor->setFavorite(id, true); }},
        {"hidden", [&] { editor->setHidden(id, true); }},
        {"creation date", [&] { editor->setCreationDate(id, 2.0); }},
        {"location",
         [&] {
             editor->setLocation(id, photos::Location{1, 2, 3});
         }},
        {"edited", [&] { editor->setEdited(id, true, 1'700'000'000.0); }},
    };
    // The changes pile up on one asset, so each result is compared with the one just before it.
    // Compared with the base alone, a property that had no effect would go unnoticed after the
    // first change.
    std::string previous = base;
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        const auto now = revisionOf(id);
        EXPECT_NE(now, previous);
        previous = now;
    }
}

TEST_F(CaptureTest, OptionalDatesAndEveryResourceInOrder) {
    const auto undated = addPhoto("x", std::nullopt);
    EXPECT_NO_THROW(revisionOf(undated));
    // A missing creation date is accepted above, but without a modification date no revision can
    // be given and the capture throws.
    const auto unmodified = addPhoto("x", 1.0, "public.jpeg", [](photos::NewAsset& a) { a.modificationDate.reset(); });
    try {
        revisionOf(unmodified);
        ADD_FAILURE();
    } catch (const Failure<PhotoResourceContractError>& e) {
        EXPECT_EQ(e.code(), PhotoResourceContractError::ambiguousRevision);
    }

    const auto live = addPhoto("x", 1.0, "public.heic", [](photos::NewAsset& a) {
        a.mediaSubtypes = photos::kSubtypePhotoLive;
        photos::NewResource video;
        video.type = photos::ResourceType::pairedVideo;
        video.uniformTypeIdentifier = "com.apple.quicktime-movie";
        video.originalFilename = "IMG_0001.MOV";
        video.bytes = Bytes{1, 2, 3};
        // Added after the photo that addPhoto supplies, so the video is the second resource, in
        // the order checked below.
        a.resources.push_back(video);
    });
    const auto asset = library->fetchAssets(std::vector<std::string>{live}).firstObject();
    const auto capture = PhotoKitAssetCapture::capture(*library, *asset);
    ASSERT_EQ(capture.input.resources.size(), 2u);
    // Type, format and file name are taken over as the library gives them: the name ends in JPG
    // although the format is HEIC, and nothing is adjusted to fit.
    EXPECT_EQ(capture.input.resources[0], (PhotoRevisionResource{1, "public.heic", "IMG_0001.JPG"}));
    EXPECT_EQ(capture.input.resources[1], (PhotoRevisionResource{9, "com.apple.quicktime-movie", "IMG_0001.MOV"}));
    EXPECT_EQ(capture.input.subtypes, photos::kSubtypePhotoLive);

    // Such an asset is read (its photo), but carries no complete-asset evidence from this road.
    PhotoKitLibrarySource::Options options;
    options.scripted = std::nullopt;
    options.library = library;
    PhotoKitLibrarySource source(options);
    const auto snapshot = source.snapshot({live, "images", true, false, false, false}, cache, 64, {});
    EXPECT_EQ(snapshot.metadata.livePhoto, true);
    EXPECT_FALSE(snapshot.completeAssetEvidence);
}

TEST_F(CaptureTest, ASourceThatCallsBackSynchronouslyIsRead) {
    const auto id = addPhoto("synchronous bytes", 1.0);
    photos::FaultKnobs knobs;
    knobs.synchronousCallbacks = true;
    // The text has 17 bytes, so it arrives as 4 + 4 + 4 + 4 + 1, and all five chunks come before
    // the request call has returned.
    knobs.chunkSize = 4;
    editor->setFaultKnobs(knobs);
    PhotoKitLibrarySource::Options options;
    options.scripted = std::nullopt;
    options.library = library;
    PhotoKitLibrarySource source(options);
    const auto snapshot = source.snapshot({id, "images", false, false, false, false}, cache, 64, {});
    EXPECT_EQ(snapshot.byteCount, 17);
    // The fault comes after 2 chunks, or 8 of the 17 bytes. The callbacks are still synchronous,
    // so the error too arrives before the request returns and must not be lost.
    knobs.failAfterChunks = 2;
    editor->setFaultKnobs(knobs);
    try {
        source.snapshot({id, "images", false, false, false, false}, cache, 64, {});
        ADD_FAILURE() << "an injected read failure was not passed on";
    } catch (const PhotosRequestError& e) {
        // The domain and the code are the library's own, which shows that the error was passed on
        // and not replaced by a general one.
        EXPECT_TRUE(e.error.is(photos::kPhotosErrorDomain, photos::kErrorInjectedFault)) << e.what();
    }
}

}  // namespace
}  // namespace lumasift
