#include "LumasiftStoreEngine/core/ReportJson.h"

#include <algorithm>

#include "platform/core/Hex.h"

namespace lumasift::engine {

Json memberJson(const MemberFacts& member) {
    Json names = Json::array();
    for (auto& name : missingMetadataNames(member.missing)) names.push_back(std::move(name));
    Json value = {
        {"assetID", member.assetID},
        {"resourceID", member.resourceID},
        {"cachePath", member.cachePath},
        {"byteCount", member.byteCount},
        {"missingMetadata", std::move(names)},
        {"resourceSHA256", hexLower(member.digest)},
        {"exactCopyCount", member.exactCopyCount},
    };
    if (member.distance) {
        value["distance"] = *member.distance;
        value["similarity"] = 100.0 * (1.0 - double(*member.distance) / 64.0);
    }
    return value;
}

Json decisionJson() {
    return {{"risk", "unknown"}, {"can_auto_queue", false}, {"recommended_action", "keep_both"}};
}

Json nearSettingsJson(const NearSettings& settings) {
    return {{"windowSeconds", settings.windowSeconds}, {"hammingThreshold", settings.hammingThreshold}};
}

Json refusalJson(std::string_view code, std::string_view message) {
    return {{"ok", false}, {"code", std::string(code)}, {"message", std::string(message)}};
}

Json pageEnvelope() {
    return {{"schemaVersion", 1}, {"ok", true}, {"photosMutationPerformed", false}, {"storeKitInvoked", false}, {"networkRequests", false}};
}

std::string similarGroupId(const std::vector<MemberFacts>& members) {
    std::vector<std::string> parts;
    parts.reserve(members.size());
    auto framed = [](std::string_view text) { return std::to_string(text.size()) + ":" + std::string(text); };
    for (const MemberFacts& m : members) parts.push_back(hexLower(m.digest) + framed(m.assetID) + framed(m.resourceID));
    std::sort(parts.begin(), parts.end());
    std::string text = "lumasift-similar-moment-group-v1\n";
    for (const auto& part : parts) text += part + "\n";
    return sha256Hex(text);
}

Json groupHeaderJson(const std::string& id, bool similar, bool blockedByExact, const std::optional<NearSettings>& near) {
    Json value = {
        {"sha256", id},
        {"matchScope", similar ? kSimilarScope : kExactScope},
        {"assetDuplicatesVerified", false},
        {"decision", decisionJson()},
    };
    if (similar) {
        value["blockedByExact"] = blockedByExact;
        if (near) value["nearSettings"] = nearSettingsJson(*near);
    }
    return value;
}

std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
}

}  // namespace lumasift::engine
