// The sample library: generated photos with known exact copies and near duplicates, so that a person
// (or a benchmark, with a larger count) can try the duplicate review without their own photos.
#include <png.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <random>

#include "platform/photos/LibraryEditor.h"

namespace lumasift::photos {

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// 2021-05-04T12:00:00Z: the sample's first capture time.
constexpr double kEpoch = 1620129600.0;

struct Scene {
    std::uint64_t seed = 0;
};

// RGB pixels of a scene: a two-colour gradient with a few discs and bars, all drawn from the seed.
// `shift` brightens every pixel a little, which is what a near duplicate is made of.
Bytes renderScene(const Scene& scene, int shift) {
    std::mt19937_64 random(scene.seed);
    auto channel = [&] { return static_cast<int>(random() % 256); };
    int top[3] = {channel(), channel(), channel()};
    int bottom[3] = {channel(), channel(), channel()};
    struct Disc {
        double x, y, r;
        int rgb[3];
    };
    struct Bar {
        int x0, y0, x1, y1;
        int rgb[3];
    };
    std::vector<Disc> discs(4);
    for (auto& d : discs) {
        d.x = static_cast<double>(random() % kWidth);
        d.y = static_cast<double>(random() % kHeight);
        d.r = 15.0 + static_cast<double>(random() % 60);
        for (int& c : d.rgb) c = channel();
    }
    std::vector<Bar> bars(3);
    for (auto& b : bars) {
        b.x0 = static_cast<int>(random() % kWidth);
        b.y0 = static_cast<int>(random() % kHeight);
        b.x1 = b.x0 + 20 + static_cast<int>(random() % 120);
        b.y1 = b.y0 + 10 + static_cast<int>(random() % 50);
        for (int& c : b.rgb) c = channel();
    }
    Bytes pixels(static_cast<std::size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            int rgb[3];
            for (int c = 0; c < 3; ++c) rgb[c] = top[c] + (bottom[c] - top[c]) * y / (kHeight - 1);
            for (const auto& b : bars) {
                if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) std::memcpy(rgb, b.rgb, sizeof rgb);
            }
            for (const auto& d : discs) {
                double dx = x - d.x, dy = y - d.y;
                if (dx * dx + dy * dy <= d.r * d.r) std::memcpy(rgb, d.rgb, sizeof rgb);
            }
            auto* p = &pixels[(static_cast<std::size_t>(y) * kWidth + x) * 3];
            for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(rgb[c] + shift, 0, 255));
        }
    }
    return pixels;
}

Bytes encodeJpeg(const Bytes& rgb, int quality) {
    tjhandle handle = tjInitCompress();
    if (!handle) fail(PhotoLibraryError::ioFailure, "cannot start the JPEG encoder");
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(handle, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &out, &size, TJSAMP_420, quality,
                         TJFLAG_ACCURATEDCT);
    Bytes bytes;
    if (rc == 0) bytes.assign(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    if (rc != 0) fail(PhotoLibraryError::ioFailure, "cannot encode a JPEG");
    return bytes;
}

Bytes encodePng(const Bytes& rgb) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
        fail(PhotoLibraryError::ioFailure, "cannot size a PNG");
    }
    Bytes bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), 0, nullptr)) {
        fail(PhotoLibraryError::ioFailure, "cannot encode a PNG");
    }
    bytes.resize(size);
    return bytes;
}

struct Planned {
    std::string fileName;
    std::string role;
    std::string groupOf;
    Bytes bytes;
    std::string uti;
    double created = 0;
    bool hidden = false;
    bool favorite = false;
};

// One group of the pattern, starting at `time`: a base photo and what duplicates it.
void planGroup(std::vector<Planned>& out, std::size_t group, std::uint64_t seed, double time) {
    Scene scene{seed * 1000003u + group};
    const std::string base = "IMG_" + std::to_string(1000 + group * 10);
    auto jpeg = encodeJpeg(renderScene(scene, 0), 92);
    switch (group % 6) {
        case 0:  // a photo and an exact copy of it (same bytes), imported a day later
            out.push_back({base + ".JPG", "unique", "", jpeg, "public.jpeg", time});
            out.push_back(
                {base + "_copy.JPG", "exact-copy", base + ".JPG", jpeg, "public.jpeg", time + 86400, false, true});
            break;
        case 1:  // a photo and a near duplicate taken 40 seconds later
            out.push_back({base + ".JPG", "unique", "", jpeg, "public.jpeg", time});
            out.push_back({base + "_b.JPG", "near-duplicate", base + ".JPG", encodeJpeg(renderScene(scene, 6), 80),
                           "public.jpeg", time + 40});
            break;
        case 2:  // a near duplicate taken 10 minutes later: outside the 180-second window
            out.push_back({base + ".JPG", "unique", "", jpeg, "public.jpeg", time});
            out.push_back({base + "_later.JPG", "near-outside-window", base + ".JPG",
                           encodeJpeg(renderScene(scene, 6), 80), "public.jpeg", time + 600});
            break;
        case 3: {  // a PNG with an exact copy
            auto png = encodePng(renderScene(scene, 0));
            out.push_back({base + ".PNG", "unique", "", png, "public.png", time});
            out.push_back({base + "_copy.PNG", "exact-copy", base + ".PNG", png, "public.png", time + 5});
            break;
        }
        case 4:  // a photo alone, and a hidden copy of it that no fetch shows
            out.push_back({base + ".JPG", "unique", "", jpeg, "public.jpeg", time});
            out.push_back({base + "_hidden.JPG", "hidden", base + ".JPG", jpeg, "public.jpeg", time + 1, true});
            break;
        default:  // a photo alone
            out.push_back({base + ".JPG", "unique", "", jpeg, "public.jpeg", time});
            break;
    }
}

}  // namespace

std::vector<SampleAsset> makeSampleLibrary(const std::filesystem::path& folder, const SampleOptions& options) {
    const std::size_t wanted = options.count == 0 ? 12 : options.count;
    // Photos are made and stored a batch at a time, so a large count never holds every photo in memory.
    constexpr std::size_t kBatch = 512;
    auto editor = LibraryEditor::create(folder);
    editor.setAuthorization(AuthorizationStatus::authorized);
    std::vector<SampleAsset> made;
    made.reserve(wanted);
    std::size_t group = 0;
    std::size_t total = 0;
    bool done = false;
    while (!done) {
        std::vector<Planned> planned;
        while (planned.size() < kBatch && !done) {
            planGroup(planned, group, options.seed, kEpoch + static_cast<double>(group) * 3600.0);
            ++group;
            done = total + planned.size() >= wanted;
        }
        // The fixed sample keeps its last group whole; a counted one stops at the count.
        if (options.count != 0 && total + planned.size() > wanted) planned.resize(wanted - total);
        total += planned.size();
        std::vector<NewAsset> assets;
        assets.reserve(planned.size());
        for (auto& p : planned) {
            NewAsset asset;
            asset.pixelWidth = kWidth;
            asset.pixelHeight = kHeight;
            asset.creationDate = p.created;
            asset.modificationDate = p.created;
            asset.isHidden = p.hidden;
            asset.isFavorite = p.favorite;
            asset.title = p.fileName;
            NewResource resource;
            resource.uniformTypeIdentifier = p.uti;
            resource.originalFilename = p.fileName;
            resource.bytes = std::move(p.bytes);
            asset.resources.push_back(std::move(resource));
            assets.push_back(std::move(asset));
        }
        auto identifiers = editor.addAssets(assets);
        for (std::size_t i = 0; i < planned.size(); ++i) {
            made.push_back({identifiers[i], planned[i].fileName, planned[i].role, planned[i].groupOf});
        }
    }
    return made;
}

}  // namespace lumasift::photos
