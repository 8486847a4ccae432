#pragma once
// Forming groups from per-resource facts alone (no I/O), shared by the snapshot run and the index
// session's finalize.
//
// Exact Copy: one group per digest held by at least two resources of at least two distinct assets;
// members in position order, groups ordered by their first member's position.
//
// Similar Moment: a group has an anchor; every other member lies within the Hamming threshold of the
// anchor (by frameDistance: the canonical hashes, or for frames that look alike, two compatible views)
// and within the window of the anchor's capture time, and all members belong to distinct
// assets. Anchoring (rather than chaining pairs) keeps a long burst from being joined through many
// small steps. Anchors are chosen greedily: the comparable resource with the most still-unassigned
// neighbours first (ties: earlier capture time, then lower position); it takes all of them (the
// closest per asset). A group of copies of the anchor alone is no Similar Moment (the Exact Copy group
// already shows it); such an anchor is retired. Each resource joins at most one similar group.
// Members: anchor first (distance 0), then by distance, capture time and position. Groups are ordered
// by their anchor's capture time and position. The result depends only on the records' content and
// positions, not on their order in the input. Each resource is compared only with the 128 nearest
// resources on either side in time order, which bounds time and memory for huge bursts.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "LumasiftStoreEngine/core/Request.h"
#include "LumasiftStoreEngine/imaging/PerceptualHash.h"

namespace lumasift::engine {

struct GroupingRecord {
    std::int64_t position = 0;   // request index or ingest slot; unique
    std::uint32_t digestId = 0;  // equal ids mean identical bytes
    std::uint32_t assetId = 0;   // equal ids mean the same asset
    bool comparable = false;     // capture time known and perceptual hash taken
    std::int64_t captureTime = 0;
    std::uint64_t hash = 0;
    ViewHashes views{};
};

struct SimilarMember {
    std::uint32_t record = 0;  // index into the records
    int distance = 0;          // Hamming distance to the anchor's hash
};

struct GroupingResult {
    std::vector<std::vector<std::uint32_t>> exact;
    std::vector<std::vector<SimilarMember>> similar;
    std::vector<std::uint32_t> copies;  // per record: how many records share its digest
};

GroupingResult groupRecords(std::span<const GroupingRecord> records, const std::optional<NearSettings>& near);

}  // namespace lumasift::engine
