// Single-thread cost of the hash per format on the set's 12-megapixel files, and the embedded-preview
// question for HEIC: how much faster its thumbnail decodes, and how far the thumbnail's hash lies from
// the full image's.
#include <cstring>
#include <map>

#include <libheif/heif.h>

#include "bench/engine/Bench.h"
#include "LumasiftStoreEngine/imaging/PerceptualHash.h"
#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"

namespace lumasift::bench {
namespace {

// Reads one sample photo per format into memory and prints the median time of its perceptual hash
// beside that of the plain limit decode. A second pass over the .heic files hashes each one twice,
// by full decode and from its embedded thumbnail, and keeps the worst distance and the average
// times. Files are read before the clock starts, so disk time stays out of the figures. The work
// runs in a plain loop on the calling thread.
double medianSeconds(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(secondsSince(start));
    }
    std::sort(times.begin(), times.end());
    // The middle of the sorted times: with 5 runs index 2, the third smallest; with 1 run index 0.
    // At least one run is needed.
    return times[times.size() / 2];
}

// The first thumbnail of the primary image, decoded to RGB; empty when there is none.
engine::synth::RgbImage heicThumbnail(ByteView bytes) {
    engine::synth::RgbImage out;
    heif_context* context = heif_context_alloc();
    heif_context_set_max_decoding_threads(context, 1);
    heif_image_handle* primary = nullptr;
    // libheif reads straight from the caller's buffer here, so the bytes must stay alive until the
    // context is freed below.
    if (heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &primary).code == heif_error_Ok) {
        heif_item_id id = 0;
        // Room for one ID is offered, so a result of 1 means a thumbnail exists; otherwise the
        // image stays empty.
        if (heif_image_handle_get_list_of_thumbnail_IDs(primary, &id, 1) == 1) {
            heif_image_handle* thumb = nullptr;
            if (heif_image_handle_get_thumbnail(primary, id, &thumb).code == heif_error_Ok) {
                heif_image* image = nullptr;
                if (heif_decode_image(thumb, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr).code ==
                    heif_error_Ok) {
                    int stride = 0;
                    const std::uint8_t* p = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
                    out.width = heif_image_get_width(image, heif_channel_interleaved);
                    out.height = heif_image_get_height(image, heif_channel_interleaved);
                    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
                    // Copied row by row because the decoder's stride may include padding, while
                    // the target holds exactly width * 3 bytes per row.
                    for (int y = 0; y < out.height; ++y)
                        std::memcpy(out.at(0, y), p + static_cast<std::ptrdiff_t>(y) * stride,
                                    static_cast<std::size_t>(out.width) * 3);
                    heif_image_release(image);
                }
                heif_image_handle_release(thumb);
            }
        }
        heif_image_handle_release(primary);
    }
    heif_context_free(context);
    return out;
}

}  // namespace

int formats(const Options& options) {
    const auto truth = loadTruth(options.directory);
    std::map<std::string, std::string> sample;
    for (const auto& f : truth) {
        const auto dot = f.name.rfind('.');
        // Originals and resized files get fixed labels; the rest are labelled by extension, so
        // "s000-format.png" becomes "png 12 MP".
        const std::string key = f.kind == "original"  ? "jpeg 12 MP"
                                : f.kind == "resized" ? "jpeg 3 MP"
                                                      : f.name.substr(dot + 1) + " 12 MP";
        // The first file under a label wins, which leaves at most one sample per format and size.
        if (!sample.count(key) && (f.kind == "original" || f.kind == "resized" || f.kind == "png" || f.kind == "heic"))
            sample[key] = f.name;
    }
    for (const auto& [label, name] : sample) {
        const Bytes bytes = readFile(options.directory + "/photos/" + name);
        const double s = medianSeconds(5, [&] { (void)engine::perceptualHash(bytes); });
        const double l = medianSeconds(5, [&] { (void)limitDecode(bytes); });
        std::printf("%-12s %-28s %6.1f MB  hash %7.1f ms, limit decode %7.1f ms (one thread)\n", label.c_str(),
                    name.c_str(), bytes.size() / 1e6, s * 1e3, l * 1e3);
    }
    int worst = 0, count = 0;
    double full = 0, preview = 0;
    for (const auto& f : truth) {
        // The length test comes first because the subtraction would wrap round for a name shorter
        // than five characters.
        if (f.name.size() < 5 || f.name.substr(f.name.size() - 5) != ".heic") continue;
        const Bytes bytes = readFile(options.directory + "/photos/" + f.name);
        const auto thumb = heicThumbnail(bytes);
        if (thumb.width == 0) continue;
        // Keeps the default pixel limit and sets only the second field to false, which gives the
        // full-decode side of the comparison.
        const engine::HashLimits fullDecode{engine::HashLimits{}.maximumPixels, false};
        const std::uint64_t fullHash = engine::perceptualHash(bytes, fullDecode).hash;
        // PNG is lossless, so the hash sees exactly the thumbnail's pixels.
        const std::uint64_t previewHash = engine::perceptualHash(engine::synth::encodePng(thumb)).hash;
        worst = std::max(worst, engine::hammingDistance(fullHash, previewHash));
        full += medianSeconds(1, [&] { (void)engine::perceptualHash(bytes, fullDecode); });
        preview += medianSeconds(3, [&] { (void)engine::perceptualHash(bytes); });
        ++count;
    }
    // With no thumbnail found the averages would divide by zero, so the line is left out.
    if (count > 0) {
        std::printf(
            "HEIC over %d files: hash by full decode %.1f ms, by the embedded thumbnail %.1f ms; worst distance between "
            "the two %d\n",
            count, full / count * 1e3, preview / count * 1e3, worst);
    }
    return 0;
}

}  // namespace lumasift::bench
