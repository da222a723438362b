/*
 * Edits the caller's record in place: each option text is overwritten with its normalised form,
 * and cameras are taken by reference so their changes stick.
 */
#include "config.h"

#include "plugin_host/plugin_options.h"

void NormalizeConfigPluginOptions(Config& config) {
    config.classifier_options = NormalizePluginOptionsJson(config.classifier_options);
    config.video_reader_options = NormalizePluginOptionsJson(config.video_reader_options);
    config.diduvu_solver_options = NormalizePluginOptionsJson(config.diduvu_solver_options);
    for (CamCfg& camera : config.cameras) NormalizeCameraConfig(camera);
}
