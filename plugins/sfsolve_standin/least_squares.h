#pragma once

// Levenberg-Marquardt over a residual function, with a central-difference
// Jacobian whose columns are scaled to unit length before each step, so that
// parameters of very different magnitudes (angles, polynomial coefficients)
// are handled alike and exactly redundant parameters stay where they start.

#include <Eigen/Core>
#include <functional>

namespace tarnwatch::plugin {

// Fills the residuals of a parameter vector; false when the model cannot be
// evaluated there (a star that no longer projects).
using ResidualFunction = std::function<bool(const Eigen::VectorXd&, Eigen::VectorXd&)>;

struct LeastSquaresProblem {
    ResidualFunction residuals;
    Eigen::Index residual_count = 0;
    // Central-difference step of each parameter, in its own unit.
    Eigen::VectorXd difference_steps;
};

struct LeastSquaresOutcome {
    Eigen::VectorXd parameters;
    double cost = 0.0;  // sum of squared residuals
    bool converged = false;
};

// False when the start itself cannot be evaluated.
bool MinimiseLeastSquares(const LeastSquaresProblem& problem, const Eigen::VectorXd& start,
                          LeastSquaresOutcome& outcome);

}  // namespace tarnwatch::plugin
