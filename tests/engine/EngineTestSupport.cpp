#include "tests/engine/EngineTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include <png.h>

#include "platform/core/Hex.h"

namespace lumasift::engine::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "engine-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("write failed");
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

Json completeMetadata(const std::string& captureDate) {
    return {{"knownFields", {"favorite", "edited", "raw", "livePhoto", "albums", "captureDate", "location", "dimensions", "title", "keywords"}},
            {"favorite", false},
            {"edited", false},
            {"raw", false},
            {"livePhoto", false},
            {"albums", Json::array()},
            {"keywords", Json::array()},
            {"captureDate", captureDate},
            {"width", 128},
            {"height", 96}};
}

Json resourceFor(const std::string& dir, const std::string& assetID, const std::string& cachePath, const std::string& bytes, Json metadata) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/" + cachePath).parent_path());
    writeFile(dir + "/" + cachePath, bytes);
    return {{"assetID", assetID},
            {"resourceID", "original"},
            {"cachePath", cachePath},
            {"sha256", sha256Hex(bytes)},
            {"byteCount", std::int64_t(bytes.size())},
            {"metadata", std::move(metadata)}};
}

std::string encodePng(int width, int height, const std::vector<std::uint8_t>& rgb) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::string out;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("png encode failed");
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(rgb.data() + std::size_t(y) * std::size_t(width) * 3));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string nearFixturePng(int t) {
    struct Colour {
        double r, g, b;
    };
    auto put = [](std::vector<std::uint8_t>& rgb, int x, int y, Colour c) {
        std::size_t at = (std::size_t(y) * 128 + std::size_t(x)) * 3;
        rgb[at] = std::uint8_t(std::lround(c.r * 255));
        rgb[at + 1] = std::uint8_t(std::lround(c.g * 255));
        rgb[at + 2] = std::uint8_t(std::lround(c.b * 255));
    };
    std::vector<std::uint8_t> rgb(128 * 96 * 3);
    const Colour c1{0.12, 0.21, 0.31}, c2{0.78, 0.57, 0.25};
    if (t == 2 || t == 3) {
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 128; ++x) put(rgb, x, y, ((x / 12 + y / 10) % 2 == 1) ? c1 : c2);
        return encodePng(128, 96, rgb);
    }
    int cx = t == 1 ? 50 : 48;
    Colour light = t == 0 ? c2 : (t == 1 ? Colour{0.82, 0.57, 0.25} : Colour{0.80, 0.57, 0.25});
    Colour dark = t == 0 ? c1 : (t == 1 ? Colour{0.12, 0.25, 0.31} : Colour{0.12, 0.23, 0.31});
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 128; ++x) {
            bool inDisc = (x - cx) * (x - cx) + (y - 43) * (y - 43) <= 699;
            Colour c = inDisc ? light : (x < 84 ? dark : (y <= 65 ? dark : light));
            put(rgb, x, y, c);
        }
    }
    return encodePng(128, 96, rgb);
}

Json nearFixtureMetadata(int t) {
    char date[32];
    if (t < 4) {
        std::snprintf(date, sizeof date, "2026-01-01T00:00:%02dZ", t * 10);
    } else {
        std::snprintf(date, sizeof date, "2026-01-01T00:10:00Z");
    }
    return {{"knownFields", {"favorite", "edited", "raw", "livePhoto", "albums", "captureDate", "location", "dimensions"}},
            {"favorite", t == 1},
            {"edited", false},
            {"raw", false},
            {"livePhoto", false},
            {"albums", t == 1 ? Json::array({"private-synthetic-album"}) : Json::array()},
            {"captureDate", date},
            {"width", 128},
            {"height", 96}};
}

namespace {

bool isInt(const Json& v) { return v.is_number_integer(); }

std::string checkMissingRule(const Json& group) {
    bool anyMissing = false;
    for (const Json& m : group["members"]) anyMissing = anyMissing || !m["missingMetadata"].empty();
    if (anyMissing && (group["decision"]["risk"] != "unknown" || group["decision"]["recommended_action"] != "keep_both")) {
        return "missing-metadata rule";
    }
    return "";
}

}  // namespace

std::string validateReport(const Json& r) {
    // Decoding: required keys and types.
    for (auto key : {"schemaVersion", "resourceCount", "assetCount"}) {
        if (!r.contains(key) || !isInt(r[key])) return std::string("decode: ") + key;
    }
    for (auto key : {"ok", "photosMutationPerformed", "storeKitInvoked", "networkRequests"}) {
        if (!r.contains(key) || !r[key].is_boolean()) return std::string("decode: ") + key;
    }
    if (!r.contains("exactResourceGroups") || !r["exactResourceGroups"].is_array()) return "decode: exactResourceGroups";
    Json similar = r.value("similarGroups", Json::array());
    auto groupsOk = [](const Json& list) {
        for (const Json& g : list) {
            if (!g["sha256"].is_string() || !g["matchScope"].is_string() || !g["assetDuplicatesVerified"].is_boolean() ||
                !g["members"].is_array() || !g["decision"]["risk"].is_string() || !g["decision"]["can_auto_queue"].is_boolean() ||
                !g["decision"]["recommended_action"].is_string()) {
                return false;
            }
            for (const Json& m : g["members"]) {
                if (!m["assetID"].is_string() || !m["resourceID"].is_string() || !m["cachePath"].is_string() || !isInt(m["byteCount"]) ||
                    !m["missingMetadata"].is_array()) {
                    return false;
                }
                if (m.contains("distance") && !isInt(m["distance"])) return false;
                if (m.contains("exactCopyCount") && !isInt(m["exactCopyCount"])) return false;
            }
        }
        return true;
    };
    if (!groupsOk(r["exactResourceGroups"]) || !groupsOk(similar)) return "decode: group shape";
    // Validation, in the application's order.
    if (r["schemaVersion"] != 1) return "schemaVersion";
    if (r["ok"] != true) return "ok";
    if (r["assetCount"].get<std::int64_t>() < 0 || r["assetCount"].get<std::int64_t>() > r["resourceCount"].get<std::int64_t>()) return "counts";
    if (r["photosMutationPerformed"] != false || r["storeKitInvoked"] != false || r["networkRequests"] != false) return "flags";
    std::set<std::string> ids;
    for (const Json& g : r["exactResourceGroups"]) {
        if (!ids.insert(g["sha256"].get<std::string>()).second) return "exact ids distinct";
        if (g["matchScope"] != "original_resource_bytes" || g["assetDuplicatesVerified"] != false || g["decision"]["can_auto_queue"] != false) return "exact scope";
        if (g["members"].size() < 2) return "exact members";
        std::set<std::string> assets;
        for (const Json& m : g["members"]) {
            assets.insert(m["assetID"].get<std::string>());
            if (m["byteCount"].get<std::int64_t>() < 1) return "exact byteCount";
        }
        if (assets.size() < 2) return "exact assets";
        if (auto e = checkMissingRule(g); !e.empty()) return e;
    }
    for (const Json& g : similar) {
        if (!ids.insert(g["sha256"].get<std::string>()).second) return "all ids distinct";
    }
    if (r.contains("nearSkipped")) {
        for (auto& [key, count] : r["nearSkipped"].items()) {
            if (key != "capture_time_unknown" && key != "image_decode_or_pixel_budget") return "nearSkipped key";
            if (!isInt(count) || count.get<std::int64_t>() < 0 || count.get<std::int64_t>() > r["resourceCount"].get<std::int64_t>()) return "nearSkipped count";
        }
    }
    if (!similar.empty()) {
        if (!r.contains("nearSettings")) return "nearSettings missing";
        const Json& near = r["nearSettings"];
        std::int64_t window = near["windowSeconds"], threshold = near["hammingThreshold"];
        if (window < 1 || window > 3600 || threshold < 0 || threshold > 64) return "nearSettings range";
        for (const Json& g : similar) {
            if (g["matchScope"] != "perceptual_image_and_capture_time" || g["assetDuplicatesVerified"] != false || g["decision"]["can_auto_queue"] != false) return "similar scope";
            if (!g.contains("nearSettings") || g["nearSettings"] != near) return "similar nearSettings";
            if (g["members"].size() < 2) return "similar members";
            std::set<std::string> assets;
            for (const Json& m : g["members"]) {
                if (!assets.insert(m["assetID"].get<std::string>()).second) return "similar assets";
                if (m["byteCount"].get<std::int64_t>() < 1) return "similar byteCount";
                if (!m.contains("resourceSHA256") || !isLowerHex64(m["resourceSHA256"].get<std::string>())) return "similar resourceSHA256";
                if (!m.contains("distance")) return "similar distance";
                std::int64_t d = m["distance"];
                if (d < 0 || d > threshold) return "similar distance range";
                if (!m.contains("similarity") || !m["similarity"].is_number()) return "similarity";
                if (std::fabs(m["similarity"].get<double>() - 100.0 * (1.0 - double(d) / 64.0)) > 0.051) return "similarity value";
            }
            if (auto e = checkMissingRule(g); !e.empty()) return e;
        }
    }
    return "";
}

Call runInProcess(const std::vector<std::string>& arguments, const std::string& request, const AnalysisOptions& options) {
    char name[] = "/tmp/engine-request-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) throw std::runtime_error("write failed");
    ::lseek(fd, 0, SEEK_SET);
    EngineReply reply = runEngine(arguments, fd, options);
    ::close(fd);
    return {reply.exitStatus, json::parse(reply.body)};
}

std::string engineExecutable() {
    if (const char* dir = std::getenv("LUMASIFT_BINARY_DIR")) {
        return std::string(dir) + "/Lumasift.app/Contents/Helpers/LumasiftStoreEngine.app/Contents/MacOS/LumasiftStoreEngine";
    }
    return LUMASIFT_ENGINE_EXECUTABLE;
}

}  // namespace lumasift::engine::testing
