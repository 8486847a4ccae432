/*
 * Builds the inputs that the engine tests feed in and carries out the calls they judge. A resource
 * description and its file are made together, so digest and size describe the bytes just written.
 * The fixture images are painted pixel by pixel and turned into PNG bytes in memory, and the same
 * index t picks the metadata that goes with them. A call puts its request into a temporary file,
 * hands the engine the descriptor and parses the reply body.
 */
#include "tests/engine/EngineTestSupport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include <png.h>

#include "platform/core/Hex.h"
#include "StoreCore/Review/PreviewReport.h"

namespace lumasift::engine::testing {

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("write failed");
}

// A file that cannot be opened reads as an empty string, not as an error. Reading runs to the end
// of the stream without asking for a size, so it also works on /proc files, which report a size of
// zero.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

Json completeMetadata(const std::string& captureDate) {
    return {{"knownFields",
             {"favorite", "edited", "raw", "livePhoto", "albums", "captureDate", "location", "dimensions", "title",
              "keywords"}},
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

// The digest and the size come from the bytes passed in, not from the file, so a test that
// rewrites the file afterwards holds a resource that no longer matches it.
Json resourceFor(const std::string& dir, const std::string& assetID, const std::string& cachePath,
                 const std::string& bytes, Json metadata) {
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
    // libpng reports an error by jumping back here, where setjmp then returns non-zero; the write
    // struct is freed before the exception leaves. The jump target has to be set before the
    // writing calls below.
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
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(rgb.data() + std::size_t(y) * std::size_t(width) * 3));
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
        // Tiles are 12 pixels wide and 10 high: (0, 0) gives 0 + 0 and the light colour, (12, 0)
        // gives 1 + 0 and the dark one.
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 128; ++x) put(rgb, x, y, ((x / 12 + y / 10) % 2 == 1) ? c1 : c2);
        return encodePng(128, 96, rgb);
    }
    int cx = t == 1 ? 50 : 48;
    Colour light = t == 0 ? c2 : (t == 1 ? Colour{0.82, 0.57, 0.25} : Colour{0.80, 0.57, 0.25});
    Colour dark = t == 0 ? c1 : (t == 1 ? Colour{0.12, 0.25, 0.31} : Colour{0.12, 0.23, 0.31});
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 128; ++x) {
            // The disc reaches 26 pixels from its centre along an axis, as 26² = 676 is within 699
            // and 27² = 729 is not. Outside it the picture is dark, except for a light rectangle
            // from column 84 and row 66 on.
            bool inDisc = (x - cx) * (x - cx) + (y - 43) * (y - 43) <= 699;
            Colour c = inDisc ? light : (x < 84 ? dark : (y <= 65 ? dark : light));
            put(rgb, x, y, c);
        }
    }
    return encodePng(128, 96, rgb);
}

Json nearFixtureMetadata(int t) {
    char date[32];
    // Asset 4 is taken 570 s after asset 3, outside the 180 s window that the index tests use.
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

std::string validateReport(const Json& report) {
    try {
        previewReportFromJson(report).validate();
        return "";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The file's name is unlinked while the descriptor stays open, so nothing is left in /tmp once it
// is closed. Writing leaves the offset at the end, hence the seek back to the first byte before
// the engine gets the descriptor.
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
    // A variable that is set wins over LUMASIFT_ENGINE_EXECUTABLE, even when its value is empty.
    if (const char* dir = std::getenv("LUMASIFT_BINARY_DIR")) {
        return std::string(dir) +
               "/Lumasift.app/Contents/Helpers/LumasiftStoreEngine.app/Contents/MacOS/LumasiftStoreEngine";
    }
    return LUMASIFT_ENGINE_EXECUTABLE;
}

}  // namespace lumasift::engine::testing
