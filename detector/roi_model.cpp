/*
 * Holds a region of interest as either a polygon or its own pixel copy of a grey mask, falling
 * back to the four frame corners when the input gives neither, so later changes to the caller's
 * mask do not reach the model.
 */
#include "roi_model.h"

#include <cstring>

namespace Simd::Motion {

namespace {

Model::View CopyOf(const Model::View& source) {
    Model::View copy(source.width, source.height, source.format);
    // Copied row by row because the two strides may differ; width bytes per row fit only one-byte
    // pixels, hence the callers' grey check.
    for (size_t y = 0; y < source.height; ++y)
        std::memcpy(copy.data + y * copy.stride, source.data + y * source.stride, source.width);
    return copy;
}

bool IsGreyMask(const Model::View& view) {
    return view.format == Model::View::Gray8;
}

}  // namespace

std::vector<Simd::Point<double>> Model::WholeFrame() {
    return {Simd::Point<double>(-1, 1), Simd::Point<double>(1, 1), Simd::Point<double>(1, -1),
            Simd::Point<double>(-1, -1)};
}

Model::Model(const Simd::Point<double>& size, const std::vector<Simd::Point<double>>& roi)
    : size(size), roi(roi.size() < 3 ? WholeFrame() : roi) {}

Model::Model(const Simd::Point<double>& size, const View& mask) : size(size) {
    if (IsGreyMask(mask))
        this->mask = CopyOf(mask);
    else
        roi = WholeFrame();
}

Model& Model::operator=(const Model& other) {
    if (this == &other) return *this;
    size = other.size;
    roi = other.roi;
    if (IsGreyMask(other.mask)) mask = CopyOf(other.mask);
    return *this;
}

}  // namespace Simd::Motion
