// A two-dimensional point of the image layer, with the conversions and
// arithmetic the detector and the pages use. Header-only.
#pragma once

namespace Simd {

template <class T>
struct Point {
    T x{};
    T y{};

    Point() = default;
    template <class TX, class TY>
    Point(TX tx, TY ty) : x(static_cast<T>(tx)), y(static_cast<T>(ty)) {}
    // Conversion between coordinate types truncates like static_cast; callers
    // that want rounding round first.
    template <class U>
    explicit Point(const Point<U>& p) : x(static_cast<T>(p.x)), y(static_cast<T>(p.y)) {}

    bool operator==(const Point& p) const { return x == p.x && y == p.y; }
    bool operator!=(const Point& p) const { return !(*this == p); }
    Point operator+(const Point& p) const { return Point(x + p.x, y + p.y); }
    Point operator-(const Point& p) const { return Point(x - p.x, y - p.y); }
};

}  // namespace Simd
