#pragma once
// The JSON pieces of every reply: members, groups, group descriptors, decisions and envelopes. Counts
// are written as JSON integers and the similarity as 100 × (1 − distance / 64), which is exact in
// binary for every distance.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumasiftStoreEngine/core/Request.h"
#include "platform/core/Crypto.h"

namespace lumasift::engine {

inline constexpr std::string_view kExactScope = "original_resource_bytes";
inline constexpr std::string_view kSimilarScope = "perceptual_image_and_capture_time";
// Every reply document is kept at or under this size; the application refuses larger ones.
inline constexpr std::size_t kDocumentCap = 8u * 1024 * 1024;

struct MemberFacts {
    std::string assetID;
    std::string resourceID;
    std::string cachePath;
    std::int64_t byteCount = 0;
    std::uint16_t missing = 0;
    crypto::Digest digest{};
    std::int64_t exactCopyCount = 1;
    std::optional<int> distance;  // similar groups only
};

Json memberJson(const MemberFacts& member);
// The engine advises nothing automatic: every group is "unknown" risk and "keep_both".
Json decisionJson();
Json nearSettingsJson(const NearSettings& settings);
// {"ok":false,"code","message"}
Json refusalJson(std::string_view code, std::string_view message);
// The common envelope of pages and batches: schemaVersion 1, ok, and the three flags false.
Json pageEnvelope();

// A similar group's id: SHA-256 of a domain-separated text over its members' digests and names,
// sorted, so it differs from every exact digest and from every other similar group.
std::string similarGroupId(const std::vector<MemberFacts>& members);

// A group's header fields without members (for a groups page add "memberCount").
Json groupHeaderJson(const std::string& id, bool similar, bool blockedByExact, const std::optional<NearSettings>& near);

// Serialised size of a value as the engine writes it.
std::string dumpJson(const Json& value);

}  // namespace lumasift::engine
