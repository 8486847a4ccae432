#pragma once
// Decoding and the 64-bit perceptual hash of one encoded image (JPEG, PNG, HEIC/HEIF, WebP).
// Thread-safe and stateless: the engine's workers call it concurrently on bytes already in memory,
// so one read of each file feeds both its SHA-256 and this decoder.
#include <array>
#include <cstdint>

#include "platform/core/Bytes.h"
#include "platform/imaging/ImageFormat.h"

namespace lumasift::engine {

enum class HashOutcome {
    ok,
    undecodable,  // not an image we read, truncated or damaged
    pixelBudget,  // over the pixel, decoder-memory or decode-work budget
};

// Hashes of parts of the frame (views) beside the canonical hash of the whole, so that frames of one
// scene taken a little to the side, closer or turned (a burst, hand-held shots) can be matched: each
// view is 90 % of the frame's width and height, at 0, 5 or 10 % from its left and top edges (3 × 3,
// row by row from the top left). Taken through the same pipeline as the canonical hash, over a grid
// resampled from a finer average of the same decode.
constexpr int kViewSteps = 3;
constexpr int kViewCount = kViewSteps * kViewSteps;
using ViewHashes = std::array<std::uint64_t, kViewCount>;

struct ImageHash {
    HashOutcome outcome = HashOutcome::undecodable;
    std::uint64_t hash = 0;  // valid when outcome == ok
    ViewHashes views{};      // valid when outcome == ok
    int width = 0;           // displayed size after orientation; the declared size for pixelBudget
    int height = 0;
};

struct HashLimits {
    // Declared width × height above this is refused without decoding.
    std::uint64_t maximumPixels = 200'000'000;
    // HEIC/HEIF: hash the embedded thumbnail instead of decoding the full image when the thumbnail is
    // large enough (shorter side ≥ 128) and has the image's aspect ratio. The full HEVC decode of a
    // 12-megapixel photo costs seconds; its thumbnail tens of milliseconds, at the same hash.
    bool allowEmbeddedPreview = true;
    // Working memory a decoder may take for one image (a progressive JPEG keeps all its coefficients,
    // a full HEIC decode or lossless WebP all its pixels); an image that needs more is refused as
    // pixelBudget. Baseline JPEG at a reduced scale and PNG (streamed by rows) need little.
    std::uint64_t maximumDecoderBytes = 256ull << 20;
    // Entropy-decoding work a JPEG may ask for: the blocks of every scan, summed over its scans. A
    // progressive file repeats its blocks once per scan, and scans that change nothing cost a few
    // bytes each, so a small file can ask for minutes of work within the pixel budget. A real
    // progressive photo has about ten scans, and its components rarely hold more blocks than its
    // luma; this admits sixteen full passes over a photo at the pixel budget (about a second).
    std::uint64_t maximumDecodeBlocks = 16 * (200'000'000 / 64);
};

// The hash pipeline, the same for every format, pinned (a change of any step is a format change):
// decode at a reduced size where the codec can (JPEG: N/8 DCT scaling, the smallest that keeps both
// sides ≥ 64; WebP: its downscaler), grey with fixed BT.601 weights (JPEG: its Y channel), exact
// area-average to 32×32, EXIF orientation (JPEG APP1, PNG eXIf; HEIF: its own transformations; not
// WebP), then the orthonormal DCT,
// the 8×8 lowest frequencies and a median threshold. HEIF may take its embedded thumbnail through
// the same pipeline (see allowEmbeddedPreview). Width and height are always the full image's.
ImageHash perceptualHash(ByteView encoded, const HashLimits& limits = {});

using ::lumasift::imaging::ImageFormat;
using ::lumasift::imaging::sniffImageFormat;

inline int hammingDistance(std::uint64_t a, std::uint64_t b) { return __builtin_popcountll(a ^ b); }

// Views are consulted only for two frames whose canonical hashes are this close (most bits agree):
// it keeps the added chances of a false match, and the added work, to pairs that look alike.
constexpr int kViewConsultedWithin = 28;

// The distance of two frames that are compared for a Similar Moment: the Hamming distance of their
// canonical hashes when it is within the threshold; otherwise, for frames that look alike, the
// smallest Hamming distance between two compatible views, where it is smaller. Two views are
// compatible when they show the same part of the scene once one frame is taken as the other moved
// by a whole number of view steps each way (−2…2 per axis): one pair of views for each of the 25
// moves. The distance is always that of two 64-bit hashes and is symmetric.
int frameDistance(std::uint64_t hashA, const ViewHashes& viewsA, std::uint64_t hashB, const ViewHashes& viewsB,
                  int threshold);

}  // namespace lumasift::engine
