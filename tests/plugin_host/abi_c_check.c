/* The interface headers must also serve plug-ins written in C; compiling this
 * file as C checks them, their layout assertions included. */
#include "plugin_host/plugin_api/plugin_api.h"

size_t CameraTableSizeSeenFromC(void) {
    return sizeof(CamPluginApiV1);
}
size_t SolverSolutionSizeSeenFromC(void) {
    return sizeof(SfsolveSolution);
}
