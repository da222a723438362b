// The automatic-recalibration tab without its widgets: which camera it shows,
// the rows of its status and candidate tables, and the operator's two actions
// behind their confirmations. A confirmation holds the calibration id the
// operator saw when pressing the button; it runs only while that id is still
// the status's pending (cancel) or previous (rollback) id of the same frame.
//
// Threading: GUI thread only; the service calls are made by the caller's
// functions, one each.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "page_env.h"
#include "recalibration/event_recalibration_records.h"
#include "storage/recalibration_rows.h"

// Per camera id, kept for the program's life.
struct AutomaticRecalibrationActionState {
    std::int32_t cancel_calibration_id = -1;    // -1: no cancel confirmation open
    std::int32_t rollback_calibration_id = -1;  // -1: no rollback confirmation open
    std::string message;                        // error of the last failed action
};

// "--" for a negative id, else its digits.
std::string AutomaticRecalibrationId(std::int32_t id);

// Moves `camera_index` to the first present camera when it does not point at
// one (-1 when there is none); returns the index.
std::int32_t ResolveAutomaticCamera(std::int32_t& camera_index,
                                    const std::vector<PageCamera>& cameras);

// The fifteen (translated label, value) rows of the status table.
std::vector<std::pair<std::string, std::string>> AutomaticStatusRows(
    const EventRecalibrationStatus& status);
// The ten cells of one candidate row.
std::vector<std::string> AutomaticCandidateCells(const CameraAutoCalibrationCandidate& row);

// Whether each button is enabled, for pending P and previous V.
bool CanCancelPending(std::int32_t pending);
bool CanRollbackPrevious(std::int32_t pending, std::int32_t previous);
// Whether the open confirmation still matches the status.
bool CancelConfirmationValid(const AutomaticRecalibrationActionState& s, std::int32_t pending);
bool RollbackConfirmationValid(const AutomaticRecalibrationActionState& s, std::int32_t pending,
                               std::int32_t previous);

// What the popups reported in this frame.
struct AutomaticConfirmations {
    bool cancel_confirmed = false;
    bool cancel_popup_open = false;
    bool rollback_confirmed = false;
    bool rollback_popup_open = false;
};

// One service action; false with the reason in the text. May throw.
using AutomaticAction = std::function<bool(std::string* reason)>;

// Runs a confirmed, still valid action and clears the captured ids of
// popups that are gone. `service_present` false runs nothing.
void FinishAutomaticActions(AutomaticRecalibrationActionState& s, std::int32_t pending,
                            std::int32_t previous, const AutomaticConfirmations& frame,
                            bool service_present, const AutomaticAction& cancel_pending,
                            const AutomaticAction& rollback_previous);

// The red line of a failed refresh.
std::string AutomaticRefreshError(const std::exception* error);

// What the tab says below "Automatic recalibration service unavailable" for
// the reason start-up left the service off: what is missing and what to do,
// translated; the reason itself for one it does not know (or a note that
// the start-up log tells why, for none).
std::string RecalibrationOffExplanation(const std::string& reason);
