#include "LumasiftStoreEngine/core/Grouping.h"

#include <algorithm>
#include <queue>
#include <tuple>

namespace lumasift::engine {
namespace {

void formExactGroups(std::span<const GroupingRecord> records, GroupingResult& result) {
    const std::uint32_t n = std::uint32_t(records.size());
    std::vector<std::uint32_t> order(n);
    for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::tie(records[a].digestId, records[a].position) < std::tie(records[b].digestId, records[b].position);
    });
    result.copies.assign(n, 1);
    for (std::uint32_t begin = 0; begin < n;) {
        std::uint32_t end = begin + 1;
        bool severalAssets = false;
        while (end < n && records[order[end]].digestId == records[order[begin]].digestId) {
            if (records[order[end]].assetId != records[order[begin]].assetId) severalAssets = true;
            ++end;
        }
        // Copies that all belong to one asset are not an Exact Copy group between assets.
        for (std::uint32_t i = begin; i < end; ++i) result.copies[order[i]] = end - begin;
        if (end - begin >= 2 && severalAssets) result.exact.emplace_back(order.begin() + begin, order.begin() + end);
        begin = end;
    }
    std::sort(result.exact.begin(), result.exact.end(),
              [&](const auto& a, const auto& b) { return records[a.front()].position < records[b.front()].position; });
}

struct Neighbour {
    std::uint32_t node;  // index into the time-sorted candidates
    std::uint8_t distance;
};

void formSimilarGroups(std::span<const GroupingRecord> records, const NearSettings& near, GroupingResult& result) {
    // Candidates sorted by (capture time, position): a total order on content.
    std::vector<std::uint32_t> nodes;
    for (std::uint32_t i = 0; i < records.size(); ++i) {
        if (records[i].comparable) nodes.push_back(i);
    }
    std::sort(nodes.begin(), nodes.end(), [&](std::uint32_t a, std::uint32_t b) {
        return std::tie(records[a].captureTime, records[a].position) < std::tie(records[b].captureTime, records[b].position);
    });
    const std::uint32_t n = std::uint32_t(nodes.size());
    if (n < 2) return;
    std::vector<std::int64_t> times(n);
    std::vector<std::uint64_t> hashes(n);
    std::vector<std::uint32_t> assets(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        times[i] = records[nodes[i]].captureTime;
        hashes[i] = records[nodes[i]].hash;
        assets[i] = records[nodes[i]].assetId;
    }

    // Neighbour pairs: only resources within the window of each other are compared (a sliding window
    // over the time order), and never two resources of one asset.
    struct Edge {
        std::uint32_t a, b;
        std::uint8_t distance;
    };
    std::vector<Edge> edges;
    const int threshold = int(near.hammingThreshold);
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t j = i + 1; j < n && times[j] - times[i] <= near.windowSeconds; ++j) {
            int distance = __builtin_popcountll(hashes[i] ^ hashes[j]);
            if (distance <= threshold && assets[i] != assets[j]) edges.push_back({i, j, std::uint8_t(distance)});
        }
    }
    if (edges.empty()) return;
    std::vector<std::uint32_t> offsets(n + 1, 0);
    for (const Edge& e : edges) {
        ++offsets[e.a + 1];
        ++offsets[e.b + 1];
    }
    for (std::uint32_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
    std::vector<Neighbour> adjacency(offsets[n]);
    {
        std::vector<std::uint32_t> fill(offsets.begin(), offsets.end() - 1);
        for (const Edge& e : edges) {
            adjacency[fill[e.a]++] = {e.b, e.distance};
            adjacency[fill[e.b]++] = {e.a, e.distance};
        }
    }
    edges.clear();
    edges.shrink_to_fit();

    std::vector<std::uint32_t> degree(n);
    for (std::uint32_t i = 0; i < n; ++i) degree[i] = offsets[i + 1] - offsets[i];
    std::vector<bool> taken(n, false);
    // Max-heap on degree, then the earliest node; stale entries are skipped when popped.
    using Entry = std::pair<std::uint32_t, std::uint32_t>;
    auto lower = [](const Entry& x, const Entry& y) { return x.first != y.first ? x.first < y.first : x.second > y.second; };
    std::priority_queue<Entry, std::vector<Entry>, decltype(lower)> heap(lower);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (degree[i] > 0) heap.push({degree[i], i});
    }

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
        std::vector<std::uint32_t> groupNodes{anchor};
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
