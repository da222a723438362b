/*
 * Turns recalibration records into display text and decides when the operator's cancel and
 * rollback may run. The status and candidate tables are built with helpers that write missing
 * values as dashes. Permission is checked in stages: CanCancelPending and CanRollbackPrevious gate
 * the buttons, then the two ConfirmationValid functions compare the id captured at the press with
 * the current status. FinishAutomaticActions repeats that comparison, runs the action through
 * RunAction and resets the id. The state between frames belongs to the caller.
 */
#include "automatic_tab_logic.h"

#include <ctime>
#include <exception>

#include "page_text.h"
#include "ui/common/translations.h"

namespace {

std::string TextOrDashes(const std::string& text) {
    return text.empty() ? "--" : text;
}

// A null `error` stands for something thrown that is not a std::exception; then, or when what() is
// empty, the text ends without a colon.
std::string ActionFailure(const std::exception* error) {
    std::string text = tr("Automatic recalibration action failed");
    if (error && error->what()[0] != '\0') text += std::string(": ") + error->what();
    return text;
}

// Runs one action; the message keeps the failure until the next success.
void RunAction(AutomaticRecalibrationActionState& s, const AutomaticAction& action) {
    // Exceptions become text here, so FinishAutomaticActions goes on to reset the captured id
    // after a failure too.
    try {
        std::string error;
        if (action(&error))
            s.message.clear();
        else
            s.message = error;
    } catch (const std::exception& e) {
        s.message = ActionFailure(&e);
    } catch (...) {
        s.message = ActionFailure(nullptr);
    }
}

}  // namespace

std::string AutomaticRecalibrationId(std::int32_t id) {
    return id < 0 ? std::string("--") : std::to_string(id);
}

std::int32_t ResolveAutomaticCamera(std::int32_t& camera_index,
                                    const std::vector<PageCamera>& cameras) {
    // The range test comes first so that cameras[] is not read with -1 or with an index left over
    // from a longer list. With index 2 and two cameras of which just the second is present, the
    // result is 1.
    const bool valid = camera_index >= 0 &&
                       camera_index < static_cast<std::int32_t>(cameras.size()) &&
                       cameras[camera_index].present;
    if (!valid) {
        camera_index = -1;
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            if (cameras[i].present) {
                camera_index = static_cast<std::int32_t>(i);
                break;
            }
        }
    }
    return camera_index;
}

std::vector<std::pair<std::string, std::string>> AutomaticStatusRows(
    const EventRecalibrationStatus& s) {
    return {
        {tr("Night"), TextOrDashes(s.night_key)},
        {tr("State"), TextOrDashes(s.state)},
        {tr("Base"), AutomaticRecalibrationId(s.base_calibration_id)},
        {tr("Solver"), TextOrDashes(s.solver_type)},
        {tr("Processed"), std::to_string(s.processed)},
        {tr("Qualified"), std::to_string(s.qualified)},
        {tr("Rejected"), std::to_string(s.rejected)},
        {tr("Queued"), std::to_string(s.queued)},
        {tr("Dropped"), std::to_string(s.dropped)},
        {tr("Selected"), AutomaticRecalibrationId(s.selected_candidate_id)},
        {tr("Pending"), AutomaticRecalibrationId(s.pending_calibration_id)},
        {tr("Active"), AutomaticRecalibrationId(s.active_calibration_id)},
        {tr("Previous"), AutomaticRecalibrationId(s.previous_calibration_id)},
        {tr("Final Reason"), TextOrDashes(s.final_reason)},
        {tr("Report Status"), TextOrDashes(s.report_status)},
    };
}

std::vector<std::string> AutomaticCandidateCells(const CameraAutoCalibrationCandidate& row) {
    std::string time_text = "--";
    // Zero or a negative time is shown as unknown. The fraction of a second is cut off; with a
    // four-digit year the text has 19 characters and fits the buffer.
    if (row.event_time > 0.0) {
        const std::time_t t = static_cast<std::time_t>(row.event_time);
        std::tm local{};
        localtime_r(&t, &local);
        char buffer[32];
        std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
        time_text = buffer;
    }
    return {std::to_string(row.event_id),
            time_text,
            std::to_string(row.detected_star_count),
            std::to_string(row.inlier_count),
            std::to_string(row.grid_cell_count),
            FormatBounded(32, "%.3f", row.base_validation_rms_px),
            FormatBounded(32, "%.3f", row.validation_rms_px),
            AutomaticRecalibrationId(row.cluster_id),
            row.status,
            row.reject_reason};
}

bool CanCancelPending(std::int32_t pending) {
    return pending >= 0;
}

// A pending calibration blocks the rollback: with pending 7 and previous 4 the operator can cancel
// but not roll back; with pending -1 and previous 4 it is the other way round.
bool CanRollbackPrevious(std::int32_t pending, std::int32_t previous) {
    return pending < 0 && previous >= 0;
}

// The test for a non-negative capture matters when nothing is pending: without it -1 would equal
// -1 and pass.
bool CancelConfirmationValid(const AutomaticRecalibrationActionState& s, std::int32_t pending) {
    return s.cancel_calibration_id >= 0 && s.cancel_calibration_id == pending;
}

bool RollbackConfirmationValid(const AutomaticRecalibrationActionState& s, std::int32_t pending,
                               std::int32_t previous) {
    return s.rollback_calibration_id >= 0 && s.rollback_calibration_id == previous && pending < 0;
}

void FinishAutomaticActions(AutomaticRecalibrationActionState& s, std::int32_t pending,
                            std::int32_t previous, const AutomaticConfirmations& frame,
                            bool service_present, const AutomaticAction& cancel_pending,
                            const AutomaticAction& rollback_previous) {
    // The confirmed case is tested first because the popup still reports itself open in that
    // frame. The id is reset whether the action ran, failed or was refused, so one confirmation
    // cannot run it twice. Cancel needs pending >= 0 and rollback needs pending < 0, both tested
    // against the same value, so one call runs at most one of them.
    if (frame.cancel_confirmed) {
        if (service_present && CancelConfirmationValid(s, pending)) RunAction(s, cancel_pending);
        s.cancel_calibration_id = -1;
    } else if (!frame.cancel_popup_open) {
        s.cancel_calibration_id = -1;
    }
    if (frame.rollback_confirmed) {
        if (service_present && RollbackConfirmationValid(s, pending, previous))
            RunAction(s, rollback_previous);
        s.rollback_calibration_id = -1;
    } else if (!frame.rollback_popup_open) {
        s.rollback_calibration_id = -1;
    }
}

std::string AutomaticRefreshError(const std::exception* error) {
    std::string text = tr("Automatic recalibration refresh failed");
    if (error && error->what()[0] != '\0') text += std::string(": ") + error->what();
    return text;
}
