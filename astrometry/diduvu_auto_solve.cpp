/*
 * Runs a whole plate solve: detects stars, tries blind solves on a list of image crops, and
 * carries a solved crop through an anchor fit, a full-frame refinement and photometry.
 * AutoSolveWorker wraps one AutoSolveRun, whose Execute checks its inputs, prepares the attempt
 * list and searches it on one thread or several. Attempts read the shared run data and write only
 * their own outcome; outcomes are taken strictly in search order, so an attempt that finishes
 * early waits for those before it. The best candidate so far is kept as a fallback for a search in
 * which none is accepted.
 */
#include "diduvu_auto_solve.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "angle_wrap.h"
#include "catalog_fov.h"
#include "diduvu_anchor_fit.h"
#include "diduvu_astrometry.h"
#include "diduvu_blind_solve.h"
#include "diduvu_refine.h"
#include "diduvu_solver_backend.h"
#include "diduvu_star_extractor.h"

using namespace astro_detail;

namespace {

constexpr std::size_t kFewestPoolStars = 8;
constexpr std::size_t kFewestAnchors = 6;
// Distance between the largest pool id and the first id given to a star measured anew. With a
// largest pool id of 200 the counter starts at 1201, so RenumberAttemptIds can tell new stars from
// pool stars by range alone.
constexpr int kObservationIdGap = 1001;
constexpr double kRefineFieldMinRad = 0.08726646259971647;  // 5 degrees
constexpr double kRefineFieldMaxRad = 3.12413936106985;     // 179 degrees
// Applies twice in an outlier round: to the pairs left after dropping outliers and to the pairs
// found by matching again.
constexpr std::size_t kPhotometricMinKept = 13;
constexpr double kPhotometricMaxDiffMag = 2.0;
constexpr int kPhotometricRounds = 2;
constexpr double kRematchRadiusPx = 8.0;
constexpr std::size_t kRematchPairCap = 300;
// How often a parallel search looks at the caller's cancel flag while it
// waits for its attempts.
constexpr std::chrono::milliseconds kCancelPollInterval{20};
constexpr const char* kCancelled = "cancelled";

using GreyView = Simd::View<Simd::MiAllocator>;

// Ranks candidates by how far they got, which relies on the outcome values rising from blind-only
// through pointing to distortion. A value outside that range counts as failed.
int Rank(const AutoSolveResult& r) {
    return r.outcome >= AutoSolveBlindOnly && r.outcome <= AutoSolveDistortion ? r.outcome
                                                                               : AutoSolveFailed;
}

std::int32_t NextObservationId(const std::vector<ImageStarObs>& obs) {
    if (obs.empty()) return 1;
    std::int32_t largest = obs.front().id;
    for (const ImageStarObs& o : obs) largest = std::max(largest, o.id);
    return largest + 1;
}

// Field centre in the horizon frame and horizontal field of view of the
// result's solution, for an image `width` pixels wide.
void SetCentreAndFieldOfView(AutoSolveResult& r, int width) {
    // Needs r.proj_ctx and r.solution to be set already. A scale that is not positive leaves the
    // old centre and field of view in place.
    const PlatePointingModel& p = r.solution.pointing;
    if (p.scale_x <= 0.0) return;
    // The scale is in arcseconds per pixel and the field is taken as linear in pixels: 36
    // arcseconds over 1000 pixels give 5 degrees for the half width and 10 for the whole.
    r.fov_horiz_deg = 2.0 * (p.scale_x * width * 0.5 / kRadToArcsec) * kRadToDeg;
    double alt = 0.0;
    double az = 0.0;
    RaDecToAltAz(p.ra0_rad, p.dec0_rad, r.proj_ctx.lat_rad, LMST(r.proj_ctx.jd, r.proj_ctx.lon_rad),
                 alt, az);
    r.center_alt_deg = alt * kRadToDeg;
    r.center_az_deg = az * kRadToDeg;
}

void Fail(AutoSolveResult& result, std::string reason) {
    // The reason must be stored before the status is built, because the status text quotes it.
    result.reason = std::move(reason);
    result.status = BuildStatusMessage(result);
}

// Sets the done flag when the worker leaves, after everything else.
class DoneOnExit {
  public:
    explicit DoneOnExit(std::atomic<bool>& done) : done_(done) {}
    DoneOnExit(const DoneOnExit&) = delete;
    DoneOnExit& operator=(const DoneOnExit&) = delete;
    ~DoneOnExit() { done_.exchange(true, std::memory_order_seq_cst); }

  private:
    std::atomic<bool>& done_;
};

// Starts the caller's progress record and stops its clock when the worker
// leaves, before the done flag is set.
class ProgressOnExit {
  public:
    explicit ProgressOnExit(AutoSolveProgress* progress) : progress_(progress) {
        if (progress_ != nullptr) progress_->Start();
    }
    ProgressOnExit(const ProgressOnExit&) = delete;
    ProgressOnExit& operator=(const ProgressOnExit&) = delete;
    ~ProgressOnExit() {
        if (progress_ != nullptr) progress_->Stop();
    }

  private:
    AutoSolveProgress* progress_;
};

// What a run needs, held by value for its whole length. The cancel flag and the progress record
// inside `control` are plain pointers, so the caller must keep both alive until the run ends.
struct RunInputs {
    GreyView image;
    std::string index_dir;
    CatalogView catalog;
    float max_catalog_mag;
    double time_unix;
    double lat_deg;
    double lon_deg;
    double fov_horiz_deg;
    double az_deg;
    double el_deg;
    int camera_id;
    DistortionModel requested_model;
    DidUvuSolverRegistry::Entry solver_entry;
    std::string solver_config_json;
    AutoSolveControl control;
};

bool Stopped(const std::atomic<bool>* flag) {
    return flag != nullptr && flag->load();
}

// Looks at the caller's cancel flag on a thread of its own and stops `stop`
// once the flag is set, until it is destroyed.
class CancelForwarder {
  public:
    // The thread holds `stop` by reference, so `stop` must outlive this object. Without a cancel
    // flag no thread is started, which is why the destructor tests for a joinable one.
    CancelForwarder(const std::atomic<bool>* cancel, SolveStop& stop) {
        if (cancel == nullptr) return;
        thread_ = std::thread([this, cancel, &stop] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!ending_) {
                if (cancel->load()) {
                    stop.Stop();
                    return;
                }
                // Waiting releases the mutex, so the destructor can get in to set the ending flag;
                // a set cancel flag is noticed after about 20 ms at the latest.
                changed_.wait_for(lock, kCancelPollInterval);
            }
        });
    }
    CancelForwarder(const CancelForwarder&) = delete;
    CancelForwarder& operator=(const CancelForwarder&) = delete;
    ~CancelForwarder() {
        {
            // Setting the flag under the mutex means the thread either sees it before it waits or
            // is already waiting when the notification comes, so the join need not sit out a poll
            // interval.
            const std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ending_ = false;
    std::thread thread_;
};

// What one attempt left behind.
struct AttemptOutcome {
    bool cancelled = false;  // stopped before its end; never taken
    bool solved = false;     // solved blind, so `candidate` holds a result
    bool accepted = false;   // passed the refinement: the search may end here
    std::string failure;     // when not solved
    AutoSolveResult candidate;
    // The run's two id counters as the attempt found them, and how far it
    // moved them: the next id of a star measured anew counts up, the next id
    // of a synthetic star down.
    int obs_id_start = 0;
    int cat_id_start = 0;
    int obs_ids_taken = 0;
    int cat_ids_taken = 0;
    // The refinement's figures, for the log line of an accepted attempt.
    std::string refine_model;
    double refine_rms_px = 0.0;
    std::size_t refine_matches = 0;
};

// Gives the ids an attempt took from its counters the values that counters
// starting at `obs_start` and `cat_start` would have given. The ids are
// labels only, so an attempt run ahead of its turn, before the attempts
// before it had taken theirs, ends up as if run in its turn.
void RenumberAttemptIds(AttemptOutcome& o, int obs_start, int cat_start) {
    // An attempt that started at 1201 and -1 and took 4 and 12 ids, while the run's counters have
    // since reached 1207 and -13, gets shifts of 6 and -12: observation 1203 becomes 1209 and
    // synthetic star -5 becomes -17. Ids outside the two ranges taken stay as they are.
    const int obs_shift = obs_start - o.obs_id_start;
    const int cat_shift = cat_start - o.cat_id_start;
    if (obs_shift == 0 && cat_shift == 0) return;
    const auto fresh_obs = [&o](int id) {
        return id >= o.obs_id_start && id < o.obs_id_start + o.obs_ids_taken;
    };
    const auto fresh_cat = [&o](int id) {
        return id <= o.cat_id_start && id > o.cat_id_start - o.cat_ids_taken;
    };
    AutoSolveResult& c = o.candidate;
    for (ImageStarObs& obs : c.observations) {
        if (fresh_obs(obs.id)) obs.id += obs_shift;
    }
    for (CatalogStar& star : c.catalog_stars) {
        if (!fresh_cat(star.id)) continue;
        star.id += cat_shift;
        // The name is made from the id, so it has to follow the shift. The matches below refer to
        // stars by id and need the same shifts, or lookups by id would miss.
        star.name = SyntheticAnchorName(star.id);
    }
    for (StarMatch& m : c.matches) {
        if (fresh_obs(m.obs_id)) m.obs_id += obs_shift;
        if (fresh_cat(m.cat_id)) m.cat_id += cat_shift;
    }
    c.next_obs_id = NextObservationId(c.observations);
}

// One run: owns the back-end, the star pool and the index files.
class AutoSolveRun {
  public:
    explicit AutoSolveRun(RunInputs in) : in_(std::move(in)) {}

    void Execute(AutoSolveResult& result) {
        // This back-end only proves that the entry and its configuration work, so a bad setting
        // ends the run before any star is detected.
        if (!solver_.SetBackend(in_.solver_entry) || !solver_.Configure(in_.solver_config_json)) {
            std::string reason = "DidUvu solver backend unavailable";
            if (!solver_.LastError().empty()) reason += ": " + solver_.LastError();
            Fail(result, std::move(reason));
            return;
        }
        const GreyView& image = in_.image;
        if (image.data == nullptr || image.width == 0 || image.height == 0 ||
            image.format != GreyView::Gray8) {
            Fail(result, "输入图像无效");
            return;
        }
        width_ = static_cast<int>(image.width);
        height_ = static_cast<int>(image.height);
        cx_ = width_ * 0.5;
        cy_ = height_ * 0.5;
        half_diag_ = std::max(1.0, std::hypot(cx_, cy_));
        spdlog::info("[AutoSolve] image {}x{}, index dir: {}", width_, height_, in_.index_dir);

        // Star detection comes before the index files are loaded, so an image with too few stars
        // ends the run without reading them.
        StarExtractionResult extraction = ExtractImageStars(image, StarExtractionOptions{});
        pool_ = std::move(extraction.stars);
        spdlog::info("[AutoSolve] observation pool: {} refined stars", pool_.size());
        if (pool_.size() < kFewestPoolStars) {
            Fail(result, extraction.error.empty() ? "Star detection failed or too few refined stars"
                                                  : extraction.error);
            return;
        }
        if (Cancelled()) {
            Fail(result, kCancelled);
            return;
        }
        bundle_ = LoadIndexBundle(in_.index_dir);
        if (bundle_.Empty()) {
            Fail(result, "No valid index files found in " + in_.index_dir);
            return;
        }
        PrepareSearch();
        const int threads = AutoSolveThreads(in_.control.threads);
        spdlog::info("[AutoSolve] search: {} attempts, {} at a time on {} cores", attempts_.size(),
                     std::max(1, threads), AutoSolveCores());
        if (threads <= 1) {
            SearchInOrder();
        } else {
            SearchInParallel(threads);
        }
        Finish(result);
    }

  private:
    // Must run before either search, since it fills the members that attempts read at the same
    // time later. Inside it the order counts too: the hint decides the passes, and the attempts
    // are built from passes and bands.
    void PrepareSearch() {
        spdlog::info("[AutoSolve] FOV search range: {:.1f}-{:.1f} deg, scale {:.3f}-{:.3f}\"/px",
                     0.5, 180.0, 1800.0 / ScaleWidth(width_), 648000.0 / ScaleWidth(width_));
        // A time of zero or below stands for the present moment.
        time_unix_ = in_.time_unix > 0.0 ? in_.time_unix : static_cast<double>(std::time(nullptr));
        const double jd = UnixToJD(time_unix_);
        // The two contexts share the station, but ctx_ holds 0 in place of the date. ctx_ goes to
        // the geometric fits; proj_ctx_ carries the date and travels with the candidate, where
        // photometry and SetCentreAndFieldOfView use it.
        ctx_ = {in_.lat_deg * kDegToRad, in_.lon_deg * kDegToRad, 0.0, true};
        proj_ctx_ = {ctx_.lat_rad, ctx_.lon_rad, jd, true};
        hint_ = ResolvePointingHint(jd, in_.lat_deg, in_.lon_deg, in_.az_deg, in_.el_deg);
        bands_ = BuildScaleBands(in_.fov_horiz_deg);
        passes_ = BuildBlindPasses(hint_.valid);
        attempts_ = BuildSearchAttempts(passes_, bands_, in_.fov_horiz_deg > 0.0, width_, height_);
        if (in_.control.progress != nullptr) {
            in_.control.progress->SetTotal(static_cast<std::int32_t>(attempts_.size()));
        }
        int largest = 0;
        for (const ImageStarObs& o : pool_) largest = std::max(largest, o.id);
        obs_id_counter_ = largest + kObservationIdGap;
    }

    bool Cancelled() const { return Stopped(in_.control.cancel); }

    // The attempt the result waits for (past the end: none), and the counts.
    void ShowProgress(std::ptrdiff_t waiting_for, std::int32_t finished,
                      std::int32_t running) const {
        AutoSolveProgress* progress = in_.control.progress;
        if (progress == nullptr) return;
        if (waiting_for >= 0 && static_cast<std::size_t>(waiting_for) < attempts_.size()) {
            const CropAttempt& a = attempts_[static_cast<std::size_t>(waiting_for)];
            progress->SetWaitingFor(a.pass_index, a.band_index, a.crop_index);
        } else {
            progress->SetWaitingFor(-1, -1, -1);
        }
        progress->SetCounts(finished, running);
    }

    // One thread: every attempt in search order, each taken as it ends.
    void SearchInOrder() {
        // `stop` is declared before the forwarder so that it is destroyed after it; the
        // forwarder's thread may use it until joined.
        SolveStop stop;
        const CancelForwarder forwarder(in_.control.cancel, stop);
        for (std::size_t i = 0; i < attempts_.size(); ++i) {
            ShowProgress(static_cast<std::ptrdiff_t>(i), static_cast<std::int32_t>(i), 1);
            if (Cancelled()) {
                cancelled_ = true;
                return;
            }
            AttemptOutcome outcome =
                RunAttempt(attempts_[i], obs_id_counter_, cat_id_counter_, stop);
            // In this search only the forwarder stops `stop`, so a cancelled outcome means the
            // caller asked for it.
            if (outcome.cancelled) {
                cancelled_ = true;
                return;
            }
            if (Take(outcome, attempts_[i])) return;
        }
    }

    // Several threads start the attempts in the guess-first order; this
    // thread takes their outcomes in search order. Once an attempt is
    // accepted, no attempt after it can matter: those running are stopped
    // and the rest never start. A cancel from the caller stops them all.
    void SearchInParallel(int threads) {
        // Each attempt has a stop of its own, so those that no longer matter can be ended while
        // earlier ones go on.
        struct Slot {
            SolveStop stop;
            bool finished = false;
            AttemptOutcome outcome;
            std::exception_ptr error;
        };
        const std::size_t count = attempts_.size();
        const std::vector<std::size_t> schedule = StartOrder();
        // Sized once and never resized, so the references that workers hold into it while unlocked
        // stay valid.
        std::vector<Slot> slots(count);
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t next_start = 0;  // in `schedule`
        // Only ever falls. Every attempt below it must still be taken in turn before the search
        // can end.
        std::size_t needed = count;  // attempts from here on cannot matter
        std::size_t running = 0;
        bool closing = false;

        // The mutex guards the schedule position, `needed`, the running count, the finished flags
        // and the run's id counters. It is released only around RunAttempt; otherwise the attempts
        // would run one after another.
        const auto work = [&] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!closing) {
                while (next_start < count && schedule[next_start] >= needed) ++next_start;
                // Entries at or past `needed` were skipped above for good, since `needed` cannot
                // rise again, so a worker that reaches the end of the schedule has nothing more to
                // do.
                if (next_start == count) return;
                const std::size_t i = schedule[next_start++];
                Slot& slot = slots[i];
                // The counters are copied under the lock because Take changes them under it. They
                // may be out of date by the time this attempt is taken, which Take puts right by
                // renumbering.
                const int obs_start = obs_id_counter_;
                const int cat_start = cat_id_counter_;
                ++running;
                lock.unlock();
                // An exception that left the thread function would end the whole process, so it is
                // stored in the slot and raised again by the taking thread.
                try {
                    slot.outcome = RunAttempt(attempts_[i], obs_start, cat_start, slot.stop);
                } catch (...) {
                    slot.error = std::current_exception();
                }
                lock.lock();
                --running;
                slot.finished = true;
                // With 40 attempts, accepting index 12 lowers `needed` to 13 and stops 13 to 39.
                // If index 7 is accepted afterwards, `needed` falls to 8. An accepted attempt at
                // or past `needed` changes nothing.
                if (slot.error == nullptr && slot.outcome.accepted && i < needed) {
                    needed = i + 1;
                    for (std::size_t k = needed; k < count; ++k) slots[k].stop.Stop();
                    const auto earlier = static_cast<std::size_t>(
                        std::count_if(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(i),
                                      [](const Slot& s) { return !s.finished; }));
                    if (earlier > 0) {
                        const CropAttempt& a = attempts_[i];
                        spdlog::info(
                            "[AutoSolve] pass {} band {} crop {:.2f}: refined, waits for {} "
                            "earlier attempts",
                            a.pass_index, a.band_index, a.size, earlier);
                    }
                }
                changed.notify_all();
            }
        };

        std::vector<std::thread> pool;
        std::exception_ptr error;
        // Ends the workers on success, cancel and error alike. The lock must be gone before the
        // joins, because a worker needs it to record its outcome before it can leave.
        const auto close = [&] {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                closing = true;
                for (Slot& slot : slots) slot.stop.Stop();
            }
            for (std::thread& t : pool) t.join();
        };
        // Starting a thread can throw. The threads already started must be joined first, since
        // destroying a joinable thread ends the process.
        try {
            for (std::size_t t = 0; t < std::min(static_cast<std::size_t>(threads), count); ++t) {
                pool.emplace_back(work);
            }
        } catch (...) {
            close();
            throw;
        }
        try {
            std::unique_lock<std::mutex> lock(mutex);
            std::size_t next_take = 0;
            bool ended = false;
            while (!ended) {
                // Takes finished outcomes as far as they reach without a gap: if 0, 1 and 3 are
                // finished, 0 and 1 are taken and 3 waits for 2. The lock is held, so no worker
                // reads the id counters while Take moves them.
                while (!ended && next_take < needed && slots[next_take].finished) {
                    Slot& slot = slots[next_take];
                    // An error counts only when its turn comes. One from an attempt behind an
                    // accepted one is never looked at, just as a search in order would not have
                    // reached it.
                    if (slot.error != nullptr) {
                        error = slot.error;
                        ended = true;
                        break;
                    }
                    // Only the caller's cancel stops an attempt whose turn
                    // can still come.
                    if (slot.outcome.cancelled) {
                        cancelled_ = true;
                        ended = true;
                        break;
                    }
                    ended = Take(slot.outcome, attempts_[next_take]);
                    ++next_take;
                }
                // When nothing was accepted `needed` still equals the number of attempts, so this
                // also ends a search that has run out.
                if (ended || next_take >= needed) break;
                // No forwarder runs here: this check sees the caller's flag, and close() then
                // passes the stop on to the attempts.
                if (Cancelled()) {
                    cancelled_ = true;
                    break;
                }
                // Attempts ruled out count as finished. With 40 attempts, `needed` at 13 and 5
                // taken, the figure shown is 5 + 27 = 32.
                ShowProgress(static_cast<std::ptrdiff_t>(next_take),
                             static_cast<std::int32_t>(next_take + (count - needed)),
                             static_cast<std::int32_t>(running));
                changed.wait_for(lock, kCancelPollInterval);
            }
        } catch (...) {
            // Even a failure in this thread has to pass through close() before it travels on, or
            // the workers would be left using locals that no longer exist.
            error = std::current_exception();
        }
        close();
        if (error != nullptr) std::rethrow_exception(error);
    }

    // The order in which a parallel search starts its attempts.
    std::vector<std::size_t> StartOrder() const {
        // A negative value selects the guess-first order. Otherwise the search order is rotated: 3
        // with five attempts gives 3, 4, 0, 1, 2. With no attempts the loop body, and so the
        // remainder by zero, is not reached. This changes when attempts start, not the order in
        // which they are taken.
        const int start_at = in_.control.start_at;
        if (start_at < 0) return GuessFirstOrder(attempts_, in_.fov_horiz_deg);
        std::vector<std::size_t> order;
        for (std::size_t k = 0; k < attempts_.size(); ++k) {
            order.push_back((static_cast<std::size_t>(start_at) + k) % attempts_.size());
        }
        return order;
    }

    // Takes an attempt's outcome in its turn; true when the search ends here.
    bool Take(AttemptOutcome& o, const CropAttempt& a) {
        if (!o.solved) {
            // The latest unsolved attempt in search order overwrites the text, so a run that ends
            // empty-handed reports that one's failure.
            last_failure_ = std::move(o.failure);
            return false;
        }
        // Renumbering has to use the counters as they stood before this attempt, so it comes ahead
        // of the two lines that move them. The synthetic counter moves down.
        RenumberAttemptIds(o, obs_id_counter_, cat_id_counter_);
        obs_id_counter_ += o.obs_ids_taken;
        cat_id_counter_ -= o.cat_ids_taken;
        // A solved candidate is offered even when its refinement failed, which is how a
        // pointing-only result survives as the fallback.
        OfferAutoSolveCandidate(best_, o.candidate);
        if (!o.accepted) return false;
        spdlog::info(
            "[AutoSolve] pass {} band {} crop {:.2f}: accepted (model={}, rms={:.2f}px, "
            "matches={})",
            a.pass_index, a.band_index, a.size, o.refine_model, o.refine_rms_px, o.refine_matches);
        accepted_ = true;
        return true;
    }

    // One blind solve and what follows it, with counters starting at
    // `obs_start` and `cat_start`. Reads the run's data and writes only its
    // own, so attempts may run at once. `stop` ends it early.
    AttemptOutcome RunAttempt(const CropAttempt& a, int obs_start, int cat_start,
                              SolveStop& stop) const {
        AttemptOutcome o;
        o.obs_id_start = obs_start;
        o.cat_id_start = cat_start;
        // The caller's cancel reaches `stop` only at the search's next look,
        // so an attempt about to start looks at it itself.
        if (stop.Stopped() || Cancelled()) {
            o.cancelled = true;
            return o;
        }
        CropSolveResult solve = SolveCrop(bundle_, pool_, a, hint_, &stop);
        // Looked at before `solved`, because a solve that was stopped may also come back unsolved
        // and would then be recorded as a genuine failure.
        if (stop.Stopped()) {
            o.cancelled = true;
            return o;
        }
        if (!solve.solved) {
            o.failure = std::move(solve.failure);
            return o;
        }
        o.solved = true;
        int obs_counter = obs_start;
        int cat_counter = cat_start;
        FollowSolvedCrop(a, solve, obs_counter, cat_counter, stop, o);
        o.obs_ids_taken = obs_counter - obs_start;
        o.cat_ids_taken = cat_start - cat_counter;
        // A stop during the follow-up makes FollowSolvedCrop return early with a half-filled
        // candidate; this mark keeps the outcome from being taken.
        if (stop.Stopped()) o.cancelled = true;
        return o;
    }

    // Starts at the blind-only level, so an early return in FollowSolvedCrop leaves a candidate
    // that can still be ranked.
    AutoSolveResult NewCandidate(const CropAttempt& a, const PlateCalibSolution& blind) const {
        AutoSolveResult c;
        c.outcome = AutoSolveBlindOnly;
        c.crop_fraction = a.size;
        c.model = "blind";
        c.solution = blind;
        c.proj_ctx = proj_ctx_;
        c.camera_id = in_.camera_id;
        return c;
    }

    // Leaves the outcome and solution as they stand: a candidate turned down after stage 1 still
    // ranks as pointing, with the reason attached.
    static void Reject(AutoSolveResult& candidate, std::string reason) {
        candidate.reason = std::move(reason);
        candidate.status = BuildStatusMessage(candidate);
    }

    // Stage 1, refinement and photometry of a solved crop, on a calibration
    // back-end of the attempt's own; fills the outcome's candidate.
    void FollowSolvedCrop(const CropAttempt& a, const CropSolveResult& solve, int& obs_counter,
                          int& cat_counter, const SolveStop& stop, AttemptOutcome& o) const {
        const MatchObj* match = solver_get_best_match(solve.solver.get());
        const PlateCalibSolution blind = CropBlindSolution(
            *match, a.rect, width_, height_, time_unix_, ctx_, a.size, solve.solver->best_logodds);
        AutoSolveResult& c = o.candidate;
        c = NewCandidate(a, blind);
        const std::vector<AnchorPair> anchors =
            ExtractAnchorsFromMatch(match, a.rect, solve.field, in_.image, pool_, cx_, cy_,
                                    half_diag_, obs_counter, cat_counter, a.size);
        c.anchor_count = static_cast<std::int32_t>(anchors.size());
        if (anchors.size() < kFewestAnchors) {
            Reject(c, "blind solve 成功，但 anchor 过少");
            return;
        }
        DidUvuSolverBackend solver;
        if (!solver.SetBackend(in_.solver_entry) || !solver.Configure(in_.solver_config_json)) {
            Reject(c, "DidUvu solver backend unavailable: " + solver.LastError());
            return;
        }
        // Returns without a reason, since RunAttempt marks the outcome as cancelled right
        // afterwards.
        if (stop.Stopped()) return;
        Stage1Result stage1 = RunStage1(solver, anchors, blind, a.rect, cx_, cy_, ctx_, a.size);
        if (!stage1.ok) {
            Reject(c, stage1.reason.empty() ? "无稳定 anchor fit" : stage1.reason);
            return;
        }
        // The pointing result is stored in full before the refinement is tried. If a later step
        // fails, the candidate already holds a consistent solution, star lists and matches.
        c.ok = true;
        c.has_solution = true;
        c.outcome = AutoSolvePointing;
        c.solution = stage1.solution;
        c.stage1_rms_px = stage1.rms_px;
        c.final_rms_px = stage1.rms_px;
        c.observations = stage1.observations;
        c.catalog_stars = stage1.catalog;
        c.matches = stage1.matches;
        c.residuals = stage1.residuals;
        c.next_obs_id = NextObservationId(c.observations);
        c.model = "pointing";
        SetCentreAndFieldOfView(c, width_);

        const PlatePointingModel& p = stage1.solution.pointing;
        // Half the image diagonal as an angle, with 15 percent to spare. For 4000 by 3000 pixels
        // at 60 arcseconds per pixel that is 1.15 * 2500 * 60 = 172500 arcseconds, or about 47.9
        // degrees.
        const double radius =
            std::clamp(1.15 * std::hypot(width_, height_) * 0.5 * p.scale_x / kRadToArcsec,
                       kRefineFieldMinRad, kRefineFieldMaxRad);
        const std::vector<CatalogStar> field =
            FilterCatalogByFov(in_.catalog, p.ra0_rad, p.dec0_rad, radius, in_.max_catalog_mag);
        if (field.empty()) {
            Reject(c, "Pointing OK，但 refine catalog 为空");
            return;
        }
        if (stop.Stopped()) return;
        // The refinement matches the whole star pool against the catalogue field, no longer just
        // the anchors, starting from the stage 1 solution and its rms.
        RefineResult refine =
            RunIterativeRefine(solver, pool_, field, stage1.solution, cx_, cy_, width_, height_,
                               ctx_, stage1.rms_px, in_.requested_model);
        if (!refine.ok) {
            Reject(c, refine.message.empty() ? "refine 未稳定，尝试下一 crop" : refine.message);
            return;
        }
        c.solution = refine.solution;
        // The whole field is stored, not only the matched stars, while the observations are cut
        // down to the matched ones.
        c.catalog_stars = field;
        c.matches = refine.matches;
        c.residuals = refine.residuals;
        c.observations = CollectMatchedObservations(pool_, c.matches);
        c.next_obs_id = NextObservationId(c.observations);
        // The sizes are unsigned, so both are made signed before subtracting: 9 matches after 12
        // would otherwise wrap to a huge number instead of giving 0.
        c.stage2_added = static_cast<std::int32_t>(
            std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(refine.matches.size()) -
                                            static_cast<std::ptrdiff_t>(stage1.matches.size())));
        c.final_rms_px = refine.rms_px;
        c.model = refine.model_name;
        c.fell_back = refine.fell_back;
        // The refinement may itself settle on the pointing model. Such a candidate ranks as
        // pointing but is still accepted and ends the search.
        c.outcome = c.model == "pointing" ? AutoSolvePointing : AutoSolveDistortion;
        SetCentreAndFieldOfView(c, width_);

        // Outlier rejection works only on a valid photometric fit, so the fit comes first. The
        // status is built after both because a kept round changes the final rms it quotes.
        FitPhotometry(solver, c);
        RejectPhotometricOutliers(solver, c, field);
        c.status = BuildStatusMessage(c);
        o.accepted = true;
        o.refine_model = refine.model_name;
        o.refine_rms_px = refine.rms_px;
        o.refine_matches = refine.matches.size();
    }

    void FitPhotometry(const DidUvuSolverBackend& solver, AutoSolveResult& c) const {
        solver.SolvePhotometry(c.catalog_stars, c.matches, cx_, cy_, c.observations, c.solution,
                               c.proj_ctx);
    }

    // Drops matches whose magnitude difference strays more than 2 mag from
    // the median, refits and re-matches; a round is kept only when its rms
    // stays small.
    void RejectPhotometricOutliers(const DidUvuSolverBackend& solver, AutoSolveResult& c,
                                   const std::vector<CatalogStar>& field) const {
        // Each kept round ends with a new photometric fit, and the next one runs only if that fit
        // is valid.
        for (int round = 0; round < kPhotometricRounds && c.solution.photom_valid; ++round) {
            std::vector<double> diffs;
            diffs.reserve(c.matches.size());
            for (const StarMatch& m : c.matches) {
                const auto o =
                    std::find_if(c.observations.begin(), c.observations.end(),
                                 [&](const ImageStarObs& x) { return x.id == m.obs_id; });
                const auto s = std::find_if(c.catalog_stars.begin(), c.catalog_stars.end(),
                                            [&](const CatalogStar& x) { return x.id == m.cat_id; });
                const bool usable = o != c.observations.end() && s != c.catalog_stars.end() &&
                                    o->mag < 90.0 && s->mag < 90.0f;
                // A pair with a missing star or a magnitude of 90 or more gets 0.0 instead of
                // being left out, so that diffs[k] keeps belonging to matches[k].
                diffs.push_back(usable ? o->mag - s->mag : 0.0);
            }
            if (diffs.empty()) return;
            std::vector<double> sorted = diffs;
            std::sort(sorted.begin(), sorted.end());
            // For an even count this is the upper of the two middle values: index 7, the eighth,
            // out of 14.
            const double median = sorted[sorted.size() / 2];
            std::vector<StarMatch> kept;
            for (std::size_t k = 0; k < c.matches.size(); ++k) {
                if (std::abs(diffs[k] - median) <= kPhotometricMaxDiffMag)
                    kept.push_back(c.matches[k]);
            }
            // Stops when no pair strays, as a refit would change nothing, and when too few remain.
            // Of 20 pairs, 14 kept lead to a refit, while 12 leave the candidate as it is.
            if (kept.size() == c.matches.size() || kept.size() < kPhotometricMinKept) return;
            spdlog::info("[AutoSolve] photometric outlier reject: {} pairs dropped, refit on {}",
                         c.matches.size() - kept.size(), kept.size());

            // The work goes on in copies. Each return before the assignments below leaves the
            // candidate as the previous round, or the refinement, made it.
            PlateCalibSolution trial = c.solution;
            if (!solver.SolveWithDistortion(pool_, field, kept, cx_, cy_, trial, ctx_)) return;
            // Predicts the field's pixel positions with the new fit and pairs them with the pool
            // afresh, so stars the earlier solution had missed can join.
            const std::vector<CandidateMatch> pairs = BuildUniqueMatches(
                pool_, field, BuildPredictedCatalog(field, trial, ctx_, width_, height_, cx_, cy_),
                {}, 0.0, 1.01, kRematchRadiusPx, kRematchPairCap);
            if (pairs.size() >= kPhotometricMinKept) {
                std::vector<StarMatch> rematched =
                    CandidatesToMatches(pool_, field, pairs, kRematchRadiusPx);
                // The second fit has a copy of its own: if it fails, both the first fit and the
                // pairs it was made from stay in use. Solution and pairs are replaced together, so
                // they keep belonging to each other.
                PlateCalibSolution refit = trial;
                if (solver.SolveWithDistortion(pool_, field, rematched, cx_, cy_, refit, ctx_)) {
                    trial = refit;
                    kept = std::move(rematched);
                }
            }
            std::vector<ResidualSample> residuals;
            const ResidualMetrics metrics = ComputeResidualMetrics(
                solver, pool_, field, kept, trial, cx_, cy_, ctx_, &residuals);
            // Finiteness is tested first because a comparison with a non-number is false and would
            // let it through. The limit is 3 pixels or twice the present rms: 1.2 allows 3.0, and
            // 2.5 allows 5.0.
            if (!std::isfinite(metrics.rms_px) ||
                metrics.rms_px > std::max(3.0, 2.0 * c.final_rms_px)) {
                return;
            }
            c.solution = trial;
            c.matches = std::move(kept);
            c.residuals = std::move(residuals);
            c.observations = CollectMatchedObservations(pool_, c.matches);
            c.next_obs_id = NextObservationId(c.observations);
            c.final_rms_px = metrics.rms_px;
            SetCentreAndFieldOfView(c, width_);
            FitPhotometry(solver, c);
            spdlog::info("[AutoSolve] photometric round {}: matches={} rms={:.2f}px", round,
                         c.matches.size(), c.final_rms_px);
        }
    }

    void Finish(AutoSolveResult& result) {
        // A cancel outweighs a candidate already found: the caller gets the cancelled reason and
        // no solution.
        if (cancelled_) {
            Fail(result, kCancelled);
            return;
        }
        if (Rank(best_) > 0) {
            result = best_;
            // Explains a pointing-only result that carries no reason of its own. An accepted one
            // needs no such note, as its refinement chose that model.
            if (!accepted_ && result.outcome == AutoSolvePointing && result.reason.empty()) {
                result.reason = "没有 crop 通过全帧精化，保留最佳 pointing-only";
            }
            if (result.status.empty()) result.status = BuildStatusMessage(result);
            spdlog::info("[AutoSolve] done: {}", result.status);
            return;
        }
        Fail(result, last_failure_);
    }

    RunInputs in_;
    DidUvuSolverBackend solver_;  // checked once; every attempt makes its own
    std::vector<ImageStarObs> pool_;
    IndexBundle bundle_;
    int width_ = 0;
    int height_ = 0;
    double cx_ = 0.0;
    double cy_ = 0.0;
    double half_diag_ = 1.0;
    double time_unix_ = 0.0;
    ProjectionContext ctx_;
    ProjectionContext proj_ctx_;
    PointingHint hint_;
    std::vector<ScaleBand> bands_;
    std::vector<BlindPassSpec> passes_;
    std::vector<CropAttempt> attempts_;  // in search order
    // Moved only by PrepareSearch and Take. Attempts get copies of both counters and report how
    // many ids they used.
    int obs_id_counter_ = kObservationIdGap;
    int cat_id_counter_ = -1;
    AutoSolveResult best_;
    std::string last_failure_ = "所有 crop 尝试失败";
    bool accepted_ = false;
    bool cancelled_ = false;
};

}  // namespace

// Puts together one line from whatever the result holds; zero figures and empty texts are left
// out, so the same function serves results from every stage.
std::string BuildStatusMessage(const AutoSolveResult& r) {
    std::ostringstream text;
    switch (r.outcome) {
        case AutoSolveBlindOnly:
            text << "Auto Solve failed: no stable anchor fit";
            break;
        case AutoSolvePointing:
            text << (r.model == "pointing" ? "Auto Solve: Pointing OK, distortion skipped"
                                           : "Auto Solve: Pointing OK");
            break;
        case AutoSolveDistortion:
            text << "Auto Solve: Distortion OK";
            break;
        default:
            text << "Auto Solve failed";
            break;
    }
    // Written before the fixed format is set, so a crop of 0.5 reads "0.5" while an rms of 1.234
    // further on reads "1.23".
    if (r.crop_fraction > 0.0) text << " | crop=" << r.crop_fraction;
    text << std::fixed << std::setprecision(2);
    if (r.anchor_count > 0) text << " anchors=" << r.anchor_count;
    if (r.stage1_rms_px > 0.0) text << " stage1=" << r.stage1_rms_px << "px";
    if (r.stage2_added > 0) text << " stage2+=" << r.stage2_added;
    if (r.final_rms_px > 0.0) text << " final=" << r.final_rms_px << "px";
    if (!r.model.empty()) text << " model=" << r.model;
    if (r.fell_back) text << " | requested distortion model failed, fell back to Poly3+Radial";
    if (!r.reason.empty() && r.outcome != AutoSolveDistortion) text << " | " << r.reason;
    return text.str();
}

// Compares rank first, then final rms, then stage 1 rms, then anchor count, and goes on to the
// next only when the current one does not decide. A full tie keeps the present best, so the
// earlier attempt wins.
bool OfferAutoSolveCandidate(AutoSolveResult& best, const AutoSolveResult& candidate) {
    const int candidateRank = Rank(candidate);
    const int bestRank = Rank(best);
    bool take = false;
    // An rms of zero means it was not measured. Comparing 0 with 1.4 therefore decides nothing,
    // where a plain comparison would have favoured the unmeasured one.
    const auto differ = [](double a, double b) {
        return a > 0.0 && b > 0.0 && std::abs(a - b) > 1e-6;
    };
    if (candidateRank != bestRank) {
        take = candidateRank > bestRank;
    } else if (differ(candidate.final_rms_px, best.final_rms_px)) {
        take = candidate.final_rms_px < best.final_rms_px;
    } else if (differ(candidate.stage1_rms_px, best.stage1_rms_px)) {
        take = candidate.stage1_rms_px < best.stage1_rms_px;
    } else {
        take = candidate.anchor_count > best.anchor_count;
    }
    if (take) best = candidate;
    return take;
}

void AutoSolveWorker(AutoSolveResult& result, std::atomic<bool>& done,
                     Simd::View<Simd::MiAllocator> image, std::string index_dir,
                     CatalogView catalog, float max_catalog_mag, double time_unix, double lat_deg,
                     double lon_deg, double fov_horiz_deg, double az_deg, double el_deg,
                     int camera_id, DidUvuSolverRegistry::Entry solver_entry,
                     std::string solver_config_json, DistortionModel requested_model,
                     AutoSolveControl control) {
    // Declared first and so destroyed last: the progress clock has stopped and the result is
    // complete before a caller watching `done` sees it set. `result` and `done` are references
    // that must outlive the call.
    const DoneOnExit doneOnExit(done);
    const ProgressOnExit progressOnExit(control.progress);
    try {
        result = AutoSolveResult{};
        result.camera_id = camera_id;
        AutoSolveRun run({std::move(image), std::move(index_dir), catalog, max_catalog_mag,
                          time_unix, lat_deg, lon_deg, fov_horiz_deg, az_deg, el_deg, camera_id,
                          std::move(requested_model), std::move(solver_entry),
                          std::move(solver_config_json), control});
        run.Execute(result);
    } catch (const std::exception& e) {
        result = AutoSolveResult{};
        result.camera_id = camera_id;
        Fail(result, std::string("Auto Solve stopped by an error: ") + e.what());
    } catch (...) {
        result = AutoSolveResult{};
        result.camera_id = camera_id;
        Fail(result, "Auto Solve stopped by an unknown error");
    }
}

int AutoSolveCores() {
    // hardware_concurrency may return 0 when the count is unknown; that is taken as one core.
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int AutoSolveThreads(int requested) {
    // A positive request is used as it is, even above the number of cores.
    if (requested > 0) return requested;
    const int cores = AutoSolveCores();
    // Attempts beyond the one the result waits for are a bet on its failing;
    // on cores that other work holds they take their share of processor time
    // from that one instead of using time nobody wants, so the pool grows
    // only over the cores left idle (measured: a search that takes 47 s on
    // one thread took 114 s on eight while other work kept the load at 30).
    double load = 0.0;
    // If the system gives no load figure, the machine is treated as idle. Otherwise 16 cores at a
    // load of 5.6 give 16 - 6 = 10 threads, and a load of 30 gives 1.
    if (getloadavg(&load, 1) != 1) return cores;
    return std::clamp(cores - static_cast<int>(std::lround(load)), 1, cores);
}

namespace {

// The steady clock does not follow changes of the system time, so elapsed times cannot jump or
// turn negative through them.
std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Each field is loaded by itself, so a snapshot taken during an update can pair a new pass with an
// old band. A start of 0 means never started and leaves the elapsed time alone; a stop of 0 means
// the clock still runs.
AutoSolveProgress::Snapshot AutoSolveProgress::Read() const {
    Snapshot s;
    s.pass = pass_.load();
    s.band = band_.load();
    s.crop = crop_.load();
    s.finished = finished_.load();
    s.total = total_.load();
    s.running = running_.load();
    const std::int64_t started = started_ns_.load();
    const std::int64_t stopped = stopped_ns_.load();
    if (started != 0) {
        s.elapsed_s =
            static_cast<double>((stopped != 0 ? stopped : SteadyNanoseconds()) - started) * 1e-9;
    }
    return s;
}

void AutoSolveProgress::Start() {
    pass_.store(-1);
    band_.store(-1);
    crop_.store(-1);
    finished_.store(0);
    total_.store(0);
    running_.store(0);
    // Cleared before the new start is stored. In the other order a reader could pair the new start
    // with the previous run's stop and get a negative elapsed time.
    stopped_ns_.store(0);
    started_ns_.store(SteadyNanoseconds());
}

// The finished and total counts are left standing, so they can still be read after the run.
void AutoSolveProgress::Stop() {
    SetWaitingFor(-1, -1, -1);
    running_.store(0);
    stopped_ns_.store(SteadyNanoseconds());
}

void AutoSolveProgress::SetTotal(std::int32_t total) {
    total_.store(total);
}

void AutoSolveProgress::SetWaitingFor(std::int32_t pass, std::int32_t band, std::int32_t crop) {
    pass_.store(pass);
    band_.store(band);
    crop_.store(crop);
}

void AutoSolveProgress::SetCounts(std::int32_t finished, std::int32_t running) {
    finished_.store(finished);
    running_.store(running);
}
