/* Calibration-solver plug-ins: category "diduvu_solver", files
 * "sfsolve_*.so", getter sfsolve_plugin_get_api_v1.
 *
 * Input arrays are passed as a pointer and an int32 count, an empty array as
 * null with count 0; they are valid only during the call. The centre (cx, cy)
 * is half the image width and half the image height, in pixels. Every padding
 * byte the host writes is zero; padding a plug-in writes is ignored. */
#ifndef TW_PLUGIN_API_SFSOLVE_PLUGIN_API_H
#define TW_PLUGIN_API_SFSOLVE_PLUGIN_API_H

#include "plugin_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Part of the binary layout, not a tunable limit: params takes 32 * 8 = 256 bytes, and everything
   behind it in the distortion model and the solution moves when this number changes. */
#define SFSOLVE_MAX_PARAMS 32
/* Fixes an axis block at 8 + 16 * 8 = 136 bytes. The distortion model holds four such blocks, so
   one more entry here would add 32 bytes to it. */
#define SFSOLVE_MAX_AXIS_PARAMS 16

/* Left incomplete on purpose of the interface: the host passes the pointer through the slots, and
   only the plug-in knows the contents. */
typedef struct SfsolvePluginCtx SfsolvePluginCtx;

/* Site and time of a projection. */
typedef struct SfsolveProjection {
    double lat_rad;
    double lon_rad;
    double jd;
    uint8_t refraction; /* 1: apply atmospheric refraction */
    /* Named padding gives the host bytes it can set to zero; the compiler's own hidden padding
       would have no name to assign to. Here 25 used bytes are filled up to 32. */
    uint8_t padding0[7];
} SfsolveProjection;

/* One star measured in the image. */
typedef struct SfsolveStarObs {
    /* Matches refer to this id, not to the position in the array, so ids have to be unique within
       one call for a match to be unambiguous. */
    int32_t id;
    /* Fills bytes 4 to 7, so that x starts at the 8-byte boundary its type needs. */
    uint32_t padding0;
    double x;
    double y;
    double raw_x;
    double raw_y;
    double flux;
    double peak;
    double fwhm;
    double snr;
    /* Flags cross as one-byte integers, which have the same size in C and C++. */
    uint8_t manual;
    uint8_t locked;
    /* The two flags end at byte 74; these two bytes bring the float to 76, and the float in turn
       brings mag to 80 without a further gap. */
    uint8_t padding1[2];
    float quality;
    double mag;
} SfsolveStarObs;

/* One catalogue star; its name does not cross. */
typedef struct SfsolveCatalogStar {
    /* The target of SfsolveMatch.cat_id. It is also the only way to identify the star across the
       interface, since the name is not passed. */
    int32_t id;
    uint32_t padding0;
    double ra_rad;
    double dec_rad;
    /* Single precision, unlike the double mag of an observation. Together with bv it fills exactly
       one 8-byte unit, and widening either would shift color. */
    float mag;
    float bv;
    uint32_t color;
    /* Rounds 36 used bytes up to 40, so the doubles stay aligned in the next element of a
       catalogue array. */
    uint32_t padding1;
} SfsolveCatalogStar;

/* An observation matched to a catalogue star, by their ids. */
typedef struct SfsolveMatch {
    /* A value to look up, not an index: obs_id 7 means the observation whose id is 7, wherever it
       stands in the array. The same holds for cat_id and the catalogue. */
    int32_t obs_id;
    int32_t cat_id;
    double weight;
    double residual_px;
    double residual_arcsec;
} SfsolveMatch;

/* Output element of compute_residuals. The caller provides the array, with room for one element
   per match, and reads only as many as out_count reports. */
typedef struct SfsolveResidual {
    double dx;
    double dy;
    double radial_err_px;
    double angular_err_arcsec;
} SfsolveResidual;

/* Coefficients of one distortion axis; entries from count on are zero. */
typedef struct SfsolveAxisParams {
    /* Runs from 0 to SFSOLVE_MAX_AXIS_PARAMS. With count 3, values[0] to values[2] are in use and
       values[3] to values[15] are zero. */
    int32_t count;
    uint32_t padding0;
    double values[SFSOLVE_MAX_AXIS_PARAMS];
} SfsolveAxisParams;

/* All coefficients lie inside the struct and none behind a pointer, so a plain copy is a complete
   one and no memory changes owner when a solution crosses the interface. */
typedef struct SfsolveDistortionModel {
    int32_t type; /* the host's DistortionType: 0 none, 1 to 5 the named models */
    /* Counts the used entries of params and so cannot exceed SFSOLVE_MAX_PARAMS; the axis blocks
       below carry their own counts. */
    int32_t n_params;
    double params[SFSOLVE_MAX_PARAMS];
    /* The four axis blocks follow each other without gaps, 136 bytes apart, from 264 to 808. Their
       types are identical, so the compiler does not notice when two of them are exchanged; only
       the offset checks below do. */
    SfsolveAxisParams params_fwd_x;
    SfsolveAxisParams params_fwd_y;
    SfsolveAxisParams params_rev_x;
    SfsolveAxisParams params_rev_y;
    uint8_t equal_aspect;
    uint8_t force_distortion_centre;
    uint8_t asymmetry_corr;
    /* Three flag bytes end at 811; five more reach 816, a multiple of 8, so the doubles behind
       this model in SfsolveSolution need no hidden padding. */
    uint8_t padding0[5];
} SfsolveDistortionModel;

/* Twelve doubles without gaps, 96 bytes. Because all fields share one type, a wrong order would
   compile and merely give wrong numbers, which is why each offset is checked below. */
typedef struct SfsolvePointing {
    double ra0_rad;
    double dec0_rad;
    double roll_rad;
    double scale_x;
    double scale_y;
    double ref_time_unix;
    double pos_angle_ref_rad;
    double rotation_from_horiz_rad;
    double az_center_rad;
    double alt_center_rad;
    double hour_angle_ref_rad;
    /* By its suffix this is per degree, while the angles above are in radians, so combining them
       needs a conversion. */
    double f_scale_px_per_deg;
} SfsolvePointing;

/* Serves as input and output in one buffer: the solve slots read the starting solution from it and
   write the fitted one over it. A caller that may need the starting values again has to keep a
   copy. compute_residuals takes it as const and only reads it. */
typedef struct SfsolveSolution {
    SfsolvePointing pointing;
    SfsolveDistortionModel distortion;
    double rms_px;
    double rms_arcsec;
    int32_t inliers;
    int32_t total;
    uint8_t converged;
    /* Carries the offset from 937 to 944 for the double that follows. */
    uint8_t padding0[7];
    double mag_lev;
    double vignetting_coeff;
    double mag_lev_stddev;
    double gamma_est;
    double color_term;
    uint8_t photom_valid;
    /* Rounds 985 used bytes up to the final size of 992. */
    uint8_t padding1[7];
} SfsolveSolution;

/* solve_pointing, solve_distortion and solve_pointing_fixed_scale: the match
 * count follows the centre, and the projection comes before the solution
 * (in: the starting solution, out: the fitted one). */
typedef int32_t (*SfsolveSolveFn)(SfsolvePluginCtx* ctx, const SfsolveStarObs* observations,
                                  int32_t observation_count, const SfsolveCatalogStar* catalog,
                                  int32_t catalog_count, const SfsolveMatch* matches, double cx,
                                  double cy, int32_t match_count,
                                  const SfsolveProjection* projection, SfsolveSolution* solution);

/* Beware the argument order of the two slots below: they take the solution
 * BEFORE the projection, the reverse of the solve slots, and the match count
 * after the centre; a plug-in that swaps the two pointers reads garbage. */
typedef struct SfsolvePluginApiV1 {
    /* Expands to the common 40-byte header with this category's context type, so that create,
       destroy and get_last_error accept no other plug-in's context pointer without a cast. */
    TW_PLUGIN_TABLE_HEADER(SfsolvePluginCtx)
    int32_t (*configure)(SfsolvePluginCtx* ctx, const char* options_json);
    /* This slot and the next have the same function type, so assigning them the wrong way round
       compiles without a warning. Their position in the table is all that tells them apart. */
    SfsolveSolveFn solve_pointing;
    SfsolveSolveFn solve_distortion;
    /* Writes at most `capacity` (= match count) residuals and their number. */
    int32_t (*compute_residuals)(SfsolvePluginCtx* ctx, const SfsolveStarObs* observations,
                                 int32_t observation_count, const SfsolveCatalogStar* catalog,
                                 int32_t catalog_count, const SfsolveMatch* matches, double cx,
                                 double cy, int32_t match_count, const SfsolveSolution* solution,
                                 const SfsolveProjection* projection,
                                 SfsolveResidual* out_residuals, int32_t capacity,
                                 int32_t* out_count);
    /* The observations are read back by the host after the call. */
    int32_t (*solve_photometry)(SfsolvePluginCtx* ctx, const SfsolveCatalogStar* catalog,
                                int32_t catalog_count, const SfsolveMatch* matches,
                                int32_t match_count, SfsolveStarObs* observations, double cx,
                                double cy, int32_t observation_count, SfsolveSolution* solution,
                                const SfsolveProjection* projection);
    /* Ends at byte 88. A table that stops here is complete without the optional slot below, which
       is why that one must stay last. */
    PluginDescribeOptionsFn describe_options;
    /* Optional; used only when api_minor >= 2 and struct_size >= 96. Keeps the
     * plate scale and every other fixed field at its starting value. */
    SfsolveSolveFn solve_pointing_fixed_scale;
} SfsolvePluginApiV1;

/* As with every table getter, struct_size is set by the caller beforehand and tells how many bytes
   may be written. After success it holds the plug-in's own size, which decides whether
   solve_pointing_fixed_scale is present. */
typedef int32_t (*SfsolvePluginGetApiV1Fn)(uint32_t host_minor, SfsolvePluginApiV1* table);

/* From here on the build fails if any struct departs from the agreed layout. Padding fields have
   no check of their own; a change in their size shows in the offset behind them or in the total
   size. */
TW_ABI_ASSERT(sizeof(SfsolveProjection) == 32, "SfsolveProjection size");
TW_ABI_ASSERT(offsetof(SfsolveProjection, lat_rad) == 0, "SfsolveProjection.lat_rad");
TW_ABI_ASSERT(offsetof(SfsolveProjection, lon_rad) == 8, "SfsolveProjection.lon_rad");
TW_ABI_ASSERT(offsetof(SfsolveProjection, jd) == 16, "SfsolveProjection.jd");
TW_ABI_ASSERT(offsetof(SfsolveProjection, refraction) == 24, "SfsolveProjection.refraction");

TW_ABI_ASSERT(sizeof(SfsolveStarObs) == 88, "SfsolveStarObs size");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, id) == 0, "SfsolveStarObs.id");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, x) == 8, "SfsolveStarObs.x");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, y) == 16, "SfsolveStarObs.y");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, raw_x) == 24, "SfsolveStarObs.raw_x");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, raw_y) == 32, "SfsolveStarObs.raw_y");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, flux) == 40, "SfsolveStarObs.flux");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, peak) == 48, "SfsolveStarObs.peak");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, fwhm) == 56, "SfsolveStarObs.fwhm");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, snr) == 64, "SfsolveStarObs.snr");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, manual) == 72, "SfsolveStarObs.manual");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, locked) == 73, "SfsolveStarObs.locked");
/* 76 rather than 74 confirms that both bytes of padding1 are in place. */
TW_ABI_ASSERT(offsetof(SfsolveStarObs, quality) == 76, "SfsolveStarObs.quality");
TW_ABI_ASSERT(offsetof(SfsolveStarObs, mag) == 80, "SfsolveStarObs.mag");

TW_ABI_ASSERT(sizeof(SfsolveCatalogStar) == 40, "SfsolveCatalogStar size");
TW_ABI_ASSERT(offsetof(SfsolveCatalogStar, id) == 0, "SfsolveCatalogStar.id");
TW_ABI_ASSERT(offsetof(SfsolveCatalogStar, ra_rad) == 8, "SfsolveCatalogStar.ra_rad");
TW_ABI_ASSERT(offsetof(SfsolveCatalogStar, dec_rad) == 16, "SfsolveCatalogStar.dec_rad");
TW_ABI_ASSERT(offsetof(SfsolveCatalogStar, mag) == 24, "SfsolveCatalogStar.mag");
TW_ABI_ASSERT(offsetof(SfsolveCatalogStar, bv) == 28, "SfsolveCatalogStar.bv");
TW_ABI_ASSERT(offsetof(SfsolveCatalogStar, color) == 32, "SfsolveCatalogStar.color");

TW_ABI_ASSERT(sizeof(SfsolveMatch) == 32, "SfsolveMatch size");
TW_ABI_ASSERT(offsetof(SfsolveMatch, obs_id) == 0, "SfsolveMatch.obs_id");
TW_ABI_ASSERT(offsetof(SfsolveMatch, cat_id) == 4, "SfsolveMatch.cat_id");
TW_ABI_ASSERT(offsetof(SfsolveMatch, weight) == 8, "SfsolveMatch.weight");
TW_ABI_ASSERT(offsetof(SfsolveMatch, residual_px) == 16, "SfsolveMatch.residual_px");
TW_ABI_ASSERT(offsetof(SfsolveMatch, residual_arcsec) == 24, "SfsolveMatch.residual_arcsec");

TW_ABI_ASSERT(sizeof(SfsolveResidual) == 32, "SfsolveResidual size");
TW_ABI_ASSERT(offsetof(SfsolveResidual, dx) == 0, "SfsolveResidual.dx");
TW_ABI_ASSERT(offsetof(SfsolveResidual, dy) == 8, "SfsolveResidual.dy");
TW_ABI_ASSERT(offsetof(SfsolveResidual, radial_err_px) == 16, "SfsolveResidual.radial_err_px");
TW_ABI_ASSERT(offsetof(SfsolveResidual, angular_err_arcsec) == 24,
              "SfsolveResidual.angular_err_arcsec");

/* 4 bytes of count, 4 of padding and 16 doubles. */
TW_ABI_ASSERT(sizeof(SfsolveAxisParams) == 136, "SfsolveAxisParams size");
TW_ABI_ASSERT(offsetof(SfsolveAxisParams, count) == 0, "SfsolveAxisParams.count");
TW_ABI_ASSERT(offsetof(SfsolveAxisParams, values) == 8, "SfsolveAxisParams.values");

TW_ABI_ASSERT(sizeof(SfsolveDistortionModel) == 816, "SfsolveDistortionModel size");
TW_ABI_ASSERT(offsetof(SfsolveDistortionModel, type) == 0, "SfsolveDistortionModel.type");
TW_ABI_ASSERT(offsetof(SfsolveDistortionModel, n_params) == 4, "SfsolveDistortionModel.n_params");
TW_ABI_ASSERT(offsetof(SfsolveDistortionModel, params) == 8, "SfsolveDistortionModel.params");
/* 8 bytes of type and n_params plus 32 * 8 bytes of params give 264; each following block adds
   136. */
TW_ABI_ASSERT(offsetof(SfsolveDistortionModel, params_fwd_x) == 264,
              "SfsolveDistortionModel.params_fwd_x");
TW_ABI_ASSERT(offsetof(SfsolveDistortionModel, params_fwd_y) == 400,
              "SfsolveDistortionModel.params_fwd_y");
TW_ABI_ASSERT(offsetof(SfsolveDistortionModel, params_rev_x) == 536,
              "SfsolveDistortionModel.params_rev_x");
TW_ABI_ASSERT(offsetof(SfsolveDistortionModel, params_rev_y) == 672,
              "SfsolveDistortionModel.params_rev_y");
TW_ABI_ASSERT(offsetof(SfsolveDistortionModel, equal_aspect) == 808,
              "SfsolveDistortionModel.equal_aspect");
TW_ABI_ASSERT(offsetof(SfsolveDistortionModel, force_distortion_centre) == 809,
              "SfsolveDistortionModel.force_distortion_centre");
TW_ABI_ASSERT(offsetof(SfsolveDistortionModel, asymmetry_corr) == 810,
              "SfsolveDistortionModel.asymmetry_corr");

TW_ABI_ASSERT(sizeof(SfsolvePointing) == 96, "SfsolvePointing size");
TW_ABI_ASSERT(offsetof(SfsolvePointing, ra0_rad) == 0, "SfsolvePointing.ra0_rad");
TW_ABI_ASSERT(offsetof(SfsolvePointing, dec0_rad) == 8, "SfsolvePointing.dec0_rad");
TW_ABI_ASSERT(offsetof(SfsolvePointing, roll_rad) == 16, "SfsolvePointing.roll_rad");
TW_ABI_ASSERT(offsetof(SfsolvePointing, scale_x) == 24, "SfsolvePointing.scale_x");
TW_ABI_ASSERT(offsetof(SfsolvePointing, scale_y) == 32, "SfsolvePointing.scale_y");
TW_ABI_ASSERT(offsetof(SfsolvePointing, ref_time_unix) == 40, "SfsolvePointing.ref_time_unix");
TW_ABI_ASSERT(offsetof(SfsolvePointing, pos_angle_ref_rad) == 48,
              "SfsolvePointing.pos_angle_ref_rad");
TW_ABI_ASSERT(offsetof(SfsolvePointing, rotation_from_horiz_rad) == 56,
              "SfsolvePointing.rotation_from_horiz_rad");
TW_ABI_ASSERT(offsetof(SfsolvePointing, az_center_rad) == 64, "SfsolvePointing.az_center_rad");
TW_ABI_ASSERT(offsetof(SfsolvePointing, alt_center_rad) == 72, "SfsolvePointing.alt_center_rad");
TW_ABI_ASSERT(offsetof(SfsolvePointing, hour_angle_ref_rad) == 80,
              "SfsolvePointing.hour_angle_ref_rad");
TW_ABI_ASSERT(offsetof(SfsolvePointing, f_scale_px_per_deg) == 88,
              "SfsolvePointing.f_scale_px_per_deg");

TW_ABI_ASSERT(sizeof(SfsolveSolution) == 992, "SfsolveSolution size");
TW_ABI_ASSERT(offsetof(SfsolveSolution, pointing) == 0, "SfsolveSolution.pointing");
/* The distortion model starts right behind the 96 bytes of pointing, and its 816 bytes put rms_px
   at 912. A change in either nested struct therefore shows up here as well. */
TW_ABI_ASSERT(offsetof(SfsolveSolution, distortion) == 96, "SfsolveSolution.distortion");
TW_ABI_ASSERT(offsetof(SfsolveSolution, rms_px) == 912, "SfsolveSolution.rms_px");
TW_ABI_ASSERT(offsetof(SfsolveSolution, rms_arcsec) == 920, "SfsolveSolution.rms_arcsec");
TW_ABI_ASSERT(offsetof(SfsolveSolution, inliers) == 928, "SfsolveSolution.inliers");
TW_ABI_ASSERT(offsetof(SfsolveSolution, total) == 932, "SfsolveSolution.total");
TW_ABI_ASSERT(offsetof(SfsolveSolution, converged) == 936, "SfsolveSolution.converged");
TW_ABI_ASSERT(offsetof(SfsolveSolution, mag_lev) == 944, "SfsolveSolution.mag_lev");
TW_ABI_ASSERT(offsetof(SfsolveSolution, vignetting_coeff) == 952,
              "SfsolveSolution.vignetting_coeff");
TW_ABI_ASSERT(offsetof(SfsolveSolution, mag_lev_stddev) == 960, "SfsolveSolution.mag_lev_stddev");
TW_ABI_ASSERT(offsetof(SfsolveSolution, gamma_est) == 968, "SfsolveSolution.gamma_est");
TW_ABI_ASSERT(offsetof(SfsolveSolution, color_term) == 976, "SfsolveSolution.color_term");
TW_ABI_ASSERT(offsetof(SfsolveSolution, photom_valid) == 984, "SfsolveSolution.photom_valid");

TW_ABI_ASSERT(sizeof(SfsolvePluginApiV1) == 96, "SfsolvePluginApiV1 size");
/* The macro leaves out its last semicolon, which this line supplies. */
TW_ABI_ASSERT_TABLE_HEADER(SfsolvePluginApiV1);
TW_ABI_ASSERT(offsetof(SfsolvePluginApiV1, configure) == 40, "SfsolvePluginApiV1.configure");
TW_ABI_ASSERT(offsetof(SfsolvePluginApiV1, solve_pointing) == 48,
              "SfsolvePluginApiV1.solve_pointing");
TW_ABI_ASSERT(offsetof(SfsolvePluginApiV1, solve_distortion) == 56,
              "SfsolvePluginApiV1.solve_distortion");
TW_ABI_ASSERT(offsetof(SfsolvePluginApiV1, compute_residuals) == 64,
              "SfsolvePluginApiV1.compute_residuals");
TW_ABI_ASSERT(offsetof(SfsolvePluginApiV1, solve_photometry) == 72,
              "SfsolvePluginApiV1.solve_photometry");
TW_ABI_ASSERT(offsetof(SfsolvePluginApiV1, describe_options) == 80,
              "SfsolvePluginApiV1.describe_options");
/* The slot occupies bytes 88 to 95, hence the required struct_size of at least 96. */
TW_ABI_ASSERT(offsetof(SfsolvePluginApiV1, solve_pointing_fixed_scale) == 88,
              "SfsolvePluginApiV1.solve_pointing_fixed_scale");

#ifdef __cplusplus
}
#endif

#endif
