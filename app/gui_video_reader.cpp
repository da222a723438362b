/*
 * Plays a clip by driving a reader plug-in through its table of functions. Open tries candidates
 * until one creates a context and opens the path, then keeps the registry entry and context in
 * State. ReadFrame uses that pair to fetch a frame, checks it and hands over an image; Close ends
 * the context and resets State. Each table slot is tested with HasSlot before it is called. State
 * points into the registry, so the entry must stay in place while a clip is open.
 */
#include "gui_video_reader.h"

#include <utility>
#include <vector>

#include "plugin_host/plugin_manager.h"
#include "plugin_host/table_slots.h"

namespace {

using ReaderEntry = VideoReaderRegistry::Entry;

constexpr double kFallbackFps = 25.0;
// The largest width whose RGB row length (width × 3) fits a signed int.
constexpr int kMaxFrameWidth = 715827882;

std::string ReaderText(const VReaderPluginApiV1& api, VReaderPluginCtx* ctx) {
    if (!HasSlot(api, &VReaderPluginApiV1::get_last_error)) return {};
    const char* text = api.get_last_error(ctx);
    return text != nullptr ? std::string(text) : std::string();
}

// The readers to try: the requested one only, or LIBAV, OPENCV and then
// every other loaded reader in name order.
std::vector<const ReaderEntry*> Candidates(const VideoReaderRegistry& registry,
                                           const std::string& type) {
    std::vector<const ReaderEntry*> candidates;
    if (!type.empty()) {
        // A requested reader that is not loaded leaves the list empty, which Open reports; no
        // other reader is tried in its place.
        if (const ReaderEntry* entry = registry.Get(type)) candidates.push_back(entry);
        return candidates;
    }
    for (const char* preferred : {"LIBAV", "OPENCV"}) {
        if (const ReaderEntry* entry = registry.Get(preferred)) candidates.push_back(entry);
    }
    for (const auto& [name, entry] : registry.entries) {
        if (name != "LIBAV" && name != "OPENCV") candidates.push_back(&entry);
    }
    return candidates;
}

// The width limit must be tested before the multiplication: 715827882 * 3 is 2147483646, which
// still fits an int. A stride may exceed the row, so 640 pixels need at least 1920 bytes and
// padding is accepted.
bool IsWellFormedFrame(const VReaderFrame& frame) {
    return frame.data != nullptr && frame.pixel_format == VREADER_PIXEL_FORMAT_RGB24 &&
           frame.width > 0 && frame.height > 0 && frame.width <= kMaxFrameWidth &&
           frame.stride > 0 && frame.stride >= frame.width * 3;
}

// LastError returns a reference, so a reader without a State needs a string that outlives the
// call.
const std::string kNoText;

}  // namespace

struct GuiVideoReader::State {
    const ReaderEntry* entry = nullptr;
    VReaderPluginCtx* ctx = nullptr;
    int width = 0;
    int height = 0;
    double fps = 0.0;
    std::string last_error;
};

GuiVideoReader::GuiVideoReader() : state_(std::make_unique<State>()) {}

// The source is left without a State: its Open returns false and its ReadFrame gives kReadError
// until a reader that has one is assigned to it.
GuiVideoReader::GuiVideoReader(GuiVideoReader&& other) noexcept : state_(std::move(other.state_)) {}

GuiVideoReader& GuiVideoReader::operator=(GuiVideoReader&& other) noexcept {
    if (this != &other) {
        // Replacing the pointer frees only the State; the plug-in context it refers to has to be
        // ended first.
        Close();
        state_ = std::move(other.state_);
    }
    return *this;
}

GuiVideoReader::~GuiVideoReader() {
    Close();
}

bool GuiVideoReader::Open(const std::string& path, const std::string& options,
                          const std::string& type) {
    if (!state_) return false;
    // Comes before the checks, so a failed Open, even with an empty path, also ends the previous
    // clip.
    Close();
    if (path.empty()) return false;
    const std::string options_text = options.empty() ? std::string("{}") : options;

    const std::vector<const ReaderEntry*> candidates = Candidates(g_pluginMgr.video_readers, type);
    if (candidates.empty()) {
        state_->last_error = type.empty() ? std::string("no video reader plugin is loaded")
                                          : "requested video reader plugin is not loaded: " + type;
        return false;
    }

    // Holds the text of the latest candidate that failed, so an earlier reader's reason is
    // overwritten. It can end up empty if the plug-in gives no text.
    std::string failure;
    for (const ReaderEntry* entry : candidates) {
        const VReaderPluginApiV1& api = entry->api;
        if (!HasSlot(api, &VReaderPluginApiV1::create) ||
            !HasSlot(api, &VReaderPluginApiV1::destroy) || !HasSlot(api, &VReaderPluginApiV1::open))
            continue;
        VReaderPluginCtx* ctx = nullptr;
        const int32_t created = api.create(&ctx);
        if (created != 0 || ctx == nullptr) {
            failure = ReaderText(api, nullptr);
            if (ctx != nullptr) api.destroy(ctx);
            continue;
        }
        if (api.open(ctx, path.c_str(), options_text.c_str()) != 0) {
            // The text is fetched while the context still exists; the destroy below must stay
            // after it.
            failure = ReaderText(api, ctx);
            api.destroy(ctx);
            continue;
        }
        state_->entry = entry;
        state_->ctx = ctx;
        state_->width = HasSlot(api, &VReaderPluginApiV1::width) ? api.width(ctx) : 0;
        state_->height = HasSlot(api, &VReaderPluginApiV1::height) ? api.height(ctx) : 0;
        const double fps = HasSlot(api, &VReaderPluginApiV1::fps) ? api.fps(ctx) : 0.0;
        // A missing slot and a zero, negative or NaN rate all fail this test and give 25, so an
        // open reader has a positive rate.
        state_->fps = fps > 0.0 ? fps : kFallbackFps;
        state_->last_error.clear();
        return true;
    }
    state_->last_error = failure;
    return false;
}

bool GuiVideoReader::IsOpen() const {
    return state_ && state_->entry != nullptr && state_->ctx != nullptr;
}

int GuiVideoReader::ReadFrame(GuiImage& out) {
    out = GuiImage();
    if (!state_) return kReadError;
    if (!IsOpen() || !HasSlot(state_->entry->api, &VReaderPluginApiV1::read_frame)) {
        state_->last_error = "video reader is not open";
        return kReadError;
    }
    const VReaderPluginApiV1& api = state_->entry->api;
    // Starts zeroed, so a plug-in that reports success without filling the frame fails the check
    // below on its null data.
    VReaderFrame frame{};
    const int32_t status = api.read_frame(state_->ctx, &frame);
    if (status == PLUGIN_STATUS_END_OF_STREAM) {
        state_->last_error.clear();
        return kEndOfClip;
    }
    if (status != PLUGIN_STATUS_OK) {
        state_->last_error = ReaderText(api, state_->ctx);
        if (state_->last_error.empty()) state_->last_error = "video reader frame read failed";
        return kReadError;
    }
    if (!IsWellFormedFrame(frame)) {
        state_->last_error = "video reader returned malformed frame";
        return kReadError;
    }
    GuiImage copy = WrapCopiedGuiImage(frame.data, frame.stride, frame.width, frame.height,
                                       GuiImageFormat::Rgb24);
    if (copy.Empty()) {
        state_->last_error = "video reader frame copy failed";
        return kReadError;
    }
    // The caller's image is set only after every check has passed, so it stays empty on each error
    // path. The size now follows the frame, replacing what the plug-in said at opening.
    out = std::move(copy);
    state_->width = out.Width();
    state_->height = out.Height();
    state_->last_error.clear();
    return kFrameRead;
}

// Also clears the size, rate and error text, so LastError must be read before closing. A second
// call finds null pointers and calls no plug-in.
void GuiVideoReader::Close() {
    if (!state_) return;
    if (state_->entry != nullptr && state_->ctx != nullptr) {
        const VReaderPluginApiV1& api = state_->entry->api;
        if (HasSlot(api, &VReaderPluginApiV1::close)) api.close(state_->ctx);
        if (HasSlot(api, &VReaderPluginApiV1::destroy)) api.destroy(state_->ctx);
    }
    *state_ = State();
}

int GuiVideoReader::Width() const {
    return state_ ? state_->width : 0;
}
int GuiVideoReader::Height() const {
    return state_ ? state_->height : 0;
}
double GuiVideoReader::Fps() const {
    return state_ ? state_->fps : 0.0;
}
const std::string& GuiVideoReader::LastError() const {
    return state_ ? state_->last_error : kNoText;
}
