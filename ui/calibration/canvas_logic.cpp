/*
 * Turns canvas input into changes of the page record, and turns the current plate model into
 * screen positions for catalogue stars and grid lines. FitView and WheelZoom set zoom and pan,
 * which the projections then apply to image pixels. HandleCanvasResult takes one frame's report
 * and moves the pick from idle to pending, then on to a match or a cancel. Observations, matches
 * and the selection refer to each other by id, so deleting an observation has to update all three.
 */
#include "canvas_logic.h"

#include <algorithm>
#include <cmath>

#include "astrometry/angle_wrap.h"
#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_matcher.h"
#include "astrometry/diduvu_projection.h"
#include "astrometry/diduvu_star_measure.h"
#include "page_text.h"
#include "ui/common/translations.h"

using astro_detail::kDegToRad;
using astro_detail::kRadToDeg;

namespace {

// The pointer leads into the observations container, so do not keep it across an insertion or a
// deletion. An id of -1, meaning no selection, finds nothing as long as stored ids start from zero
// or above.
ImageStarObs* FindObservation(DidUvuState& state, std::int32_t id) {
    for (ImageStarObs& o : state.observations)
        if (o.id == id) return &o;
    return nullptr;
}

void EndPick(DidUvuState& state) {
    state.pick_mode = kPickIdle;
    state.selected_obs_id = -1;
    state.pending_match_obs_id = -1;
    state.hover_cat_id = -1;
}

// Samples from `from` to `to` (inclusive) every `step`, but never more than
// kMaxGridSamples of them.
double SampleStep(double from, double to, double step) {
    // Widens the step when the range would need too many samples. With a limit of 1000, a range of
    // 360 and a step of 0.01 would give 0.36.
    return std::max(step, (to - from) / kMaxGridSamples);
}

void MatchPending(DidUvuState& state, std::int32_t cat_id) {
    const bool known = std::any_of(state.catalog_stars.begin(), state.catalog_stars.end(),
                                   [cat_id](const CatalogStar& s) { return s.id == cat_id; });
    // The picked star may come from the full catalogue and not yet be in the page's own list. It
    // is copied there so that ProjectCatalog, which reads just that list, can place it.
    if (!known) {
        for (std::size_t i = 0; state.catalog.data && i < state.catalog.count; ++i) {
            if (state.catalog.data[i].id == cat_id) {
                state.catalog_stars.push_back(state.catalog.data[i]);
                break;
            }
        }
    }
    // Take the id before EndPick resets it to -1. Older matches of this observation go first, so a
    // new pick replaces the earlier one instead of adding a second.
    const std::int32_t obs_id = state.pending_match_obs_id;
    RemoveMatchesByObs(state.matches, obs_id);
    state.matches.push_back(MakeMatch(obs_id, cat_id, 1.0));
    state.status = std::string(tr("Matched obs #")) + std::to_string(obs_id) + tr(" → BSC ") +
                   std::to_string(cat_id);
    EndPick(state);
}

void MeasureStar(DidUvuState& state, double x, double y) {
    const GuiImage& gray = state.image_gray;
    const Simd::View<Simd::MiAllocator> view(gray.width, gray.height, gray.stride, gray.format,
                                             gray.data);
    ImageStarObs obs;
    obs.id = -1;
    obs.manual = true;
    obs.locked = false;
    obs.quality = 0.0f;
    obs.mag = 99.0;
    // On failure nothing is stored, the pick stays as it was and no id is used up, because the id
    // is taken after the measurement succeeds.
    if (!RefineStarCentroid(view, x, y, 40, obs, 1.0f)) {
        state.status = tr("No star detected — click closer to a bright star");
        return;
    }
    obs.id = state.next_obs_id++;
    state.observations.push_back(obs);
    // The new star is both selected and pending, so the next catalogue click matches it without a
    // further click on the observation.
    state.selected_obs_id = state.pending_match_obs_id = obs.id;
    state.pick_mode = kPickPending;
    state.status =
        FormatBounded(128, tr("Star #%d at (%.1f,%.1f) SNR=%.1f FWHM=%.1fpx — click catalog star"),
                      obs.id, obs.x, obs.y, obs.snr, obs.fwhm);
}

}  // namespace

// ---- View ----------------------------------------------------------------------------

void FitView(DidUvuState& state, float canvas_width, float canvas_height) {
    const float iw = static_cast<float>(state.image_rgb.Width());
    const float ih = static_cast<float>(state.image_rgb.Height());
    // The request stays set while the canvas or the image has no size, so the fit happens on the
    // first later call where both are known.
    if (!state.fit_view || canvas_width <= 0.0f || canvas_height <= 0.0f || iw <= 0.0f ||
        ih <= 0.0f)
        return;
    // The smaller ratio makes the whole image fit, and the pan centres what is left. A 2000x2000
    // image on a 1000x500 canvas gets zoom 0.25, if the limits allow it, and pan (250, 0).
    state.zoom = std::clamp(std::min(canvas_width / iw, canvas_height / ih), kMinZoom, kMaxZoom);
    state.pan[0] = (canvas_width - state.zoom * iw) * 0.5f;
    state.pan[1] = (canvas_height - state.zoom * ih) * 0.5f;
    state.fit_view = false;
}

// The position is written even when the result is false. The right and bottom edges count as
// outside, so a true result can be used as a pixel index after truncation. Zoom must not be zero.
bool CanvasToImage(const DidUvuState& state, float x, float y, double& image_x, double& image_y) {
    image_x = (x - state.pan[0]) / state.zoom;
    image_y = (y - state.pan[1]) / state.zoom;
    return image_x >= 0.0 && image_x < state.image_rgb.Width() && image_y >= 0.0 &&
           image_y < state.image_rgb.Height();
}

void WheelZoom(DidUvuState& state, float wheel, float mouse_x, float mouse_y) {
    if (wheel == 0.0f || !(state.zoom > 0.0f)) return;
    double px = 0.0, py = 0.0;
    // Find the pixel under the mouse before the zoom changes; the pan is then set so that it stays
    // there. At zoom 1, pan 0 and mouse 100, zooming in gives zoom 1.1 and pan -10, and pixel 100
    // is still drawn at 100. With the mouse outside the image, the pan is left alone.
    const bool inside = CanvasToImage(state, mouse_x, mouse_y, px, py);
    state.zoom = std::clamp(state.zoom * (wheel > 0.0f ? 1.1f : 0.9f), kMinZoom, kMaxZoom);
    if (inside) {
        state.pan[0] = mouse_x - static_cast<float>(px) * state.zoom;
        state.pan[1] = mouse_y - static_cast<float>(py) * state.zoom;
    }
}

// ---- Catalogue overlay ------------------------------------------------------------------

bool HasModel(const DidUvuState& state) {
    return state.solution.converged || state.has_initial_guess;
}

// Callers build this once per pass and hand it to ProjectSky for every point. Both use half of
// width and height as the image centre and must keep agreeing on it.
PlatePointingModel CorrectedModel(const DidUvuState& state) {
    PlatePointingModel corrected;
    corrected.scale_x = corrected.scale_y = 1.0;
    CorrectedPointingModel(state.solution.pointing, state.proj_ctx, state.width * 0.5,
                           state.height * 0.5, corrected, &state.solution.distortion);
    return corrected;
}

bool ProjectSky(const DidUvuState& state, const PlatePointingModel& corrected, double ra_rad,
                double dec_rad, double& px, double& py) {
    const double cx = state.width * 0.5, cy = state.height * 0.5;
    if (!SkyToPixelCorrected(corrected, state.proj_ctx, ra_rad, dec_rad, cx, cy, px, py))
        return false;
    // Distortion works on offsets from the image centre, so the position is shifted there and
    // back. It comes after the pointing projection, and a false result above leaves before it.
    if (state.solution.distortion.type != DistortionNone) {
        double dx = px - cx, dy = py - cy;
        ApplyDistortion(state.solution.distortion, cx, cy, dx, dy);
        px = dx + cx;
        py = dy + cy;
    }
    return true;
}

std::vector<ProjectedStar> ProjectCatalog(const DidUvuState& state, float ox, float oy,
                                          float& max_mag) {
    // Ends as the largest, that is faintest, magnitude among the placed stars, and stays at -99
    // when none is placed. CatalogMarkerRadius needs it as its reference.
    max_mag = -99.0f;
    std::vector<ProjectedStar> placed;
    if (!HasModel(state) || !state.show_catalog) return placed;
    placed.reserve(state.catalog_stars.size());
    const PlatePointingModel corrected = CorrectedModel(state);
    for (const CatalogStar& star : state.catalog_stars) {
        if (star.mag > state.max_catalog_mag) continue;
        double px = 0.0, py = 0.0;
        if (!ProjectSky(state, corrected, star.ra_rad, star.dec_rad, px, py)) continue;
        // The 50 pixel margin keeps stars just outside the frame, so that they remain visible and
        // pickable when the pointing is slightly off.
        if (px < -50.0 || px > state.width + 50.0 || py < -50.0 || py > state.height + 50.0)
            continue;
        placed.push_back(ProjectedStar{star.id, ox + state.pan[0] + state.zoom * float(px),
                                       oy + state.pan[1] + state.zoom * float(py),
                                       star.name.c_str(), star.ra_rad, star.dec_rad, star.mag});
        max_mag = std::max(max_mag, star.mag);
    }
    return placed;
}

// Returns an index into the list, not a catalogue id, and -1 for an empty list. There is no
// distance limit, and on a tie the earlier star wins.
int NearestProposal(const std::vector<ProjectedStar>& stars, float x, float y) {
    int best = -1;
    float best_d2 = 0.0f;
    for (std::size_t i = 0; i < stars.size(); ++i) {
        const float dx = stars[i].sx - x, dy = stars[i].sy - y;
        const float d2 = dx * dx + dy * dy;
        if (best < 0 || d2 < best_d2) {
            best = static_cast<int>(i);
            best_d2 = d2;
        }
    }
    return best;
}

// ---- Grid -----------------------------------------------------------------------------

double GridStep(double radius_deg) {
    // Picks a step from the field's diameter; the radius must be positive. Radius 10 gives
    // diameter 20, base 10 and mantissa 2, so the step is 5 degrees. Radius 30 gives mantissa 6
    // and a step of 10.
    const double span = std::log10(2.0 * radius_deg);
    const double base = std::pow(10.0, std::floor(span));
    const double mantissa = std::pow(10.0, span - std::floor(span));
    return std::clamp(mantissa < 4.0 ? base / 2.0 : base, 0.1, 15.0);
}

std::vector<float> BuildGridSegments(const DidUvuState& state, float ox, float oy) {
    std::vector<float> segments;
    if (!HasModel(state) || !state.show_grid) return segments;
    const PlatePointingModel corrected = CorrectedModel(state);
    const double ra0 = corrected.ra0_rad * kRadToDeg, dec0 = corrected.dec0_rad * kRadToDeg;
    // Half the image diagonal times the mean scale in arcseconds per pixel, turned into degrees.
    // For 4000x3000 pixels at 3.6 arcseconds this is 2500 * 3.6 / 3600 = 2.5 degrees.
    double radius = std::sqrt(std::pow(state.width / 2.0, 2) + std::pow(state.height / 2.0, 2)) *
                    ((corrected.scale_x + corrected.scale_y) / 2.0) / 3600.0;
    // A typed huge field of view or a missing image width must not make the
    // loops below endless.
    if (!std::isfinite(radius) || !(radius > 0.0)) return segments;
    radius = std::min(radius, 180.0);
    const double step = GridStep(radius);
    const double increment = std::max(0.001, std::min(radius / 200.0, step / 100.0));
    const double dmin = std::max(dec0 - radius, -90.0), dmax = std::min(dec0 + radius, 90.0);
    // Neighbouring samples further apart on screen than 8 percent of the image width are not
    // joined, which keeps a jump in the projection from drawing a line across the picture.
    const float max_gap = state.width * 0.08f * state.zoom;

    bool have_previous = false;
    float prev_x = 0.0f, prev_y = 0.0f;
    auto point = [&](double ra_deg, double dec_deg) {
        double px = 0.0, py = 0.0;
        const bool valid =
            ProjectSky(state, corrected, ra_deg * kDegToRad, dec_deg * kDegToRad, px, py) &&
            px >= 0.0 && px <= state.width && py >= 0.0 && py <= state.height;
        // A sample outside the image breaks the line, so a curve that leaves and comes back is not
        // bridged by a straight stroke.
        if (!valid) {
            have_previous = false;
            return;
        }
        const float sx = ox + state.pan[0] + state.zoom * float(px);
        const float sy = oy + state.pan[1] + state.zoom * float(py);
        // Four floats per segment: start x, y and end x, y. When the gap is too wide, the new
        // point still becomes the start of the next segment.
        if (have_previous && std::hypot(sx - prev_x, sy - prev_y) < max_gap)
            segments.insert(segments.end(), {prev_x, prev_y, sx, sy});
        have_previous = true;
        prev_x = sx;
        prev_y = sy;
    };

    for (int k = 0;; ++k) {
        // Counting from -90 keeps the parallels at fixed declinations while the pointing moves,
        // and multiplying by k avoids the rounding that repeated adding would build up.
        const double d = -90.0 + k * step;
        if (!(d < 90.0)) break;
        if (d < dmin - step || d > dmax + step) continue;
        const double c = std::cos(d * kDegToRad);
        // Right ascension circles shrink with the cosine of the declination, so the span must
        // grow: radius 10 at declination 60 needs 20 degrees to each side. Close to a pole the
        // full circle is used, which also avoids dividing by almost zero.
        const double half = std::min(c > 0.01 ? radius / c : 180.0, 180.0);
        const double sample = SampleStep(ra0 - half, ra0 + half, increment);
        have_previous = false;
        for (double ra = ra0 - half; ra <= ra0 + half; ra += sample) point(ra, d);
    }
    const double meridian_sample = SampleStep(dmin, dmax, increment);
    // Starts on a multiple of the step at or below the left limit, so meridians keep their places
    // as the pointing moves. With centre 83, radius 10 and step 5, the first one is 70.
    for (double a = std::floor((ra0 - radius) / step) * step; a <= ra0 + radius; a += step) {
        have_previous = false;
        for (double dec = dmin; dec <= dmax; dec += meridian_sample) point(a, dec);
    }
    return segments;
}

// ---- Markers ------------------------------------------------------------------------------

float CatalogMarkerRadius(float max_mag, float mag) {
    // Brighter stars have smaller magnitudes and get larger markers. The faintest star computes to
    // about 2.9 and is raised to 3; one two magnitudes brighter gets about 7.9. max_mag must not
    // be below mag by 4 or more, or the power has a negative base.
    return std::clamp(std::pow((max_mag - mag + 4.0f) * 0.5f, 2.512f) * 0.5f, 3.0f, 24.0f);
}

float ObservationHalfSize(float zoom, double fwhm) {
    return fwhm > 0.5 ? std::clamp(zoom * float(fwhm) * 0.5f, 5.0f, 25.0f) : 6.0f;
}

MarkerStyle CatalogMarkerStyle(bool pick_mode, bool hovered, bool proposed) {
    if (hovered) return {255, 180, 180, 255, 2.5f};
    if (pick_mode)
        return proposed ? MarkerStyle{120, 255, 120, 255, 2.5f}
                        : MarkerStyle{255, 80, 80, 230, 1.5f};
    return {200, 64, 64, 180, 1.5f};
}

// The order decides the colour when several states hold. A freshly picked star is both pending and
// selected, and shows as pending.
MarkerStyle ObservationMarkerStyle(bool hovered, bool pending, bool selected) {
    if (hovered) return {255, 255, 100, 255, 2.5f};
    if (pending) return {255, 120, 40, 255, 2.0f};
    if (selected) return {255, 200, 64, 255, 2.0f};
    return {64, 220, 255, 255, 2.0f};
}

// ---- Picking and keys -----------------------------------------------------------------------

void HandleCanvasResult(DidUvuState& state, CanvasReport report, const PageKeys& keys,
                        bool keyboard_free, bool centre_hovered) {
    // The accept key stands in for a click on the hovered catalogue star; a real catalogue click
    // in the same frame takes precedence.
    if (state.pick_mode == kPickPending && state.hover_cat_id >= 0 && report.clicked_cat_id < 0 &&
        keyboard_free && keys.accept)
        report.clicked_cat_id = state.hover_cat_id;
    bool clicks_blocked = false;
    if (keyboard_free && centre_hovered && keys.escape) {
        if (state.selected_obs_id >= 0 || state.pick_mode == kPickPending) {
            state.selected_obs_id = -1;
            state.hover_cat_id = -1;
            state.pick_mode = kPickIdle;
            state.pending_match_obs_id = -1;
            state.status = tr("Selection cleared");
        }
        // Escape swallows this frame's clicks even when nothing was selected, but a deletion is
        // still carried out below.
        clicks_blocked = true;
    }
    if (report.delete_obs_id >= 0) {
        DeleteObservationById(state, report.delete_obs_id);
        return;
    }
    if (clicks_blocked) return;
    if (!report.image_clicked && report.clicked_obs_id < 0 && report.clicked_cat_id < 0) return;
    // While a pick is pending, a click on another observation is ignored; a catalogue star
    // completes the pick and an empty place cancels it.
    if (state.pick_mode == kPickPending) {
        if (report.clicked_cat_id >= 0) {
            MatchPending(state, report.clicked_cat_id);
        } else if (report.image_clicked) {
            EndPick(state);
            state.status = tr("Match cancelled");
        }
        return;
    }
    if (report.clicked_obs_id >= 0) {
        state.selected_obs_id = state.pending_match_obs_id = report.clicked_obs_id;
        state.pick_mode = kPickPending;
        state.status = std::string(tr("Click a catalog star to match with obs #")) +
                       std::to_string(report.clicked_obs_id);
        return;
    }
    if (report.image_clicked && !state.image_gray.Empty())
        MeasureStar(state, report.click_x, report.click_y);
}

void MoveSelected(DidUvuState& state, const PageKeys& keys) {
    if (state.selected_obs_id < 0) return;
    const double step = keys.shift ? 0.1 : 0.5;
    double dx = 0.0, dy = 0.0;
    if (keys.left) dx -= step;
    if (keys.right) dx += step;
    if (keys.up) dy -= step;
    if (keys.down) dy += step;
    if (dx == 0.0 && dy == 0.0) return;
    ImageStarObs* o = FindObservation(state, state.selected_obs_id);
    if (!o) return;
    // Keeps the star within 0 to size - 1. With a size of 0 the upper limit becomes 0 rather than
    // negative.
    o->x = std::min(std::max(o->x + dx, 0.0), std::max(state.width, 1) - 1.0);
    o->y = std::min(std::max(o->y + dy, 0.0), std::max(state.height, 1) - 1.0);
    state.status = FormatBounded(96, tr("Obs #%d moved to (%.1f, %.1f)"), o->id, o->x, o->y);
}

void NudgePointing(DidUvuState& state, const CalibrationPageEnv& env, const PageKeys& keys) {
    PlatePointingModel& p = state.solution.pointing;
    if (!state.has_initial_guess || !(p.scale_x > 0.0)) return;
    const double d = state.nudge_step_deg * kDegToRad;
    double d_az = 0.0, d_alt = 0.0;
    // The direction keys move the pointing when no star is selected; roll, scale and step keys
    // work either way.
    if (state.selected_obs_id < 0) {
        if (keys.a != keys.d) d_az = keys.a ? d : -d;
        if (keys.w) d_alt -= d;
        if (keys.s) d_alt += d;
    }
    bool changed = false;
    if (d_az != 0.0 || d_alt != 0.0) {
        // The time comes from the projection, else from the image, else from the clock. The same
        // sidereal time serves both conversions below, so the sky's rotation does not leak into
        // the nudge.
        const double t = state.proj_ctx.jd > 0.0
                             ? (state.proj_ctx.jd - astro_detail::kUnixEpochJd) * 86400.0
                         : state.timestamp_unix > 0.0 ? state.timestamp_unix
                                                      : env.now_unix;
        const double lat = env.lat_deg * kDegToRad, lon = env.lon_deg * kDegToRad;
        const double lst = LMST(UnixToJD(t), lon);
        double alt = 0.0, az = 0.0;
        RaDecToAltAz(p.ra0_rad, p.dec0_rad, lat, lst, alt, az);
        az += d_az;
        // Stops half a degree short of zenith and nadir, where azimuth is no longer defined.
        alt = std::clamp(alt + d_alt, -89.5 * kDegToRad, 89.5 * kDegToRad);
        AltAzToRaDec(alt, az, lat, lst, p.ra0_rad, p.dec0_rad);
        p.ref_time_unix = t;
        p.hour_angle_ref_rad = 0.0;
        changed = true;
    }
    if (keys.q) p.roll_rad -= d;
    if (keys.e) p.roll_rad += d;
    // The reference angle must follow the roll after a direction nudge too, since the reference
    // time has just been moved.
    if (keys.q || keys.e || changed) {
        p.pos_angle_ref_rad = p.roll_rad;
        changed = true;
    }
    // The step in degrees doubles as a percentage here: 0.5 changes the scale by 0.5 percent. Both
    // axes are set from scale_x, so a separate scale_y is lost.
    if (keys.z) p.scale_x = p.scale_y = p.scale_x * (1.0 - state.nudge_step_deg / 100.0);
    if (keys.c) p.scale_x = p.scale_y = p.scale_x * (1.0 + state.nudge_step_deg / 100.0);
    if (keys.minus) state.nudge_step_deg = std::max(state.nudge_step_deg * 0.5f, 0.01f);
    if (keys.equal) state.nudge_step_deg = std::min(state.nudge_step_deg * 2.0f, 5.0f);
    if (!(changed || keys.z || keys.c || keys.minus || keys.equal)) return;
    state.status = FormatBounded(
        192,
        tr("Pointing: RA %.2f Dec %.2f roll %.1f scale %.1f\"/px | step %.2f deg (-/=) scale Z/C"),
        p.ra0_rad * kRadToDeg, p.dec0_rad * kRadToDeg, p.roll_rad * kRadToDeg, p.scale_x,
        state.nudge_step_deg);
}

void DeleteObservationById(DidUvuState& state, std::int32_t id) {
    if (id < 0 || !FindObservation(state, id)) return;
    RemoveMatchesByObs(state.matches, id);
    std::erase_if(state.observations, [id](const ImageStarObs& o) { return o.id == id; });
    if (state.selected_obs_id == id) state.selected_obs_id = -1;
    if (state.pending_match_obs_id == id) {
        state.pick_mode = kPickIdle;
        state.pending_match_obs_id = -1;
    }
    // Residuals describe the set of stars before the deletion, so they are dropped. An unknown id
    // returns earlier and leaves them in place.
    state.residuals.clear();
    state.status = std::string(tr("Deleted obs #")) + std::to_string(id);
}

// Leaves next_obs_id alone, so stars measured later do not reuse the ids of cleared ones. The
// solution and the catalogue list also stay.
void ClearAllObservations(DidUvuState& state) {
    state.observations.clear();
    state.matches.clear();
    state.residuals.clear();
    state.selected_obs_id = -1;
    state.pick_mode = kPickIdle;
    state.pending_match_obs_id = -1;
    state.status = tr("Cleared all observations");
}
