// The exception barrier around every table operation of a plug-in, and the
// table getter handshake. No exception may leave a plug-in, and no failure
// status is returned without its text having been recorded first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "plugin_abi.h"
#include "plugin_error_state.h"

namespace tarnwatch::plugin {

// `record(status, text)` stores a failure text (in the context or, without
// one, in the thread's creation error) and returns the status.
template <typename Record>
std::int32_t RecordException(Record& record, const char* text) noexcept {
    try {
        return static_cast<std::int32_t>(record(PLUGIN_STATUS_EXCEPTION, text));
    } catch (...) {
        return PLUGIN_STATUS_EXCEPTION;  // not even the text could be stored
    }
}

// Runs `work`, which checks its arguments and state, records its own failures
// through `record` and returns the operation's status. An escaping exception
// becomes PLUGIN_STATUS_EXCEPTION with its what() text, or with `fallback` when it is not a
// std::exception.
template <typename Record, typename Work>
std::int32_t GuardOperation(Record&& record, const char* fallback, Work&& work) noexcept {
    try {
        return static_cast<std::int32_t>(work());
    } catch (const std::exception& e) {
        return RecordException(record, e.what());
    } catch (...) {
        return RecordException(record, fallback);
    }
}

// For destroy, close and stop: the same barrier for work without a result.
template <typename Record, typename Work>
void GuardVoidOperation(Record&& record, const char* fallback, Work&& work) noexcept {
    GuardOperation(record, fallback, [&]() -> std::int32_t {
        work();
        return PLUGIN_STATUS_OK;
    });
}

// The getter handshake: copies the smaller of the host's struct_size and the
// plug-in's own table size over the host's table. A null table, or one whose
// struct_size is below 8, is left untouched and fails with PLUGIN_STATUS_INVALID_ARGUMENTS and
// `invalid_table_text` as the thread's creation error.
template <typename Table>
std::int32_t ServeApiTable(Table* host_table, const Table& own_table,
                           const char* invalid_table_text, const char* fallback) noexcept {
    auto record_create = [](std::uint32_t status, const char* text) {
        return PluginErrorState::FailCreate(status, text);
    };
    return GuardOperation(record_create, fallback, [&]() -> std::int32_t {
        if (!host_table || host_table->struct_size < 8) {
            return static_cast<std::int32_t>(
                PluginErrorState::FailCreate(PLUGIN_STATUS_INVALID_ARGUMENTS, invalid_table_text));
        }
        const std::size_t count =
            std::min<std::size_t>({host_table->struct_size, own_table.struct_size, sizeof(Table)});
        std::memcpy(static_cast<void*>(host_table), &own_table, count);
        PluginErrorState::ClearCreate();
        return PLUGIN_STATUS_OK;
    });
}

}  // namespace tarnwatch::plugin
