// The neural classifier that confirms meteor candidates, run by a classifier
// plug-in. It cuts a square region around a meteor out of the event image,
// letterboxes it into the network's square input, runs the plug-in and maps
// the boxes back into image pixels. One instance serves the whole program;
// every public operation holds its mutex for the whole run (LoadAny only
// around each switch of plug-in).
#pragma once

#include <Simd/Simd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "decrypted_model_file.h"
#include "plugin_host/plugin_registry.h"

class Classifier {
  public:
    using View = Simd::View<Simd::MiAllocator>;
    using Rect = Simd::Rectangle<long>;

    // One result in image pixels; class 0 is the meteor class.
    struct Output {
        int32_t class_id = 0;
        float score = 0;
        Rect box;
    };

    // How a crop was prepared: the square crop in image pixels (right and
    // bottom exclusive), network pixels per crop pixel, and where the scaled
    // crop starts inside the network input.
    struct PreparedROI {
        int64_t left = 0;
        int64_t top = 0;
        int64_t right = 0;
        int64_t bottom = 0;
        float scale = 1.0f;
        int32_t pad_x = 0;
        int32_t pad_y = 0;
    };

    static constexpr int32_t kDefaultNetSize = 128;
    static constexpr uint8_t kLetterboxFill = 114;

    Classifier() = default;
    Classifier(const Classifier&) = delete;
    Classifier& operator=(const Classifier&) = delete;
    // Destroys the context and removes the decrypted model file.
    ~Classifier();

    // Destroys the old context; no model is loaded afterwards.
    void SetBackend(const ClassifierRegistry::Entry& entry);
    // False on any failure, with the reason logged.
    bool LoadModel(const std::string& model_path, const std::string& options_json);
    // Tries every registered type that accepts the path, in name order, until
    // one loads the model; its type goes to *chosen_type.
    bool LoadAny(const ClassifierRegistry& registry, const std::string& model_path,
                 const std::string& options_json, std::string* chosen_type);

    // The crop and network input only; needs no plug-in or model.
    bool Prepare(const View& image, const Rect& box, View& roi, View& net);
    // Runs the model on the region around `box`; true with at least one
    // output. False when not ready, without input or when the plug-in failed
    // (then `outputs` is left as it was).
    bool Detect(const View& image, const Rect& box, std::vector<Output>& outputs, View& roi,
                View& net);
    PreparedROI PrepareROI(const View& image, const Rect& box, View& roi, View& net);

    // From network-input pixels to image pixels, clamped into the crop and
    // the image.
    static void MapToOriginal(std::vector<Output>& outputs, const PreparedROI& prepared,
                              int image_width, int image_height);
    // The crop of a `net_size` network input (see PrepareROI).
    static PreparedROI PrepareROIForNetSize(const View& image, const Rect& box, int32_t net_size,
                                            View& roi, View& net);

    bool IsLoaded();
    int32_t NetSize();
    // The chosen plug-in type, empty when none.
    std::string BackendType();

  private:
    void DestroyContext();
    bool LoadModelLocked(const std::string& model_path, const std::string& options_json);

    std::mutex mutex;
    const ClassifierRegistry::Entry* backend = nullptr;
    ClsPluginCtx* ctx = nullptr;
    bool loaded = false;
    int32_t net_size = kDefaultNetSize;
    DecryptedModelFile temp_model;  // the decrypted model this instance wrote
};

// Whether a plug-in type accepts a model file, by its extension compared in
// lower case: "OPENCV_DNN" .bin and .onnx; "NCNN" none, .bin, .enc and .param;
// any other type everything.
bool BackendSupportsModelPath(const std::string& type, const std::string& model_path);
