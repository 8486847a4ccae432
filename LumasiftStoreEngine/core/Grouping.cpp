#include "LumasiftStoreEngine/core/Grouping.h"

#include <algorithm>
#include <queue>
#include <tuple>

namespace lumasift::engine {
namespace {

void formExactGroups(std::span<const GroupingRecord> records, GroupingResult& result) {
    // Sorting compact keys rather than indexes keeps the sort in cache for a million records.
    struct Key {
        std::uint32_t digest;
        std::uint32_t asset;
        std::int64_t position;
        std::uint32_t record;
    };
    const std::uint32_t n = std::uint32_t(records.size());
    std::vector<Key> keys(n);
    for (std::uint32_t i = 0; i < n; ++i) keys[i] = {records[i].digestId, records[i].assetId, records[i].position, i};
    std::sort(keys.begin(), keys.end(),
              [](const Key& a, const Key& b) { return std::tie(a.digest, a.position) < std::tie(b.digest, b.position); });
    result.copies.assign(n, 1);
    std::vector<std::int64_t> firstPositions;
    for (std::uint32_t begin = 0; begin < n;) {
        std::uint32_t end = begin + 1;
        bool severalAssets = false;
        while (end < n && keys[end].digest == keys[begin].digest) {
            if (keys[end].asset != keys[begin].asset) severalAssets = true;
            ++end;
        }
        for (std::uint32_t i = begin; i < end; ++i) result.copies[keys[i].record] = end - begin;
        // Copies that all belong to one asset are not an Exact Copy group between assets.
        if (end - begin >= 2 && severalAssets) {
            std::vector<std::uint32_t> members;
            members.reserve(end - begin);
            for (std::uint32_t i = begin; i < end; ++i) members.push_back(keys[i].record);
            result.exact.push_back(std::move(members));
            firstPositions.push_back(keys[begin].position);
        }
        begin = end;
    }
    std::vector<std::uint32_t> order(result.exact.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return firstPositions[a] < firstPositions[b]; });
    std::vector<std::vector<std::uint32_t>> sorted;
    sorted.reserve(order.size());
    for (std::uint32_t i : order) sorted.push_back(std::move(result.exact[i]));
    result.exact = std::move(sorted);
}

// Each resource is compared with at most this many resources on either side in time order. A burst
// of hundreds of shots within one window (or a bulk import sharing one capture time) would otherwise
// cost pairs and memory quadratic in its size; capped, such a burst splits into several groups.
constexpr std::uint32_t kMaxNeighboursEachSide = 128;

struct Neighbour {
    std::uint32_t node;  // index into the time-sorted candidates
    std::uint8_t distance;
};

void formSimilarGroups(std::span<const GroupingRecord> records, const NearSettings& near, GroupingResult& result) {
    // Candidates sorted by (capture time, position): a total order on content.
    struct Node {
        std::int64_t time;
        std::int64_t position;
        std::uint64_t hash;
        std::uint32_t asset;
        std::uint32_t record;
    };
    std::vector<Node> sortedNodes;
    sortedNodes.reserve(records.size());
    for (std::uint32_t i = 0; i < records.size(); ++i) {
        if (records[i].comparable)
            sortedNodes.push_back({records[i].captureTime, records[i].position, records[i].hash, records[i].assetId, i});
    }
    std::sort(sortedNodes.begin(), sortedNodes.end(),
              [](const Node& a, const Node& b) { return std::tie(a.time, a.position) < std::tie(b.time, b.position); });
    const std::uint32_t n = std::uint32_t(sortedNodes.size());
    if (n < 2) return;
    std::vector<std::uint32_t> nodes(n);
    std::vector<std::uint32_t> assets(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        nodes[i] = sortedNodes[i].record;
        assets[i] = sortedNodes[i].asset;
    }

    // Neighbour pairs: only resources within the window of each other are compared (a sliding window
    // over the time order), and never two resources of one asset. Two passes (count, then fill) build
    // the adjacency lists in place.
    const int threshold = int(near.hammingThreshold);
    auto forEachPair = [&](auto&& visit) {
        for (std::uint32_t i = 0; i < n; ++i) {
            const Node& a = sortedNodes[i];
            const std::uint32_t last = std::min(n - 1, i + kMaxNeighboursEachSide);
            for (std::uint32_t j = i + 1; j <= last && sortedNodes[j].time - a.time <= near.windowSeconds; ++j) {
                const Node& b = sortedNodes[j];
                if (a.asset == b.asset) continue;
                const int distance =
                    frameDistance(a.hash, records[a.record].views, b.hash, records[b.record].views, threshold);
                if (distance <= threshold) visit(i, j, distance);
            }
        }
    };
    std::vector<std::uint32_t> offsets(n + 1, 0);
    forEachPair([&](std::uint32_t i, std::uint32_t j, int) {
        ++offsets[i + 1];
        ++offsets[j + 1];
    });
    for (std::uint32_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    if (offsets[n] == 0) return;
    std::vector<Neighbour> adjacency(offsets[n]);
    {
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        forEachPair([&](std::uint32_t i, std::uint32_t j, int distance) {
            adjacency[fill[i]++] = {j, std::uint8_t(distance)};
            adjacency[fill[j]++] = {i, std::uint8_t(distance)};
        });
    }
    sortedNodes.clear();
    sortedNodes.shrink_to_fit();

    std::vector<std::uint32_t> degree(n);
    for (std::uint32_t i = 0; i < n; ++i) degree[i] = offsets[i + 1] - offsets[i];
    std::vector<bool> taken(n, false);
    // Max-heap on degree, then the earliest node; stale entries are skipped when popped.
    using Entry = std::pair<std::uint32_t, std::uint32_t>;
    auto lower = [](const Entry& x, const Entry& y) {
        return x.first != y.first ? x.first < y.first : x.second > y.second;
    };
    std::priority_queue<Entry, std::vector<Entry>, decltype(lower)> heap(lower);

    auto release = [&](std::uint32_t node) {
        taken[node] = true;
        for (std::uint32_t k = offsets[node]; k < offsets[node + 1]; ++k) {
            std::uint32_t other = adjacency[k].node;
            if (!taken[other] && degree[other] > 0) {
                --degree[other];
                if (degree[other] > 0) heap.push({degree[other], other});
            }
        }
    };

    struct Formed {
        std::uint32_t anchor;
        std::vector<SimilarMember> members;
    };
    std::vector<Formed> formed;
    std::vector<Neighbour> candidates;
    std::vector<std::uint32_t> assetsInGroup;
    std::vector<std::uint32_t> groupNodes;
    // Choices in one connected set of neighbours never affect another, so each set is settled on its
    // own with a small heap (the same result as one heap over all, and far kinder to the cache).
    std::vector<bool> visited(n, false);
    std::vector<std::uint32_t> stack;
    for (std::uint32_t start = 0; start < n; ++start) {
        if (visited[start] || degree[start] == 0) continue;
        visited[start] = true;
        stack.assign(1, start);
        while (!stack.empty()) {
            std::uint32_t node = stack.back();
            stack.pop_back();
            heap.push({degree[node], node});
            for (std::uint32_t k = offsets[node]; k < offsets[node + 1]; ++k) {
                if (!visited[adjacency[k].node]) {
                    visited[adjacency[k].node] = true;
                    stack.push_back(adjacency[k].node);
                }
            }
        }
        while (!heap.empty()) {
            auto [count, anchor] = heap.top();
            heap.pop();
            if (taken[anchor] || count != degree[anchor] || count == 0) continue;
            candidates.clear();
            for (std::uint32_t k = offsets[anchor]; k < offsets[anchor + 1]; ++k) {
                if (!taken[adjacency[k].node]) candidates.push_back(adjacency[k]);
            }
            std::sort(candidates.begin(), candidates.end(), [](const Neighbour& x, const Neighbour& y) {
                return x.distance != y.distance ? x.distance < y.distance : x.node < y.node;
            });
            std::vector<SimilarMember> members{{nodes[anchor], 0}};
            groupNodes.assign(1, anchor);
            assetsInGroup.assign(1, assets[anchor]);
            bool otherBytes = false;
            for (const Neighbour& c : candidates) {
                if (std::find(assetsInGroup.begin(), assetsInGroup.end(), assets[c.node]) != assetsInGroup.end()) continue;
                assetsInGroup.push_back(assets[c.node]);
                members.push_back({nodes[c.node], c.distance});
                groupNodes.push_back(c.node);
                if (records[nodes[c.node]].digestId != records[nodes[anchor]].digestId) otherBytes = true;
            }
            if (!otherBytes) {
                release(anchor);  // only copies of the anchor: no Similar Moment
                continue;
            }
            for (std::uint32_t node : groupNodes) taken[node] = true;
            for (std::uint32_t node : groupNodes) {
                taken[node] = false;
                release(node);
            }
            // Members after the anchor were sorted by distance then time order (node index).
            formed.push_back({anchor, std::move(members)});
        }
    }
    std::sort(formed.begin(), formed.end(), [](const Formed& x, const Formed& y) { return x.anchor < y.anchor; });
    for (Formed& f : formed) result.similar.push_back(std::move(f.members));
}

}  // namespace

GroupingResult groupRecords(std::span<const GroupingRecord> records, const std::optional<NearSettings>& near) {
    GroupingResult result;
    formExactGroups(records, result);
    if (near) formSimilarGroups(records, *near, result);
    return result;
}

}  // namespace lumasift::engine
