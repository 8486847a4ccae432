#pragma once
// The shared tail of the hash pipeline: every decoder feeds grey rows of its (reduced) image into an
// AreaAverager, which box-filters them into a 32×32 grid with exact integer weights, and into a finer
// grid from which the grids of parts of the frame (views) are resampled.
#include <array>
#include <cstdint>
#include <vector>

namespace lumasift::engine::imaging {

constexpr int kGridSide = 32;
using GreyGrid = std::array<double, kGridSide * kGridSide>;  // row-major, mean grey 0…255 per cell

// The fine grid's side: four fine cells to a grid cell each way, so a view's edges fall within a
// fraction of a per cent of where they are asked for.
constexpr int kFineSide = 4 * kGridSide;
using FineGrid = std::vector<double>;  // kFineSide² cells, row-major, mean grey 0…255 per cell

// Both averages of one image. The grid is the exact 4 × 4 block mean of the fine grid's integer sums,
// computed as it always was: the same doubles as a 32×32 averager alone gives.
struct GreyGrids {
    GreyGrid grid{};
    FineGrid fine;
};

// Grey from 8-bit RGB with fixed BT.601 weights in 16-bit fixed point, the same integers libjpeg uses
// for its Y channel, so a JPEG decoded straight to grey and an RGB image of the same pixels agree.
inline std::uint8_t greyOf(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return static_cast<std::uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

// Area-averages a width × height grey image into the grid. Each source pixel contributes to each
// grid cell in proportion to the overlap of their rectangles; the weights are integers (coordinates
// scaled by 32), so the result does not depend on the order rows arrive in. It holds a table of one
// entry per column and nothing per row: a row's cells follow from its index.
class AreaAverager {
public:
    AreaAverager(int width, int height);
    // y in 0…height−1; grey holds width samples.
    void addRow(int y, const std::uint8_t* grey);
    GreyGrids grids() const;
    // Heap bytes an averager of this width holds, for the decoders' memory budget.
    static std::uint64_t footprint(std::uint64_t width);

private:
    struct Piece {
        int source;
        int cell;
        std::uint32_t weight;
    };
    static std::vector<Piece> pieces(int length);

    int width_;
    int height_;
    std::vector<Piece> columns_;
    std::array<std::uint32_t, kFineSide + 1> columnStart_{};  // first column piece of each fine cell
    std::array<std::uint64_t, kFineSide> rowSums_{};
    std::vector<std::uint64_t> sums_;  // kFineSide², in units of 1 / (width · height)
};

// EXIF orientation 1…8 (anything else is treated as 1): turns the grids of the stored image into the
// grids of the image as displayed. Area-averaging commutes with these eight symmetries on a square grid.
GreyGrid orient(const GreyGrid& stored, int orientation);
FineGrid orient(const FineGrid& stored, int orientation);

// The grid of a part of the displayed frame, resampled by area from the fine grid: left, top, width
// and height are fractions of the frame's width and height.
GreyGrid viewGrid(const FineGrid& fine, double left, double top, double width, double height);

// True when the orientation swaps width and height (5…8).
inline bool swapsAxes(int orientation) { return orientation >= 5 && orientation <= 8; }

// The 64-bit DCT hash of a grid: orthonormal 2-D DCT-II, the 8×8 lowest frequencies (DC included),
// each bit set when its coefficient is above the median of the 64. Bit 63 − (8·v + u) holds the
// coefficient of vertical frequency v and horizontal frequency u.
std::uint64_t dctHash(const GreyGrid& grid);

}  // namespace lumasift::engine::imaging
