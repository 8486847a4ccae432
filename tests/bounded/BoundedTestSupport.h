#pragma once
// The bounded tests' shared ground: the real engine from the build's bundle folder, a scripted engine
// that records what it was asked, report replies, and one small original in a cache folder.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Lumasift_Direct/Bounded/ControlledCopyGuard.h"
#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "Lumasift_Direct/Engine/LibraryEngineBridge.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift::testing {

// python3: hashlib.sha256(b"bounded test original").hexdigest(); 21 bytes.
inline constexpr const char* kOriginalText = "bounded test original";
inline constexpr const char* kOriginalDigest = "143747e5a6a91f0c517ac84bc3f7103643756adf2b9688dce682b54623ed0f52";

inline EngineHost builtEngine() {
    EngineHost host;
    host.bundle = std::filesystem::path(LUMASIFT_BUILD_DIR) / "Lumasift.app";
    host.killGrace = std::chrono::milliseconds(500);
    return host;
}

inline ControlledCopyGuard::EngineRun realEngine() {
    return [host = builtEngine()](const PhotoScanSnapshot& snapshot, const std::filesystem::path& cacheRoot,
                                  concurrency::CancellationToken cancel) {
        return runEngineSnapshot(host, snapshot, cacheRoot, false, std::move(cancel));
    };
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The original kOriginalText written into folder as "first.jpg", described under alias.
inline PhotoResourceSnapshot writtenOriginal(const std::filesystem::path& folder, const std::string& alias = "TEST-001") {
    writeText(folder / "first.jpg", kOriginalText);
    PhotoResourceSnapshot resource;
    resource.assetID = alias;
    resource.resourceID = "original";
    resource.cachePath = "first.jpg";
    resource.sha256 = kOriginalDigest;
    resource.byteCount = 21;
    resource.metadata.knownFields = {"favorite", "edited"};
    resource.metadata.favorite = false;
    resource.metadata.edited = false;
    return resource;
}

// A reply as the engine sends it for a report.
inline json::Json replyOf(const PreviewReport& report) { return json::parse(toJson(report).dump()); }

// The reply for the guard's pair: one exact group of the two resources with the given decision.
inline json::Json pairReply(const PhotoScanSnapshot& snapshot, PreviewDecision decision, int groups = 1) {
    PreviewReport report;
    report.resourceCount = static_cast<std::int64_t>(snapshot.resources.size());
    report.assetCount = report.resourceCount;
    for (int g = 0; g < groups; ++g) {
        PreviewGroup group;
        group.sha256 = g == 0 ? snapshot.resources.front().sha256 : std::string(64, 'a');
        group.matchScope = std::string(kExactMatchScope);
        for (const auto& resource : snapshot.resources) {
            PreviewMember member;
            member.assetID = resource.assetID;
            member.resourceID = resource.resourceID;
            member.cachePath = resource.cachePath;
            member.byteCount = resource.byteCount;
            group.members.push_back(member);
        }
        group.decision = decision;
        report.exactResourceGroups.push_back(group);
    }
    return replyOf(report);
}

// An engine whose runs are answered by a script, one step per run; every run is recorded, together
// with whether the controlled copy existed at that moment and what it held.
class ScriptedEngine {
public:
    using Step = std::function<json::Json(const PhotoScanSnapshot& snapshot)>;

    explicit ScriptedEngine(std::vector<Step> steps) : steps_(std::move(steps)) {}

    ControlledCopyGuard::EngineRun run() {
        return [this](const PhotoScanSnapshot& snapshot, const std::filesystem::path& cacheRoot,
                      concurrency::CancellationToken) {
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = snapshots.size();
                snapshots.push_back(snapshot);
                copies.push_back(readText(cacheRoot / ControlledCopyGuard::kCopyName));
            }
            if (index >= steps_.size()) throw std::logic_error("the engine ran more often than scripted");
            return steps_[index](snapshot);
        };
    }

    std::vector<PhotoScanSnapshot> snapshots;
    std::vector<std::string> copies;

private:
    std::mutex mutex_;
    std::vector<Step> steps_;
};

}  // namespace lumasift::testing
