#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "LumasiftStoreEngine/core/Grouping.h"

namespace lumasift::engine {
namespace {

// Views that all equal the whole frame's hash add nothing: these records compare by their hashes alone.
GroupingRecord rec(std::int64_t position, std::uint32_t digest, std::uint32_t asset, std::int64_t time, std::uint64_t hash,
                   bool comparable = true) {
    GroupingRecord r{position, digest, asset, comparable, time, hash};
    r.views.fill(hash);
    return r;
}

const NearSettings kLive{180, 10};

// Groups as position lists, so results from differently ordered inputs compare.
std::vector<std::vector<std::int64_t>> similarPositions(const std::vector<GroupingRecord>& records,
                                                        const GroupingResult& result) {
    std::vector<std::vector<std::int64_t>> groups;
    for (const auto& group : result.similar) {
        std::vector<std::int64_t> positions;
        for (const auto& m : group) positions.push_back(records[m.record].position);
        groups.push_back(positions);
    }
    return groups;
}

TEST(Grouping, ExactGroupsNeedTwoAssetsAndFollowFirstPosition) {
    std::vector<GroupingRecord> records = {
        rec(0, 7, 0, 0, 0), rec(1, 5, 1, 0, 0), rec(2, 7, 2, 0, 0), rec(3, 5, 3, 0, 0),
        rec(4, 5, 4, 0, 0), rec(5, 9, 5, 0, 0), rec(6, 9, 5, 0, 0),  // two copies inside one asset: no group between assets
        rec(7, 8, 6, 0, 0),
    };
    GroupingResult result = groupRecords(records, std::nullopt);
    ASSERT_EQ(result.exact.size(), 2u);
    EXPECT_EQ(result.exact[0], (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(result.exact[1], (std::vector<std::uint32_t>{1, 3, 4}));
    EXPECT_EQ(result.copies, (std::vector<std::uint32_t>{2, 3, 2, 3, 3, 2, 2, 1}));
    EXPECT_TRUE(result.similar.empty());
}

// Positions, not the order records arrive in, decide the members' order and the groups' order.
TEST(Grouping, ExactGroupsKeepPositionOrderWhateverTheInputOrder) {
    std::vector<GroupingRecord> records = {
        rec(40, 3, 0, 0, 0), rec(7, 1, 1, 0, 0), rec(12, 3, 2, 0, 0), rec(3, 1, 3, 0, 0),  rec(25, 3, 4, 0, 0),
        rec(31, 1, 5, 0, 0), rec(9, 2, 6, 0, 0), rec(2, 2, 7, 0, 0),  rec(18, 3, 8, 0, 0),
    };
    // Digest 2 starts at 2, digest 1 at 3, digest 3 at 12.
    const std::vector<std::vector<std::int64_t>> expected = {{2, 9}, {3, 7, 31}, {12, 18, 25, 40}};
    std::mt19937_64 random(7);
    for (int round = 0; round < 4; ++round) {
        std::shuffle(records.begin(), records.end(), random);
        GroupingResult result = groupRecords(records, std::nullopt);
        std::vector<std::vector<std::int64_t>> groups;
        for (const auto& group : result.exact) {
            std::vector<std::int64_t> positions;
            for (std::uint32_t member : group) positions.push_back(records[member].position);
            groups.push_back(positions);
        }
        EXPECT_EQ(groups, expected) << "round " << round;
    }
}

TEST(Grouping, WindowAndThresholdBoundsAreInclusive) {
    struct Case {
        std::int64_t seconds;
        std::uint64_t hash;
        bool grouped;
    } cases[] = {
        {180, 0x3FF, true},   // 180 s and 10 bits apart
        {181, 0x3FF, false},  // one second outside the window
        {180, 0x7FF, false},  // 11 bits
        {0, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<GroupingRecord> records = {rec(0, 1, 0, 1000, 0), rec(1, 2, 1, 1000 + c.seconds, c.hash)};
        GroupingResult result = groupRecords(records, kLive);
        ASSERT_EQ(result.similar.size(), c.grouped ? 1u : 0u) << c.seconds << " s, hash " << c.hash;
        if (c.grouped) {
            EXPECT_EQ(result.similar[0][0].distance, 0);
            EXPECT_EQ(result.similar[0][1].distance, __builtin_popcountll(c.hash));
        }
    }
}

// Views are 3 × 3, row by row: (column, row) offsets in steps. A frame moved by m steps is matched
// through one pair of views per move, offsets (a, b) per axis: −2 (0, 2), −1 (1, 2), 0 (1, 1),
// 1 (2, 1), 2 (2, 0).
TEST(Grouping, ViewsJoinFramesOnlyThroughCompatibleViewsOfFramesThatLookAlike) {
    constexpr auto view = [](int column, int row) { return std::size_t(row * 3 + column); };
    struct Case {
        const char* name;
        int wholeBits;  // bits apart of the two canonical hashes
        std::size_t viewA, viewB;
        int viewBits;  // bits apart of that pair of views; every other pair lies far apart
        int distance;  // the grouped distance, or -1: not grouped
    } cases[] = {
        {"moved one step right", 20, view(2, 1), view(1, 1), 4, 4},
        {"moved two steps left and one down", 20, view(0, 2), view(2, 1), 0, 0},
        {"moved not at all: only the middle views", 20, view(1, 1), view(1, 1), 6, 6},
        {"the same corner of both frames is no move", 20, view(0, 0), view(0, 0), 0, -1},
        {"a view pair at 10 bits", 28, view(2, 0), view(0, 2), 10, 10},
        {"a view pair at 11 bits", 20, view(2, 1), view(1, 1), 11, -1},
        {"whole frames too far apart to consult views", 30, view(2, 1), view(1, 1), 0, -1},
        {"whole frames within the threshold keep their own distance", 8, view(1, 1), view(1, 1), 2, 8},
    };
    std::mt19937_64 random(21);
    for (const Case& c : cases) {
        for (bool laterFirst : {false, true}) {
            GroupingRecord a = rec(0, 1, 0, 1000, 0), b = rec(1, 2, 1, 1030, (std::uint64_t(1) << c.wholeBits) - 1);
            for (auto& v : a.views) v = random();
            for (auto& v : b.views) v = random();
            b.views[c.viewB] = a.views[c.viewA] ^ ((std::uint64_t(1) << c.viewBits) - 1);
            if (laterFirst) std::swap(a.captureTime, b.captureTime);
            const std::vector<GroupingRecord> records = {a, b};
            GroupingResult result = groupRecords(records, kLive);
            ASSERT_EQ(result.similar.size(), c.distance >= 0 ? 1u : 0u) << c.name << (laterFirst ? " (later first)" : "");
            if (c.distance >= 0) {
                EXPECT_EQ(result.similar[0][1].distance, c.distance) << c.name;
            }
        }
    }
}

TEST(Grouping, PureCopiesFormNoSimilarGroupButJoinOneWithOtherBytes) {
    // Two copies alone: exact only.
    std::vector<GroupingRecord> copies = {rec(0, 1, 0, 0, 0xF0), rec(1, 1, 1, 10, 0xF0)};
    GroupingResult alone = groupRecords(copies, kLive);
    EXPECT_EQ(alone.exact.size(), 1u);
    EXPECT_TRUE(alone.similar.empty());

    // Two copies and a near photo: one similar group holding all three.
    std::vector<GroupingRecord> mixed = {rec(0, 1, 0, 0, 0xF0), rec(1, 1, 1, 10, 0xF0), rec(2, 2, 2, 20, 0xF1)};
    GroupingResult result = groupRecords(mixed, kLive);
    ASSERT_EQ(result.similar.size(), 1u);
    EXPECT_EQ(result.similar[0].size(), 3u);
    EXPECT_EQ(result.copies[0], 2u);
}

TEST(Grouping, OneAssetNeverTwiceInASimilarGroup) {
    std::vector<GroupingRecord> records = {rec(0, 1, 0, 0, 0), rec(1, 2, 1, 5, 1), rec(2, 3, 1, 6, 3), rec(3, 4, 0, 7, 7)};
    GroupingResult result = groupRecords(records, kLive);
    for (const auto& group : result.similar) {
        std::set<std::uint32_t> assets;
        for (const auto& m : group) EXPECT_TRUE(assets.insert(records[m.record].assetId).second);
    }
    EXPECT_FALSE(result.similar.empty());
}

TEST(Grouping, LongSequenceIsNeverChainedThroughSmallSteps) {
    // Twelve shots, 100 s apart (20 minutes), each 3 bits further from the first: neighbours are close,
    // the ends are far apart in time and in hash.
    std::vector<GroupingRecord> records;
    std::uint64_t hash = 0;
    for (int i = 0; i < 12; ++i) {
        records.push_back(rec(i, std::uint32_t(i), std::uint32_t(i), i * 100, hash));
        hash |= std::uint64_t(7) << (3 * i);
    }
    GroupingResult result = groupRecords(records, kLive);
    ASSERT_FALSE(result.similar.empty());
    std::set<std::uint32_t> seen;
    for (const auto& group : result.similar) {
        const GroupingRecord& anchor = records[group[0].record];
        for (const auto& m : group) {
            const GroupingRecord& r = records[m.record];
            EXPECT_LE(std::llabs(r.captureTime - anchor.captureTime), 180);
            EXPECT_EQ(m.distance, __builtin_popcountll(r.hash ^ anchor.hash));
            EXPECT_LE(m.distance, 10);
            EXPECT_TRUE(seen.insert(m.record).second) << "a resource in two similar groups";
        }
        EXPECT_LE(group.size(), 3u);
    }
}

TEST(Grouping, AHugeBurstAtOneCaptureTimeSplitsIntoBoundedGroups) {
    // Five thousand near-identical scans sharing one capture time.
    std::vector<GroupingRecord> records;
    for (std::uint32_t i = 0; i < 5000; ++i) records.push_back(rec(i, i, i, 1000, i % 3));
    GroupingResult result = groupRecords(records, kLive);
    std::size_t grouped = 0;
    for (const auto& group : result.similar) {
        EXPECT_LE(group.size(), 257u);
        grouped += group.size();
    }
    EXPECT_EQ(grouped, 5000u);
}

TEST(Grouping, ResultDependsOnContentNotInputOrder) {
    std::mt19937_64 random(42);
    std::vector<GroupingRecord> records;
    for (int i = 0; i < 300; ++i) {
        std::uint64_t base = random() & 0xFFFF;  // few distinct scenes, many near pairs
        records.push_back(
            rec(i, std::uint32_t(i % 250), std::uint32_t(i), std::int64_t(random() % 2000), base ^ (random() & 0x10101)));
    }
    GroupingResult reference = groupRecords(records, kLive);
    ASSERT_FALSE(reference.similar.empty());
    auto expected = similarPositions(records, reference);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(records.begin(), records.end(), random);
        GroupingResult shuffled = groupRecords(records, kLive);
        EXPECT_EQ(similarPositions(records, shuffled), expected);
        ASSERT_EQ(shuffled.exact.size(), reference.exact.size());
    }
}

}  // namespace
}  // namespace lumasift::engine
