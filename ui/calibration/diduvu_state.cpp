/*
 * Keeps the index-folder text inside its fixed field, always terminated, and ends the solving
 * thread: the cancel flag is raised before the join, because the join blocks the caller until the
 * solver returns.
 */
#include "diduvu_state.h"

#include <cstring>

#include "page_text.h"

DidUvuState g_sf;

DidUvuState::~DidUvuState() {
    CancelAndJoinAutoSolve(*this);
}

std::string IndexPath(const DidUvuState& state) {
    return std::string(state.index_path.data(), strnlen(state.index_path.data(), kIndexPathBytes));
}

void SetIndexPath(DidUvuState& state, const std::string& path) {
    const std::string cut = CutAtCharBoundary(path, kIndexPathBytes - 1);
    std::memcpy(state.index_path.data(), cut.data(), cut.size());
    state.index_path[cut.size()] = '\0';
}

void CancelAndJoinAutoSolve(DidUvuState& state) {
    state.auto_solve_cancel.store(true);
    if (state.auto_solve_thread.joinable()) state.auto_solve_thread.join();
}
