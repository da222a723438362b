#include "camera_model_fit.h"

#include <cmath>
#include <string>

#include "astrometry/DidUvuAstrometry.h"
#include "astrometry/DidUvuDistortion.h"
#include "astrometry/DidUvuProjection.h"
#include "least_squares.h"
#include "standin_failure.h"

namespace tarnwatch::plugin {
namespace {

constexpr double kAngleStep = 1e-7;             // radians
constexpr double kRelativeScaleStep = 1e-7;     // of the plate scale
constexpr double kCoefficientStep = 1e-6;       // distortion coefficients
constexpr int kGridColumns = 33;                // inverse-distortion grid
constexpr int kGridRows = 19;
constexpr double kGridMargin = 1.05;            // of the half image size

// A matched star as the fit sees it: its sky position as the plate sees it
// (refraction applied once here, as SkyToPixelCorrected does on every call)
// and where it was measured.
struct FitStar {
    double ra;
    double dec;
    double x;
    double y;
    double sqrt_weight;
};

bool UsedInFit(double weight) { return std::isfinite(weight) && weight > 0.0; }

std::vector<FitStar> PrepareStars(const SolverCall& call) {
    std::vector<FitStar> stars;
    stars.reserve(call.matches.size());
    const ProjectionContext& ctx = call.ctx;
    for (const ResolvedMatch& m : call.matches) {
        if (!UsedInFit(m.weight)) continue;
        double ra = m.star->ra_rad;
        double dec = m.star->dec_rad;
        if (ctx.jd > 0.0 && ctx.refraction) {
            ApplyRefractionRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ra, dec);
        }
        stars.push_back({ra, dec, m.observation->x, m.observation->y, std::sqrt(m.weight)});
    }
    return stars;
}

// The distortion coefficients a fit varies: the reverse lists of the type,
// or the forward lists for the inverse fit.
struct CoefficientLists {
    std::vector<double>* x;
    std::vector<double>* y;  // null for radial types

    Eigen::Index Count() const {
        return static_cast<Eigen::Index>(x->size() + (y ? y->size() : 0));
    }
    void Read(Eigen::VectorXd& params, Eigen::Index offset) const {
        for (const double v : *x) params[offset++] = v;
        if (y) {
            for (const double v : *y) params[offset++] = v;
        }
    }
    void Write(const Eigen::VectorXd& params, Eigen::Index offset) const {
        for (double& v : *x) v = params[offset++];
        if (y) {
            for (double& v : *y) v = params[offset++];
        }
    }
};

bool IsPolynomial(const DistortionModel& model) { return model.type >= 3 && model.type <= 5; }

CoefficientLists ReverseLists(DistortionModel& model) {
    return {&model.params_rev_x, IsPolynomial(model) ? &model.params_rev_y : nullptr};
}

CoefficientLists ForwardLists(DistortionModel& model) {
    return {&model.params_fwd_x, IsPolynomial(model) ? &model.params_fwd_y : nullptr};
}

// The pointing part of the parameter vector.
class PointingParameters {
public:
    explicit PointingParameters(PointingFreedom freedom) : freedom_(freedom) {}

    Eigen::Index Count() const { return freedom_ == PointingFreedom::CentreRollScale ? 4 : 3; }

    // Starts from the pointing as the projection would read it: the position
    // angle wins over a stale roll, and a missing scale is derived.
    void Read(const PlatePointingModel& pointing, Eigen::VectorXd& params) const {
        PlatePointingModel effective = pointing;
        NormalizePointingModel(effective, nullptr, 0.0, 0.0, nullptr);
        params[0] = effective.ra0_rad;
        params[1] = effective.dec0_rad;
        params[2] = effective.roll_rad;
        if (Count() == 4) params[3] = (effective.scale_x + effective.scale_y) / 2.0;
    }

    void Write(const Eigen::VectorXd& params, PlatePointingModel& pointing) const {
        pointing.ra0_rad = params[0];
        pointing.dec0_rad = params[1];
        // Normalisation takes the position angle over the roll, so both move.
        pointing.roll_rad = params[2];
        pointing.pos_angle_ref_rad = params[2];
        if (Count() == 4) {
            pointing.scale_x = params[3];
            pointing.scale_y = params[3];
        }
    }

    void Steps(const Eigen::VectorXd& params, Eigen::VectorXd& steps) const {
        steps.head(3).setConstant(kAngleStep);
        if (Count() == 4) steps[3] = std::fabs(params[3]) * kRelativeScaleStep;
    }

private:
    PointingFreedom freedom_;
};

// Residuals (weighted pixel differences, x then y per star) of a pointing and
// reverse-distortion parameter vector. The plate positions depend on the
// pointing only, so they are kept while only coefficients change.
class MatchResiduals {
public:
    MatchResiduals(const SolverCall& call, const std::vector<FitStar>& stars,
                   const PlateCalibSolution& start, PointingFreedom freedom, bool fit_distortion)
        : call_(call), stars_(stars), pointing_params_(freedom), model_(start),
          fit_distortion_(fit_distortion), plate_(2 * stars.size()) {}

    Eigen::Index ParameterCount() {
        return pointing_params_.Count() +
               (fit_distortion_ ? ReverseLists(model_.distortion).Count() : 0);
    }

    Eigen::VectorXd Start() {
        Eigen::VectorXd params(ParameterCount());
        pointing_params_.Read(model_.pointing, params);
        if (fit_distortion_) ReverseLists(model_.distortion).Read(params, pointing_params_.Count());
        return params;
    }

    Eigen::VectorXd Steps(const Eigen::VectorXd& params) const {
        Eigen::VectorXd steps = Eigen::VectorXd::Constant(params.size(), kCoefficientStep);
        pointing_params_.Steps(params, steps);
        return steps;
    }

    // Writes the parameters into `solution` (pointing and, when fitted, the
    // reverse coefficients).
    void Apply(const Eigen::VectorXd& params, PlateCalibSolution& solution) const {
        pointing_params_.Write(params, solution.pointing);
        if (fit_distortion_) {
            ReverseLists(solution.distortion).Write(params, pointing_params_.Count());
        }
    }

    bool operator()(const Eigen::VectorXd& params, Eigen::VectorXd& residuals) {
        const Eigen::Index pointing_count = pointing_params_.Count();
        if (!plate_valid_ || params.head(pointing_count) != plate_pointing_) {
            plate_valid_ = false;
            if (!ProjectOntoPlate(params)) return false;
            plate_pointing_ = params.head(pointing_count);
            plate_valid_ = true;
        }
        if (fit_distortion_) ReverseLists(model_.distortion).Write(params, pointing_count);
        const double cx = call_.cx;
        const double cy = call_.cy;
        for (std::size_t i = 0; i < stars_.size(); ++i) {
            double dx = plate_[2 * i];
            double dy = plate_[2 * i + 1];
            ApplyDistortion(model_.distortion, cx, cy, dx, dy);
            const FitStar& star = stars_[i];
            residuals[static_cast<Eigen::Index>(2 * i)] = star.sqrt_weight * (cx + dx - star.x);
            residuals[static_cast<Eigen::Index>(2 * i + 1)] = star.sqrt_weight * (cy + dy - star.y);
        }
        return true;
    }

private:
    bool ProjectOntoPlate(const Eigen::VectorXd& params) {
        pointing_params_.Write(params, model_.pointing);
        PlatePointingModel corrected;
        CorrectedPointingModel(model_.pointing, call_.ctx, call_.cx, call_.cy, corrected,
                               &model_.distortion);
        for (std::size_t i = 0; i < stars_.size(); ++i) {
            double x = 0.0;
            double y = 0.0;
            if (!SkyToPixel(corrected, stars_[i].ra, stars_[i].dec, call_.cx, call_.cy, x, y)) {
                return false;
            }
            plate_[2 * i] = x - call_.cx;
            plate_[2 * i + 1] = y - call_.cy;
        }
        return true;
    }

    const SolverCall& call_;
    const std::vector<FitStar>& stars_;
    PointingParameters pointing_params_;
    PlateCalibSolution model_;
    bool fit_distortion_;
    std::vector<double> plate_;
    Eigen::VectorXd plate_pointing_;
    bool plate_valid_ = false;
};

FitReport RunFit(const SolverCall& call, PointingFreedom freedom, bool fit_distortion,
                 PlateCalibSolution& solution) {
    const std::vector<FitStar> stars = PrepareStars(call);
    MatchResiduals residuals(call, stars, solution, freedom, fit_distortion);
    const Eigen::Index parameter_count = residuals.ParameterCount();
    const auto used = static_cast<Eigen::Index>(stars.size());
    if (used < 3 || 2 * used <= parameter_count) {
        throw StandinFailure(PLUGIN_STATUS_FAILURE,
                             "too few matches: " + std::to_string(used) + " for " +
                                 std::to_string(parameter_count) + " parameters");
    }
    const Eigen::VectorXd start = residuals.Start();
    LeastSquaresProblem problem;
    problem.residuals = std::ref(residuals);
    problem.residual_count = 2 * used;
    problem.difference_steps = residuals.Steps(start);
    LeastSquaresOutcome outcome;
    if (!MinimiseLeastSquares(problem, start, outcome)) {
        throw StandinFailure(PLUGIN_STATUS_FAILURE,
                             "a matched star does not project from the starting pointing");
    }
    residuals.Apply(outcome.parameters, solution);
    return {static_cast<int>(used), outcome.converged};
}

// Forward coefficients that undo the reverse ones: over a grid of plate
// offsets covering the image, image offset = Apply(plate) and
// Remove(image offset) should give the plate offset back.
void FitForwardDistortion(DistortionModel& model, double cx, double cy) {
    std::vector<double> plate;
    std::vector<double> image;
    plate.reserve(2 * kGridColumns * kGridRows);
    image.reserve(plate.capacity());
    for (int row = 0; row < kGridRows; ++row) {
        for (int col = 0; col < kGridColumns; ++col) {
            const double px = kGridMargin * cx * (2.0 * col / (kGridColumns - 1) - 1.0);
            const double py = kGridMargin * cy * (2.0 * row / (kGridRows - 1) - 1.0);
            double ix = px;
            double iy = py;
            ApplyDistortion(model, cx, cy, ix, iy);
            plate.insert(plate.end(), {px, py});
            image.insert(image.end(), {ix, iy});
        }
    }
    // The first-order inverse of each type has the reverse coefficients.
    model.params_fwd_x = model.params_rev_x;
    if (IsPolynomial(model)) model.params_fwd_y = model.params_rev_y;

    DistortionModel candidate = model;
    const CoefficientLists lists = ForwardLists(candidate);
    Eigen::VectorXd start(lists.Count());
    lists.Read(start, 0);
    LeastSquaresProblem problem;
    problem.residual_count = static_cast<Eigen::Index>(plate.size());
    problem.difference_steps = Eigen::VectorXd::Constant(start.size(), kCoefficientStep);
    problem.residuals = [&](const Eigen::VectorXd& params, Eigen::VectorXd& residuals) {
        lists.Write(params, 0);
        for (std::size_t i = 0; i < plate.size(); i += 2) {
            double x = image[i];
            double y = image[i + 1];
            RemoveDistortion(candidate, cx, cy, x, y);
            residuals[static_cast<Eigen::Index>(i)] = x - plate[i];
            residuals[static_cast<Eigen::Index>(i + 1)] = y - plate[i + 1];
        }
        return true;
    };
    LeastSquaresOutcome outcome;
    MinimiseLeastSquares(problem, start, outcome);
    ForwardLists(model).Write(outcome.parameters, 0);
}

}  // namespace

std::vector<SfsolveResidual> ComputeMatchResiduals(const SolverCall& call,
                                                   const PlateCalibSolution& solution) {
    PlatePointingModel corrected;
    CorrectedPointingModel(solution.pointing, call.ctx, call.cx, call.cy, corrected,
                           &solution.distortion);
    const double mean_scale = (solution.pointing.scale_x + solution.pointing.scale_y) / 2.0;
    std::vector<SfsolveResidual> residuals;
    residuals.reserve(call.matches.size());
    for (const ResolvedMatch& m : call.matches) {
        double x = 0.0;
        double y = 0.0;
        if (!SkyToPixelCorrected(corrected, call.ctx, m.star->ra_rad, m.star->dec_rad, call.cx,
                                 call.cy, x, y)) {
            throw StandinFailure(PLUGIN_STATUS_FAILURE,
                                 "catalogue star " + std::to_string(m.star->id) +
                                     " does not project into the image");
        }
        double dx = x - call.cx;
        double dy = y - call.cy;
        ApplyDistortion(solution.distortion, call.cx, call.cy, dx, dy);
        SfsolveResidual r{};
        r.dx = call.cx + dx - m.observation->x;
        r.dy = call.cy + dy - m.observation->y;
        r.radial_err_px = std::hypot(r.dx, r.dy);
        r.angular_err_arcsec = r.radial_err_px * mean_scale;
        residuals.push_back(r);
    }
    return residuals;
}

double MatchRmsPx(const SolverCall& call, const PlateCalibSolution& solution) {
    const std::vector<SfsolveResidual> residuals = ComputeMatchResiduals(call, solution);
    double sum = 0.0;
    int used = 0;
    for (std::size_t k = 0; k < residuals.size(); ++k) {
        if (!UsedInFit(call.matches[k].weight)) continue;
        sum += residuals[k].radial_err_px * residuals[k].radial_err_px;
        ++used;
    }
    return used > 0 ? std::sqrt(sum / used) : 0.0;
}

FitReport FitPointing(const SolverCall& call, PointingFreedom freedom,
                      PlateCalibSolution& solution) {
    return RunFit(call, freedom, false, solution);
}

FitReport FitPointingAndDistortion(const SolverCall& call, PlateCalibSolution& solution) {
    FitReport report =
        RunFit(call, PointingFreedom::CentreRollScale, solution.distortion.type != 0, solution);
    if (solution.distortion.type != 0) FitForwardDistortion(solution.distortion, call.cx, call.cy);
    return report;
}

}  // namespace tarnwatch::plugin
