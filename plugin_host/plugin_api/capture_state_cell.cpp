/*
 * Keeps a state and its reason together under one mutex, so a reader never pairs the state of one
 * Set with the reason of another.
 */
#include "capture_state_cell.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tarnwatch::plugin {

void CaptureStateCell::Set(CamCaptureState state, std::string reason) {
    std::lock_guard lock(mutex_);
    state_ = state;
    reason_ = std::move(reason);
}

CamCaptureState CaptureStateCell::Get(std::string* reason) const {
    std::lock_guard lock(mutex_);
    if (reason != nullptr) *reason = reason_;
    return state_;
}

std::int32_t CaptureStateCell::Report(const CaptureStateCell* cell, char* reason,
                                      std::uint32_t reason_bytes) noexcept {
    // Done before the null check, so that a null cell also leaves an empty string.
    if (reason != nullptr && reason_bytes > 0) reason[0] = '\0';
    if (cell == nullptr) return CAM_CAPTURE_IDLE;
    try {
        std::lock_guard lock(cell->mutex_);
        if (reason != nullptr && reason_bytes > 0) {
            // With `reason_bytes` 8, "end of file" is cut to its first 7 bytes, leaving room for
            // the terminator.
            const std::size_t length =
                std::min<std::size_t>(cell->reason_.size(), reason_bytes - 1);
            std::memcpy(reason, cell->reason_.data(), length);
            reason[length] = '\0';
        }
        return cell->state_;
    } catch (...) {
        // Locking can throw, and an exception must not leave a noexcept function.
        if (reason != nullptr && reason_bytes > 0) reason[0] = '\0';
        return CAM_CAPTURE_IDLE;
    }
}

}  // namespace tarnwatch::plugin
