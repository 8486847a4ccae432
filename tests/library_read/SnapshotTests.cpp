/*
 * Checks what a library source yields when it reads one asset: a copy of the original in a cache
 * folder, its digest, metadata with a list of the fields that are known, and a record that answers
 * later questions about identity. The tests change the library through its editor and read it
 * through the source or directly through the provider, which names some failures differently. An
 * asset has to be read before the source can answer for it, and the number of reads remembered is
 * limited. Tests that interfere with a running read slow the library down, read on a second thread
 * and wait until the data request runs before they act.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <regex>

#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "Lumasift_Direct/Library/PhotoKitLibrarySource.h"
#include "StoreCore/Shared/Hex.h"
#include "tests/library_read/LibraryFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

using lumasift::testing::failureOf;

using photos::AuthorizationStatus;
using photos::ResourceType;

// The flags are the same for all assets, so a true value in a snapshot, such as favorite in the
// first test, has to come from the library and not from the descriptor.
LibraryAssetDescriptor descriptorOf(const std::string& id) { return {id, "images", false, false, false, false}; }

// The sources made here have no reader for titles, so a snapshot can be taken without opening a
// selection first, and titles stay unknown.
class SnapshotTest : public testsupport::LibraryTest {
protected:
    // The number served at once also decides how many reads are remembered. The tests below find
    // one for a value of 1 and three for a value of 2, which fits 2n - 1.
    PhotoKitLibrarySource makeSource(std::size_t snapshotsAtOnce = PhotoKitLibrarySource::kSnapshotsAtOnce) {
        PhotoKitLibrarySource::Options options;
        options.scripted = std::nullopt;
        options.library = library;
        options.snapshotsAtOnce = snapshotsAtOnce;
        return PhotoKitLibrarySource(options);
    }
    // Goes straight to the provider, so that its own error codes are seen before the source turns
    // some of them into scan errors.
    PhotoKitSnapshotProvider provider() const { return PhotoKitSnapshotProvider{library, nullptr}; }

    // A field missing from the list is unknown, which differs from known to be absent: a photo
    // without a location still has "location" listed.
    bool hasKnown(const PhotoSafetyMetadata& m, const std::string& name) {
        return std::find(m.knownFields.begin(), m.knownFields.end(), name) != m.knownFields.end();
    }
};

TEST_F(SnapshotTest, StreamsTheOriginalIntoTheCacheWithItsDigestAndEvidence) {
    // 1620129600 seconds after the start of 1970 are 18751.5 days, which is noon UTC on 4 May
    // 2021, the capture date expected below.
    const auto id = addPhoto("original bytes", 1620129600.0, "public.heic", [](photos::NewAsset& a) {
        a.isFavorite = true;
        a.location = photos::Location{13.75, 100.5, 4};
    });
    auto source = makeSource();
    const auto snapshot = source.snapshot(descriptorOf(id), cache, 1024, {});

    EXPECT_EQ(snapshot.assetID, id);
    EXPECT_EQ(snapshot.resourceID, "original-photo-0");
    EXPECT_EQ(snapshot.byteCount, 14);
    // Worked out from the bytes given to the library, so it checks the copy independently of the
    // file in the cache.
    EXPECT_EQ(snapshot.sha256, sha256DigestHex(std::string_view("original bytes")));
    // The name has the shape of a UUID in capitals, with the extension that belongs to the
    // resource's type. It is relative, so the next check joins it to the cache folder.
    EXPECT_TRUE(std::regex_match(snapshot.cachePath, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.heic")))
        << snapshot.cachePath;
    EXPECT_EQ(testsupport::readFile(cache / snapshot.cachePath), "original bytes");
    // The finished original is the sole file, so no partial file stays beside it.
    EXPECT_EQ(cacheFiles(), std::vector<std::string>{snapshot.cachePath});

    const auto& m = snapshot.metadata;
    // The order counts in this comparison. Title and keywords are missing because nothing offers
    // them here, and dimensions because these bytes are not an image.
    EXPECT_EQ(m.knownFields,
              (std::vector<std::string>{"favorite", "edited", "livePhoto", "raw", "location", "captureDate", "albums"}));
    EXPECT_EQ(m.favorite, true);
    EXPECT_EQ(m.raw, false);
    EXPECT_EQ(m.captureDate, "2021-05-04T12:00:00Z");
    ASSERT_TRUE(m.location);
    EXPECT_EQ(m.location->latitude, 13.75);
    // An empty list that is known, unlike the title below, which has no value at all.
    EXPECT_EQ(m.albums, std::vector<std::string>{});
    EXPECT_FALSE(m.title);

    const auto identity = source.identity(id);
    const auto asset = library->fetchAssets(std::vector<std::string>{id}).firstObject();
    // The revision is captured afresh from the library, so equality means that the recorded one
    // still fits the asset.
    EXPECT_EQ(identity, (NativeAssetSource{id, "original-photo-0", snapshot.sha256, 14,
                                           PhotoKitAssetCapture::capture(*library, *asset).revision}));
    ASSERT_TRUE(snapshot.completeAssetEvidence);
    EXPECT_TRUE(snapshot.completeAssetEvidence->matches(identity));
    EXPECT_EQ(source.source(id, "original-photo-0"), identity);
    // The same record, taken with a read.
    const auto recorded = source.recordedSnapshot(descriptorOf(id), cache, 64, {});
    EXPECT_EQ(recorded.identity, identity);
    EXPECT_EQ(recorded.read.sha256, snapshot.sha256);
}

TEST_F(SnapshotTest, ReadsDimensionsFromTheCachedImage) {
    // Dimensions need a real image, so the bytes are borrowed from a sample library whose first
    // photo measures 320 by 240.
    const auto sampleFolder = dir.path() / "Sample";
    const auto made = photos::makeSampleLibrary(sampleFolder);
    const auto sampleBytes =
        testsupport::readFile(photos::LibraryEditor::open(sampleFolder).resourceFile(made.front().localIdentifier, 0));
    const auto id = addPhoto(sampleBytes, std::nullopt);
    // The limit is 1 MiB here, because an encoded image needs far more room than the 64 bytes that
    // serve for short texts.
    const auto snapshot = makeSource().snapshot(descriptorOf(id), cache, 1 << 20, {});
    EXPECT_EQ(snapshot.metadata.width, 320);
    EXPECT_EQ(snapshot.metadata.height, 240);
    EXPECT_TRUE(hasKnown(snapshot.metadata, "dimensions"));
    // Without a creation date the capture date stays unknown; the location is known to be absent.
    EXPECT_FALSE(hasKnown(snapshot.metadata, "captureDate"));
    EXPECT_TRUE(hasKnown(snapshot.metadata, "location"));
    EXPECT_FALSE(snapshot.metadata.location);
}

// A creation date that no capture date can show (far past either end of the calendar) leaves the capture
// date unknown and the read intact.
TEST_F(SnapshotTest, ACreationDateBeyondTheCalendarLeavesTheCaptureDateUnknown) {
    // The last value is midnight at the start of the year 10000, one second past the last moment
    // that a year of four digits can show. The other two lie far beyond either end.
    for (double created : {1e300, -1e300, 253402300800.0}) {
        SCOPED_TRACE(created);
        const auto id = addPhoto("far", created);
        const auto snapshot = makeSource().snapshot(descriptorOf(id), cache, 64, {});
        EXPECT_FALSE(hasKnown(snapshot.metadata, "captureDate"));
        EXPECT_FALSE(snapshot.metadata.captureDate);
        EXPECT_TRUE(hasKnown(snapshot.metadata, "favorite"));
    }
}

TEST_F(SnapshotTest, AlbumsAreKnownOnlyUnderFullAccess) {
    const auto id = addPhoto("x", 1.0);
    const auto album = editor->createAlbum(std::string("Trip"));
    editor->addToAlbum(album, {id});
    // Serving one read at a time, this source remembers a single asset, which the checks on
    // identity below depend on.
    auto source = makeSource(1);

    auto full = source.snapshot(descriptorOf(id), cache, 64, {});
    EXPECT_EQ(full.metadata.albums, std::vector<std::string>{album});
    EXPECT_TRUE(hasKnown(full.metadata, "albums"));

    editor->setAuthorization(AuthorizationStatus::limited);
    auto limited = source.snapshot(descriptorOf(id), cache, 64, {});
    // Under limited access the album that can be seen is still passed on, but the field is not
    // listed as known, so a reader of the metadata must not take the list for complete.
    EXPECT_EQ(limited.metadata.albums, std::vector<std::string>{album});
    EXPECT_FALSE(hasKnown(limited.metadata, "albums"));

    // Only the asset read last is remembered.
    const auto other = addPhoto("y", 2.0);
    source.snapshot(descriptorOf(other), cache, 64, {});
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.identity(id); }), NativeReviewError::unavailable);
    EXPECT_NO_THROW(source.identity(other));

    // Serving two reads at once, the last three are: a read may end before the one started before it,
    // and the one after it, are taken.
    auto twoAtOnce = makeSource(2);
    const auto third = addPhoto("z", 3.0);
    const auto fourth = addPhoto("w", 4.0);
    // These three reads fill the record exactly, with id as the oldest.
    for (const auto& read : {id, other, third}) twoAtOnce.snapshot(descriptorOf(read), cache, 64, {});
    EXPECT_NO_THROW(twoAtOnce.identity(id));
    // A fourth asset pushes out the oldest, id, and leaves other, third and fourth.
    twoAtOnce.snapshot(descriptorOf(fourth), cache, 64, {});
    EXPECT_EQ(failureOf<NativeReviewError>([&] { twoAtOnce.identity(id); }), NativeReviewError::unavailable);
    EXPECT_NO_THROW(twoAtOnce.identity(other));
}

TEST_F(SnapshotTest, AnAssetReadAgainCountsAsItsNewestReadAndANewSelectionForgetsEveryRead) {
    // Serving two reads at once, the last three distinct assets read are remembered.
    auto source = makeSource(2);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(addPhoto("photo " + std::to_string(i), 1.0 + i));
    // Reads of 0, 1, 0 and 2 touch three distinct assets, so nothing is pushed out yet. The second
    // read of 0 moves it ahead of 1, which makes the order from the oldest 1, 0, 2.
    for (int read : {0, 1, 0, 2}) source.snapshot(descriptorOf(ids[read]), cache, 64, {});
    for (int known : {0, 1, 2}) EXPECT_NO_THROW(source.identity(ids[known])) << known;
    source.snapshot(descriptorOf(ids[3]), cache, 64, {});
    // Photo 1 is dropped. Had the repeated read not counted, photo 0 would have been the oldest
    // and gone in its place.
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.identity(ids[1]); }), NativeReviewError::unavailable);
    for (int known : {0, 2, 3}) EXPECT_NO_THROW(source.identity(ids[known])) << known;

    // Reads of an earlier selection answer nothing for the next one.
    source.openSelection({})->close();
    for (const std::string& id : ids) {
        // The two questions refuse a forgotten asset differently: identity calls it unavailable,
        // source calls it stale.
        EXPECT_EQ(failureOf<NativeReviewError>([&] { source.identity(id); }), NativeReviewError::unavailable);
        EXPECT_EQ(failureOf<NativeReviewError>([&] { source.source(id, "original-photo-0"); }), NativeReviewError::stale);
    }
}

TEST_F(SnapshotTest, TheRecordedSourceAnswersOnlyForTheRoleReadOfAnUnchangedAsset) {
    const auto id = addPhoto("read", 1.0);
    const auto unread = addPhoto("never read", 2.0);
    auto source = makeSource(1);
    const NativeAssetSource recorded = source.recordedSnapshot(descriptorOf(id), cache, 64, {}).identity;
    ASSERT_EQ(source.source(id, "original-photo-0"), recorded);

    // The step in before runs just ahead of the question, and its change to the library stays in
    // place for the rows that follow.
    struct Refusal {
        const char* what;
        std::function<void()> before;
        std::string nativeID;
        std::string role;
    };
    // The order matters. The first two rows leave the library untouched, so they are refused for
    // the role or the id alone, and the asset is edited before it is deleted.
    const Refusal refusals[] = {
        {"another role", [] {}, id, "original-photo-1"},
        {"an asset never read", [] {}, unread, "original-photo-0"},
        {"an asset edited since", [&] { editor->setFavorite(id, true); }, id, "original-photo-0"},
        {"an asset deleted since", [&] { editor->deleteAsset(id); }, id, "original-photo-0"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        refusal.before();
        EXPECT_EQ(failureOf<NativeReviewError>([&] { source.source(refusal.nativeID, refusal.role); }),
                  NativeReviewError::stale);
    }
    // The record itself stays what the read saw.
    EXPECT_EQ(source.identity(id), recorded);
}

TEST_F(SnapshotTest, KeywordsComeFromTheLibraryOnlyWhenItOffersThem) {
    const auto id = addPhoto("x", 1.0, "public.jpeg", [](photos::NewAsset& a) { a.keywords = {"beach", "family"}; });
    auto source = makeSource();
    EXPECT_FALSE(hasKnown(source.snapshot(descriptorOf(id), cache, 64, {}).metadata, "keywords"));
    // The asset had its keywords from the start; what changes is whether the library offers them.
    // The same source notices the switch at its next read.
    editor->setKeywordsAvailable(true);
    const auto snapshot = source.snapshot(descriptorOf(id), cache, 64, {});
    EXPECT_TRUE(hasKnown(snapshot.metadata, "keywords"));
    EXPECT_EQ(snapshot.metadata.keywords, (std::vector<std::string>{"beach", "family"}));
}

TEST_F(SnapshotTest, ExtensionRules) {
    // The extension comes from the type identifier and not from a file name. A type that is not
    // recognized falls back to "bin", as does a recognized one that has no extension.
    EXPECT_EQ(originalExtension("public.jpeg"), "jpeg");
    EXPECT_EQ(originalExtension("public.heic"), "heic");
    EXPECT_EQ(originalExtension("org.example.unknown"), "bin");
    EXPECT_EQ(originalExtension("public.camera-raw-image"), "bin");  // a type without an extension
    const auto id = addPhoto("x", 1.0, "org.example.unknown");
    const auto snapshot = makeSource().snapshot(descriptorOf(id), cache, 64, {});
    EXPECT_EQ(std::filesystem::path(snapshot.cachePath).extension(), ".bin");
    EXPECT_FALSE(snapshot.metadata.raw);
    // For public.heic raw is known and false. An unrecognized type does not settle the question,
    // so the field is left unknown instead of being reported as false.
    EXPECT_FALSE(hasKnown(snapshot.metadata, "raw"));
}

// Every failure leaves the cache folder without a partial or finished file.
TEST_F(SnapshotTest, FailureMappingTable) {
    // A row names at most one kind of error. With nothing set, the read has to succeed.
    struct Outcome {
        std::optional<LibraryScanError> scan = std::nullopt;
        std::optional<PhotoSnapshotError> snapshot = std::nullopt;
        std::optional<PhotoResourceContractError> contract = std::nullopt;
        std::optional<OriginalStreamError> stream = std::nullopt;
        bool requestError = false;  // the library's own read error, passed on
    };
    struct Case {
        const char* name;
        std::function<std::string()> arrange;  // returns the asset id to read
        // The limit is inclusive: four bytes pass a limit of 4, while five bytes are refused as
        // over the budget.
        std::int64_t limit;
        Outcome expected;
    };
    // The rows share one library but read an asset of their own, so a deletion or a missing file
    // in one row does not touch the next.
    const Case cases[] = {
        {"deleted before the read",
         [&] {
             auto id = addPhoto("x", 1.0);
             editor->deleteAsset(id);
             return id;
         },
         64,
         {.scan = LibraryScanError::changed}},
        {"cloud only",
         [&] {
             auto id = addPhoto("x", 1.0);
             editor->setCloudOnly(id, true);
             return id;
         },
         64,
         {.scan = LibraryScanError::nonlocal}},
        {"empty original", [&] { return addPhoto("", 1.0); }, 64, {.snapshot = PhotoSnapshotError::resourceUnavailable}},
        {"over the byte limit",
         [&] { return addPhoto("12345", 1.0); },
         4,
         {.stream = OriginalStreamError::resourceBudget}},
        {"exactly the byte limit", [&] { return addPhoto("1234", 1.0); }, 4, {}},
        {"two originals",
         [&] {
             return addPhoto("x", 1.0, "public.jpeg", [](photos::NewAsset& a) {
                 // The copy has the same type as the first resource and differs in its file name
                 // alone, so neither can be picked as the original.
                 a.resources.push_back(a.resources[0]);
                 a.resources[1].originalFilename = "IMG_0002.JPG";
             });
         },
         64,
         {.contract = PhotoResourceContractError::ambiguousOriginal}},
        {"no original",
         [&] {
             // Turns the sole resource into a video, which leaves the asset without a photo to
             // read.
             return addPhoto("x", 1.0, "public.mpeg-4",
                             [](photos::NewAsset& a) { a.resources[0].type = ResourceType::video; });
         },
         64,
         {.contract = PhotoResourceContractError::missingOriginal}},
        {"no modification date",
         [&] { return addPhoto("x", 1.0, "public.jpeg", [](photos::NewAsset& a) { a.modificationDate.reset(); }); },
         64,
         {.contract = PhotoResourceContractError::ambiguousRevision}},
        {"file gone",
         [&] {
             auto id = addPhoto("x", 1.0);
             // The asset stays in the library while its bytes are gone, so the failure comes from
             // the data request and passes through as the library's own error.
             std::filesystem::remove(editor->resourceFile(id, 0));
             return id;
         },
         64,
         {.requestError = true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = c.arrange();
        auto source = makeSource();
        try {
            source.snapshot(descriptorOf(id), cache, c.limit, {});
            // Reached when the read succeeded, which is right only for a row that names no error.
            EXPECT_FALSE(c.expected.scan || c.expected.snapshot || c.expected.contract || c.expected.stream ||
                         c.expected.requestError);
            // A successful read rightly leaves its original behind. It is removed here so that the
            // check for an empty cache after the handlers can serve every row.
            std::filesystem::remove_all(cache);
        } catch (const Failure<LibraryScanError>& e) {
            // An optional without a value never equals a code, so an error of a kind the row did
            // not name fails here too. The other handlers work the same way.
            EXPECT_EQ(c.expected.scan, e.code());
        } catch (const Failure<PhotoSnapshotError>& e) {
            EXPECT_EQ(c.expected.snapshot, e.code());
        } catch (const Failure<PhotoResourceContractError>& e) {
            EXPECT_EQ(c.expected.contract, e.code());
        } catch (const Failure<OriginalStreamError>& e) {
            EXPECT_EQ(c.expected.stream, e.code());
        } catch (const PhotosRequestError& e) {
            EXPECT_TRUE(c.expected.requestError) << e.what();
        }
        EXPECT_TRUE(cacheFiles().empty());
    }

    // Access applies to the whole library, so it is withdrawn only after the table has run.
    editor->setAuthorization(AuthorizationStatus::denied);
    const auto id = addPhoto("x", 1.0);
    try {
        makeSource().snapshot(descriptorOf(id), cache, 64, {});
        ADD_FAILURE();
    } catch (const Failure<LibraryScanError>& e) {
        EXPECT_EQ(e.code(), LibraryScanError::permissionDenied);
    }
    // The same refusal has another name one layer down: permissionRequired from the provider,
    // permissionDenied from the source.
    try {
        provider().snapshot(id, cache, 64);
        ADD_FAILURE();
    } catch (const Failure<PhotoSnapshotError>& e) {
        EXPECT_EQ(e.code(), PhotoSnapshotError::permissionRequired);
    }
}

TEST_F(SnapshotTest, CacheMustLieInsideTheRuntimeFolder) {
    const auto id = addPhoto("x", 1.0);
    const auto runtime = support / "LumasiftStoreProbe";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(dir.path() / "elsewhere");
    std::filesystem::create_symlink(dir.path() / "elsewhere", runtime / "link");
    // These targets miss the inside of the folder in different ways. The first is the runtime
    // folder itself, the second lies plainly outside, the third looks inside but passes through a
    // link that leads out, and the fourth climbs out again through the parent folder.
    for (const auto& target :
         {runtime, dir.path() / "elsewhere" / "x", runtime / "link" / "x", runtime / ".." / "Other"}) {
        SCOPED_TRACE(target.string());
        try {
            provider().snapshot(id, target, 64);
            ADD_FAILURE();
        } catch (const Failure<PhotoSnapshotError>& e) {
            EXPECT_EQ(e.code(), PhotoSnapshotError::isolatedCacheRequired);
        }
    }
    // The refusal has to come before anything is created, so neither the link's target nor the
    // folder reached through the parent may show a trace.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "elsewhere"));
    EXPECT_FALSE(std::filesystem::exists(support / "Other"));
    // A folder below the runtime folder is accepted even though it does not exist yet.
    EXPECT_NO_THROW(provider().snapshot(id, runtime / "Inside", 64));
}

TEST_F(SnapshotTest, ACacheFolderThatCannotBeMadePassesOnTheSystemError) {
    const auto id = addPhoto("x", 1.0);
    const auto runtime = support / "LumasiftStoreProbe";
    std::filesystem::create_directories(runtime);
    testsupport::writeFile(runtime / "file", "x");
    // A plain file stands where a folder is needed, first as the cache folder itself and then as
    // its parent. Both have to end in the same system error.
    for (const auto& target : {runtime / "file", runtime / "file" / "x"}) {
        SCOPED_TRACE(target.string());
        try {
            provider().snapshot(id, target, 64);
            ADD_FAILURE();
        } catch (const std::system_error& e) {
            // Equality covers the category as well as the number, so the error must arrive as
            // ENOTDIR in the generic category.
            EXPECT_EQ(e.code(), std::error_code(ENOTDIR, std::generic_category()));
        }
    }
}

TEST_F(SnapshotTest, AnEditDuringTheReadIsARevisionChange) {
    const auto id = addPhoto("slow bytes", 1.0);
    photos::FaultKnobs knobs;
    // Holds back the end of the data request for a second, which leaves time for the edit to land
    // while the read is still running.
    knobs.completionDelay = std::chrono::milliseconds(1000);
    editor->setFaultKnobs(knobs);
    auto source = makeSource();
    auto reading = std::async(std::launch::async, [&] { return source.snapshot(descriptorOf(id), cache, 64, {}); });
    // An edit made before the request runs could simply become part of the state being read, and
    // no change would be noticed.
    ASSERT_TRUE(testsupport::waitUntil([&] { return library->runningDataRequests() == 1; }));
    editor->setFavorite(id, true);
    try {
        reading.get();
        ADD_FAILURE();
    } catch (const Failure<PhotoResourceContractError>& e) {
        // The read itself notices this edit and reports a changed revision. In the next test the
        // edit comes after the provider has finished, and the source reports it as changed.
        EXPECT_EQ(e.code(), PhotoResourceContractError::revisionChanged);
    }
    EXPECT_TRUE(cacheFiles().empty());
}

TEST_F(SnapshotTest, AnEditAfterTheProviderReadIsAChangeAndRemovesTheOriginal) {
    const auto id = addPhoto("bytes", 1.0);
    auto source = makeSource();
    // The hook runs once the provider has delivered and before the source returns, so the edit
    // falls into that gap without a second thread or a delay.
    source.setAfterProviderSnapshotForTesting([&] { editor->setFavorite(id, true); });
    try {
        source.snapshot(descriptorOf(id), cache, 64, {});
        ADD_FAILURE();
    } catch (const Failure<LibraryScanError>& e) {
        EXPECT_EQ(e.code(), LibraryScanError::changed);
    }
    // The original had been written in full by then, so the source has to take it away again when
    // it refuses the result.
    EXPECT_TRUE(cacheFiles().empty());
    // A refused read leaves no record behind, so it cannot answer for the asset later.
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.identity(id); }), NativeReviewError::unavailable);
}

TEST_F(SnapshotTest, CancellationEndsTheReadAndRemovesThePartialFile) {
    const auto id = addPhoto("slow bytes", 1.0);
    photos::FaultKnobs knobs;
    // Ten bytes in pieces of one byte, 200 ms apart, stretch the read to about two seconds, enough
    // for the cancellation to arrive with part of the file written.
    knobs.chunkSize = 1;
    knobs.chunkDelay = std::chrono::milliseconds(200);
    editor->setFaultKnobs(knobs);
    concurrency::CancellationSource cancel;
    auto source = makeSource();
    auto reading =
        std::async(std::launch::async, [&] { return source.snapshot(descriptorOf(id), cache, 64, cancel.token()); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return library->runningDataRequests() == 1; }));
    cancel.cancel();
    // The future passes on the exception from the reading thread, and get returns only when that
    // thread's read is over, so the cache can be checked right after it.
    EXPECT_THROW(reading.get(), CancellationError);
    EXPECT_TRUE(cacheFiles().empty());
}

// An access change during the read is reported by the provider as assetChanged, and by the source as a
// changed asset. (A deletion during the read may instead fail the read itself, depending on timing.)
TEST_F(SnapshotTest, AnAccessChangeDuringTheReadIsAChange) {
    const auto id = addPhoto("slow bytes", 1.0);
    photos::FaultKnobs knobs;
    knobs.completionDelay = std::chrono::milliseconds(1000);
    editor->setFaultKnobs(knobs);
    auto source = makeSource();
    auto reading = std::async(std::launch::async, [&] { return source.snapshot(descriptorOf(id), cache, 64, {}); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return library->runningDataRequests() == 1; }));
    // The asset itself is not edited, so its revision is no sign of trouble. What gives the change
    // away is the access, and the error is therefore not the revisionChanged that an edit brings.
    editor->setAuthorization(AuthorizationStatus::limited);
    try {
        reading.get();
        ADD_FAILURE();
    } catch (const Failure<LibraryScanError>& e) {
        EXPECT_EQ(e.code(), LibraryScanError::changed);
    }
    EXPECT_TRUE(cacheFiles().empty());
}

}  // namespace
}  // namespace lumasift
