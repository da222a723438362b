// The region of interest a detector searches: a polygon in normalised
// coordinates or a grey mask image. Built by the detector back-end from a
// camera's mask and assigned to the detector before the first frame.
#pragma once

#include <Simd/Simd.h>

#include <vector>

namespace Simd::Motion {

struct Model {
    using View = Simd::View<Simd::MiAllocator>;

    // Relative minimum object size; carried, no detector stage depends on it.
    Simd::Point<double> size;
    // x from -1 (left edge) to 1 (right edge), y from 1 (top) to -1 (bottom).
    std::vector<Simd::Point<double>> roi;
    // Non-zero pixels are inside; empty when the polygon is used.
    View mask;

    // A polygon of fewer than 3 points means the whole frame.
    Model(const Simd::Point<double>& size, const std::vector<Simd::Point<double>>& roi);
    // A grey 8-bit mask is copied; any other view gives the whole frame.
    Model(const Simd::Point<double>& size, const View& mask);

    // Copies size and polygon; takes a copy of the source's mask only when it
    // has one, otherwise keeps its own.
    Model& operator=(const Model& other);

    static std::vector<Simd::Point<double>> WholeFrame();
};

}  // namespace Simd::Motion
