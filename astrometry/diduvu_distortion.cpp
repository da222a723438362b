/*
 * Moves offsets between the ideal plate and the real image through a radial or a polynomial lens
 * model, chosen by the model's type. Plate to image uses the reverse lists and image to plate the
 * forward ones; the older single list `params` stands in where they are missing. Initialising and
 * normalising give the lists their sizes and finish by rebuilding the single list from them, so
 * the two forms agree. Evaluation checks lengths but does not repair a list, so loaded models
 * should be normalised first.
 */
#include "diduvu_distortion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "angle_wrap.h"

using namespace astro_detail;

namespace {

// The cubic terms and one more radial term per type past poly3+radial.
std::size_t PolynomialTermCount(std::int32_t type) {
    // A type value of 3 gives 12 terms, 4 gives 13 and 5 gives 14, the sizes EvaluatePolynomial
    // tells apart.
    return static_cast<std::size_t>(type) + 9;
}

// The centre is 0 when no image size is known; a divisor of 1 then leaves radii in pixels instead
// of making them infinite or NaN.
double NormalisingScale(double centre) {
    return centre > 0.0 ? centre : 1.0;
}

// Walks one list in a fixed order: centre x and y, aspect, asymmetry amplitude and angle, k1, k2.
// A flag that fixes a part also removes its entries, so k1 sits at index 5 when all parts are
// present and at index 0 when none is. Returns false if the list ends before k1, and `out` may
// then be partly written. DistortionParamCount must follow the same layout.
bool DecodeRadialParams(const DistortionModel& model, bool forward, double cx, double cy,
                        RadialDecoded& out) {
    const std::vector<double>& own = forward ? model.params_fwd_x : model.params_rev_x;
    const bool compact = own.empty();
    const std::vector<double>& p = compact ? model.params : own;
    const std::size_t n = p.size();
    if (n == 0) return false;

    // Length alone marks the bare form, and only in the single list; a per-axis list of one or two
    // entries is still read through the flags.
    if (compact && n < 3) {
        // The older bare form: k1, or k1 and k2, about a fixed centre.
        out.x0 = out.y0 = 0.5;
        out.aspect = 0.0;
        // The asymmetry fields keep their defaults here, and an amplitude of 0 leaves a plain
        // radius.
        out.k1 = p[0];
        if (model.type == DistortionRadial5 && n >= 2) out.k2 = p[1];
        return true;
    }

    const double sx = NormalisingScale(cx);
    const double sy = NormalisingScale(cy);
    std::size_t i = 0;
    if (model.force_distortion_centre) {
        out.x0 = out.y0 = 0.5;
    } else {
        if (n < 2) return false;
        // The stored centre is a fraction of the half size, wrapped to stay within the image. With
        // sx = 1000, a stored 0.1 gives 100 px, while 1.2 gives 2200, wrapped to 200, and so -800
        // px.
        out.x0 = WrapTo(p[0] * sx + sx, 2.0 * sx) - sx;
        out.y0 = WrapTo(p[1] * sy + sy, 2.0 * sy) - sy;
        i = 2;
    }
    if (model.equal_aspect) {
        out.aspect = 0.0;
    } else {
        if (i >= n) return false;
        out.aspect = p[i++];
    }
    if (model.asymmetry_corr) {
        if (i + 1 >= n) return false;
        out.asym_amp = p[i];
        out.asym_angle = WrapTo(p[i + 1] * kTwoPi, kTwoPi);
        i += 2;
    }
    if (i >= n) return false;
    out.k1 = p[i];
    // k2 is optional: without its entry it stays 0 and the model acts as a third-order one.
    if (model.type == DistortionRadial5 && i + 1 < n) out.k2 = p[i + 1];
    out.asym_cos = std::cos(out.asym_angle);
    out.asym_sin = std::sin(out.asym_angle);
    return true;
}

// Relative radial displacement D at a normalised radius rho: f(rho)/rho - 1
// with f(rho) = rho + k1 rho^3 (+ k2 rho^5).
double RadialFactor(const RadialDecoded& d, double rho) {
    if (std::fabs(rho) < 1e-12) return 0.0;
    const double rho2 = rho * rho;
    return d.k1 * rho2 + d.k2 * rho2 * rho2;
}

// sx: the radius normalisation, NormalisingScale(cx).
void ApplyRadial(const RadialDecoded& d, double sx, double& x, double& y) {
    // The asymmetry terms add the signed distance from a line through the centre at asym_angle,
    // times the amplitude, so points on opposite sides of that line get different radii.
    const double rho =
        (std::sqrt(x * x + y * y) + d.asym_amp * y * d.asym_cos - d.asym_amp * x * d.asym_sin) / sx;
    // With sx = 800, k1 = 0.01 and k2 = 0, an offset of 400 px has rho 0.5 and factor 0.0025, so
    // it shrinks to 399 px before the centre is added.
    const double scale = 1.0 - RadialFactor(d, rho);
    x = x * scale + d.x0;
    y = y * scale / (1.0 + d.aspect) + d.y0;
}

// Undoes ApplyRadial's steps in reverse order: takes off the centre, undoes the y stretch, then
// scales by 1 + factor. The radius is now measured on the image side, so the same coefficients
// only nearly invert the mapping: the 399 px of the example above come back as 399.99 px. A
// separate forward list can make up the difference.
void RemoveRadial(const DistortionModel& model, double cx, double cy, double& x, double& y) {
    RadialDecoded d;
    if (!DecodeRadialParams(model, true, cx, cy, d)) return;
    const double sx = NormalisingScale(cx);
    const double dx = x - d.x0;
    const double dy = y - d.y0;
    const double q = 1.0 + d.aspect;
    const double rho = (std::sqrt(dx * dx + q * dy * q * dy) + d.asym_amp * q * dy * d.asym_cos -
                        d.asym_amp * dx * d.asym_sin) /
                       sx;
    const double scale = 1.0 + RadialFactor(d, rho);
    x = dx * scale;
    y = q * dy * scale;
}

// P_x and P_y of the cubic polynomial with radial terms, both axes at once.
// Coefficient 0 is the constant offset and the centre of the radial terms.
void EvaluatePolynomial(const double* X, const double* Y, std::size_t n, double x, double y,
                        double& px, double& py) {
    const double x2 = x * x;
    const double y2 = y * y;
    const double xy = x * y;
    const double rx = x - X[0];
    const double ry = y - Y[0];
    const double r = std::sqrt(rx * rx + ry * ry);
    px = X[0] + X[1] * x + X[2] * y + X[3] * x2 + X[4] * xy + X[5] * y2 + X[6] * x2 * x +
         X[7] * x2 * y + X[8] * x * y2 + X[9] * y2 * y + X[10] * x * r + X[11] * y * r;
    // The radial terms swap axes against P_x: coefficient 10 goes with y and 11 with x, so in both
    // lists coefficient 10 belongs to the list's own axis.
    py = Y[0] + Y[1] * x + Y[2] * y + Y[3] * x2 + Y[4] * xy + Y[5] * y2 + Y[6] * x2 * x +
         Y[7] * x2 * y + Y[8] * x * y2 + Y[9] * y2 * y + Y[10] * y * r + Y[11] * x * r;
    // The first 12 coefficients are read without a check, so callers must have tested that both
    // lists hold n entries.
    if (n >= 13) {
        const double r3 = r * r * r;
        px += X[12] * x * r3;
        py += Y[12] * y * r3;
        if (n >= 14) {
            const double r5 = r3 * r * r;
            px += X[13] * x * r5;
            py += Y[13] * y * r5;
        }
    }
}

// Subtracts P from a plate offset. Both axes come from the same source: the reverse lists if both
// are long enough, else the single list, x coefficients first and y from position n. With only the
// seed constants of 0.5, (100, 50) becomes (99.5, 49.5). Returns false, with the offset unchanged,
// when neither source is long enough.
bool ApplyPolynomial(const DistortionModel& model, double& x, double& y) {
    const std::size_t n = PolynomialTermCount(model.type);
    const double* X = nullptr;
    const double* Y = nullptr;
    if (model.params_rev_x.size() >= n && model.params_rev_y.size() >= n) {
        X = model.params_rev_x.data();
        Y = model.params_rev_y.data();
    } else if (model.params.size() >= 2 * n) {
        X = model.params.data();
        Y = model.params.data() + n;
    } else {
        return false;
    }
    double px = 0.0;
    double py = 0.0;
    EvaluatePolynomial(X, Y, n, x, y, px, py);
    x -= px;
    y -= py;
    return true;
}

void RemovePolynomial(const DistortionModel& model, double& x, double& y) {
    const std::size_t n = PolynomialTermCount(model.type);
    if (model.params_fwd_x.size() >= n && model.params_fwd_y.size() >= n) {
        double px = 0.0;
        double py = 0.0;
        EvaluatePolynomial(model.params_fwd_x.data(), model.params_fwd_y.data(), n, x, y, px, py);
        // The forward polynomial is added where the reverse one is subtracted, so both directions
        // share one sign convention and a copied list is a usable first approximation of the
        // other.
        x += px;
        y += py;
        return;
    }
    // A normalised polynomial model passes this test even without forward lists, because its
    // reverse coefficients are also kept in the single list.
    if (model.params.size() < 2 * n) return;

    // No forward fit: invert the reverse mapping by fixed-point steps.
    const double target_x = x;
    const double target_y = y;
    double gx = x;
    double gy = y;
    // Each round moves the guess by the image error that is left. With a constant P of 0.5 and a
    // target of 100, the guess 100 maps to 99.5 and moves to 100.5, and the next round finds no
    // error. This works while P changes slowly with position; after 12 rounds the last guess is
    // used, converged or not.
    for (int iteration = 0; iteration < 12; ++iteration) {
        double tx = gx;
        double ty = gy;
        ApplyPolynomial(model, tx, ty);
        const double ex = target_x - tx;
        const double ey = target_y - ty;
        gx += ex;
        gy += ey;
        if (std::fabs(ex) + std::fabs(ey) < 1e-4) break;
    }
    x = gx;
    y = gy;
}

// Rebuilds the older single-list form from the per-axis lists.
void SyncLegacyCompactParams(DistortionModel& model) {
    model.params.clear();
    if (IsPolynomialDistortionType(model.type)) {
        const std::size_t n = PolynomialTermCount(model.type);
        // The reverse lists come first because ApplyPolynomial reads the single list as
        // plate-to-image coefficients.
        const std::vector<double>& X =
            model.params_rev_x.empty() ? model.params_fwd_x : model.params_rev_x;
        const std::vector<double>& Y =
            model.params_rev_y.empty() ? model.params_fwd_y : model.params_rev_y;
        // If either axis is short, the single list stays empty rather than holding half a model.
        if (X.size() >= n && Y.size() >= n) {
            model.params.assign(X.begin(), X.begin() + static_cast<std::ptrdiff_t>(n));
            model.params.insert(model.params.end(), Y.begin(),
                                Y.begin() + static_cast<std::ptrdiff_t>(n));
        }
    } else if (IsRadialDistortionType(model.type)) {
        model.params = model.params_rev_x.empty() ? model.params_fwd_x : model.params_rev_x;
    }
}

void ClearAllLists(DistortionModel& model) {
    model.params.clear();
    model.params_fwd_x.clear();
    model.params_fwd_y.clear();
    model.params_rev_x.clear();
    model.params_rev_y.clear();
}

// An empty list of the pair takes a copy of the other one.
void MirrorEmpty(std::vector<double>& a, std::vector<double>& b) {
    // Two empty lists stay empty, which NormalizeDistortionModel tests for after mirroring.
    if (a.empty() && !b.empty()) a = b;
    if (b.empty() && !a.empty()) b = a;
}

}  // namespace

std::size_t DistortionParamCount(const DistortionModel& model) {
    if (IsPolynomialDistortionType(model.type)) return PolynomialTermCount(model.type);
    if (!IsRadialDistortionType(model.type)) return 0;
    // Counts centre 2, aspect 1, asymmetry 2 and k1, plus k2 for the longer type. With every
    // optional part fixed, 6 - 2 - 1 - 2 leaves 1, just k1.
    std::size_t count = model.type == DistortionRadial3 ? 6 : 7;
    if (model.force_distortion_centre) count -= 2;
    if (model.equal_aspect && count != 0) count -= 1;
    if (!model.asymmetry_corr && count >= 2) count -= 2;
    return count;
}

void InitializeDistortionModel(DistortionModel& model, double cx, double cy, bool keepExisting) {
    if (model.type == DistortionNone) {
        ClearAllLists(model);
        return;
    }
    // The old lists are moved out before clearing because their centre terms may be wanted below.
    // Their other coefficients are dropped even with keepExisting.
    const std::vector<double> old_fwd_x = std::move(model.params_fwd_x);
    const std::vector<double> old_fwd_y = std::move(model.params_fwd_y);
    const std::vector<double> old_rev_x = std::move(model.params_rev_x);
    const std::vector<double> old_rev_y = std::move(model.params_rev_y);
    ClearAllLists(model);

    if (IsPolynomialDistortionType(model.type)) {
        const std::size_t n = PolynomialTermCount(model.type);
        model.params_fwd_x.assign(n, 0.0);
        model.params_fwd_y.assign(n, 0.0);
        model.params_rev_x.assign(n, 0.0);
        model.params_rev_y.assign(n, 0.0);
        if (keepExisting) {
            model.params_fwd_x[0] = old_fwd_x.empty() ? 0.5 : old_fwd_x[0];
            model.params_fwd_y[0] = old_fwd_y.empty() ? 0.5 : old_fwd_y[0];
            // Without an old reverse centre, the new forward one is used, so both directions start
            // from the same point.
            model.params_rev_x[0] = old_rev_x.empty() ? model.params_fwd_x[0] : old_rev_x[0];
            model.params_rev_y[0] = old_rev_y.empty() ? model.params_fwd_y[0] : old_rev_y[0];
        } else {
            // Polynomial centres are plain pixels, unlike the radial ones, which are fractions of
            // the half size.
            model.params_fwd_x[0] = model.params_fwd_y[0] = 0.5;
            model.params_rev_x[0] = model.params_rev_y[0] = 0.5;
        }
    } else if (IsRadialDistortionType(model.type)) {
        const std::size_t count = DistortionParamCount(model);
        model.params_fwd_x.assign(count, 0.0);
        model.params_rev_x.assign(count, 0.0);
        if (count >= 2 && !model.force_distortion_centre) {
            // A seed of 0.5 / cx decodes to a centre half a pixel off the image centre.
            if (keepExisting && old_fwd_x.size() >= 2) {
                model.params_fwd_x[0] = old_fwd_x[0];
                model.params_fwd_x[1] = old_fwd_x[1];
            } else {
                // With no image size the normalising scale is 1, so a stored 0.5 decodes to the
                // same half pixel.
                model.params_fwd_x[0] = cx > 0.0 ? 0.5 / cx : 0.5;
                model.params_fwd_x[1] = cy > 0.0 ? 0.5 / cy : 0.5;
            }
            const bool keep_rev = keepExisting && old_rev_x.size() >= 2;
            model.params_rev_x[0] = keep_rev ? old_rev_x[0] : model.params_fwd_x[0];
            model.params_rev_x[1] = keep_rev ? old_rev_x[1] : model.params_fwd_x[1];
        }
    }
    SyncLegacyCompactParams(model);
}

void NormalizeDistortionModel(DistortionModel& model, double cx, double cy) {
    if (model.type == DistortionNone) {
        ClearAllLists(model);
        return;
    }
    if (IsPolynomialDistortionType(model.type)) {
        const std::size_t n = PolynomialTermCount(model.type);
        const bool from_compact = model.params_fwd_x.empty() && model.params_fwd_y.empty() &&
                                  model.params_rev_x.empty() && model.params_rev_y.empty() &&
                                  model.params.size() >= 2 * n;
        if (from_compact) {
            const auto mid = model.params.begin() + static_cast<std::ptrdiff_t>(n);
            // Only the reverse lists are filled here; with the forward ones empty,
            // RemovePolynomial inverts the mapping by iteration instead of using reverse
            // coefficients as forward ones.
            model.params_rev_x.assign(model.params.begin(), mid);
            model.params_rev_y.assign(mid, mid + static_cast<std::ptrdiff_t>(n));
        } else {
            MirrorEmpty(model.params_fwd_x, model.params_rev_x);
            MirrorEmpty(model.params_fwd_y, model.params_rev_y);
        }
        // Each axis was mirrored on its own, so one may still have no list at all. The model is
        // then reseeded with the centre terms that remain, and InitializeDistortionModel rebuilds
        // the single list itself.
        if (model.params_rev_x.empty() || model.params_rev_y.empty()) {
            InitializeDistortionModel(model, cx, cy, true);
            return;
        }
        // Padding with zeros keeps the mapping: a 12-term list grown to 14 gains two radial terms
        // that add nothing. A longer list loses its highest terms.
        model.params_rev_x.resize(n, 0.0);
        model.params_rev_y.resize(n, 0.0);
        if (!model.params_fwd_x.empty()) model.params_fwd_x.resize(n, 0.0);
        if (!model.params_fwd_y.empty()) model.params_fwd_y.resize(n, 0.0);
    } else if (IsRadialDistortionType(model.type)) {
        if (model.params_fwd_x.empty() && model.params_rev_x.empty() && !model.params.empty()) {
            model.params_fwd_x = model.params;
            model.params_rev_x = model.params;
            if (model.params.size() <= 2) {
                // A bare k1 (and k2) list knows nothing of centre, aspect or asymmetry.
                model.equal_aspect = true;
                model.force_distortion_centre = true;
                model.asymmetry_corr = false;
            }
        }
        MirrorEmpty(model.params_fwd_x, model.params_rev_x);
        if (model.params_fwd_x.empty() || model.params_rev_x.empty()) {
            InitializeDistortionModel(model, cx, cy, true);
            return;
        }
        // Counted only now, because the bare form above may have changed the flags that set the
        // count.
        const std::size_t count = DistortionParamCount(model);
        model.params_fwd_x.resize(count, 0.0);
        model.params_rev_x.resize(count, 0.0);
        // Radial models keep their whole coefficient set in the x lists.
        model.params_fwd_y.clear();
        model.params_rev_y.clear();
    }
    SyncLegacyCompactParams(model);
}

void ApplyDistortion(const DistortionModel& model, double cx, double cy, double& x, double& y) {
    PreparedDistortion(model, cx, cy).Apply(x, y);
}

PreparedDistortion::PreparedDistortion(const DistortionModel& model, double cx, double cy)
    : model_(model), sx_(NormalisingScale(cx)) {
    if (model.type == DistortionNone || IsPolynomialDistortionType(model.type)) return;
    // Decodes the reverse coefficients, as Apply goes from plate to image.
    radial_ready_ = DecodeRadialParams(model, false, cx, cy, radial_);
}

void PreparedDistortion::Apply(double& x, double& y) const {
    if (model_.type == DistortionNone) return;
    if (IsPolynomialDistortionType(model_.type)) {
        ApplyPolynomial(model_, x, y);
        return;
    }
    if (radial_ready_) ApplyRadial(radial_, sx_, x, y);
}

void RemoveDistortion(const DistortionModel& model, double cx, double cy, double& x, double& y) {
    if (model.type == DistortionNone) return;
    if (IsPolynomialDistortionType(model.type)) {
        RemovePolynomial(model, x, y);
        return;
    }
    RemoveRadial(model, cx, cy, x, y);
}

double PlateReachPx(const DistortionModel& model, double cx, double cy, double margin_px) {
    constexpr double kAllowance = 1.15;
    double reach = 0.0;
    for (const double x : {-margin_px, 2.0 * cx + margin_px}) {
        for (const double y : {-margin_px, 2.0 * cy + margin_px}) {
            // With cx = 1000, cy = 750, no margin and no distortion, each corner lies 1250 px out
            // and the result is 1437.5 px.
            double dx = x - cx;
            double dy = y - cy;
            RemoveDistortion(model, cx, cy, dx, dy);
            const double r = std::hypot(dx, dy);
            // Tested before std::max, which would silently pass over a NaN radius in this argument
            // order.
            if (!std::isfinite(r)) return std::numeric_limits<double>::infinity();
            reach = std::max(reach, r);
        }
    }
    return kAllowance * reach;
}
