// The solver back-end against fake plug-in tables living in this process:
// every failure text, the lifecycle of the plug-in context, what crosses the
// boundary, and the checks applied to what comes back.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "astrometry/diduvu_distortion.h"
#include "astrometry/diduvu_solver_backend.h"
#include "astrometry/diduvu_solver_plugin_codec.h"

// The fake plug-in's contexts; a real plug-in keeps this type opaque.
struct SfsolvePluginCtx {
    // Equals the context's index in FakePlugin::contexts. FakeDestroy writes it into the call log,
    // so a test can tell which context was destroyed, not just that one was.
    int serial;
};

namespace {

// Picks the back-end method that RunFit calls and the row of kFitTexts that goes with it, so one
// test body can loop over the five fits.
enum class Fit { Pointing, FixedScale, Distortion, Residuals, Photometry };

// What the fake plug-in does, and what it was given. Reset for every test.
struct FakePlugin {
    std::int32_t create_status = 0;
    // Kept apart from create_status so that a test can combine them freely: success without a
    // context, or a failure that still hands one out.
    bool create_gives_context = true;
    // Returned as it stands by FakeLastError. It may be null as well as empty, and both have to
    // lead to the host's own text.
    const char* error_text = "";
    std::int32_t configure_status = 0;
    std::int32_t fit_status = 0;
    // The index counts whatever is in the log, create and configure included, unless the log was
    // cleared first, as Ready does. The default -1 matches no call, because a fit logs its name
    // before asking for its status.
    int fail_on_call = -1;  // index into `calls` of a fit that fails
    // Runs on the solution record in place, and only when the fit's status is 0. The solution the
    // fit received has been recorded by then, so edits do not show up in `solution` below.
    std::function<void(SfsolveSolution&)> edit_solution;
    std::int32_t residual_count = -100;  // -100: one per match
    // Unlike edit_solution this runs before the status is worked out, so a photometry fit can
    // scribble on the observations and then fail.
    std::function<void(SfsolveStarObs*, std::int32_t)> edit_observations;

    std::vector<std::string> calls;
    // Each create takes the next entry and none is reused, so a test may create at most four
    // contexts between two resets of `fake`.
    SfsolvePluginCtx contexts[4] = {{0}, {1}, {2}, {3}};
    int next_context = 0;
    std::string options;
    // The last fit's arguments.
    std::vector<SfsolveStarObs> observations;
    std::vector<SfsolveCatalogStar> catalog;
    std::vector<SfsolveMatch> matches;
    // Copy turns a null pointer into an empty vector, which looks the same as a valid pointer with
    // count 0. These flags keep the two apart.
    bool observations_null = false;
    bool catalog_null = false;
    bool matches_null = false;
    double cx = 0.0;
    double cy = 0.0;
    // Starts at -1 so that a recorded count of 0 can be told from no fit having run. The other
    // counts here start negative for the same reason.
    std::int32_t match_count = -1;
    SfsolveProjection projection{};
    SfsolveSolution solution{};
    std::int32_t capacity = -1;
    bool buffer_null = true;
    std::int32_t preset_count = -1;
    // The members above hold the last fit only. This keeps the observations of each fit in call
    // order, which the refinement test needs to compare its passes.
    std::vector<std::vector<SfsolveStarObs>> observations_per_call;
};

// Global because the plug-in table is filled with plain functions, which cannot carry a reference
// to per-test state. Tests that loop over cases must reset it themselves, since SetUp runs once
// per test.
FakePlugin fake;

template <typename T>
std::vector<T> Copy(const T* data, std::int32_t count) {
    return data ? std::vector<T>(data, data + count) : std::vector<T>{};
}

// Copies the contents instead of keeping the pointers, so tests can inspect them after the fit has
// returned and the caller's buffers are gone. The projection is dereferenced without a check and
// must not be null.
void RecordArrays(const SfsolveStarObs* obs, std::int32_t n_obs, const SfsolveCatalogStar* cat,
                  std::int32_t n_cat, const SfsolveMatch* matches, std::int32_t n_match, double cx,
                  double cy, const SfsolveProjection* projection) {
    fake.observations = Copy(obs, n_obs);
    fake.catalog = Copy(cat, n_cat);
    fake.matches = Copy(matches, n_match);
    fake.observations_null = obs == nullptr;
    fake.catalog_null = cat == nullptr;
    fake.matches_null = matches == nullptr;
    fake.cx = cx;
    fake.cy = cy;
    fake.match_count = n_match;
    fake.projection = *projection;
    fake.observations_per_call.push_back(fake.observations);
}

// Status of the fit just recorded in `calls`.
std::int32_t FitStatus() {
    // The name has already been pushed, so size minus one is the index of the running fit. With a
    // log cleared by Ready and fail_on_call = 3, the first three fits see sizes 1 to 3 and go on,
    // and the fourth sees 4 - 1 = 3 and returns 4.
    if (fake.fail_on_call == static_cast<int>(fake.calls.size()) - 1) return 4;
    return fake.fit_status;
}

std::int32_t FakeCreate(SfsolvePluginCtx** out) {
    fake.calls.push_back("create");
    // When no context is given, *out is left untouched, so the back-end sees whatever it put there
    // before the call.
    if (fake.create_gives_context) *out = &fake.contexts[fake.next_context++];
    return fake.create_status;
}

void FakeDestroy(SfsolvePluginCtx* ctx) {
    // Reads the serial through the pointer, so a destroy call with a null context would crash the
    // test.
    fake.calls.push_back("destroy " + std::to_string(ctx->serial));
}

const char* FakeLastError(SfsolvePluginCtx*) {
    return fake.error_text;
}

void FakeSetLog(PluginLogCallback, void*) {}

std::int32_t FakeConfigure(SfsolvePluginCtx*, const char* options) {
    fake.calls.push_back("configure");
    fake.options = options;
    return fake.configure_status;
}

// The three solves share one signature. The template parameter makes a separate function for each
// table slot and indexes kNames, so a slot wired to the wrong fit shows up as a wrong name in the
// log.
template <int Name>
std::int32_t FakeSolve(SfsolvePluginCtx*, const SfsolveStarObs* obs, std::int32_t n_obs,
                       const SfsolveCatalogStar* cat, std::int32_t n_cat,
                       const SfsolveMatch* matches, double cx, double cy, std::int32_t n_match,
                       const SfsolveProjection* projection, SfsolveSolution* solution) {
    static constexpr const char* kNames[] = {"solve_pointing", "solve_pointing_fixed_scale",
                                             "solve_distortion"};
    fake.calls.push_back(kNames[Name]);
    // The match count comes after the centre in the plug-in signature but before it in
    // RecordArrays. Numbers convert implicitly, so a mixed-up order would still compile.
    RecordArrays(obs, n_obs, cat, n_cat, matches, n_match, cx, cy, projection);
    // Must come before the edit below, so that `fake.solution` is what the back-end sent and not
    // what the fake answered.
    fake.solution = *solution;
    const std::int32_t status = FitStatus();
    if (status == 0 && fake.edit_solution) fake.edit_solution(*solution);
    return status;
}

std::int32_t FakeResiduals(SfsolvePluginCtx*, const SfsolveStarObs* obs, std::int32_t n_obs,
                           const SfsolveCatalogStar* cat, std::int32_t n_cat,
                           const SfsolveMatch* matches, double cx, double cy, std::int32_t n_match,
                           const SfsolveSolution* solution, const SfsolveProjection* projection,
                           SfsolveResidual* out, std::int32_t capacity, std::int32_t* count) {
    fake.calls.push_back("compute_residuals");
    RecordArrays(obs, n_obs, cat, n_cat, matches, n_match, cx, cy, projection);
    fake.solution = *solution;
    fake.capacity = capacity;
    fake.buffer_null = out == nullptr;
    // Read before the fake overwrites it, which lets a test check that the back-end had set the
    // count beforehand.
    fake.preset_count = *count;
    // Writes as many records as the caller claims to have room for, so the buffer must really hold
    // `capacity` of them. Record k starts with k and -k, which makes both its position and the
    // order of its first two fields checkable.
    for (std::int32_t k = 0; k < capacity; ++k) {
        out[k] = {static_cast<double>(k), -static_cast<double>(k), 1.0, 2.0};
    }
    *count = fake.residual_count == -100 ? n_match : fake.residual_count;
    return FitStatus();
}

std::int32_t FakePhotometry(SfsolvePluginCtx*, const SfsolveCatalogStar* cat, std::int32_t n_cat,
                            const SfsolveMatch* matches, std::int32_t n_match, SfsolveStarObs* obs,
                            double cx, double cy, std::int32_t n_obs, SfsolveSolution* solution,
                            const SfsolveProjection* projection) {
    fake.calls.push_back("solve_photometry");
    RecordArrays(obs, n_obs, cat, n_cat, matches, n_match, cx, cy, projection);
    fake.solution = *solution;
    // Edits the array before the status is known, so that a failing fit leaves changed records
    // behind for the back-end to discard.
    if (fake.edit_observations) fake.edit_observations(obs, n_obs);
    const std::int32_t status = FitStatus();
    if (status == 0 && fake.edit_solution) fake.edit_solution(*solution);
    return status;
}

// A table with each slot used here filled, at minor version 2 and full size. Tests take a copy and
// spoil one field, so that a refusal can be traced to that field.
SfsolvePluginApiV1 FullTable() {
    SfsolvePluginApiV1 table{};
    table.struct_size = sizeof(SfsolvePluginApiV1);
    table.api_minor = 2;
    table.set_log = FakeSetLog;
    table.create = FakeCreate;
    table.destroy = FakeDestroy;
    table.get_last_error = FakeLastError;
    table.configure = FakeConfigure;
    table.solve_pointing = FakeSolve<0>;
    table.solve_pointing_fixed_scale = FakeSolve<1>;
    table.solve_distortion = FakeSolve<2>;
    table.compute_residuals = FakeResiduals;
    table.solve_photometry = FakePhotometry;
    return table;
}

DidUvuSolverRegistry::Entry EntryOf(const SfsolvePluginApiV1& table) {
    DidUvuSolverRegistry::Entry entry;
    entry.type = "FAKE";
    entry.api = table;
    return entry;
}

// The bytes of a solution as they would cross: equal bytes, equal solution
// (NaNs included).
bool SameSolution(const PlateCalibSolution& a, const PlateCalibSolution& b) {
    // Both sides go through the codec, so a difference in a field that the codec does not carry
    // would go unnoticed. Comparing bytes also tells 0.0 from -0.0, which == does not.
    const SfsolveSolution ra = DidUvuSolverPluginCodec::ToPlugin(a);
    const SfsolveSolution rb = DidUvuSolverPluginCodec::ToPlugin(b);
    return std::memcmp(&ra, &rb, sizeof ra) == 0;
}

// Stricter than == for zeros of opposite sign, and looser for NaN, which matches itself here when
// the bits are the same.
bool BitEqual(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A small calibration problem: three stars, three matches, a full solution.
struct Inputs {
    std::vector<ImageStarObs> observations;
    std::vector<CatalogStar> catalog;
    std::vector<StarMatch> matches;
    PlateCalibSolution solution;
    ProjectionContext ctx;
    // Starts with one junk record. A vector that was emptied, replaced or left alone then has a
    // different size or content in each case.
    std::vector<ResidualSample> residuals{{9.0, 9.0, 9.0, 9.0}};

    // Builds the same values each time, so a second Inputs made in a test serves as the untouched
    // copy to compare against.
    Inputs() {
        // Most values depend on i, so a shifted index shows. Star 1 has id 11, x 101, raw_x 102
        // and flux 2000.
        for (int i = 0; i < 3; ++i) {
            ImageStarObs o;
            o.id = 10 + i;
            o.x = 100.0 + i;
            o.y = 200.0 + i;
            o.raw_x = 101.0 + i;
            o.raw_y = 201.0 + i;
            o.flux = 1000.0 * (i + 1);
            o.peak = 50.0;
            o.fwhm = 2.5;
            o.snr = 30.0;
            // Manual is set on star 0 alone and locked on star 1 alone, so a conversion that swaps
            // the two flags is caught.
            o.manual = i == 0;
            o.locked = i == 1;
            o.quality = 0.5f;
            // A marker that the fakes do not produce: the photometry tests write 1.0 or 4.0 and
            // up, so a remaining 99 means the observation was not rewritten.
            o.mag = 99.0;
            observations.push_back(o);
            CatalogStar c;
            c.id = 1000 + i;
            c.name = "name";
            c.ra_rad = 1.0 + 0.01 * i;
            c.dec_rad = 0.5;
            c.mag = 3.5f;
            c.bv = 0.25f;
            c.color = 0xFFD980;
            catalog.push_back(c);
            matches.push_back({10 + i, 1000 + i, 1.0, 0.0, 0.0});
        }
        PlatePointingModel& p = solution.pointing;
        p.ra0_rad = 1.01;
        p.dec0_rad = 0.5;
        // The two angles start out equal. The fixed-scale test later changes the roll alone and
        // checks that the position angle follows.
        p.roll_rad = p.pos_angle_ref_rad = 0.2;
        p.scale_x = p.scale_y = 120.0;
        p.f_scale_px_per_deg = 30.0;
        p.ref_time_unix = 1.7e9;
        solution.distortion.type = 1;
        // Gives the model its coefficients. The fixed-scale test writes params_rev_x[0] directly
        // and relies on the vector not being empty. The centre is the one RunFit passes.
        InitializeDistortionModel(solution.distortion, 320.0, 240.0, false);
        solution.mag_lev = 15.5;
        ctx.lat_rad = 0.7;
        ctx.lon_rad = 2.0;
        ctx.jd = 2460000.5;
        ctx.refraction = true;
    }
};

// Hides the differing argument orders: residuals take the solution before the centre, and
// photometry takes the catalog first and the observations after the centre, because it rewrites
// them.
bool RunFit(const DidUvuSolverBackend& backend, Fit fit, Inputs& in) {
    switch (fit) {
        case Fit::Pointing:
            return backend.SolvePointingOnly(in.observations, in.catalog, in.matches, 320.0, 240.0,
                                             in.solution, in.ctx);
        case Fit::FixedScale:
            return backend.SolvePointingFixedScale(in.observations, in.catalog, in.matches, 320.0,
                                                   240.0, in.solution, in.ctx);
        case Fit::Distortion:
            return backend.SolveWithDistortion(in.observations, in.catalog, in.matches, 320.0,
                                               240.0, in.solution, in.ctx);
        case Fit::Residuals:
            return backend.ComputeResiduals(in.observations, in.catalog, in.matches, in.solution,
                                            320.0, 240.0, in.residuals, in.ctx);
        case Fit::Photometry:
            return backend.SolvePhotometry(in.catalog, in.matches, 320.0, 240.0, in.observations,
                                           in.solution, in.ctx);
    }
    // Reached only for a value outside the enumeration. With no default label in the switch, a
    // compiler can warn when a new fit is added but not handled.
    return false;
}

// What one fit is expected to say. The slot name is also what the fake logs, so it doubles as the
// expected call. The `failed` text applies when the plug-in offers a null or empty one.
struct FitTexts {
    Fit fit;
    const char* slot;
    const char* not_ready;
    const char* failed;
};

const FitTexts kFitTexts[] = {
    {Fit::Pointing, "solve_pointing", "DidUvu solver backend is not ready for pointing",
     "DidUvu pointing solve failed"},
    {Fit::FixedScale, "solve_pointing_fixed_scale",
     "DidUvu solver backend is not ready for fixed-scale pointing",
     "DidUvu fixed-scale pointing solve failed"},
    {Fit::Distortion, "solve_distortion", "DidUvu solver backend is not ready for distortion",
     "DidUvu distortion solve failed"},
    {Fit::Residuals, "compute_residuals", "DidUvu solver backend is not ready for residuals",
     "DidUvu residual computation failed"},
    {Fit::Photometry, "solve_photometry", "DidUvu solver backend is not ready for photometry",
     "DidUvu photometry solve failed"},
};

class SolverBackend : public ::testing::Test {
  protected:
    // Also rewinds next_context, so the first context of each test has serial 0.
    void SetUp() override { fake = FakePlugin{}; }

    // A back-end bound to the full fake table and configured.
    void Ready(DidUvuSolverBackend& backend, const SfsolvePluginApiV1& table = FullTable()) {
        // A fatal assertion leaves only this helper, not the test that called it, and it needs a
        // function returning void. That is why Ready fills a back-end passed in by the caller
        // instead of returning one.
        ASSERT_TRUE(backend.SetBackend(EntryOf(table)));
        ASSERT_TRUE(backend.Configure("{}"));
        // Drops the create and configure entries, so fits are counted from index 0 and tests can
        // compare the log with fit names alone.
        fake.calls.clear();
    }
};

TEST_F(SolverBackend, EveryFitBeforeConfigureIsNotReadyAndTouchesNothing) {
    for (const FitTexts& t : kFitTexts) {
        SCOPED_TRACE(t.slot);
        // The back-end of the previous round has logged its destroy by now. Without a reset that
        // entry would end up in front of this round's create.
        fake = FakePlugin{};
        DidUvuSolverBackend backend;
        ASSERT_TRUE(backend.SetBackend(EntryOf(FullTable())));
        Inputs in;
        const Inputs before;
        EXPECT_FALSE(RunFit(backend, t.fit, in));
        EXPECT_EQ(backend.LastError(), t.not_ready);
        EXPECT_TRUE(SameSolution(in.solution, before.solution));
        // The lone create shows that the refusal came from the host: the plug-in's fit was not
        // called.
        EXPECT_EQ(fake.calls, std::vector<std::string>{"create"});
        // The residual vector is emptied whatever happens.
        EXPECT_EQ(in.residuals.size(), t.fit == Fit::Residuals ? 0u : 1u);
    }
}

TEST_F(SolverBackend, AFitWhoseSlotIsMissingIsNotReady) {
    for (const FitTexts& t : kFitTexts) {
        if (t.fit == Fit::FixedScale) continue;  // missing means unsupported, below
        SCOPED_TRACE(t.slot);
        SfsolvePluginApiV1 table = FullTable();
        switch (t.fit) {
            case Fit::Pointing:
                table.solve_pointing = nullptr;
                break;
            case Fit::Distortion:
                table.solve_distortion = nullptr;
                break;
            case Fit::Residuals:
                table.compute_residuals = nullptr;
                break;
            case Fit::Photometry:
                table.solve_photometry = nullptr;
                break;
            // Skipped above, and listed so that the switch names each enumerator.
            case Fit::FixedScale:
                break;
        }
        DidUvuSolverBackend backend;
        Ready(backend, table);
        Inputs in;
        EXPECT_FALSE(RunFit(backend, t.fit, in));
        EXPECT_EQ(backend.LastError(), t.not_ready);
    }
}

TEST_F(SolverBackend, APluginFailureReportsThePluginsTextOrElseTheHosts) {
    for (const FitTexts& t : kFitTexts) {
        // The cast is needed because the elements of a braced list must agree on one type: the
        // literals become const char*, while a bare nullptr has a type of its own.
        for (const char* plugin_text : {"", static_cast<const char*>(nullptr), "no convergence"}) {
            SCOPED_TRACE(std::string(t.slot) + " / " + (plugin_text ? plugin_text : "null"));
            fake = FakePlugin{};
            fake.fit_status = 4;
            fake.error_text = plugin_text;
            // Changes the magnitudes that crossed the boundary although the fit then fails.
            // Finding 99 afterwards proves that the host did not copy the records back.
            fake.edit_observations = [](SfsolveStarObs* obs, std::int32_t n) {
                for (std::int32_t i = 0; i < n; ++i) obs[i].mag = 1.0;
            };
            DidUvuSolverBackend backend;
            Ready(backend);
            Inputs in;
            const Inputs before;
            EXPECT_FALSE(RunFit(backend, t.fit, in));
            // The null test must come first, as the second operand dereferences the pointer.
            const bool own_text = plugin_text && *plugin_text;
            EXPECT_EQ(backend.LastError(), own_text ? plugin_text : t.failed);
            EXPECT_TRUE(SameSolution(in.solution, before.solution));
            // A failed photometry leaves the observations as they were.
            for (const ImageStarObs& o : in.observations) EXPECT_EQ(o.mag, 99.0);
            // Exactly one entry, so a failed fit is not tried again.
            EXPECT_EQ(fake.calls, std::vector<std::string>{t.slot});
        }
    }
}

TEST_F(SolverBackend, TheInputsCrossConvertedWithEmptyArraysAsNull) {
    DidUvuSolverBackend backend;
    Ready(backend);
    Inputs in;
    ASSERT_TRUE(RunFit(backend, Fit::Pointing, in));
    ASSERT_EQ(fake.observations.size(), 3u);
    // The middle star is used because its values differ from those of both neighbours: x is 100 +
    // 1, raw_y is 201 + 1 and flux is 1000 * 2.
    const SfsolveStarObs& o = fake.observations[1];
    EXPECT_EQ(o.id, 11);
    EXPECT_EQ(o.x, 101.0);
    EXPECT_EQ(o.raw_y, 202.0);
    EXPECT_EQ(o.flux, 2000.0);
    EXPECT_EQ(o.manual, 0);
    EXPECT_EQ(o.locked, 1);
    EXPECT_EQ(o.quality, 0.5f);
    EXPECT_EQ(o.padding0, 0u);
    // The OR of the two bytes is zero only if both are, so one check covers them. Stray padding
    // would break the byte comparisons that SameSolution relies on.
    EXPECT_EQ(o.padding1[0] | o.padding1[1], 0);
    const SfsolveCatalogStar& c = fake.catalog[2];
    EXPECT_EQ(c.id, 1002);
    EXPECT_EQ(c.ra_rad, 1.02);
    EXPECT_EQ(c.mag, 3.5f);
    EXPECT_EQ(c.bv, 0.25f);
    EXPECT_EQ(c.color, 0xFFD980u);
    EXPECT_EQ(c.padding0 | c.padding1, 0u);
    EXPECT_EQ(fake.matches[0].obs_id, 10);
    EXPECT_EQ(fake.matches[0].cat_id, 1000);
    EXPECT_EQ(fake.match_count, 3);
    EXPECT_EQ(fake.cx, 320.0);
    EXPECT_EQ(fake.cy, 240.0);
    EXPECT_EQ(fake.projection.lat_rad, 0.7);
    EXPECT_EQ(fake.projection.lon_rad, 2.0);
    EXPECT_EQ(fake.projection.jd, 2460000.5);
    EXPECT_EQ(fake.projection.refraction, 1);
    for (const std::uint8_t b : fake.projection.padding0) EXPECT_EQ(b, 0);
    // Built after the fit, which works because the fake edits nothing here and the solution comes
    // back with the values that were sent.
    const SfsolveSolution expected = DidUvuSolverPluginCodec::ToPlugin(in.solution);
    EXPECT_EQ(std::memcmp(&fake.solution, &expected, sizeof expected), 0);

    Inputs empty;
    empty.observations.clear();
    empty.catalog.clear();
    empty.matches.clear();
    ASSERT_TRUE(RunFit(backend, Fit::Pointing, empty));
    EXPECT_TRUE(fake.observations_null);
    EXPECT_TRUE(fake.catalog_null);
    EXPECT_TRUE(fake.matches_null);
    EXPECT_EQ(fake.match_count, 0);
}

TEST_F(SolverBackend, ASuccessfulFitReplacesTheWholeSolutionAndClearsTheError) {
    for (const Fit fit : {Fit::Pointing, Fit::Distortion}) {
        fake = FakePlugin{};
        DidUvuSolverBackend backend;
        Ready(backend);
        Inputs in;
        // The fit fails once first so that there is an error text to clear. With a fresh back-end,
        // an empty LastError would prove nothing.
        fake.fit_status = 4;
        fake.error_text = "first attempt failed";
        ASSERT_FALSE(RunFit(backend, fit, in));
        fake.fit_status = 0;
        fake.edit_solution = [](SfsolveSolution& s) {
            s.pointing.ra0_rad = 2.5;
            s.distortion.type = 3;
            // The record has a values array with a separate count, so a count of 2 must come back
            // as a vector of exactly two, whatever lies behind it in the array.
            s.distortion.params_rev_x.count = 2;
            s.distortion.params_rev_x.values[0] = 6.0;
            s.distortion.params_rev_x.values[1] = 7.0;
            s.rms_px = 0.25;
            // A value other than 0 and 1, to check that any non-zero flag is read as true.
            s.converged = 2;
            s.photom_valid = 1;
        };
        ASSERT_TRUE(RunFit(backend, fit, in));
        EXPECT_EQ(backend.LastError(), "");
        EXPECT_EQ(in.solution.pointing.ra0_rad, 2.5);
        EXPECT_EQ(in.solution.distortion.type, 3);
        EXPECT_EQ(in.solution.distortion.params_rev_x, (std::vector<double>{6.0, 7.0}));
        EXPECT_EQ(in.solution.rms_px, 0.25);
        EXPECT_TRUE(in.solution.converged);
        EXPECT_TRUE(in.solution.photom_valid);
    }
}

TEST_F(SolverBackend, SetBackendNeedsTheLifecycleSlotsBeforeCreating) {
    using Slot = void (*)(SfsolvePluginApiV1&);
    // Each lambda has a type of its own. Converting them to the function pointer type Slot lets
    // them share one braced list.
    for (const Slot drop : {Slot([](SfsolvePluginApiV1& t) { t.create = nullptr; }),
                            Slot([](SfsolvePluginApiV1& t) { t.destroy = nullptr; }),
                            Slot([](SfsolvePluginApiV1& t) { t.get_last_error = nullptr; })}) {
        fake = FakePlugin{};
        SfsolvePluginApiV1 table = FullTable();
        drop(table);
        DidUvuSolverBackend backend;
        EXPECT_FALSE(backend.SetBackend(EntryOf(table)));
        EXPECT_EQ(backend.LastError(), "DidUvu solver plugin table is missing lifecycle functions");
        // The refusal must come before create is called: without a destroy slot, a new context
        // could not be released.
        EXPECT_TRUE(fake.calls.empty());
        EXPECT_EQ(backend.Type(), "");
    }
}

TEST_F(SolverBackend, AFailedCreateLeavesTheBackEndUnboundAndDestroysWhatCameBack) {
    struct Case {
        std::int32_t status;
        bool gives_context;
        const char* plugin_text;
        const char* expected_text;
        std::vector<std::string> calls;
    };
    // The first three cases report status 0, so the absence of a context is enough to count as
    // failure. The last gives context 0 together with status 4, and that context has to be
    // destroyed or it would leak.
    const Case cases[] = {
        {0, false, "", "DidUvu solver context creation failed", {"create"}},
        {0, false, nullptr, "DidUvu solver context creation failed", {"create"}},
        {0, false, "out of memory", "out of memory", {"create"}},
        {4, true, "", "DidUvu solver context creation failed", {"create", "destroy 0"}},
    };
    for (const Case& c : cases) {
        fake = FakePlugin{};
        fake.create_status = c.status;
        fake.create_gives_context = c.gives_context;
        fake.error_text = c.plugin_text;
        DidUvuSolverBackend backend;
        EXPECT_FALSE(backend.SetBackend(EntryOf(FullTable())));
        EXPECT_EQ(backend.LastError(), c.expected_text);
        // Checked while the back-end still exists, so the destroy in the last case comes from
        // SetBackend and not from the destructor.
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_FALSE(backend.Configure("{}"));
        EXPECT_EQ(backend.LastError(), "DidUvu solver backend is not configured");
    }
}

TEST_F(SolverBackend, OneContextAtATimeDestroyedByRebindResetAndDestructor) {
    {
        DidUvuSolverBackend backend;
        ASSERT_TRUE(backend.SetBackend(EntryOf(FullTable())));
        EXPECT_EQ(backend.Type(), "FAKE");
        ASSERT_TRUE(backend.SetBackend(EntryOf(FullTable())));
        // The order matters: context 0 is destroyed before the second create, so two contexts do
        // not exist at the same time.
        EXPECT_EQ(fake.calls, (std::vector<std::string>{"create", "destroy 0", "create"}));
        backend.Reset();
        EXPECT_EQ(backend.Type(), "");
        EXPECT_EQ(fake.calls.back(), "destroy 1");
        // Binds a third context, serial 2, and leaves it in place so that the end of the block
        // tests the destructor.
        ASSERT_TRUE(backend.SetBackend(EntryOf(FullTable())));
    }
    EXPECT_EQ(fake.calls.back(), "destroy 2");
}

TEST_F(SolverBackend, ConfigurePassesTheOptionsAndAFailureKeepsTheBinding) {
    DidUvuSolverBackend unbound;
    EXPECT_FALSE(unbound.Configure("{}"));
    EXPECT_EQ(unbound.LastError(), "DidUvu solver backend is not configured");

    DidUvuSolverBackend backend;
    ASSERT_TRUE(backend.SetBackend(EntryOf(FullTable())));
    // The second round configures the same back-end again without a new SetBackend, which works
    // only if the first failure kept the binding.
    for (const char* plugin_text : {"", "bad option 'x'"}) {
        fake.configure_status = 1;
        fake.error_text = plugin_text;
        EXPECT_FALSE(backend.Configure(R"({"x":1})"));
        EXPECT_EQ(backend.LastError(),
                  *plugin_text ? plugin_text : "DidUvu solver configuration failed");
        EXPECT_EQ(fake.options, R"({"x":1})");
        Inputs in;
        // A failed configure leaves the back-end bound but not ready, so fits are still refused.
        EXPECT_FALSE(RunFit(backend, Fit::Pointing, in));
        EXPECT_EQ(backend.LastError(), "DidUvu solver backend is not ready for pointing");
    }
    // The fake still offers the old error text here. The empty LastError below shows that the text
    // is not picked up after a success.
    fake.configure_status = 0;
    EXPECT_TRUE(backend.Configure("{}"));
    EXPECT_EQ(backend.LastError(), "");
    EXPECT_EQ(backend.Type(), "FAKE");
}

TEST_F(SolverBackend, FixedScaleNeedsMinor2TheFullTableAndTheSlotEvenUnconfigured) {
    using Edit = void (*)(SfsolvePluginApiV1&);
    // Each edit spoils one of the three conditions and leaves the other two intact. Configure is
    // not called, so the expected text also shows that missing support is reported ahead of not
    // being ready.
    for (const Edit edit :
         {Edit([](SfsolvePluginApiV1& t) { t.api_minor = 1; }),
          Edit([](SfsolvePluginApiV1& t) { t.struct_size = 88; }),
          Edit([](SfsolvePluginApiV1& t) { t.solve_pointing_fixed_scale = nullptr; })}) {
        SfsolvePluginApiV1 table = FullTable();
        edit(table);
        DidUvuSolverBackend backend;
        ASSERT_TRUE(backend.SetBackend(EntryOf(table)));
        EXPECT_FALSE(backend.SupportsFixedScalePointing());
        Inputs in;
        EXPECT_FALSE(RunFit(backend, Fit::FixedScale, in));
        EXPECT_EQ(backend.LastError(), "DidUvu solver does not support fixed-scale pointing");
    }
    DidUvuSolverBackend full;
    ASSERT_TRUE(full.SetBackend(EntryOf(FullTable())));
    EXPECT_TRUE(full.SupportsFixedScalePointing());
}

TEST_F(SolverBackend, AFixedScaleFitThatTouchesAFixedFieldIsRefused) {
    using Edit = void (*)(SfsolveSolution&);
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // One edit per case, so each check is exercised alone. The nextafter step is the smallest
    // possible change and passes only an exact comparison. The centre and the rms may move, as the
    // next test shows, but not to NaN.
    const Edit edits[] = {
        [](SfsolveSolution& s) { s.pointing.scale_x = std::nextafter(s.pointing.scale_x, 1e9); },
        [](SfsolveSolution& s) { s.pointing.scale_y *= 2.0; },
        [](SfsolveSolution& s) { s.pointing.f_scale_px_per_deg += 1.0; },
        [](SfsolveSolution& s) { s.pointing.ref_time_unix += 1.0; },
        [](SfsolveSolution& s) { s.distortion.params_rev_x.values[2] = 1e-3; },
        [](SfsolveSolution& s) { s.distortion.type = 2; },
        [](SfsolveSolution& s) { s.distortion.force_distortion_centre = 1; },
        [](SfsolveSolution& s) { s.mag_lev += 0.5; },
        [](SfsolveSolution& s) { s.photom_valid = 1; },
        [](SfsolveSolution& s) { s.gamma_est = kInf; },
        [](SfsolveSolution& s) { s.pointing.ra0_rad = kNaN; },
        [](SfsolveSolution& s) { s.rms_px = kNaN; },
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        SCOPED_TRACE(i);
        fake = FakePlugin{};
        DidUvuSolverBackend backend;
        Ready(backend);
        fake.edit_solution = edits[i];
        Inputs in;
        const Inputs before;
        EXPECT_FALSE(RunFit(backend, Fit::FixedScale, in));
        EXPECT_EQ(backend.LastError(), "solver_invariant_violation");
        EXPECT_TRUE(SameSolution(in.solution, before.solution));
    }
    // A NaN coefficient equals nothing, not even itself coming back unchanged.
    DidUvuSolverBackend backend;
    Ready(backend);
    // The last edit of the loop is still installed, as `fake` is not reset here. It has to go so
    // that the NaN coefficient below is the only reason for the refusal.
    fake.edit_solution = nullptr;
    Inputs in;
    in.solution.distortion.params_rev_x[0] = kNaN;
    EXPECT_FALSE(RunFit(backend, Fit::FixedScale, in));
    EXPECT_EQ(backend.LastError(), "solver_invariant_violation");
}

TEST_F(SolverBackend, AFixedScaleFitMayMoveCentreRollAndStatistics) {
    DidUvuSolverBackend backend;
    Ready(backend);
    // The counterpart of the refusals above: these edits stay within what a fixed-scale fit may
    // change, and stay finite.
    fake.edit_solution = [](SfsolveSolution& s) {
        s.pointing.ra0_rad += 0.01;
        s.pointing.dec0_rad -= 0.02;
        s.pointing.roll_rad = 0.3;  // the position angle is left stale
        s.rms_px = 0.4;
        s.inliers = 2;
        s.total = 3;
    };
    Inputs in;
    const Inputs before;
    ASSERT_TRUE(RunFit(backend, Fit::FixedScale, in));
    EXPECT_EQ(backend.LastError(), "");
    const PlatePointingModel& p = in.solution.pointing;
    const PlatePointingModel& p0 = before.solution.pointing;
    EXPECT_EQ(p.ra0_rad, p0.ra0_rad + 0.01);
    EXPECT_EQ(p.roll_rad, 0.3);
    // The fake left this angle at 0.2, so the host must have set it from the new roll.
    EXPECT_EQ(p.pos_angle_ref_rad, 0.3);
    // Compared by bits because the fixed fields have to come back exactly, not merely close.
    EXPECT_TRUE(BitEqual(p.scale_x, p0.scale_x));
    EXPECT_TRUE(BitEqual(p.scale_y, p0.scale_y));
    EXPECT_TRUE(BitEqual(p.f_scale_px_per_deg, p0.f_scale_px_per_deg));
    EXPECT_TRUE(BitEqual(p.ref_time_unix, p0.ref_time_unix));
    // Normalised at the context's time: the horizontal centre is filled in.
    EXPECT_NE(p.alt_center_rad, 0.0);
    EXPECT_EQ(in.solution.rms_px, 0.4);
    EXPECT_EQ(in.solution.inliers, 2);
}

TEST_F(SolverBackend, ResidualsTakeTheCountWithinZeroToTheMatchCount) {
    DidUvuSolverBackend backend;
    Ready(backend);
    Inputs in;
    ASSERT_TRUE(RunFit(backend, Fit::Residuals, in));
    EXPECT_EQ(fake.capacity, 3);
    EXPECT_EQ(fake.preset_count, 0);
    // Three and not four: the junk record that Inputs starts with is replaced, not added to.
    ASSERT_EQ(in.residuals.size(), 3u);
    EXPECT_EQ(in.residuals[2].dx, 2.0);
    EXPECT_EQ(in.residuals[2].dy, -2.0);
    EXPECT_EQ(in.residuals[2].angular_err_arcsec, 2.0);
    const SfsolveSolution expected = DidUvuSolverPluginCodec::ToPlugin(in.solution);
    EXPECT_EQ(std::memcmp(&fake.solution, &expected, sizeof expected), 0);
    EXPECT_EQ(fake.projection.jd, in.ctx.jd);

    // Without matches the buffer still holds one record.
    Inputs none;
    none.matches.clear();
    fake.residual_count = 0;
    ASSERT_TRUE(RunFit(backend, Fit::Residuals, none));
    EXPECT_EQ(fake.capacity, 0);
    EXPECT_FALSE(fake.buffer_null);
    EXPECT_TRUE(none.residuals.empty());

    // The two values just outside the range 0 to 3. The fake did write three records in both
    // rounds, yet the caller must get none of them.
    for (const std::int32_t bad : {-1, 4}) {
        fake.residual_count = bad;
        Inputs again;
        EXPECT_FALSE(RunFit(backend, Fit::Residuals, again));
        EXPECT_EQ(backend.LastError(), "solver_invariant_violation");
        EXPECT_TRUE(again.residuals.empty());
    }
    // A count below the match count is valid, and the result is cut to it: two of the three
    // records written are kept.
    fake.residual_count = 2;
    Inputs fewer;
    ASSERT_TRUE(RunFit(backend, Fit::Residuals, fewer));
    EXPECT_EQ(fewer.residuals.size(), 2u);
}

TEST_F(SolverBackend, PhotometryReturnsTheObservationsThePluginRewrote) {
    DidUvuSolverBackend backend;
    Ready(backend);
    fake.edit_observations = [](SfsolveStarObs* obs, std::int32_t n) {
        for (std::int32_t i = 0; i < n; ++i) {
            obs[i].mag = 4.0 + i;
            // Non-zero but not 1, so it tests the flag conversion on the way back as well as the
            // rewrite itself.
            obs[i].locked = 2;
        }
    };
    fake.edit_solution = [](SfsolveSolution& s) {
        s.mag_lev = 18.0;
        s.photom_valid = 1;
    };
    Inputs in;
    ASSERT_TRUE(RunFit(backend, Fit::Photometry, in));
    ASSERT_EQ(in.observations.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(in.observations[i].mag, 4.0 + i);
        EXPECT_TRUE(in.observations[i].locked);
        // The identifier and raw position were not edited, so they must survive the trip out and
        // back unchanged.
        EXPECT_EQ(in.observations[i].id, 10 + i);
        EXPECT_EQ(in.observations[i].raw_x, 101.0 + i);
    }
    EXPECT_TRUE(in.observations[0].manual);
    EXPECT_FALSE(in.observations[1].manual);
    EXPECT_EQ(in.solution.mag_lev, 18.0);
    EXPECT_TRUE(in.solution.photom_valid);
}

TEST_F(SolverBackend, RefinementRunsTwoPassesOfPointingThenDistortion) {
    DidUvuSolverBackend backend;
    Ready(backend);
    Inputs in;
    // Starts without distortion, so the first pass has nothing to remove and any shift seen later
    // comes from the fitted model.
    in.solution.distortion = DistortionModel{};
    // The distortion fit hands back a radial model: the second pass's
    // pointing fit sees the positions it undistorts.
    DistortionModel fitted;
    fitted.type = 1;
    InitializeDistortionModel(fitted, 320.0, 240.0, false);
    fitted.params_fwd_x = {0.01, -0.02, 0.05};
    fitted.params_rev_x = {0.01, -0.02, -0.05};
    // Done before the record is made, so that the record and the model used below for the expected
    // positions agree.
    NormalizeDistortionModel(fitted, 320.0, 240.0);
    const SfsolveDistortionModel fitted_record =
        DidUvuSolverPluginCodec::ToPlugin(PlateCalibSolution{PlatePointingModel{}, fitted})
            .distortion;
    // FakeSolve logs its name before calling this, so the last log entry is the running fit. Only
    // the distortion fit replaces the model, while each of the four fits adds 0.001 to the right
    // ascension.
    fake.edit_solution = [&](SfsolveSolution& s) {
        if (fake.calls.back() == "solve_distortion") s.distortion = fitted_record;
        s.pointing.ra0_rad += 0.001;
    };
    // Saved now because the refinement overwrites the solution.
    const double ra0 = in.solution.pointing.ra0_rad;
    ASSERT_TRUE(backend.RefinePointingAndDistortion(in.observations, in.catalog, in.matches, 320.0,
                                                    240.0, in.solution, in.ctx));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"solve_pointing", "solve_distortion",
                                                    "solve_pointing", "solve_distortion"}));
    ASSERT_EQ(fake.observations_per_call.size(), 4u);
    // First pass: type 0, measured positions as they are.
    EXPECT_EQ(fake.observations_per_call[0][1].x, in.observations[1].x);
    // Second pass: undistorted with the first pass's model; raw positions kept.
    double dx = in.observations[1].x - 320.0;
    double dy = in.observations[1].y - 240.0;
    // Works in place on offsets from the centre, here 101 - 320 = -219 and 201 - 240 = -39 going
    // in. That is why the centre is added back in the checks below.
    RemoveDistortion(fitted, 320.0, 240.0, dx, dy);
    EXPECT_EQ(fake.observations_per_call[2][1].x, 320.0 + dx);
    EXPECT_EQ(fake.observations_per_call[2][1].y, 240.0 + dy);
    EXPECT_EQ(fake.observations_per_call[2][1].raw_x, in.observations[1].raw_x);
    // Distortion fits see the measured positions.
    EXPECT_EQ(fake.observations_per_call[3][1].x, in.observations[1].x);
    // Four fits at 0.001 each make 0.004, which shows that each fit starts from the result of the
    // one before. The tolerance covers the rounding of four separate additions.
    EXPECT_NEAR(in.solution.pointing.ra0_rad, ra0 + 0.004, 1e-12);
    EXPECT_EQ(in.solution.distortion.params_rev_x, fitted.params_rev_x);
    EXPECT_EQ(backend.LastError(), "");
}

TEST_F(SolverBackend, ARefinementThatFailsLateLeavesTheSolutionUnchanged) {
    DidUvuSolverBackend backend;
    Ready(backend);
    fake.fail_on_call = 3;  // the second pass's distortion fit
    fake.edit_solution = [](SfsolveSolution& s) { s.pointing.ra0_rad += 0.001; };
    for (const char* plugin_text : {"", "singular"}) {
        // The log must be emptied in each round, because fail_on_call is an index into it.
        // Otherwise the second round would start at index 4 and no fit would fail.
        fake.calls.clear();
        fake.error_text = plugin_text;
        Inputs in;
        const Inputs before;
        EXPECT_FALSE(backend.RefinePointingAndDistortion(in.observations, in.catalog, in.matches,
                                                         320.0, 240.0, in.solution, in.ctx));
        EXPECT_EQ(backend.LastError(),
                  *plugin_text ? plugin_text : "DidUvu distortion solve failed");
        // Three fits had succeeded and moved the right ascension by 0.003 in total. None of that
        // may reach the caller when the fourth fails.
        EXPECT_TRUE(SameSolution(in.solution, before.solution));
        // All four fits ran, which confirms that the failure came at the last step and not
        // earlier.
        EXPECT_EQ(fake.calls.size(), 4u);
    }
}

}  // namespace
