/*
 * Minimises a sum of squared residuals with damped Gauss-Newton steps (Levenberg-Marquardt). Each
 * iteration takes a numerical Jacobian at the current point, scales its columns to unit length and
 * raises the damping until a trial step lowers the cost. The residual callback may refuse a point
 * by returning false: at the start this ends the fit, later it only rules out that probe or trial.
 */
#include "least_squares.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>

namespace tarnwatch::plugin {
namespace {

constexpr int kMaxIterations = 200;
constexpr double kInitialDamping = 1e-3;
constexpr double kMinDamping = 1e-12;
constexpr double kMaxDamping = 1e12;
// Relative cost decrease below which the fit counts as settled.
constexpr double kSettledDecrease = 1e-12;

// Central differences, one-sided where one side cannot be evaluated, and a
// zero column where neither can.
Eigen::MatrixXd Jacobian(const LeastSquaresProblem& problem, const Eigen::VectorXd& at,
                         const Eigen::VectorXd& residuals_at) {
    const Eigen::Index n = at.size();
    Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(problem.residual_count, n);
    Eigen::VectorXd probe = at;
    Eigen::VectorXd plus(problem.residual_count);
    Eigen::VectorXd minus(problem.residual_count);
    for (Eigen::Index j = 0; j < n; ++j) {
        const double step = problem.difference_steps[j];
        probe[j] = at[j] + step;
        const bool has_plus = problem.residuals(probe, plus);
        probe[j] = at[j] - step;
        const bool has_minus = problem.residuals(probe, minus);
        // Restored from the original value, so the next column varies its own parameter alone.
        probe[j] = at[j];
        if (has_plus && has_minus) {
            jacobian.col(j) = (plus - minus) / (2.0 * step);
        } else if (has_plus) {
            jacobian.col(j) = (plus - residuals_at) / step;
        } else if (has_minus) {
            jacobian.col(j) = (residuals_at - minus) / step;
        }
    }
    return jacobian;
}

}  // namespace

bool MinimiseLeastSquares(const LeastSquaresProblem& problem, const Eigen::VectorXd& start,
                          LeastSquaresOutcome& outcome) {
    Eigen::VectorXd x = start;
    Eigen::VectorXd residuals(problem.residual_count);
    if (!problem.residuals(x, residuals)) return false;
    double cost = residuals.squaredNorm();
    double damping = kInitialDamping;
    bool converged = false;
    Eigen::VectorXd trial_residuals(problem.residual_count);

    for (int iteration = 0; iteration < kMaxIterations && !converged; ++iteration) {
        if (cost == 0.0) {
            converged = true;
            break;
        }
        const Eigen::MatrixXd jacobian = Jacobian(problem, x, residuals);
        Eigen::VectorXd column_scale = jacobian.colwise().norm().transpose();
        for (Eigen::Index j = 0; j < column_scale.size(); ++j) {
            // A parameter that moves no residual has a zero column. Scale 1 avoids a division by
            // zero, and the damping keeps its diagonal entry positive, so its step is 0.
            if (!(column_scale[j] > 0.0)) column_scale[j] = 1.0;
        }
        const Eigen::MatrixXd scaled = jacobian * column_scale.cwiseInverse().asDiagonal();
        const Eigen::MatrixXd normal = scaled.transpose() * scaled;
        const Eigen::VectorXd gradient = scaled.transpose() * residuals;

        bool improved = false;
        while (damping <= kMaxDamping) {
            Eigen::MatrixXd damped = normal;
            // Scaled columns give a diagonal of 1, so one damping value suits parameters of very
            // different units.
            damped.diagonal().array() += damping;
            const Eigen::VectorXd scaled_step = damped.ldlt().solve(-gradient);
            // Back to the parameters' own units: with a column norm of 1000, a scaled step of 0.5
            // moves the parameter by 0.0005.
            const Eigen::VectorXd trial = x + scaled_step.cwiseQuotient(column_scale);
            if (scaled_step.allFinite() && problem.residuals(trial, trial_residuals)) {
                const double trial_cost = trial_residuals.squaredNorm();
                if (trial_cost < cost) {
                    const double decrease = (cost - trial_cost) / cost;
                    x = trial;
                    residuals = trial_residuals;
                    cost = trial_cost;
                    // The damping carries over between iterations: from 1e-3, a success leaves
                    // 3e-4, while a rejected trial raises it to 1e-2.
                    damping = std::max(damping * 0.3, kMinDamping);
                    improved = true;
                    converged = decrease < kSettledDecrease;
                    break;
                }
            }
            damping *= 10.0;
        }
        // No step lowers the cost any more: the minimum is reached within the
        // precision of the residuals.
        if (!improved) converged = true;
    }
    // Running out of iterations still hands back the best point found, with converged false; the
    // return value only tells that the start could be evaluated.
    outcome.parameters = x;
    outcome.cost = cost;
    outcome.converged = converged;
    return true;
}

}  // namespace tarnwatch::plugin
