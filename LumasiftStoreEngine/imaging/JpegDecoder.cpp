// JPEG through the libjpeg API of libjpeg-turbo: DCT-domain scaling (N/8), straight to grey (the Y
// channel, no chroma work), row by row into the area averager, so memory stays at one scaled row
// plus libjpeg's own buffers. Errors and data-damage warnings leave through longjmp.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

// jpeglib.h first: jerror.h's list depends on the library's configuration.
#include <jpeglib.h>

#include <jerror.h>

#include "LumasiftStoreEngine/imaging/Decoders.h"
#include "platform/imaging/ExifOrientation.h"
#include "platform/imaging/JpegErrors.h"

namespace lumasift::engine::imaging {
namespace {

// A progressive file can declare thousands of tiny scans to burn time; real encoders use about ten.
constexpr int kMaximumScans = 500;

using ErrorManager = lumasift::imaging::JpegErrors;

struct Progress {
    jpeg_progress_mgr pub;
    int scan;              // the last scan counted
    std::uint64_t blocks;  // blocks of the scans counted so far
    std::uint64_t maximumBlocks;
};

// Called before each piece of input is consumed; a new scan number means the scan's header was read
// and none of its data yet, so its blocks are counted before they are decoded.
void onProgress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    ErrorManager* error = &lumasift::imaging::jpegErrorsOf(cinfo);
    if (d->input_scan_number > kMaximumScans) std::longjmp(error->jump, 1);
    auto* progress = reinterpret_cast<Progress*>(cinfo->progress);
    if (d->input_scan_number == progress->scan) return;
    progress->scan = d->input_scan_number;
    for (int i = 0; i < d->comps_in_scan; ++i) {
        progress->blocks += std::uint64_t{d->cur_comp_info[i]->width_in_blocks} * d->cur_comp_info[i]->height_in_blocks;
    }
    if (progress->blocks > progress->maximumBlocks) {
        error->overBudget = true;
        std::longjmp(error->jump, 1);
    }
}

struct Job {
    ByteView encoded;
    HashLimits limits;
    jpeg_decompress_struct cinfo{};
    ErrorManager error{};
    Progress progress{};
    bool created = false;
    Decoded result;
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> grey;
    std::unique_ptr<AreaAverager> averager;
};

int orientationFrom(const jpeg_decompress_struct& cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && m->data[0] == 'E' && m->data[1] == 'x') {
            return lumasift::imaging::exifOrientation(ByteView(m->data, m->data_length));
        }
    }
    return 1;
}

// No object with a destructor may live in this frame: longjmp lands here from libjpeg.
bool run(Job* job) {
    jpeg_decompress_struct* cinfo = &job->cinfo;
    cinfo->err = lumasift::imaging::useJpegErrors(job->error);
    if (setjmp(job->error.jump) != 0) {
        if (job->created) jpeg_destroy_decompress(cinfo);
        job->created = false;
        // Over the memory limit libjpeg asks for backing store, which this build never has.
        if (job->error.failure == JERR_NO_BACKING_STORE || job->error.overBudget) {
            job->result.outcome = HashOutcome::pixelBudget;
            return true;
        }
        return false;
    }
    jpeg_create_decompress(cinfo);
    job->created = true;
    job->progress.pub.progress_monitor = onProgress;
    job->progress.maximumBlocks = job->limits.maximumDecodeBlocks;
    cinfo->progress = &job->progress.pub;
    cinfo->mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(job->limits.maximumDecoderBytes, LONG_MAX));
    jpeg_mem_src(cinfo, job->encoded.data(), static_cast<unsigned long>(job->encoded.size()));
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(cinfo);
        job->created = false;
        return false;
    }
    job->result.width = static_cast<int>(cinfo->image_width);
    job->result.height = static_cast<int>(cinfo->image_height);
    if (overBudget(cinfo->image_width, cinfo->image_height, job->limits)) {
        job->result.outcome = HashOutcome::pixelBudget;
        jpeg_destroy_decompress(cinfo);
        job->created = false;
        return true;
    }
    job->result.orientation = orientationFrom(*cinfo);

    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_GRAYSCALE;
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->scale_denom = 8;
    cinfo->scale_num = 8;
    for (unsigned n = 1; n <= 8; ++n) {
        // Scaled sides are rounded up by libjpeg.
        const unsigned long w = (static_cast<unsigned long>(cinfo->image_width) * n + 7) / 8;
        const unsigned long h = (static_cast<unsigned long>(cinfo->image_height) * n + 7) / 8;
        if (w >= kMinimumDecodedSide && h >= kMinimumDecodedSide) {
            cinfo->scale_num = n;
            break;
        }
    }
    // The rows and the averager's table of this decoder come out of the same budget as libjpeg's
    // buffers, which libjpeg sizes when decompression starts.
    jpeg_calc_output_dimensions(cinfo);
    const std::uint64_t ownBytes = std::uint64_t{cinfo->output_width} *
                                       (static_cast<std::uint64_t>(cinfo->output_components) + 1) +
                                   AreaAverager::footprint(cinfo->output_width);
    if (ownBytes >= job->limits.maximumDecoderBytes) {
        job->result.outcome = HashOutcome::pixelBudget;
        jpeg_destroy_decompress(cinfo);
        job->created = false;
        return true;
    }
    cinfo->mem->max_memory_to_use =
        static_cast<long>(std::min<std::uint64_t>(job->limits.maximumDecoderBytes - ownBytes, LONG_MAX));
    jpeg_start_decompress(cinfo);
    const int width = static_cast<int>(cinfo->output_width);
    const int height = static_cast<int>(cinfo->output_height);
    const int components = cinfo->output_components;
    job->row.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(components));
    job->grey.resize(static_cast<std::size_t>(width));
    job->averager = std::make_unique<AreaAverager>(width, height);
    // Adobe writes CMYK inverted (0 = full ink); a plain CMYK file is not.
    const bool inverted = cinfo->saw_Adobe_marker;
    while (cinfo->output_scanline < cinfo->output_height) {
        const int y = static_cast<int>(cinfo->output_scanline);
        JSAMPROW rows[1] = {job->row.data()};
        if (jpeg_read_scanlines(cinfo, rows, 1) != 1) break;
        if (cmyk) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = &job->row[static_cast<std::size_t>(x) * 4];
                std::uint32_t c = p[0], m = p[1], ye = p[2], k = p[3];
                if (!inverted) {
                    c = 255 - c;
                    m = 255 - m;
                    ye = 255 - ye;
                    k = 255 - k;
                }
                job->grey[static_cast<std::size_t>(x)] = greyOf(c * k / 255, m * k / 255, ye * k / 255);
            }
            job->averager->addRow(y, job->grey.data());
        } else {
            job->averager->addRow(y, job->row.data());
        }
    }
    // The trailer after the last scanline is not needed; abort rather than read on.
    jpeg_destroy_decompress(cinfo);
    job->created = false;
    job->result.grid = job->averager->grids();
    job->result.outcome = HashOutcome::ok;
    return true;
}

}  // namespace

Decoded decodeJpeg(ByteView encoded, const HashLimits& limits) {
    auto job = std::make_unique<Job>();
    job->encoded = encoded;
    job->limits = limits;
    if (limits.maximumDecoderBytes == 0) {
        job->result.outcome = HashOutcome::pixelBudget;  // libjpeg reads 0 as no limit
        return job->result;
    }
    if (!run(job.get())) {
        Decoded failed;
        failed.outcome = HashOutcome::undecodable;
        return failed;
    }
    return job->result;
}

}  // namespace lumasift::engine::imaging
