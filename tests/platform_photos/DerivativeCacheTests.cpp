// The derivative cache on its own: which entry answers a lookup, what a write replaces, where entries
// live whatever the revision's text, and which entries go first once the folder is over its bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/photos/DerivativeCache.h"
#include "tests/support/TempFolder.h"

namespace lumasift::photos {
namespace derivativetest {

namespace fs = std::filesystem;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }
ByteView viewOf(const Bytes& bytes) { return ByteView(bytes.data(), bytes.size()); }

std::optional<std::string> textOf(const std::optional<Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

void setModified(const fs::path& path, std::time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class DerivativeCacheTest : public ::testing::Test {
protected:
    bool put(DerivativeCache& cache, const std::string& asset, const std::string& revision, std::int64_t side,
             const std::string& content) {
        const Bytes bytes = bytesOf(content);
        return cache.write(asset, revision, side, viewOf(bytes));
    }
    std::vector<fs::path> files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
            if (entry.is_regular_file()) found.push_back(entry.path());
        }
        return found;
    }

    testing::TempFolder temp_;
    fs::path folder_ = temp_.path() / "derivatives";
};

TEST_F(DerivativeCacheTest, AnEntryAnswersOnlyForItsAssetRevisionAndSide) {
    DerivativeCache cache(folder_);
    ASSERT_TRUE(put(cache, "asset-A", "rev1", 256, "A 256"));
    ASSERT_TRUE(put(cache, "asset-A", "rev1", 128, "A 128"));
    ASSERT_TRUE(put(cache, "asset-B", "rev1", 512, "B 512"));

    struct Lookup {
        const char* asset;
        const char* revision;
        std::int64_t side;
        std::optional<std::string> exact;
        std::optional<std::pair<std::int64_t, std::string>> smaller;
    };
    const Lookup lookups[] = {
        {"asset-A", "rev1", 256, "A 256", std::make_pair(128, std::string("A 128"))},
        {"asset-A", "rev1", 512, std::nullopt, std::make_pair(256, std::string("A 256"))},
        {"asset-A", "rev1", 128, "A 128", std::nullopt},
        // An edited photo's old renditions never stand in for the new ones.
        {"asset-A", "rev2", 256, std::nullopt, std::nullopt},
        {"asset-A", "rev2", 1024, std::nullopt, std::nullopt},
        {"asset-B", "rev1", 1024, std::nullopt, std::make_pair(512, std::string("B 512"))},
        {"asset-C", "rev1", 1024, std::nullopt, std::nullopt},
    };
    for (const Lookup& lookup : lookups) {
        SCOPED_TRACE(std::string(lookup.asset) + " " + lookup.revision + " " + std::to_string(lookup.side));
        EXPECT_EQ(textOf(cache.read(lookup.asset, lookup.revision, lookup.side)), lookup.exact);
        auto smaller = cache.readSmaller(lookup.asset, lookup.revision, lookup.side);
        std::optional<std::pair<std::int64_t, std::string>> got;
        if (smaller) got = std::make_pair(smaller->first, *textOf(smaller->second));
        EXPECT_EQ(got, lookup.smaller);
    }
}

// A writer of another process may leave an older revision's renditions beside the new ones: a lookup of
// a smaller rendition passes over them, even where one is larger than the new revision's best.
TEST_F(DerivativeCacheTest, ASmallerRenditionIsNeverTakenFromAnotherRevisionLeftOnDisk) {
    DerivativeCache cache(folder_);
    ASSERT_TRUE(put(cache, "asset-A", "rev2", 128, "A new 128"));
    for (const std::int64_t side : {200, 512}) {
        const fs::path stale = cache.entryPath("asset-A", "rev1", side);
        std::ofstream(stale, std::ios::binary) << "A old " << side;
        ASSERT_TRUE(fs::exists(stale));
    }
    for (const std::int64_t side : {256, 1024}) {
        SCOPED_TRACE(side);
        auto smaller = cache.readSmaller("asset-A", "rev2", side);
        ASSERT_TRUE(smaller);
        EXPECT_EQ(smaller->first, 128);
        EXPECT_EQ(textOf(smaller->second), "A new 128");
    }
    EXPECT_EQ(cache.readSmaller("asset-A", "rev2", 128), std::nullopt);
    // The old revision's own lookups still find its renditions.
    auto old = cache.readSmaller("asset-A", "rev1", 1024);
    ASSERT_TRUE(old);
    EXPECT_EQ(textOf(old->second), "A old 512");
}

TEST_F(DerivativeCacheTest, NothingOrTooMuchIsNotWrittenAndAnEmptyEntryIsAMiss) {
    DerivativeCache cache(folder_, 10);
    EXPECT_FALSE(put(cache, "asset-A", "rev1", 256, ""));
    EXPECT_FALSE(put(cache, "asset-A", "rev1", 256, "eleven byte"));
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(put(cache, "asset-A", "rev1", 256, "ten bytes!"));

    // An entry cut short to nothing (a crash before its bytes reached the disk) is made again.
    const fs::path entry = cache.entryPath("asset-A", "rev1", 128);
    fs::create_directories(entry.parent_path());
    std::ofstream(entry).flush();
    EXPECT_EQ(cache.read("asset-A", "rev1", 128), std::nullopt);
    EXPECT_EQ(cache.readSmaller("asset-A", "rev1", 256), std::nullopt);
}

TEST_F(DerivativeCacheTest, ANewRevisionRemovesOnlyItsOwnAssetsOlderRenditions) {
    DerivativeCache cache(folder_);
    // Two assets whose entries share a subfolder.
    const std::string first = "asset-0";
    std::string second;
    for (int i = 1; i < 10000 && second.empty(); ++i) {
        const std::string candidate = "asset-" + std::to_string(i);
        if (cache.entryPath(candidate, "r", 1).parent_path() == cache.entryPath(first, "r", 1).parent_path()) {
            second = candidate;
        }
    }
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(put(cache, first, "rev1", 256, "first old"));
    ASSERT_TRUE(put(cache, second, "rev1", 256, "second"));
    ASSERT_TRUE(put(cache, first, "rev2", 512, "first new"));

    EXPECT_FALSE(fs::exists(cache.entryPath(first, "rev1", 256)));
    EXPECT_EQ(textOf(cache.read(first, "rev2", 512)), "first new");
    EXPECT_EQ(textOf(cache.read(second, "rev1", 256)), "second");
}

TEST_F(DerivativeCacheTest, EveryEntryLiesInASubfolderOfTheCacheWhateverItsRevisionSays) {
    DerivativeCache cache(folder_);
    const std::string revisions[] = {
        "../../escaped", "a/b", "..", "photo-content-v1:0123abcd", std::string(65, 'a'), std::string("nul\0byte", 8)};
    for (const std::string& revision : revisions) {
        SCOPED_TRACE(revision);
        const fs::path entry = cache.entryPath("asset-A", revision, 256);
        EXPECT_EQ(entry.parent_path().parent_path(), folder_);
        EXPECT_EQ(entry.lexically_normal(), entry);
        EXPECT_EQ(entry.filename().string().find('/'), std::string::npos);
        EXPECT_TRUE(put(cache, "asset-A", revision, 256, "x"));
        EXPECT_EQ(textOf(cache.read("asset-A", revision, 256)), "x");
    }
    for (const fs::path& file : files()) {
        EXPECT_EQ(file.parent_path().parent_path(), folder_) << file;
    }
}

// The cache lives in a library's folder: a write makes the cache's own folder when it is missing, never the
// folder it lives in (a library moved away leaves nothing behind at its old path).
TEST_F(DerivativeCacheTest, AWriteMakesTheCacheFolderButNeverTheFolderItLivesIn) {
    const fs::path library = temp_.path() / "Library";
    DerivativeCache cache(library / "derivatives");
    EXPECT_FALSE(put(cache, "asset-A", "rev1", 256, "A 256"));
    EXPECT_FALSE(fs::exists(library));

    fs::create_directory(library);
    ASSERT_TRUE(put(cache, "asset-A", "rev1", 256, "A 256"));
    EXPECT_EQ(textOf(cache.read("asset-A", "rev1", 256)), "A 256");
    EXPECT_TRUE(fs::exists(cache.entryPath("asset-A", "rev1", 256)));
}

TEST_F(DerivativeCacheTest, OverItsBoundTheEntriesUsedLongestAgoGoFirst) {
    // Four entries of 300 bytes in a cache of 1000: the fourth write passes the bound, and the folder is
    // brought down to 900 bytes by removing the entry used longest ago. A read counts as a use.
    DerivativeCache cache(folder_, 1000);
    const std::string content(300, 'j');
    const std::time_t now = std::time(nullptr);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(put(cache, "asset-" + std::to_string(i), "rev", 256, content));
        setModified(cache.entryPath("asset-" + std::to_string(i), "rev", 256), now - 1000 + 100 * i);
    }
    ASSERT_TRUE(cache.read("asset-1", "rev", 256));
    ASSERT_TRUE(put(cache, "asset-4", "rev", 256, content));

    EXPECT_TRUE(fs::exists(cache.entryPath("asset-1", "rev", 256)));
    EXPECT_FALSE(fs::exists(cache.entryPath("asset-2", "rev", 256)));
    EXPECT_TRUE(fs::exists(cache.entryPath("asset-3", "rev", 256)));
    EXPECT_TRUE(fs::exists(cache.entryPath("asset-4", "rev", 256)));
    EXPECT_EQ(cache.bytesOnDisk(), 900u);
}

}  // namespace derivativetest
}  // namespace lumasift::photos
