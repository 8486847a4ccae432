/*
 * Checks the arithmetic that decides whether a library may take up more disk space, and the
 * inspector that measures the space in use. The policy tests feed byte counts on both sides of
 * each boundary to the plain and the metadata rule, then repeat them through admitDisk, whose flag
 * picks the rule. A refusal arrives as an insufficientStorage failure, which a helper turns into
 * false. The inspector tests build small trees in a temporary folder and compare the sum with the
 * blocks the file system reports.
 */
#include <sys/stat.h>

#include <limits>
#include <system_error>

#include <gtest/gtest.h>

#include "CacheTestSupport.h"
#include "StoreCore/Cache/LibraryDiskAdmission.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {
namespace {

using namespace lumasift::testing;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMiB = 1'048'576;
constexpr LibraryDiskPolicy kLive = LibraryDiskPolicy::live();

// Only a ReviewFailure counts as a refusal, and one with another code also fails the test. Other
// exceptions pass through to the test framework.
template <typename Admission>
bool admitted(Admission&& admission) {
    try {
        admission();
        return true;
    } catch (const Failure<ReviewFailure>& failure) {
        EXPECT_EQ(failure.code(), ReviewFailure::insufficientStorage);
        return false;
    }
}

TEST(LibraryDiskAdmission, LivePolicyValues) {
    // The values stand in the order maximum allocated (512 MiB), minimum free (5 GiB), metadata
    // reserve (64 MiB) and bytes per asset (16 KiB). The policies built by hand below rely on the
    // same order.
    EXPECT_EQ(kLive, (LibraryDiskPolicy{536'870'912, 5'368'709'120, 67'108'864, 16'384}));
}

TEST(LibraryDiskAdmission, PlainRuleBoundaries) {
    const std::int64_t extra = 128 * kMiB;
    // Free space must cover the minimum, the new bytes and the reserve: 5120 + 128 + 64 = 5312
    // MiB.
    const std::int64_t exactFree = kLive.minimumFreeBytes + extra + kLive.metadataReserveBytes;
    const std::int64_t ample = 1'000'000 * kMiB;
    // The same extra and reserve count against the maximum, leaving 512 - 64 - 128 = 320 MiB that
    // may already be allocated.
    const std::int64_t exactAllocated = kLive.maximumAllocatedBytes - kLive.metadataReserveBytes - extra;
    struct Case {
        const char* what;
        std::int64_t available, allocated, extra;
        bool admit;
    };
    // The last two cases use sums that do not fit in 64 bits, such as kMax - 10 plus 20. They must
    // be refused, since a wrapped result could look small enough to admit.
    const Case cases[] = {
        {"free space exactly at the minimum", exactFree, 0, extra, true},
        {"one byte less free", exactFree - 1, 0, extra, false},
        {"allocation exactly at the maximum", ample, exactAllocated, extra, true},
        {"one more allocated byte", ample, exactAllocated + 1, extra, false},
        {"negative available", -1, 0, 0, false},
        {"negative allocated", ample, -1, 0, false},
        {"negative extra", ample, 0, -1, false},
        {"allocated sum overflows", ample, kMax - 10, 20, false},
        {"free difference overflows", 0, 0, kMax, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(admitted([&] { kLive.admit(c.available, c.allocated, c.extra); }), c.admit);
        // The selector applies the plain rule for a snapshot engine, ignoring staged bytes and the count.
        EXPECT_EQ(admitted([&] { kLive.admitDisk(c.available, c.allocated, kMax, c.extra, false, -5); }), c.admit);
    }
}

TEST(LibraryDiskAdmission, MetadataRuleBoundaries) {
    const std::int64_t ample = 1'000'000 * kMiB;
    const std::int64_t reserve = kLive.metadataReserveBytes;
    const std::int64_t perAsset = kLive.metadataBytesPerAsset;
    struct Case {
        const char* what;
        std::int64_t available, allocated, staged, extra, count;
        bool admit;
    };
    // Two limits apply to allocation. Allocated minus staged, at least zero, plus the reserve must
    // fit the larger of the maximum and the allowance; staged plus extra must fit the maximum. For
    // 1,000 assets the allowance is 67,108,864 + 16,384,000 = 83,492,864, below the maximum of
    // 536,870,912. For 100,000 it is 1,705,508,864 and takes over. When the count times the
    // per-asset bytes overflows, only the first limit is dropped.
    const Case cases[] = {
        // 1,000 assets: the allowance is below the maximum, so the maximum applies to B - S + reserve.
        {"small selection at the maximum", ample, kLive.maximumAllocatedBytes - reserve, 0, 0, 1'000, true},
        {"small selection one over", ample, kLive.maximumAllocatedBytes - reserve + 1, 0, 0, 1'000, false},
        // 100,000 assets: the allowance (reserve + N x per-asset) exceeds the maximum.
        {"large selection at its allowance", ample, 100'000 * perAsset, 0, 0, 100'000, true},
        {"large selection one over", ample, 100'000 * perAsset + 1, 0, 0, 100'000, false},
        {"staged plus extra at the maximum", ample, 0, kLive.maximumAllocatedBytes - 10, 10, 100'000, true},
        {"staged plus extra one over", ample, 0, kLive.maximumAllocatedBytes - 10, 11, 100'000, false},
        {"staged larger than allocated counts as zero", ample, 10, 500, 0, 0, true},
        {"staged above allocated, metadata ignored", ample, kLive.maximumAllocatedBytes, kLive.maximumAllocatedBytes, 0, 0,
         true},
        {"count overflow skips the allowance", ample, kMax / 2, 0, 0, kMax / 1000, true},
        {"count overflow still checks staged", ample, 0, kLive.maximumAllocatedBytes + 1, 0, kMax, false},
        {"count overflow still checks free space", kLive.minimumFreeBytes + reserve - 1, 0, 0, 0, kMax, false},
        {"free space exactly at the minimum", kLive.minimumFreeBytes + reserve + 5, 0, 0, 5, 10, true},
        {"free space one byte short", kLive.minimumFreeBytes + reserve + 4, 0, 0, 5, 10, false},
        {"negative count", ample, 0, 0, 0, -1, false},
        {"negative staged", ample, 0, -1, 0, 0, false},
        {"non-staged metadata sum overflows", ample, kMax, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(admitted([&] { kLive.admitWithMetadata(c.available, c.allocated, c.staged, c.extra, c.count); }),
                  c.admit);
        EXPECT_EQ(admitted([&] { kLive.admitDisk(c.available, c.allocated, c.staged, c.extra, true, c.count); }), c.admit);
    }
}

TEST(LibraryDiskAdmission, InvalidPoliciesRefuseEveryAdmission) {
    const std::int64_t ample = 1'000'000 * kMiB;
    struct Case {
        const char* what;
        LibraryDiskPolicy policy;
        bool plainAdmits;
    };
    // The amounts passed in are harmless, so a refusal comes from the policy itself. A maximum of
    // 0 is refused even though nothing is allocated.
    const Case cases[] = {
        {"maximum 0", {0, 0, 0, 0}, false},
        {"negative minimum", {kMiB, -1, 0, 0}, false},
        {"negative reserve", {kMiB, 0, -1, 0}, false},
        {"negative per-asset is the metadata rule's concern only", {kMiB, 0, 0, -1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(admitted([&] { c.policy.admit(ample, 0, 0); }), c.plainAdmits);
        EXPECT_FALSE(admitted([&] { c.policy.admitWithMetadata(ample, 0, 0, 0, 0); }));
    }
}

TEST(LibraryDiskAdmission, MetadataEstimate) {
    EXPECT_EQ(kLive.metadataEstimate(-1), 0);
    // The estimate does not fall below the maximum, so small counts all give the same value; a
    // negative count gives 0.
    EXPECT_EQ(kLive.metadataEstimate(0), kLive.maximumAllocatedBytes);
    EXPECT_EQ(kLive.metadataEstimate(1'000), kLive.maximumAllocatedBytes);
    EXPECT_EQ(kLive.metadataEstimate(100'000), kLive.metadataReserveBytes + 100'000 * kLive.metadataBytesPerAsset);
    // The count comes to 2^49, and times 2^14 that is 2^63, one more than kMax. Overflow is
    // clamped to kMax instead of wrapping to a negative estimate.
    EXPECT_EQ(kLive.metadataEstimate(kMax / 16'384 + 1), kMax);               // the product overflows
    EXPECT_EQ((LibraryDiskPolicy{1, 0, kMax, 1}).metadataEstimate(1), kMax);  // the sum overflows
}

std::int64_t allocatedOf(const fs::path& file) {
    struct stat st {};
    ::lstat(file.c_str(), &st);
    // st_blocks counts units of 512 bytes whatever the file system's own block size. The result is
    // the space occupied, which can differ from the file's length.
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

TEST(LocalLibraryDiskInspector, SumsAllocationOfEveryRegularFileBelowTheFolder) {
    TempFolder scratch;
    const LocalLibraryDiskInspector inspector;
    const LibraryDiskState empty = inspector.inspect(scratch.path());
    // The folder's own blocks are not counted, or an empty one would not give 0.
    EXPECT_EQ(empty.allocatedBytes, 0);
    EXPECT_GT(empty.availableBytes, 0);

    fs::create_directories(scratch / "a" / "b");
    writeFile(scratch / "top.jpg", std::string(10'000, 'x'));
    writeFile(scratch / "a" / ".hidden", std::string(5'000, 'y'));
    writeFile(scratch / "a" / "b" / "deep.heic", std::string(70'000, 'z'));
    writeFile(scratch / "a" / "b" / "empty", "");
    // The empty file is left out because it occupies no blocks, and the folders because only
    // regular files count.
    const std::int64_t expected = allocatedOf(scratch / "top.jpg") + allocatedOf(scratch / "a" / ".hidden") +
                                  allocatedOf(scratch / "a" / "b" / "deep.heic");
    // Guards the comparison below, which would prove nothing if both sides were 0.
    EXPECT_GT(expected, 0);
    EXPECT_EQ(inspector.inspect(scratch.path()).allocatedBytes, expected);
}

TEST(LocalLibraryDiskInspector, SymbolicLinkAnywhereInTheTreeIsRefused) {
    TempFolder scratch;
    fs::create_directories(scratch / "cache" / "a" / "b");
    fs::create_directory(scratch / "other");
    const LocalLibraryDiskInspector inspector;
    // Returning normally and failing with another code both count as not refused.
    const auto refused = [&](const fs::path& folder) {
        try {
            inspector.inspect(folder);
        } catch (const Failure<ReviewFailure>& failure) {
            return failure.code() == ReviewFailure::insufficientStorage;
        }
        return false;
    };
    // One link is dangling and two lead to an existing folder, at different depths, so the walk
    // has to notice a link wherever it sits.
    const fs::path links[] = {scratch / "cache" / "a" / "b" / "dangling", scratch / "cache" / "filelink",
                              scratch / "cache" / "a" / "dirlink"};
    fs::create_symlink(scratch / "nowhere", links[0]);
    fs::create_symlink(scratch / "other", links[1]);
    fs::create_directory_symlink(scratch / "other", links[2]);
    for (const fs::path& link : links) {
        SCOPED_TRACE(link.string());
        // Only this link is present.
        for (const fs::path& other : links) {
            // Renaming moves the link itself, not its target. The others wait outside the
            // inspected folder, so the refusal can only come from the one left.
            if (other != link) fs::rename(other, scratch / "other" / other.filename());
        }
        EXPECT_TRUE(refused(scratch / "cache"));
        for (const fs::path& other : links) {
            if (other != link) fs::rename(scratch / "other" / other.filename(), other);
        }
    }
    // The inspected folder itself reached through a link.
    fs::create_directory_symlink(scratch / "other", scratch / "linkedRoot");
    // The links were moved back after each round, so the target folder is empty and the refusal is
    // due to the root being a link.
    EXPECT_TRUE(refused(scratch / "linkedRoot"));
}

TEST(LocalLibraryDiskInspector, MissingFolderPassesTheSystemErrorOn) {
    TempFolder scratch;
    // A missing folder stays distinguishable from a lack of space: the caller gets the system
    // error, not insufficientStorage.
    EXPECT_EQ(systemErrorOf([&] { LocalLibraryDiskInspector().inspect(scratch / "missing"); }),
              std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace lumasift
