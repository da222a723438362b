// An axis-aligned rectangle of the image layer: left and top inside, right
// and bottom just outside, with size, union and intersection. Header-only.
#pragma once

#include <algorithm>

#include "Simd/Point.h"

namespace Simd {

// Left and top are inside, right and bottom just outside.
template <class T>
struct Rectangle {
    T left{};
    T top{};
    T right{};
    T bottom{};

    Rectangle() = default;
    template <class TL, class TT, class TR, class TB>
    Rectangle(TL l, TT t, TR r, TB b)
        : left(static_cast<T>(l)),
          top(static_cast<T>(t)),
          right(static_cast<T>(r)),
          bottom(static_cast<T>(b)) {}
    template <class U>
    Rectangle(const Point<U>& topLeft, const Point<U>& bottomRight)
        : Rectangle(topLeft.x, topLeft.y, bottomRight.x, bottomRight.y) {}

    T Width() const { return right - left; }
    T Height() const { return bottom - top; }
    T Area() const { return Empty() ? T{} : Width() * Height(); }
    bool Empty() const { return Width() <= 0 || Height() <= 0; }

    bool operator==(const Rectangle& r) const {
        return left == r.left && top == r.top && right == r.right && bottom == r.bottom;
    }
    bool operator!=(const Rectangle& r) const { return !(*this == r); }

    // Union: an empty rectangle takes the other one whole (even an empty one);
    // an empty operand adds nothing to a non-empty rectangle.
    Rectangle& operator|=(const Rectangle& r) {
        if (Empty()) {
            *this = r;
        } else if (!r.Empty()) {
            left = std::min(left, r.left);
            top = std::min(top, r.top);
            right = std::max(right, r.right);
            bottom = std::max(bottom, r.bottom);
        }
        return *this;
    }
    Rectangle operator|(const Rectangle& r) const { return Rectangle(*this) |= r; }

    // Intersection; rectangles that do not meet give the zero rectangle.
    Rectangle& operator&=(const Rectangle& r) {
        *this = Rectangle(std::max(left, r.left), std::max(top, r.top), std::min(right, r.right),
                          std::min(bottom, r.bottom));
        if (Empty()) *this = Rectangle();
        return *this;
    }
    Rectangle operator&(const Rectangle& r) const { return Rectangle(*this) &= r; }

    // Widens by `border` on every side (a negative border shrinks).
    Rectangle& AddBorder(T border) {
        left -= border;
        top -= border;
        right += border;
        bottom += border;
        return *this;
    }

    Rectangle& Shift(T dx, T dy) {
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
        return *this;
    }
    Rectangle& Shift(const Point<T>& d) { return Shift(d.x, d.y); }
    Rectangle Shifted(const Point<T>& d) const { return Rectangle(*this).Shift(d); }

    // Deliberately the plain comparison form: two boxes overlap when each
    // axis' two comparisons agree. Degenerate boxes (zero or negative size)
    // can therefore count as overlapping, and callers rely on exactly that.
    bool Overlaps(const Rectangle& r) const {
        return (left < r.right) == (right > r.left) && (top < r.bottom) == (bottom > r.top);
    }

    bool Contains(T x, T y) const { return x >= left && x < right && y >= top && y < bottom; }
    template <class U>
    bool Contains(const Point<U>& p) const {
        return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
    }
};

}  // namespace Simd
