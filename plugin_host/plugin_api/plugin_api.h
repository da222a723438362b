/* The whole plug-in interface: the common contract and the six tables. */
#ifndef TW_PLUGIN_API_PLUGIN_API_H
#define TW_PLUGIN_API_PLUGIN_API_H

#include "cam_plugin_api.h"
#include "cls_plugin_api.h"
#include "det_plugin_api.h"
#include "plugin_abi.h"
#include "sfsolve_plugin_api.h"
#include "vexp_plugin_api.h"
#include "vreader_plugin_api.h"

#endif
