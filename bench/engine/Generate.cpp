// The photo set: per scene a 12-megapixel JPEG with an exact copy and near duplicates (recompressed,
// 50% resized, brighter, cropped, and a change of format to PNG or HEIC) taken within the window;
// the same kinds of near duplicates taken far outside it; and a different scene within the window.
// Scene clusters lie 150 s apart, so neighbouring scenes are hard negatives for each other too.
// Per scene also a hand-held burst of another scene within the window: a reference frame and frames
// panned 2–8 % each way, zoomed 3–8 % in or out, tilted 1–3 degrees and combinations of two, all cut
// from one larger render; beside it the same places with other content (same background, light and
// horizon, other shapes), which the engine must keep apart.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "bench/engine/Bench.h"
#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"

namespace lumasift::bench {
namespace {

using namespace lumasift::engine::synth;

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;
constexpr std::int64_t kEpoch = 1772352000;  // 2026-03-01T08:00:00Z
constexpr std::int64_t kSceneSpacing = 150;
constexpr std::int64_t kLateOffset = 1'000'000;
constexpr std::int64_t kLateSpacing = 400;
constexpr std::int64_t kBurstStart = 40;
constexpr std::int64_t kBurstSpacing = 2;

struct BurstFrame {
    const char* name;
    const char* kind;
    double panX, panY, zoom, degrees;
};

// Pans in frame widths and heights (positive: right, down), zoom above 1 is closer.
constexpr BurstFrame kBurst[] = {
    {"reference", "burstReference", 0, 0, 1, 0},
    {"pan-left-2", "pan", -0.02, 0, 1, 0},
    {"pan-right-2", "pan", 0.02, 0, 1, 0},
    {"pan-up-2", "pan", 0, -0.02, 1, 0},
    {"pan-down-2", "pan", 0, 0.02, 1, 0},
    {"pan-left-4", "pan", -0.04, 0, 1, 0},
    {"pan-right-4", "pan", 0.04, 0, 1, 0},
    {"pan-up-4", "pan", 0, -0.04, 1, 0},
    {"pan-down-4", "pan", 0, 0.04, 1, 0},
    {"pan-left-6", "pan", -0.06, 0, 1, 0},
    {"pan-right-6", "pan", 0.06, 0, 1, 0},
    {"pan-up-6", "pan", 0, -0.06, 1, 0},
    {"pan-down-6", "pan", 0, 0.06, 1, 0},
    {"pan-left-8", "pan", -0.08, 0, 1, 0},
    {"pan-right-8", "pan", 0.08, 0, 1, 0},
    {"pan-up-8", "pan", 0, -0.08, 1, 0},
    {"pan-down-8", "pan", 0, 0.08, 1, 0},
    {"zoom-in-3", "zoom", 0, 0, 1.03, 0},
    {"zoom-out-4", "zoom", 0, 0, 1 / 1.04, 0},
    {"zoom-in-5", "zoom", 0, 0, 1.05, 0},
    {"zoom-out-6", "zoom", 0, 0, 1 / 1.06, 0},
    {"zoom-in-7", "zoom", 0, 0, 1.07, 0},
    {"zoom-out-8", "zoom", 0, 0, 1 / 1.08, 0},
    {"zoom-in-8", "zoom", 0, 0, 1.08, 0},
    {"tilt-1", "tilt", 0, 0, 1, 1},
    {"tilt-minus-1", "tilt", 0, 0, 1, -1},
    {"tilt-2", "tilt", 0, 0, 1, 2},
    {"tilt-minus-2", "tilt", 0, 0, 1, -2},
    {"tilt-3", "tilt", 0, 0, 1, 3},
    {"tilt-minus-3", "tilt", 0, 0, 1, -3},
    {"pan-right-4-up-4", "panPan", 0.04, -0.04, 1, 0},
    {"pan-left-6-down-4", "panPan", -0.06, 0.04, 1, 0},
    {"pan-right-4-zoom-in-5", "panZoom", 0.04, 0, 1.05, 0},
    {"pan-up-6-zoom-out-4", "panZoom", 0, -0.06, 1 / 1.04, 0},
    {"pan-left-4-tilt-2", "panTilt", -0.04, 0, 1, 2},
    {"pan-down-6-tilt-minus-1", "panTilt", 0, 0.06, 1, -1},
    {"zoom-in-6-tilt-3", "zoomTilt", 0, 0, 1.06, 3},
    {"zoom-out-4-tilt-minus-2", "zoomTilt", 0, 0, 1 / 1.04, -2},
};

std::string isoDate(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(kEpoch + seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

int generate(const Options& options) {
    if (options.directory.empty()) throw std::runtime_error("--dir is required");
    const std::string photos = options.directory + "/photos";
    ::mkdir(options.directory.c_str(), 0755);
    ::mkdir(photos.c_str(), 0755);
    const auto start = std::chrono::steady_clock::now();
    std::mutex lock;
    Json files = Json::array();
    std::uint64_t totalBytes = 0;
    auto add = [&](const std::string& name, const Bytes& bytes, int scene, const std::string& kind, std::int64_t at,
                   bool clustered) {
        writeFile(photos + "/" + name, bytes);
        std::lock_guard<std::mutex> guard(lock);
        totalBytes += bytes.size();
        files.push_back({{"name", name},
                         {"scene", scene},
                         {"kind", kind},
                         {"captureSeconds", at},
                         {"captureDate", isoDate(at)},
                         {"cluster", clustered ? "scene-" + std::to_string(scene) : ""}});
    };
    auto addBurst = [&](const std::string& name, const Bytes& bytes, int scene, const std::string& kind, std::int64_t at) {
        add(name, bytes, scene, kind, at, false);
        std::lock_guard<std::mutex> guard(lock);
        files.back()["cluster"] = "burst-" + std::to_string(scene);
    };
    const bool heic = heifEncoderAvailable();
    parallelFor(static_cast<std::size_t>(options.scenes), threadCount(options), [&](std::size_t index) {
        const int s = static_cast<int>(index);
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "s%03d-", s);
        const std::string p = prefix;
        const std::int64_t t0 = s * kSceneSpacing;
        const std::int64_t late = kLateOffset + s * kSceneSpacing;
        const RgbImage photo = makePhoto(kWidth, kHeight, 1000u + static_cast<std::uint32_t>(s));
        const Bytes original = encodeJpeg(photo, 92);
        add(p + "original.jpg", original, s, "original", t0, true);
        add(p + "exact-copy.jpg", original, s, "exactCopy", t0 + 3, true);
        add(p + "recompressed.jpg", encodeJpeg(photo, 75), s, "recompressed", t0 + 6, true);
        add(p + "late-recompressed.jpg", encodeJpeg(photo, 74), s, "lateRecompressed", late, false);
        {
            const RgbImage half = resizeArea(photo, kWidth / 2, kHeight / 2);
            add(p + "resized.jpg", encodeJpeg(half, 90), s, "resized", t0 + 9, true);
            add(p + "late-resized.jpg", encodeJpeg(half, 89), s, "lateResized", late + kLateSpacing, false);
        }
        {
            const RgbImage brighter = addBrightness(photo, 10);
            add(p + "brighter.jpg", encodeJpeg(brighter, 92), s, "brighter", t0 + 12, true);
            add(p + "late-brighter.jpg", encodeJpeg(brighter, 91), s, "lateBrighter", late + 2 * kLateSpacing, false);
        }
        {
            const int dx = kWidth * 3 / 100, dy = kHeight * 3 / 100;
            const RgbImage cropped = crop(photo, dx, dy, kWidth - 2 * dx, kHeight - 2 * dy);
            add(p + "cropped.jpg", encodeJpeg(cropped, 92), s, "cropped", t0 + 15, true);
            add(p + "late-cropped.jpg", encodeJpeg(cropped, 91), s, "lateCropped", late + 3 * kLateSpacing, false);
        }
        if (s % 2 == 1 && heic) {
            // As phones write them: with a small embedded thumbnail.
            add(p + "format.heic", encodeHeic(photo, 80, 320, true), s, "heic", t0 + 18, true);
            add(p + "late-format.heic", encodeHeic(photo, 78, 320, true), s, "lateHeic", late + 4 * kLateSpacing, false);
        } else {
            add(p + "format.png", encodePng(photo), s, "png", t0 + 18, true);
            add(p + "late-format.png", encodePng(photo, true), s, "latePng", late + 4 * kLateSpacing, false);
        }
        add(p + "other-scene.jpg", encodeJpeg(makePhoto(kWidth, kHeight, 5000u + static_cast<std::uint32_t>(s)), 92), s,
            "otherScene", t0 + 30, false);
        {
            // Room for an 8 % pan plus an 8 % zoom out, or a 3 degree tilt plus a 6 % pan.
            const std::uint32_t burstSeed = 9000u + static_cast<std::uint32_t>(s);
            const RgbImage scene = makePhoto(kWidth * 5 / 4, kHeight * 5 / 4, burstSeed);
            std::int64_t at = t0 + kBurstStart;
            for (const BurstFrame& f : kBurst) {
                const RgbImage frame = cameraView(scene, kWidth, kHeight, f.panX, f.panY, f.zoom, f.degrees);
                addBurst(p + "burst-" + f.name + ".jpg", encodeJpeg(frame, 90), s, f.kind, at);
                at += kBurstSpacing;
            }
            // The same places with other content, inside the same window.
            add(p + "same-place-burst-a.jpg", encodeJpeg(makePhoto(kWidth, kHeight, burstSeed, 1, 1), 90), s, "samePlace",
                at, false);
            add(p + "same-place-burst-b.jpg", encodeJpeg(makePhoto(kWidth, kHeight, burstSeed, 1, 2), 90), s, "samePlace",
                at + 2, false);
            add(p + "same-place-original.jpg",
                encodeJpeg(makePhoto(kWidth, kHeight, 1000u + static_cast<std::uint32_t>(s), 1, 3), 90), s, "samePlace",
                at + 4, false);
        }
    });
    std::sort(files.begin(), files.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    const Json truth = {{"windowSeconds", 180},     {"hammingThreshold", 10}, {"width", kWidth}, {"height", kHeight},
                        {"scenes", options.scenes}, {"heic", heic},           {"files", files}};
    const std::string text = truth.dump(1);
    writeFile(options.directory + "/ground-truth.json", asBytes(text));
    std::printf("generated %zu files, %.1f MB, %d scenes, in %.1f s%s\n", files.size(), totalBytes / 1e6, options.scenes,
                secondsSince(start), heic ? "" : " (no HEVC encoder: PNG in place of HEIC)");
    return 0;
}

}  // namespace lumasift::bench
