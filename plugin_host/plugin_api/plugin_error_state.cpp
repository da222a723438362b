/*
 * Stores failure texts by moving them in and returns the status unchanged; a context keeps its
 * text in its own object, while creation failures share one string per thread, so threads cannot
 * overwrite each other's.
 */
#include "plugin_error_state.h"

#include <utility>

namespace tarnwatch::plugin {

thread_local std::string PluginErrorState::create_error_;

std::uint32_t PluginErrorState::Fail(std::uint32_t status, std::string text) {
    last_error_ = std::move(text);
    return status;
}

std::uint32_t PluginErrorState::FailCreate(std::uint32_t status, std::string text) {
    create_error_ = std::move(text);
    return status;
}

void PluginErrorState::ClearCreate() noexcept {
    create_error_.clear();
}

const char* PluginErrorState::CreateError() noexcept {
    return create_error_.c_str();
}

}  // namespace tarnwatch::plugin
