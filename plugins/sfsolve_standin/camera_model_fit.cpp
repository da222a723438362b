#include "camera_model_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_projection.h"
#include "least_squares.h"
#include "standin_failure.h"

namespace tarnwatch::plugin {
namespace {

constexpr double kAngleStep = 1e-7;          // radians
constexpr double kRelativeScaleStep = 1e-7;  // of the plate scale
constexpr double kCoefficientStep = 1e-6;    // distortion coefficients
constexpr int kGridColumns = 33;             // inverse-distortion grid
constexpr int kGridRows = 19;
constexpr double kGridMargin = 1.05;  // of the half image size
// A match whose residual exceeds both this many pixels and this many times
// the median residual is dropped from the fit, for at most so many rounds.
constexpr double kMinOutlierPx = 2.0;
constexpr double kOutlierFactor = 6.0;
constexpr int kOutlierRounds = 3;
// Matched stars closer together than this, root mean square about their
// middle, are one place: centroiding error alone spreads a star so far. The
// same spread across their main axis puts them on one line.
constexpr double kOnePlacePx = 1.0;
// Catalogue stars within this angle of the first are one place on the sky.
constexpr double kOnePlaceRad = astro_detail::kArcsecToRad;

// A matched star as the fit sees it: its sky position as the plate sees it
// (refraction applied once here, as SkyToPixelCorrected does on every call)
// and where it was measured.
struct FitStar {
    double ra;
    double dec;
    double x;
    double y;
    double sqrt_weight;
    std::size_t match_index;
};

// The pointing through which the solution predicts at the context's time.
PlatePointingModel PointingInForce(const SolverCall& call, const PlateCalibSolution& solution,
                                   PointingEpoch epoch) {
    if (epoch == PointingEpoch::Observation) return solution.pointing;
    PlatePointingModel corrected;
    CorrectedPointingModel(solution.pointing, call.ctx, call.cx, call.cy, corrected,
                           &solution.distortion);
    return corrected;
}

bool UsedInFit(double weight) {
    return std::isfinite(weight) && weight > 0.0;
}

std::vector<FitStar> PrepareStars(const SolverCall& call) {
    std::vector<FitStar> stars;
    stars.reserve(call.matches.size());
    const ProjectionContext& ctx = call.ctx;
    for (std::size_t k = 0; k < call.matches.size(); ++k) {
        const ResolvedMatch& m = call.matches[k];
        if (!UsedInFit(m.weight)) continue;
        double ra = m.star->ra_rad;
        double dec = m.star->dec_rad;
        if (ctx.jd > 0.0 && ctx.refraction) {
            ApplyRefractionRaDec(ctx.jd, ctx.lat_rad, ctx.lon_rad, ra, dec);
        }
        stars.push_back({ra, dec, m.observation->x, m.observation->y, std::sqrt(m.weight), k});
    }
    return stars;
}

// The forward coefficients as the inverse fit varies them: all of them, x
// list then (polynomial types) y list.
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

CoefficientLists ForwardLists(DistortionModel& model) {
    return {&model.params_fwd_x,
            IsPolynomialDistortionType(model.type) ? &model.params_fwd_y : nullptr};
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

// The reverse coefficients as a fit varies them: their start plus a
// combination of free directions. A shift, turn or uniform scale of the whole
// image belongs to the pointing, which is fitted alongside; coefficients that
// would only repeat it keep their start, or the fit could trade one for the
// other without end: the radial centre (a pure shift of the image), and the
// polynomial constant terms and the turn and scale parts of its linear terms.
class ReverseCoefficients {
  public:
    // Throws StandinFailure (PLUGIN_STATUS_INVALID_ARGUMENTS) when the lists
    // do not have the lengths of the model's type: the free directions
    // below index into them.
    explicit ReverseCoefficients(const DistortionModel& model)
        : x_count_(static_cast<Eigen::Index>(model.params_rev_x.size())),
          y_count_(IsPolynomialDistortionType(model.type)
                       ? static_cast<Eigen::Index>(model.params_rev_y.size())
                       : 0) {
        const auto count = static_cast<Eigen::Index>(DistortionParamCount(model));
        if (x_count_ != count || (IsPolynomialDistortionType(model.type) && y_count_ != count)) {
            throw StandinFailure(PLUGIN_STATUS_INVALID_ARGUMENTS,
                                 "the reverse distortion coefficients do not have the lengths of "
                                 "type " +
                                     std::to_string(model.type));
        }
        start_.resize(x_count_ + y_count_);
        std::copy(model.params_rev_x.begin(), model.params_rev_x.end(), start_.data());
        if (y_count_ > 0) {
            std::copy(model.params_rev_y.begin(), model.params_rev_y.end(),
                      start_.data() + x_count_);
        }
        std::vector<Eigen::VectorXd> directions;
        const auto unit = [&](Eigen::Index i) {
            Eigen::VectorXd v = Eigen::VectorXd::Zero(start_.size());
            v[i] = 1.0;
            return v;
        };
        if (IsPolynomialDistortionType(model.type)) {
            // x' = x - (X0 + X1 x + X2 y + ...), y' = y - (Y0 + Y1 x + Y2 y + ...):
            // X1 - Y2 stretches one axis against the other and X2 + Y1 shears;
            // X1 + Y2 would scale and X2 - Y1 turn.
            const Eigen::Index y = x_count_;
            directions.push_back(unit(1) - unit(y + 2));
            directions.push_back(unit(2) + unit(y + 1));
            for (Eigen::Index i = 3; i < x_count_; ++i) directions.push_back(unit(i));
            for (Eigen::Index i = 3; i < y_count_; ++i) directions.push_back(unit(y + i));
        } else {
            const Eigen::Index first = model.force_distortion_centre ? 0 : 2;
            for (Eigen::Index i = first; i < x_count_; ++i) directions.push_back(unit(i));
        }
        directions_.resize(start_.size(), static_cast<Eigen::Index>(directions.size()));
        for (std::size_t j = 0; j < directions.size(); ++j) {
            directions_.col(static_cast<Eigen::Index>(j)) = directions[j];
        }
    }

    Eigen::Index Count() const { return directions_.cols(); }

    void Write(const Eigen::VectorXd& amounts, DistortionModel& model) const {
        const Eigen::VectorXd coefficients = start_ + directions_ * amounts;
        std::copy_n(coefficients.data(), x_count_, model.params_rev_x.begin());
        if (y_count_ > 0) {
            std::copy_n(coefficients.data() + x_count_, y_count_, model.params_rev_y.begin());
        }
    }

  private:
    Eigen::Index x_count_;
    Eigen::Index y_count_;
    Eigen::VectorXd start_;
    Eigen::MatrixXd directions_;  // one free direction per column
};

// Residuals (weighted pixel differences, x then y per star) of a pointing and
// reverse-distortion parameter vector. The plate positions depend on the
// pointing only, so they are kept while only coefficients change.
class MatchResiduals {
  public:
    MatchResiduals(const SolverCall& call, const std::vector<FitStar>& stars,
                   const PlateCalibSolution& start, PointingFreedom freedom, PointingEpoch epoch,
                   bool fit_distortion)
        : call_(call),
          stars_(stars),
          pointing_params_(freedom),
          epoch_(epoch),
          model_(start),
          plate_(2 * stars.size()) {
        // A pointing fit holds the lens as it comes, whatever its lists: the
        // host evaluates a model without its coefficients as no lens.
        if (fit_distortion) coefficients_.emplace(start.distortion);
        // The start's horizontal fields describe the start's centre only.
        // Kept, they would let the re-pointing take the start as already in
        // force at the context's time (its fields still lead back to its
        // centre) and every other parameter vector as stored: the predictions
        // would jump at the start. Without them the parameters alone decide.
        model_.pointing.alt_center_rad = std::numeric_limits<double>::quiet_NaN();
    }

    Eigen::Index ParameterCount() const {
        return pointing_params_.Count() + (coefficients_ ? coefficients_->Count() : 0);
    }

    // The coefficient amounts start at 0: the start's own coefficients.
    Eigen::VectorXd Start() const {
        Eigen::VectorXd params = Eigen::VectorXd::Zero(ParameterCount());
        pointing_params_.Read(model_.pointing, params);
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
        if (coefficients_) WriteCoefficients(params, solution.distortion);
    }

    bool operator()(const Eigen::VectorXd& params, Eigen::VectorXd& residuals) {
        const Eigen::Index pointing_count = pointing_params_.Count();
        if (!plate_valid_ || params.head(pointing_count) != plate_pointing_) {
            plate_valid_ = false;
            if (!ProjectOntoPlate(params)) return false;
            plate_pointing_ = params.head(pointing_count);
            plate_valid_ = true;
        }
        if (coefficients_) WriteCoefficients(params, model_.distortion);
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
    void WriteCoefficients(const Eigen::VectorXd& params, DistortionModel& model) const {
        coefficients_->Write(params.tail(coefficients_->Count()), model);
    }

    bool ProjectOntoPlate(const Eigen::VectorXd& params) {
        pointing_params_.Write(params, model_.pointing);
        const PlatePointingModel pointing = PointingInForce(call_, model_, epoch_);
        for (std::size_t i = 0; i < stars_.size(); ++i) {
            double x = 0.0;
            double y = 0.0;
            if (!SkyToPixel(pointing, stars_[i].ra, stars_[i].dec, call_.cx, call_.cy, x, y)) {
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
    PointingEpoch epoch_;
    PlateCalibSolution model_;
    std::optional<ReverseCoefficients> coefficients_;  // fitted with the pointing
    std::vector<double> plate_;
    Eigen::VectorXd plate_pointing_;
    bool plate_valid_ = false;
};

double Median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Stars whose residual in the fitted model is far beyond the typical one: a
// wrong pair or a misplaced star.
std::vector<FitStar> WithoutOutliers(const std::vector<FitStar>& stars,
                                     const Eigen::VectorXd& weighted_residuals) {
    std::vector<double> radial(stars.size());
    for (std::size_t i = 0; i < stars.size(); ++i) {
        const double dx = weighted_residuals[static_cast<Eigen::Index>(2 * i)];
        const double dy = weighted_residuals[static_cast<Eigen::Index>(2 * i + 1)];
        radial[i] = std::hypot(dx, dy) / stars[i].sqrt_weight;
    }
    const double limit = std::max(kMinOutlierPx, kOutlierFactor * Median(radial));
    std::vector<FitStar> kept;
    kept.reserve(stars.size());
    for (std::size_t i = 0; i < stars.size(); ++i) {
        if (radial[i] <= limit) kept.push_back(stars[i]);
    }
    return kept;
}

bool EnoughStars(std::size_t stars, Eigen::Index parameters) {
    const auto count = static_cast<Eigen::Index>(stars);
    return count >= 3 && 2 * count > parameters;
}

// Why the stars cannot determine the fit, however many they are; nothing
// when they can. At one place, in the image or on the sky, they leave the
// roll and the scale free; on one line in the image they still fix the
// pointing but leave a lens free across the line.
std::optional<std::string> Undetermined(const std::vector<FitStar>& stars, bool fit_distortion) {
    const double n = static_cast<double>(stars.size());
    double mean_x = 0.0, mean_y = 0.0;
    for (const FitStar& s : stars) {
        mean_x += s.x / n;
        mean_y += s.y / n;
    }
    double xx = 0.0, yy = 0.0, xy = 0.0;
    for (const FitStar& s : stars) {
        xx += (s.x - mean_x) * (s.x - mean_x) / n;
        yy += (s.y - mean_y) * (s.y - mean_y) / n;
        xy += (s.x - mean_x) * (s.y - mean_y) / n;
    }
    // The variances along the main axes of the spread.
    const double half_sum = (xx + yy) / 2.0;
    const double root = std::hypot((xx - yy) / 2.0, xy);
    const double along = std::sqrt(std::max(0.0, half_sum + root));
    const double across = std::sqrt(std::max(0.0, half_sum - root));
    if (!(along >= kOnePlacePx)) {
        return "the matched stars all lie at one place in the image; a fit needs them at two "
               "places at least";
    }
    const FitStar& first = stars.front();
    const bool one_sky_place = std::all_of(stars.begin(), stars.end(), [&](const FitStar& s) {
        return AngularSep(s.ra, s.dec, first.ra, first.dec) < kOnePlaceRad;
    });
    if (one_sky_place) {
        return "the matched catalogue stars all lie at one place on the sky; a fit needs them at "
               "two places at least";
    }
    if (fit_distortion && !(across >= kOnePlacePx)) {
        return "the matched stars lie on one line in the image; a lens fit needs them spread "
               "over it";
    }
    return std::nullopt;
}

// Fits, sets aside the matches the fit leaves far off and fits again, a few
// times at most. Every round judges all matches afresh, so a match set aside
// by a fit that wrong pairs still pulled comes back once they are gone.
FitReport RunFit(const SolverCall& call, PointingFreedom freedom, PointingEpoch epoch,
                 bool fit_distortion, PlateCalibSolution& solution) {
    const std::vector<FitStar> all = PrepareStars(call);
    std::vector<FitStar> stars = all;
    bool converged = false;
    for (int round = 0;; ++round) {
        MatchResiduals residuals(call, stars, solution, freedom, epoch, fit_distortion);
        const Eigen::Index parameter_count = residuals.ParameterCount();
        if (!EnoughStars(stars.size(), parameter_count)) {
            throw StandinFailure(PLUGIN_STATUS_FAILURE,
                                 "too few matches: " + std::to_string(stars.size()) + " for " +
                                     std::to_string(parameter_count) + " parameters");
        }
        if (const auto why = Undetermined(stars, fit_distortion)) {
            throw StandinFailure(PLUGIN_STATUS_FAILURE, *why);
        }
        // Each round starts from the last round's fit, written into `solution`.
        const Eigen::VectorXd start = residuals.Start();
        LeastSquaresProblem problem;
        problem.residuals = std::ref(residuals);
        problem.residual_count = static_cast<Eigen::Index>(2 * stars.size());
        problem.difference_steps = residuals.Steps(start);
        LeastSquaresOutcome outcome;
        if (!MinimiseLeastSquares(problem, start, outcome)) {
            throw StandinFailure(PLUGIN_STATUS_FAILURE,
                                 "a matched star does not project from the starting pointing");
        }
        converged = outcome.converged;
        residuals.Apply(outcome.parameters, solution);
        if (round == kOutlierRounds) break;

        MatchResiduals judge(call, all, solution, freedom, epoch, fit_distortion);
        Eigen::VectorXd fitted(static_cast<Eigen::Index>(2 * all.size()));
        if (!judge(judge.Start(), fitted)) break;
        std::vector<FitStar> kept = WithoutOutliers(all, fitted);
        const auto same_set = [&] {
            return kept.size() == stars.size() &&
                   std::equal(kept.begin(), kept.end(), stars.begin(),
                              [](const FitStar& a, const FitStar& b) {
                                  return a.match_index == b.match_index;
                              });
        };
        if (same_set() || !EnoughStars(kept.size(), parameter_count) ||
            Undetermined(kept, fit_distortion)) {
            break;
        }
        stars = std::move(kept);
    }
    FitReport report;
    report.inliers.assign(call.matches.size(), false);
    for (const FitStar& star : stars) report.inliers[star.match_index] = true;
    report.used = static_cast<int>(stars.size());
    report.converged = converged;
    return report;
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
    if (IsPolynomialDistortionType(model.type)) model.params_fwd_y = model.params_rev_y;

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
                                                   const PlateCalibSolution& solution,
                                                   PointingEpoch epoch) {
    const PlatePointingModel pointing = PointingInForce(call, solution, epoch);
    const double mean_scale = (solution.pointing.scale_x + solution.pointing.scale_y) / 2.0;
    std::vector<SfsolveResidual> residuals;
    residuals.reserve(call.matches.size());
    for (const ResolvedMatch& m : call.matches) {
        double x = 0.0;
        double y = 0.0;
        if (!SkyToDistortedPixel(pointing, call.ctx, solution.distortion, m.star->ra_rad,
                                 m.star->dec_rad, call.cx, call.cy, x, y)) {
            throw StandinFailure(PLUGIN_STATUS_FAILURE, "catalogue star " +
                                                            std::to_string(m.star->id) +
                                                            " does not project into the image");
        }
        SfsolveResidual r{};
        r.dx = x - m.observation->x;
        r.dy = y - m.observation->y;
        r.radial_err_px = std::hypot(r.dx, r.dy);
        r.angular_err_arcsec = r.radial_err_px * mean_scale;
        residuals.push_back(r);
    }
    return residuals;
}

double MatchRmsPx(const SolverCall& call, const PlateCalibSolution& solution,
                  const std::vector<bool>& inliers, PointingEpoch epoch) {
    const std::vector<SfsolveResidual> residuals = ComputeMatchResiduals(call, solution, epoch);
    double sum = 0.0;
    int used = 0;
    for (std::size_t k = 0; k < residuals.size(); ++k) {
        if (!inliers[k]) continue;
        sum += residuals[k].radial_err_px * residuals[k].radial_err_px;
        ++used;
    }
    return used > 0 ? std::sqrt(sum / used) : 0.0;
}

FitReport FitPointing(const SolverCall& call, PointingFreedom freedom, PointingEpoch epoch,
                      PlateCalibSolution& solution) {
    return RunFit(call, freedom, epoch, false, solution);
}

FitReport FitPointingAndDistortion(const SolverCall& call, PlateCalibSolution& solution) {
    FitReport report = RunFit(call, PointingFreedom::CentreRollScale, PointingEpoch::Reference,
                              solution.distortion.type != DistortionNone, solution);
    if (solution.distortion.type != DistortionNone)
        FitForwardDistortion(solution.distortion, call.cx, call.cy);
    return report;
}

}  // namespace tarnwatch::plugin
