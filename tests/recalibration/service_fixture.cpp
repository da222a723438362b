/*
 * Supplies the database rows, solver, clocks and evaluation results that the event recalibration
 * service runs on in its tests. A test adds cameras and sets its hooks first and then makes the
 * service, since both are handed over at that moment. From there an event goes from a reservation
 * through Submit to the worker thread, which calls back into the fixture for its evaluation and
 * may be held there by the gate. The callbacks use the fixture's members, so these must outlive
 * the service; the destructor keeps that order.
 */
#include "service_fixture.h"

#include <thread>
#include <unordered_map>

#include "astrometry/diduvu_astrometry.h"
#include "astrometry/diduvu_projection.h"
#include "recalibration/candidate_fit_steps.h"

namespace recal_test {

namespace {

// Only the address matters: it gives Create a non-null handle to return, and the functions of this
// table take that handle without reading through it.
int g_context_token = 0;

int32_t Create(SfsolvePluginCtx** out) {
    *out = reinterpret_cast<SfsolvePluginCtx*>(&g_context_token);
    return 0;
}
void Destroy(SfsolvePluginCtx*) {}
const char* LastError(SfsolvePluginCtx*) {
    return "fake solver refused the options";
}
int32_t ConfigureOk(SfsolvePluginCtx*, const char*) {
    return 0;
}
int32_t ConfigureFails(SfsolvePluginCtx*, const char*) {
    return 1;
}
// Keeps the starting solution: the service's fake evaluation never calls it.
int32_t SolveFixedScale(SfsolvePluginCtx*, const SfsolveStarObs*, int32_t,
                        const SfsolveCatalogStar*, int32_t, const SfsolveMatch*, double, double,
                        int32_t, const SfsolveProjection*, SfsolveSolution*) {
    return 0;
}

}  // namespace

// Fixed-scale support is set in two fields together: with it the table says minor version 2 and
// carries the function, without it minor version 1 and a null pointer.
DidUvuSolverRegistry::Entry FakeSolverEntry(bool fixed_scale, bool configure_ok) {
    DidUvuSolverRegistry::Entry entry;
    entry.type = kSolverType;
    entry.descriptor.type = kSolverType;
    entry.api.struct_size = sizeof(SfsolvePluginApiV1);
    entry.api.api_minor = fixed_scale ? 2 : 1;
    entry.api.create = Create;
    entry.api.destroy = Destroy;
    entry.api.get_last_error = LastError;
    entry.api.configure = configure_ok ? ConfigureOk : ConfigureFails;
    entry.api.solve_pointing_fixed_scale = fixed_scale ? SolveFixedScale : nullptr;
    return entry;
}

EventRecalibrationProcessResult ConsistentResult(const CalibrationSnapshot& base,
                                                 double event_time) {
    EventRecalibrationProcessResult result = AcceptedResult(base.solution, event_time);
    PlateCalibSolution& solution = result.candidate.solution;
    // Start from the base, so that whatever the conversion below leaves alone still holds the
    // base's value.
    solution = base.solution;
    StationCfg site;
    ProjectionContext context;
    // Degrees to radians: the default station's 23 N becomes about 0.401 and its 110 E about
    // 1.920.
    context.lat_rad = site.latitude * 3.141592653589793 / 180.0;
    context.lon_rad = site.longitude * 3.141592653589793 / 180.0;
    context.jd = UnixToJD(event_time);
    context.refraction = true;
    // As the fit finds it: the base's view of the sky at the event time, seen
    // through the atmosphere, then stored in the refraction-free form.
    PlateCalibSolution fitted = base.solution;
    CorrectedPointingModel(base.solution.pointing, context, base.image_width / 2.0,
                           base.image_height / 2.0, fitted.pointing, &base.solution.distortion);
    fitted.pointing.ref_time_unix = event_time;
    EXPECT_TRUE(tw::candidate_fit::RenderToFormalEvent(fitted, context, base.image_width / 2.0,
                                                       base.image_height / 2.0, &solution));
    solution.pointing.ref_time_unix = event_time;
    solution.rms_px = 0.5;
    solution.inliers = 3;
    solution.total = 3;
    return result;
}

// Reports the arrival before it blocks; the wait gives the mutex back while it sleeps, so that
// Open and WaitForArrival can take it. Both sides share one condition variable, hence notify_all:
// notify_one could wake a waiter whose condition does not hold.
void Gate::Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
}

void Gate::Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
}

// The arrival count is never lowered, so this tells of the first arrival: once a worker has come,
// later calls return true at once, even when it has long moved on.
bool Gate::WaitForArrival() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return arrived_ > 0; });
}

ServiceTest::ServiceTest() {
    process = [](const EventRecalibrationTask& task, const CalibrationSnapshot& snapshot) {
        return ConsistentResult(snapshot, task.event_time);
    };
}

// The gate opens first, because a worker still blocked in Pass would keep the service's destructor
// waiting for its thread. The service then goes while the members its callbacks use are still
// there.
ServiceTest::~ServiceTest() {
    if (gate) gate->Open();
    service.reset();
}

CamCfg ServiceTest::ConfiguredCamera(int camera_id, int queue_capacity) const {
    CamCfg camera = Camera(camera_id);
    camera.autoRecalibrationEnabled = true;
    camera.autoRecalibrationQueueCapacity = queue_capacity;
    return camera;
}

// Returns the snapshot read back from the database, not the one SaveManualRoot filled in, and
// keeps the stored camera row as well, so that tests compare with what a start would load. Call it
// before MakeService, which passes `cameras` on.
CalibrationSnapshot ServiceTest::AddCamera(int camera_id, int queue_capacity) {
    CamCfg camera = ConfiguredCamera(camera_id, queue_capacity);
    repository.EnsureCameraRow(camera);
    CalibrationSnapshot root;
    std::string error;
    EXPECT_TRUE(repository.SaveManualRoot(camera, CalibrationRow(camera_id, RootSolution()),
                                          Snapshot(camera_id, RootSolution()), {}, {}, &root,
                                          &error))
        << error;
    // The start-up seeds the store with what the database holds.
    std::optional<CamCfg> stored = repository.LoadCamera(camera_id, &error);
    EXPECT_TRUE(stored) << error;
    CalibrationSnapshot loaded;
    EXPECT_TRUE(LoadCalibrationSnapshot(repository, *stored, StationCfg(), &loaded, &error))
        << error;
    calibration_store.Seed(loaded);
    cameras.push_back(*stored);
    return loaded;
}

// Plays a whole night without the service: events 100, 101 and 102 at 21:00, 21:10 and 21:20
// local, the end of the night at noon, then the promotion of the first candidate.
int ServiceTest::AddPendingCamera(int camera_id, CalibrationSnapshot* root_out) {
    const CalibrationSnapshot root = AddCamera(camera_id);
    const int night = OpenNight(root, kFirstKey, kFirstNight);
    std::unordered_map<int, int> clusters;
    int first = -1;
    for (int k = 0; k < 3; ++k) {
        const double time = kFirstNight + 600.0 * k;
        const int id = repository.SaveCandidate(
            candidate_rows::BuildRow(Task(camera_id, 100 + k, time, dir.File("event.png")), root,
                                     night, ConsistentResult(root, time),
                                     CandidateRejectReason::None),
            root.calibration_id, root.root_fingerprint);
        if (first < 0) first = id;
        // Keyed by the row id that SaveCandidate returned, not by the event id; all three share
        // cluster 0.
        clusters[id] = 0;
    }
    EXPECT_EQ(repository.MarkNightFinalizingDetailed(night, kDay, 0).code, 0);
    const PromotionResult promoted = repository.PromoteCandidateToPendingDetailed(
        night, first, root.calibration_id, root.root_fingerprint, clusters);
    EXPECT_EQ(promoted.code, 0) << promoted.reason;
    if (root_out != nullptr) *root_out = root;
    return promoted.calibration_id;
}

// The lambdas hold `this` and look up the clocks, the gate and `report_ok` when they are called,
// so later changes take effect. The three hooks are copied instead: setting them after this call
// does nothing for the service made with it.
EventRecalibrationServiceDependencies ServiceTest::Dependencies() {
    EventRecalibrationServiceDependencies deps;
    deps.steady_now = [this] {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns.load()));
    };
    deps.wall_clock_seconds = [this] { return wall_seconds.load(); };
    deps.process_event = [this](const EventRecalibrationTask& task,
                                const CalibrationSnapshot& snapshot, const StationCfg&,
                                const EventRecalibrationConfig&, DidUvuSolverBackend&) {
        // Counted before the gate, so an event held there is already included, while one dropped
        // from the queue is not.
        ++evaluations;
        if (gate) gate->Pass();
        return process(task, snapshot);
    };
    deps.generate_report = [this](const AstrometryReportInput&, std::string* error) {
        ++reports;
        if (!report_ok && error != nullptr) *error = "report output already exists";
        return report_ok;
    };
    deps.before_finalize_commit_hook = before_commit;
    deps.after_candidate_insert_hook = after_insert;
    deps.day_tick_hook = day_tick;
    return deps;
}

EventRecalibrationService& ServiceTest::MakeService(DidUvuSolverRegistry::Entry solver) {
    service = std::make_unique<EventRecalibrationService>(repository, calibration_store,
                                                          StationCfg(), cameras, std::move(solver),
                                                          "{}", Dependencies());
    return *service;
}

EventRecalibrationService& ServiceTest::StartService(DidUvuSolverRegistry::Entry solver) {
    MakeService(std::move(solver));
    std::string reason = "unset";
    EXPECT_TRUE(service->Start(&reason)) << reason;
    EXPECT_EQ(reason, "");
    return *service;
}

void ServiceTest::OpenFirstNight(int camera_id) {
    service->Tick(kFirstNight);
    ASSERT_EQ(service->GetStatus(camera_id).state, kNightCollecting);
}

bool ServiceTest::Submit(std::optional<Reservation> reservation, int camera_id, int event_id,
                         double event_time) {
    if (!reservation) return false;
    return service->Submit(std::move(*reservation),
                           Task(camera_id, event_id, event_time, dir.File("event.png")));
}

void ServiceTest::HoldEventInFlight(int camera_id, int event_id, double event_time) {
    if (!gate) gate.emplace();
    ASSERT_TRUE(Submit(service->TryReserve(camera_id), camera_id, event_id, event_time));
    ASSERT_TRUE(gate->WaitForArrival());
}

void ServiceTest::SubmitAndWait(int camera_id, int event_id, double event_time) {
    // Read before the submission: the worker may finish the event before the wait begins, and a
    // count taken later would then never be exceeded.
    const int before = service->GetStatus(camera_id).processed;
    ASSERT_TRUE(Submit(service->TryReserve(camera_id), camera_id, event_id, event_time));
    ASSERT_TRUE(WaitFor([&] {
        const EventRecalibrationStatus status = service->GetStatus(camera_id);
        return status.processed > before && status.queued == 0;
    }));
}

// Uses the real steady clock, not `steady_ns`, which stands still unless a test moves it and would
// never reach the limit.
bool ServiceTest::WaitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool ServiceTest::WaitForState(int camera_id, const std::string& state) {
    return WaitFor([&] { return service->GetStatus(camera_id).state == state; });
}

std::vector<std::string> ServiceTest::StatusLines(int camera_id) const {
    // The space at the end keeps camera 1 from matching the lines of camera 10.
    const std::string prefix =
        "info event_recalibration camera_id=" + std::to_string(camera_id) + " ";
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(5));
    }
    return lines;
}

std::string ServiceTest::NightState(int night_id) {
    return probe.Value("SELECT state FROM camera_auto_calibration_night WHERE id = " +
                       std::to_string(night_id));
}

}  // namespace recal_test
