#pragma once

// The host's handle on one calibration-solver plug-in: binds a registry entry,
// owns one plug-in context, passes it the solver options and offers the
// calibration fits on the host's own records. Every operation makes one
// plug-in call (the refinement four), checks what comes back and touches the
// caller's objects only on success; a failure returns false and leaves its
// text in LastError. Not copyable; a back-end and its context belong to one
// thread at a time, except SupportsFixedScalePointing, which only reads the
// bound table.

#include <string>
#include <vector>

#include "catalog/catalog_star.h"
#include "config/diduvu_model.h"
#include "diduvu_calibration_types.h"
#include "plugin_host/plugin_registry.h"

class DidUvuSolverBackend {
  public:
    DidUvuSolverBackend() = default;
    DidUvuSolverBackend(const DidUvuSolverBackend&) = delete;
    DidUvuSolverBackend& operator=(const DidUvuSolverBackend&) = delete;
    ~DidUvuSolverBackend();

    // Destroys any earlier context first; bound but not configured on success.
    bool SetBackend(const DidUvuSolverRegistry::Entry& entry);
    // Passes the solver option text (a JSON object) to the bound context.
    bool Configure(const std::string& options_json);
    void Reset();

    bool SupportsFixedScalePointing() const;

    // Fits of the solution's pointing (and, for SolveWithDistortion, the
    // coefficients of its distortion type) to the matches; (cx, cy) is the
    // image centre. The solution carries the start in and the fit out.
    bool SolvePointingOnly(const std::vector<ImageStarObs>& observations,
                           const std::vector<CatalogStar>& catalog,
                           const std::vector<StarMatch>& matches, double cx, double cy,
                           PlateCalibSolution& solution, const ProjectionContext& ctx) const;
    // Fits centre and roll only; the plate scale, reference time, distortion
    // and photometry come back bit for bit, or the fit is refused with
    // "solver_invariant_violation".
    bool SolvePointingFixedScale(const std::vector<ImageStarObs>& observations,
                                 const std::vector<CatalogStar>& catalog,
                                 const std::vector<StarMatch>& matches, double cx, double cy,
                                 PlateCalibSolution& solution, const ProjectionContext& ctx) const;
    bool SolveWithDistortion(const std::vector<ImageStarObs>& observations,
                             const std::vector<CatalogStar>& catalog,
                             const std::vector<StarMatch>& matches, double cx, double cy,
                             PlateCalibSolution& solution, const ProjectionContext& ctx) const;
    // Two passes of: pointing on the undistorted positions, then pointing
    // and distortion on the measured ones.
    bool RefinePointingAndDistortion(const std::vector<ImageStarObs>& observations,
                                     const std::vector<CatalogStar>& catalog,
                                     const std::vector<StarMatch>& matches, double cx, double cy,
                                     PlateCalibSolution& solution,
                                     const ProjectionContext& ctx) const;

    // One residual per match, in match order. The vector is emptied first,
    // whatever the outcome.
    bool ComputeResiduals(const std::vector<ImageStarObs>& observations,
                          const std::vector<CatalogStar>& catalog,
                          const std::vector<StarMatch>& matches, const PlateCalibSolution& solution,
                          double cx, double cy, std::vector<ResidualSample>& residuals,
                          const ProjectionContext& ctx) const;
    // Photometric fit; on success the solution and the observations (with
    // their magnitudes) are replaced by the plug-in's.
    bool SolvePhotometry(const std::vector<CatalogStar>& catalog,
                         const std::vector<StarMatch>& matches, double cx, double cy,
                         std::vector<ImageStarObs>& observations, PlateCalibSolution& solution,
                         const ProjectionContext& ctx) const;

    const std::string& Type() const { return type_; }
    const std::string& LastError() const { return last_error_; }

  private:
    DidUvuSolverRegistry::Entry entry_{};
    SfsolvePluginCtx* context_ = nullptr;
    std::string type_;
    mutable std::string last_error_;
    bool configured_ = false;
};
