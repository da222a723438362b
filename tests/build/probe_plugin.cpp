// A plug-in built like every shipped one: only the two entry points may be
// visible to the dynamic linker.
#include <cstdint>

namespace {
int InternalHelper(int value) {
    return value * 2;
}
}  // namespace

int ProbeNonStaticHelper(int value) {
    return InternalHelper(value) + 1;
}

extern "C" __attribute__((visibility("default"))) const char* plugin_info() {
    return R"({"category":"camera","type":"PROBE"})";
}

extern "C" __attribute__((visibility("default"))) std::int32_t cam_plugin_get_api_v1(std::uint32_t,
                                                                                     void*) {
    return ProbeNonStaticHelper(0) == 1 ? 0 : 4;
}
