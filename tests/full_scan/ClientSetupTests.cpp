// The client's limits, its answers before any scan, and the small operations the scan is made of.
#include <cmath>
#include <limits>

#include "Lumasift_Direct/Scan/ArrayLibraryCursor.h"
#include "tests/full_scan/ScanFakes.h"
#include "tests/support/FailureOf.h"

namespace lumasift::scantest {
namespace {

// Checks, without running a scan, the limits a client accepts when built, what it answers while
// idle, and the static helpers for flags, gaps, progress and pages, plus the list-backed cursor.
// Most tests stand alone, building their own fakes or plain values and comparing results or error
// codes. Within a test the order of steps can matter: the flag checks reuse one descriptor changed
// between calls, and a cursor moves on with each page taken.
struct Limits {
    const char* name;
    std::size_t keyBytes;
    std::int64_t cacheBudget;
    std::int64_t pageSize;
    std::int64_t maximumEntries;
    std::int64_t maximumOriginalBytes;
    bool accepted;
};

TEST(FullLibraryScanClientSetUp, RefusesLimitsOutsideTheirRangesAndAcceptsTheirEdges) {
    // Each refused row breaks one limit and keeps the others at values the "smallest limits" row
    // proves acceptable, so a refusal can only come from the limit named. Keep that when adding
    // rows.
    const Limits cases[] = {
        {"key of 31 bytes", 31, 1, 1, 1, 1, false},
        {"cache budget 0", 32, 0, 1, 1, 1, false},
        {"page size 0", 32, 1, 0, 1, 1, false},
        {"page size 2001", 32, 1, 2001, 1, 1, false},
        {"batch entries 0", 32, 1, 1, 0, 1, false},
        {"batch entries 2001", 32, 1, 1, 2001, 1, false},
        {"batch bytes 0", 32, 1, 1, 1, 0, false},
        {"smallest limits", 32, 1, 1, 1, 1, true},
        {"largest pages and batches", 64, 1, 2000, 2000, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Construction itself throws, so it sits in a lambda that both branches can call. Each
        // call makes new fakes, so no row sees state left by another.
        auto make = [&] {
            return FullLibraryScanClient(std::make_shared<FakeSource>(std::make_shared<FakeLibraryState>()),
                                         std::make_shared<FakeSnapshotEngine>(std::make_shared<FakeEngineState>()),
                                         "/nowhere", Bytes(c.keyBytes, 1), c.cacheBudget, c.pageSize,
                                         LibraryDiskPolicy::live(), nullptr,
                                         LibraryIndexBatchPolicy{c.maximumEntries, c.maximumOriginalBytes}, nullptr);
        };
        if (c.accepted) {
            EXPECT_NO_THROW(make());
        } else {
            try {
                make();
                // Reached only when construction succeeded. ADD_FAILURE records the failure
                // without throwing, so the remaining rows still run.
                ADD_FAILURE() << "accepted";
            } catch (const Failure<LibraryScanError>& error) {
                EXPECT_EQ(error.code(), LibraryScanError::resourceBudget);
            }
        }
    }
}

TEST(FullLibraryScanClientSetUp, StartsIdleWithEmptyCoverageAndMeasuresTheLocalDiskByDefault) {
    ScanRig rig;
    // The first nullptr stands where a disk inspector could be passed, which makes the client
    // choose its own.
    FullLibraryScanClient client(std::make_shared<FakeSource>(rig.library),
                                 std::make_shared<FakeSnapshotEngine>(rig.engine), rig.cacheRoot, scanKey(), 1, 1,
                                 LibraryDiskPolicy::live(), nullptr, rig.batch, nullptr);
    // A pointer dynamic_cast gives null for a null inspector as well as for one of another type,
    // so this one check rules out both.
    EXPECT_NE(dynamic_cast<const LocalLibraryDiskInspector*>(client.diskInspector().get()), nullptr);
    EXPECT_EQ(client.coverage(PreviewReport{}, FixtureScenario::matches), ScanCoverage{});
    EXPECT_EQ(client.catalog(), nullptr);
    EXPECT_FALSE(client.scanning());
    client.releaseCatalog();  // nothing held: nothing happens
    EXPECT_EQ(client.catalog(), nullptr);
    EXPECT_EQ(testing::failureOf<ReviewFailure>([&] { client.resumeScan(nullptr); }), ReviewFailure::recoveryUnavailable);
}

TEST(FullLibraryScanClientOperations, CheckFlagsMergesTrueDescriptorFlagsAndRefusesKnownDisagreement) {
    LibraryAssetDescriptor d{"A/L0/001", "images", std::nullopt, std::nullopt, true, std::nullopt};
    PhotoSafetyMetadata unknownEdit;  // edited not determined: no conflict, the descriptor's true wins
    // Only favorite counts as determined here, which makes the edited = false below a mere
    // placeholder and not a reading that could conflict.
    unknownEdit.knownFields = {"favorite"};
    unknownEdit.favorite = false;
    unknownEdit.edited = false;
    auto merged = FullLibraryScanClient::checkFlags(unknownEdit, d);
    EXPECT_EQ(merged.edited, std::optional<bool>(true));
    // The merge fills in the value only: "edited" is not added to the known fields.
    EXPECT_EQ(merged.knownFields, unknownEdit.knownFields);

    d.favorite = true;  // known false against described true
    try {
        FullLibraryScanClient::checkFlags(unknownEdit, d);
        ADD_FAILURE() << "accepted";
    } catch (const Failure<LibraryScanError>& error) {
        EXPECT_EQ(error.code(), LibraryScanError::changed);
    }

    d.favorite = false;  // a false descriptor flag never clears a read's true
    PhotoSafetyMetadata favorite = unknownEdit;
    // With no known fields, the true below cannot disagree with the descriptor's false, so the
    // call returns instead of throwing.
    favorite.knownFields = {};
    favorite.favorite = true;
    EXPECT_EQ(FullLibraryScanClient::checkFlags(favorite, d).favorite, std::optional<bool>(true));
}

TEST(FullLibraryScanClientOperations, GapsNameUnknownKeysAndUnreadCompanions) {
    auto metadata = allKnownMetadata();
    EXPECT_TRUE(FullLibraryScanClient::gaps(metadata).empty());
    // The raw flag itself stays known. Its being true is what adds the gap, since the companion
    // file was not read.
    metadata.raw = true;
    EXPECT_EQ(FullLibraryScanClient::gaps(metadata), (std::set<std::string>{"raw_companion_resources"}));
    metadata.livePhoto = true;
    metadata.edited = true;
    // Nine keys become unknown and raw alone stays known. The companion gaps follow the values
    // even where the key is unknown, so edited and livePhoto each account for two names, twelve in
    // all.
    metadata.knownFields = {"raw"};
    EXPECT_EQ(FullLibraryScanClient::gaps(metadata),
              (std::set<std::string>{"favorite", "edited", "livePhoto", "albums", "captureDate", "location", "dimensions",
                                     "title", "keywords", "raw_companion_resources", "live_photo_companion_resources",
                                     "adjustment_resources"}));
}

TEST(FullLibraryScanClientOperations, FinalizeProgressMapsTheEngineFractionIntoTheLastStretch) {
    // The fraction is held to 0..1 and mapped to 0.85 + 0.14 * x, so 0.5 gives 0.85 + 0.07 = 0.92
    // and 7.0 counts as 1.0. NaN needs its own row because comparisons with it are false, which
    // lets it slip through an ordinary clamp.
    const std::pair<double, double> cases[] = {{-0.5, 0.85}, {std::numeric_limits<double>::quiet_NaN(), 0.85},
                                               {0.0, 0.85},  {0.5, 0.92},
                                               {1.0, 0.99},  {7.0, 0.99}};
    for (auto [x, expected] : cases) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(FullLibraryScanClient::finalizeFraction(x), expected, 1e-12);
    }
    std::vector<double> seen;
    FullLibraryScanClient::finalizeProgress(0.5, [&](double v) { seen.push_back(v); });
    // Must be an ASSERT: reading seen[0] from an empty vector would be undefined.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NEAR(seen[0], 0.92, 1e-12);
}

TEST(FullLibraryScanClientOperations, ValidPagesNeedAnIdentifierAndAKnownKind) {
    EXPECT_TRUE(FullLibraryScanClient::isValidPage({}));
    EXPECT_TRUE(FullLibraryScanClient::isValidPage(
        {image("a", "1").descriptor, ofKind("b", "videos").descriptor, ofKind("c", "other").descriptor}));
    EXPECT_FALSE(FullLibraryScanClient::isValidPage({image("", "1").descriptor}));
    // Kinds are matched by exact case, so "Images" is refused although "images" is a known kind.
    EXPECT_FALSE(FullLibraryScanClient::isValidPage({ofKind("a", "Images").descriptor}));
}

TEST(ArrayLibraryCursorTest, PagesThroughItsListAndEndsWithEmptyPages) {
    std::vector<LibraryAssetDescriptor> five;
    for (int i = 0; i < 5; ++i) five.push_back(image("id" + std::to_string(i), "x").descriptor);
    ArrayLibraryCursor cursor(five);
    EXPECT_EQ(cursor.selectionCount(), 5);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 4; ++i) sizes.push_back(cursor.next(2, {}).size());
    // Five items in pages of two: two full pages, the one left over, then an empty page that marks
    // the end.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1, 0}));
    // At the end of the list, a page size this large would overflow if it were added to the
    // position.
    EXPECT_TRUE(cursor.next(std::numeric_limits<std::int64_t>::max(), {}).empty());

    ArrayLibraryCursor closed(five);
    EXPECT_EQ(closed.next(3, {}).at(2).nativeID, "id2");
    closed.close();
    // Two items were still unread, so the empty page comes from close() and not from reaching the
    // end.
    EXPECT_TRUE(closed.next(3, {}).empty());
    // The count is that of the whole list, unchanged by paging or closing.
    EXPECT_EQ(closed.selectionCount(), 5);
}

}  // namespace
}  // namespace lumasift::scantest
