// Whether a slot of a plug-in function table may be called.
#pragma once

#include <cstddef>

// A slot counts as present only when the table's struct_size covers all 8 of
// its bytes and the pointer is not null. Usage: HasSlot(api, &CamPluginApiV1::open).
template <typename Table, typename Slot>
bool HasSlot(const Table& table, Slot Table::*slot) {
    const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(table.*slot)) -
                                                 reinterpret_cast<const char*>(&table));
    return table.struct_size >= offset + sizeof(Slot) && table.*slot != nullptr;
}
