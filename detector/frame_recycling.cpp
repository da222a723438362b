#include "frame_recycling.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tw::motion {

namespace {

using View = Simd::Motion::twFrame::View;

std::size_t ImageBytes(const View& image) {
    return image.stride * image.height;
}

// Small images are kept by number rather than bytes.
constexpr std::size_t kKeptImages = 1024;

class GrayStore {
  public:
    // Giving back never allocates, so a frame can always go.
    GrayStore() { images_.reserve(kKeptImages); }

    View Take(std::size_t width, std::size_t height) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = images_.rbegin(); it != images_.rend(); ++it) {
                if (it->width != width || it->height != height) continue;
                View image = std::move(*it);
                images_.erase(std::next(it).base());
                bytes_ -= ImageBytes(image);
                return image;
            }
        }
        return View(width, height, View::Gray8);
    }

    void Give(View&& image) {
        if (!image._owner || image.data == nullptr || image.format != View::Gray8) return;
        const std::size_t bytes = ImageBytes(image);
        // Both freed once the lock is let go.
        View oldest;
        View refused;
        std::lock_guard lock(mutex_);
        const auto full = [&] {
            return bytes_ + bytes > GrayRecycling::kKeptBytes || images_.size() == kKeptImages;
        };
        if (users_ > 0 && full() && !images_.empty()) {
            bytes_ -= ImageBytes(images_.front());
            oldest = std::move(images_.front());
            images_.erase(images_.begin());
        }
        // Still full only when images of another size, or one too large,
        // came back.
        if (users_ == 0 || full()) {
            refused = std::move(image);
            return;
        }
        bytes_ += bytes;
        images_.push_back(std::move(image));
    }

    void Join() {
        std::lock_guard lock(mutex_);
        ++users_;
    }

    void Leave() {
        std::lock_guard lock(mutex_);
        if (--users_ > 0) return;
        images_.clear();
        bytes_ = 0;
    }

  private:
    std::mutex mutex_;
    std::size_t users_ = 0;
    std::vector<View> images_;  // oldest first
    std::size_t bytes_ = 0;     // of `images_`
};

// Never destroyed: frames may go after the program's statics.
GrayStore& Store() {
    static GrayStore* store = new GrayStore;
    return *store;
}

}  // namespace

GrayRecycling::GrayRecycling() {
    Store().Join();
}

GrayRecycling::~GrayRecycling() {
    Store().Leave();
}

View RecycledGray(std::size_t width, std::size_t height) {
    return Store().Take(width, height);
}

std::shared_ptr<Simd::Motion::twFrame> RecyclingFrame() {
    return std::shared_ptr<Simd::Motion::twFrame>(new Simd::Motion::twFrame(),
                                                  [](Simd::Motion::twFrame* frame) {
                                                      Store().Give(std::move(frame->gray));
                                                      delete frame;
                                                  });
}

}  // namespace tw::motion
