/*
 * Shrinks a grey image to small grids of averages and turns such a grid into a 64-bit hash. An
 * AreaAverager is fed the image row by row through addRow and keeps integer sums; grids() then
 * divides them into a fine grid and the coarser hash grid. Either grid can be turned upright with
 * orient, viewGrid resamples a rectangle of the fine grid to hash size, and dctHash reads a
 * hash-size grid. Sums stay integer until grids(), so the order in which rows arrive does not
 * affect the result.
 */
#include "LumasiftStoreEngine/imaging/GreyGrid.h"

#include <algorithm>
#include <cmath>

namespace lumasift::engine::imaging {

// With F = 128 and length 192, pixel 1 covers [128, 256) and the first cell ends at 192, so the
// pixel is split into weight 64 for cell 0 and 64 for cell 1. The weights of one pixel add up to F
// and those of one cell to length. A length below F works too: one pixel then feeds several cells.
std::vector<AreaAverager::Piece> AreaAverager::pieces(int length) {
    // Pixel s covers [F·s, F·s + F) and fine cell c covers [length·c, length·(c + 1)) on a common axis
    // of F·length units (F = kFineSide); walking both partitions at once yields every overlap once,
    // in order.
    std::vector<Piece> out;
    // Each step ends at least one pixel or one cell, so there are never more than length + F
    // pieces and the vector does not grow again.
    out.reserve(static_cast<std::size_t>(length) + kFineSide);
    const std::int64_t end = static_cast<std::int64_t>(kFineSide) * length;
    std::int64_t position = 0;
    int source = 0;
    int cell = 0;
    while (position < end) {
        const std::int64_t sourceEnd = static_cast<std::int64_t>(kFineSide) * (source + 1);
        const std::int64_t cellEnd = static_cast<std::int64_t>(length) * (cell + 1);
        const std::int64_t next = std::min(sourceEnd, cellEnd);
        out.push_back({source, cell, static_cast<std::uint32_t>(next - position)});
        position = next;
        // Both tests are needed, since a pixel and a cell can end at the same point and must then
        // advance together.
        if (next == sourceEnd) ++source;
        if (next == cellEnd) ++cell;
    }
    return out;
}

// Counts the two buffers that depend on the grid and the width: the column pieces, at the size
// reserved in pieces(), and the 64-bit sums. Height plays no part because rows are added up as
// they arrive.
std::uint64_t AreaAverager::footprint(std::uint64_t width) {
    return (width + kFineSide) * sizeof(Piece) + std::uint64_t{kFineSide} * kFineSide * sizeof(std::uint64_t);
}

AreaAverager::AreaAverager(int width, int height)
    : width_(width), height_(height), columns_(pieces(width)), sums_(std::size_t{kFineSide} * kFineSide, 0) {
    // Pieces come out ordered by cell as well as by source.
    std::size_t piece = 0;
    // The loop runs one past the last cell, so the final entry equals the number of pieces and
    // addRow can use columnStart_[cell + 1] as an end for every cell.
    for (int cell = 0; cell <= kFineSide; ++cell) {
        while (piece < columns_.size() && columns_[piece].cell < cell) ++piece;
        columnStart_[static_cast<std::size_t>(cell)] = static_cast<std::uint32_t>(piece);
    }
}

// Expects width_ grey bytes. Each row must be added once: a repeat is counted twice, and a missing
// row acts as black because grids() still divides by the full area. Rows outside the image are
// ignored.
void AreaAverager::addRow(int y, const std::uint8_t* grey) {
    if (y < 0 || y >= height_) return;
    // One cell at a time, summing in a register: this loop is the per-pixel cost of large images.
    for (std::size_t cell = 0; cell < kFineSide; ++cell) {
        std::uint64_t sum = 0;
        for (std::uint32_t i = columnStart_[cell]; i < columnStart_[cell + 1]; ++i) {
            sum += std::uint64_t{grey[columns_[i].source]} * columns_[i].weight;
        }
        rowSums_[cell] = sum;
    }
    // The row covers [F·y, F·y + F) and cell c covers [height·c, height·(c + 1)), as in pieces().
    const std::int64_t height = height_;
    std::int64_t position = static_cast<std::int64_t>(kFineSide) * y;
    const std::int64_t end = position + kFineSide;
    // The early return above rules out a height of zero here. For height 192, row 1 starts at 128
    // in cell 0 and gives it weight 64 up to 192, then gives cell 1 the remaining 64.
    std::int64_t cell = position / height;
    while (position < end) {
        const std::int64_t next = std::min(end, height * (cell + 1));
        const std::uint64_t weight = static_cast<std::uint64_t>(next - position);
        std::uint64_t* target = &sums_[static_cast<std::size_t>(cell) * kFineSide];
        for (int x = 0; x < kFineSide; ++x) target[x] += rowSums_[static_cast<std::size_t>(x)] * weight;
        position = next;
        ++cell;
    }
}

GreyGrids AreaAverager::grids() const {
    // Each fine cell's weights add up to width · height units, each grid cell's (16 fine cells) to
    // 16 · width · height: exactly 16 times the integer sum, over 16 times the area, of a 32×32
    // averager's cell, so the same double (the sums stay far below 2⁵³).
    const double area = static_cast<double>(width_) * static_cast<double>(height_);
    constexpr int ratio = kFineSide / kGridSide;
    GreyGrids out;
    out.fine.resize(sums_.size());
    for (std::size_t i = 0; i < sums_.size(); ++i) out.fine[i] = static_cast<double>(sums_[i]) / area;
    for (int y = 0; y < kGridSide; ++y) {
        for (int x = 0; x < kGridSide; ++x) {
            std::uint64_t sum = 0;
            for (int fy = y * ratio; fy < (y + 1) * ratio; ++fy)
                for (int fx = x * ratio; fx < (x + 1) * ratio; ++fx)
                    sum += sums_[static_cast<std::size_t>(fy) * kFineSide + fx];
            out.grid[static_cast<std::size_t>(y * kGridSide + x)] = static_cast<double>(sum) / (area * ratio * ratio);
        }
    }
    return out;
}

namespace {

// Works backwards: for each output cell it finds the stored cell to copy. With orientation 6 and n
// = 32, output (0, 0) reads stored column 0, row 31, so the bottom left corner moves to the top
// left, a quarter turn clockwise. Orientations 5 to 8 swap the axes, which needs no change of size
// because the grid is square. Value 1 and unknown values copy unchanged. The two buffers must not
// overlap.
void orientCells(const double* stored, double* out, int n, int orientation) {
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            int sx = x;
            int sy = y;
            switch (orientation) {
                case 2:
                    sx = n - 1 - x;
                    sy = y;
                    break;
                case 3:
                    sx = n - 1 - x;
                    sy = n - 1 - y;
                    break;
                case 4:
                    sx = x;
                    sy = n - 1 - y;
                    break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    sx = y;
                    sy = n - 1 - x;
                    break;
                case 7:
                    sx = n - 1 - y;
                    sy = n - 1 - x;
                    break;
                case 8:
                    sx = n - 1 - y;
                    sy = x;
                    break;
                default: break;
            }
            out[static_cast<std::size_t>(y * n + x)] = stored[static_cast<std::size_t>(sy * n + sx)];
        }
    }
}

// The fine cells an interval [from, to) of cell units overlaps, with the overlap of each.
struct Span {
    int first = 0;
    std::array<double, 8> weights{};  // a grid cell spans at most four fine cells and two part-cells
    int count = 0;
};

Span spanOf(double from, double to) {
    Span span;
    // The clamp keeps the first index inside the grid when rounding puts the start on or just past
    // an edge. For [2.5, 6) the span starts at cell 2 with weights 0.5, 1, 1, 1; cell 6 is not
    // touched because the end is exclusive.
    span.first = std::clamp(static_cast<int>(from), 0, kFineSide - 1);
    for (int cell = span.first; cell < kFineSide && cell < to && span.count < 8; ++cell) {
        span.weights[static_cast<std::size_t>(span.count++)] = std::min<double>(cell + 1, to) -
                                                               std::max<double>(cell, from);
    }
    return span;
}

}  // namespace

GreyGrid orient(const GreyGrid& stored, int orientation) {
    GreyGrid out{};
    orientCells(stored.data(), out.data(), kGridSide, orientation);
    return out;
}

// The input must hold the full kFineSide × kFineSide cells, since the loop bounds come from that
// constant and not from the vector's size.
FineGrid orient(const FineGrid& stored, int orientation) {
    FineGrid out(stored.size());
    orientCells(stored.data(), out.data(), kFineSide, orientation);
    return out;
}

// The rectangle is given as fractions of the whole grid, and its width and height must be above
// zero because their product is divided by. With left 0.1 and width 0.8 an output cell is 3.2 fine
// cells wide, and column 0 covers 12.8 to 16: a weight of 0.2 for fine column 12 and 1 for each of
// 13, 14 and 15.
GreyGrid viewGrid(const FineGrid& fine, double left, double top, double width, double height) {
    // Separable: each output column's weights over fine columns, then each output row's over fine rows.
    const double cellWidth = width * kFineSide / kGridSide;
    const double cellHeight = height * kFineSide / kGridSide;
    std::array<Span, kGridSide> columns;
    for (int x = 0; x < kGridSide; ++x) {
        const double from = left * kFineSide + x * cellWidth;
        columns[static_cast<std::size_t>(x)] = spanOf(from, from + cellWidth);
    }
    GreyGrid out{};
    std::array<double, kGridSide> rowOfColumns{};
    for (int y = 0; y < kGridSide; ++y) {
        const double from = top * kFineSide + y * cellHeight;
        const Span rows = spanOf(from, from + cellHeight);
        double* target = &out[static_cast<std::size_t>(y * kGridSide)];
        for (int r = 0; r < rows.count; ++r) {
            const double* source = &fine[static_cast<std::size_t>(rows.first + r) * kFineSide];
            for (int x = 0; x < kGridSide; ++x) {
                const Span& c = columns[static_cast<std::size_t>(x)];
                double sum = 0;
                for (int k = 0; k < c.count; ++k) sum += source[c.first + k] * c.weights[static_cast<std::size_t>(k)];
                rowOfColumns[static_cast<std::size_t>(x)] = sum;
            }
            const double w = rows.weights[static_cast<std::size_t>(r)];
            for (int x = 0; x < kGridSide; ++x) target[x] += w * rowOfColumns[static_cast<std::size_t>(x)];
        }
        // The weights of a cell inside the grid add up to its area in fine cells, so this turns
        // the weighted sum into an average.
        for (int x = 0; x < kGridSide; ++x) target[x] /= cellWidth * cellHeight;
    }
    return out;
}

namespace {

constexpr int kBlock = 8;

// basis[u · 32 + x] = α(u) · cos((2x + 1) · u · π / 64), the orthonormal DCT-II basis.
const std::array<double, kBlock * kGridSide>& dctBasis() {
    // Built on the first call and then only read; the language guarantees that concurrent first
    // calls initialise a local static once.
    static const std::array<double, kBlock* kGridSide> basis = [] {
        std::array<double, kBlock * kGridSide> b{};
        const double pi = std::acos(-1.0);
        for (int u = 0; u < kBlock; ++u) {
            const double alpha = u == 0 ? std::sqrt(1.0 / kGridSide) : std::sqrt(2.0 / kGridSide);
            for (int x = 0; x < kGridSide; ++x) {
                b[static_cast<std::size_t>(u * kGridSide + x)] = alpha *
                                                                 std::cos((2.0 * x + 1.0) * u * pi / (2.0 * kGridSide));
            }
        }
        return b;
    }();
    return basis;
}

}  // namespace

std::uint64_t dctHash(const GreyGrid& grid) {
    // Two passes give the same 8 × 8 low-frequency block as the direct double sum with 10,240
    // products instead of 65,536. Changing the order of these additions can change the rounding,
    // and a coefficient close to the median could then flip its bit.
    const auto& basis = dctBasis();
    // Rows first: partial[y][u], then columns: coefficient[v][u].
    std::array<double, kGridSide * kBlock> partial{};
    for (int y = 0; y < kGridSide; ++y) {
        for (int u = 0; u < kBlock; ++u) {
            double sum = 0.0;
            for (int x = 0; x < kGridSide; ++x) {
                sum += grid[static_cast<std::size_t>(y * kGridSide + x)] *
                       basis[static_cast<std::size_t>(u * kGridSide + x)];
            }
            partial[static_cast<std::size_t>(y * kBlock + u)] = sum;
        }
    }
    std::array<double, kBlock * kBlock> coefficients{};
    for (int v = 0; v < kBlock; ++v) {
        for (int u = 0; u < kBlock; ++u) {
            double sum = 0.0;
            for (int y = 0; y < kGridSide; ++y) {
                sum += basis[static_cast<std::size_t>(v * kGridSide + y)] *
                       partial[static_cast<std::size_t>(y * kBlock + u)];
            }
            coefficients[static_cast<std::size_t>(v * kBlock + u)] = sum;
        }
    }
    // Sorts a copy, because the bit positions below depend on the original order of the
    // coefficients.
    auto sorted = coefficients;
    std::sort(sorted.begin(), sorted.end());
    // With 64 values the median is the mean of the two middle ones.
    const double median = (sorted[31] + sorted[32]) / 2.0;
    std::uint64_t hash = 0;
    for (int i = 0; i < kBlock * kBlock; ++i) {
        // The comparison is strict, so values equal to the median give 0 and at most 32 bits are
        // set. The first coefficient lands in the highest bit; v = 1, u = 1 is index 9 and lands
        // in bit 54.
        if (coefficients[static_cast<std::size_t>(i)] > median) hash |= std::uint64_t{1} << (63 - i);
    }
    return hash;
}

}  // namespace lumasift::engine::imaging
