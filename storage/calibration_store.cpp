/*
 * Keeps one immutable calibration snapshot per camera behind a mutex, and decides whether a
 * solution is usable and which lineage it belongs to. Seed puts a camera's entry in place,
 * Activate can then swap it within the same lineage, and Get hands out shared ownership. The
 * fingerprint is a hash over a canonical text, built only for solutions that pass the usability
 * check.
 */
#include "calibration_store.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <locale>
#include <sstream>
#include <vector>

// The pointer is copied under the lock, so a reader keeps its snapshot alive even if Activate or
// Remove drops it from the map meanwhile.
std::shared_ptr<const CalibrationSnapshot> CalibrationStore::Get(int camera_id) const {
    std::lock_guard lock(mutex_);
    auto found = snapshots_.find(camera_id);
    return found == snapshots_.end() ? nullptr : found->second;
}

void CalibrationStore::Seed(CalibrationSnapshot snapshot) {
    auto shared = std::make_shared<const CalibrationSnapshot>(std::move(snapshot));
    std::lock_guard lock(mutex_);
    // The key is a reference into the snapshot itself; it stays valid because the map takes over
    // ownership of that same object.
    snapshots_.insert_or_assign(shared->camera_id, std::move(shared));
}

bool CalibrationStore::Activate(CalibrationSnapshot snapshot,
                                const std::string& expected_root_fingerprint) {
    auto shared = std::make_shared<const CalibrationSnapshot>(std::move(snapshot));
    std::lock_guard lock(mutex_);
    auto found = snapshots_.find(shared->camera_id);
    // Only the fingerprints the snapshots carry are compared; nothing is recomputed here. A
    // refusal leaves the stored entry as it was.
    if (found == snapshots_.end() || expected_root_fingerprint.empty() ||
        found->second->root_fingerprint != expected_root_fingerprint ||
        shared->root_fingerprint != expected_root_fingerprint)
        return false;
    found->second = std::move(shared);
    return true;
}

void CalibrationStore::Remove(int camera_id) {
    std::lock_guard lock(mutex_);
    snapshots_.erase(camera_id);
}

namespace {

// An empty vector passes, so a distortion model may leave coefficient lists unfilled.
bool AllFinite(const std::vector<double>& values) {
    for (double value : values)
        if (!std::isfinite(value)) return false;
    return true;
}

// %.17g of the value, with -0 written as 0, independent of the C locale.
void AppendReal(std::ostringstream& text, double value) {
    // -0.0 compares equal to 0.0, so this drops the sign; otherwise "-0" and "0" would give equal
    // calibrations different fingerprints.
    if (value == 0.0) value = 0.0;
    // The longest output is 24 characters: a sign, 17 digits, a point and an exponent such as
    // e-308. 0.1 becomes 0.10000000000000001.
    std::array<char, 32> buffer{};
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                std::chars_format::general, 17);
    text.write(buffer.data(), result.ptr - buffer.data());
}

void AppendVector(std::ostringstream& text, const std::vector<double>& values) {
    // The leading count keeps neighbouring vectors apart: {1, 2} then {} gives "2:1;2;0:", while
    // {1} then {2} gives "1:1;1:2;".
    text << values.size() << ':';
    for (double value : values) {
        AppendReal(text, value);
        text << ';';
    }
}

}  // namespace

bool IsUsableSolution(const PlateCalibSolution& solution) {
    const PlatePointingModel& p = solution.pointing;
    const DistortionModel& d = solution.distortion;
    const std::array<double, 12> pointing{
        p.ra0_rad,       p.dec0_rad,       p.roll_rad,           p.scale_x,
        p.scale_y,       p.ref_time_unix,  p.pos_angle_ref_rad,  p.rotation_from_horiz_rad,
        p.az_center_rad, p.alt_center_rad, p.hour_angle_ref_rad, p.f_scale_px_per_deg};
    for (double value : pointing)
        if (!std::isfinite(value)) return false;
    if (!(p.scale_x > 0.0) || !(p.scale_y > 0.0)) return false;
    if (!IsKnownDistortionType(d.type)) return false;
    if (!AllFinite(d.params) || !AllFinite(d.params_fwd_x) || !AllFinite(d.params_fwd_y) ||
        !AllFinite(d.params_rev_x) || !AllFinite(d.params_rev_y))
        return false;
    const std::array<double, 7> fit{
        solution.rms_px,         solution.rms_arcsec, solution.mag_lev,   solution.vignetting_coeff,
        solution.mag_lev_stddev, solution.gamma_est,  solution.color_term};
    for (double value : fit)
        if (!std::isfinite(value)) return false;
    return solution.converged;
}

// Field order, separators and number format are all part of the identity: changing any of them
// changes the result, and fingerprints stored earlier stop matching.
std::string BuildRootCalibrationFingerprint(const CalibrationSnapshot& snapshot) {
    if (snapshot.camera_id < 0 || snapshot.calibration_id < 0 || snapshot.image_width <= 0 ||
        snapshot.image_height <= 0 || !IsUsableSolution(snapshot.solution))
        return {};

    const PlateCalibSolution& s = snapshot.solution;
    std::ostringstream text;
    // The classic locale keeps digit grouping out of the integers, so a width of 1920 is never
    // written as "1,920".
    text.imbue(std::locale::classic());
    text << "calibration_id:" << snapshot.calibration_id << ";width:" << snapshot.image_width
         << ";height:" << snapshot.image_height << ';';
    AppendReal(text, s.pointing.scale_x);
    text << ';';
    AppendReal(text, s.pointing.scale_y);
    text << ';' << s.distortion.type << ';' << (s.distortion.equal_aspect ? 1 : 0) << ';'
         << (s.distortion.force_distortion_centre ? 1 : 0) << ';'
         << (s.distortion.asymmetry_corr ? 1 : 0) << ';';
    AppendVector(text, s.distortion.params);
    AppendVector(text, s.distortion.params_fwd_x);
    AppendVector(text, s.distortion.params_fwd_y);
    AppendVector(text, s.distortion.params_rev_x);
    AppendVector(text, s.distortion.params_rev_y);
    for (double value :
         {s.mag_lev, s.vignetting_coeff, s.mag_lev_stddev, s.gamma_est, s.color_term}) {
        AppendReal(text, value);
        text << ';';
    }
    text << (s.photom_valid ? 1 : 0) << ';';

    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // Reading bytes as unsigned char avoids sign extension in the XOR, and the unsigned product
    // wraps modulo 2^64 as the hash requires.
    for (unsigned char byte : text.str()) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    // Sixteen digits and the terminating zero. Padding keeps the length fixed: a hash of 0xab
    // gives "00000000000000ab".
    std::array<char, 17> hex{};
    std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
    return hex.data();
}
