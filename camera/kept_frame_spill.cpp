#include "kept_frame_spill.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "common/format_bytes.h"
#include "pipeline/frame_bundle.h"

namespace fs = std::filesystem;
using Simd::Motion::Meteor;
using Simd::Motion::twFrame;
using View = SpilledFrameImages::View;

namespace {

constexpr const char* kSpillFolderName = "tmp";
// Only ever seen when a crash hits between making and unlinking a file.
constexpr const char* kSpillFilePrefix = "kept-frames-";
// zstd's fastest regular level, with a far smaller match table than that
// level picks for a frame-sized input and no match shorter than 7 bytes. A
// noisy sky gains little from matching (its gain comes from the entropy
// coding of the literals), and a smooth one finds its long runs all the
// same. On one core, 1920 x 1080 frames: noisy ones 600 instead of 310 MB/s
// at 2.98 : 1 instead of 2.79 : 1, smooth ones 670 instead of 560 MB/s at
// 10.3 : 1 instead of 9.9 : 1.
constexpr int kCompressionLevel = 1;
constexpr int kHashLog = 8;
constexpr int kMinMatch = 7;
// Pixels waiting for the writing threads; the scan waits beyond this. The
// frames are in memory already when a meteor hands them over, so waiting
// saves nothing within one meteor; the limit only keeps the writing from
// falling ever further behind over many. It lets the grey frames of one long
// 1920 x 1080 meteor through without a stop.
constexpr std::uint64_t kMaxUnwrittenBytes = std::uint64_t{320} << 20;
// A meteor hands over its 70 to 170 frames at once, and one thread
// compresses a 1920 x 1080 frame in about 4 ms, more than the scan spends on
// a frame: with one writing thread the scan stood still behind it for most
// of each meteor's frames. Several threads, up to half the cores, keep up.
constexpr unsigned kMaxWriterThreads = 4;
// The table of parked frames is swept of frames gone meanwhile whenever it
// has grown by this factor.
constexpr std::size_t kParkedSweepFactor = 2;
// How often a scan that waits for the event consumer looks again, and how
// long the consumer may take none of the waiting meteors before the scan
// goes on without it (a consumer that does not run, a database that hangs).
constexpr auto kConsumerPoll = std::chrono::milliseconds(20);
constexpr auto kConsumerStall = std::chrono::seconds(30);

std::mutex g_folder_mutex;
fs::path g_folder;

std::atomic<std::uint64_t> g_disk_bytes{0};
std::atomic<std::uint64_t> g_peak_disk_bytes{0};

void CountDiskBytes(std::uint64_t added) {
    const std::uint64_t now = g_disk_bytes.fetch_add(added) + added;
    std::uint64_t peak = g_peak_disk_bytes.load();
    while (now > peak && !g_peak_disk_bytes.compare_exchange_weak(peak, now)) {
    }
}

std::string ErrnoText(const std::string& what, int error_number) {
    return what + ": " + std::strerror(error_number);
}

std::size_t RowBytes(const SpilledFrameImages::Image& image) {
    return image.width * View::PixelSize(image.format);
}

// A view's rows without the padding after them: the view's own memory when
// it has none, else a copy in `packed`.
const std::uint8_t* PackedRows(const View& view, std::vector<std::uint8_t>& packed) {
    const std::size_t row = view.width * view.PixelSize();
    if (static_cast<std::size_t>(view.stride) == row) return view.data;
    packed.resize(row * view.height);
    for (std::size_t y = 0; y < view.height; ++y)
        std::memcpy(packed.data() + y * row, view.data + y * static_cast<std::size_t>(view.stride),
                    row);
    return packed.data();
}

SpilledFrameImages::Image Describe(const View& view) {
    SpilledFrameImages::Image image;
    image.width = view.width;
    image.height = view.height;
    image.format = view.format;
    return image;
}

bool HasPixels(const View& view) {
    return view.data != nullptr && view.width != 0 && view.height != 0;
}

std::uint64_t PixelBytes(const twFrame& frame) {
    return ImageBytes(frame.gray) + (frame.color ? ImageBytes(*frame.color) : 0);
}

}  // namespace

namespace tw {

// The private file of one scan: unnamed, appended to by the writing thread,
// read and punched by any thread (positioned reads and writes only).
class SpillFile {
  public:
    // A new file in `folder` that no other process can open by name; null
    // with the reason in *error.
    static std::shared_ptr<SpillFile> Create(const fs::path& folder, std::string* error) {
        std::error_code made;
        fs::create_directories(folder, made);
        int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // A file system without unnamed files: a named one, unlinked at once.
            std::string pattern = (folder / (std::string(kSpillFilePrefix) + "XXXXXX")).string();
            fd = ::mkostemp(pattern.data(), O_CLOEXEC);
            if (fd >= 0) ::unlink(pattern.c_str());
        }
        if (fd < 0) {
            *error = ErrnoText("cannot make a file in " + folder.string(), errno);
            return nullptr;
        }
        return std::shared_ptr<SpillFile>(new SpillFile(fd));
    }

    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    ~SpillFile() {
        g_disk_bytes.fetch_sub(held_.load());
        ::close(fd_);
    }

    // Any writing thread: each append gets a place of its own at the end,
    // so the threads write side by side.
    bool Append(const std::uint8_t* data, std::size_t size, std::uint64_t* offset,
                std::string* error) {
        {
            const std::lock_guard lock(end_mutex_);
            *offset = end_;
            end_ += size;
        }
        std::size_t done = 0;
        while (done < size) {
            const ssize_t written =
                ::pwrite(fd_, data + done, size - done, static_cast<off_t>(*offset + done));
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                *error = ErrnoText("cannot write kept frames", written < 0 ? errno : ENOSPC);
                return false;
            }
            done += static_cast<std::size_t>(written);
        }
        held_.fetch_add(size);
        CountDiskBytes(size);
        return true;
    }

    bool Read(std::uint64_t offset, std::uint8_t* out, std::size_t size, std::string* error) const {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got =
                ::pread(fd_, out + done, size - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                *error = got < 0 ? ErrnoText("cannot read kept frames", errno)
                                 : "the file of kept frames ends early";
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    // Gives the blocks of a region back to the file system; the file keeps
    // its length, so later offsets stay valid.
    void Release(std::uint64_t offset, std::uint64_t size) {
        if (size == 0) return;
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(size));
        held_.fetch_sub(size);
        g_disk_bytes.fetch_sub(size);
    }

  private:
    explicit SpillFile(int fd) : fd_(fd) {}

    int fd_;
    std::mutex end_mutex_;
    std::uint64_t end_ = 0;  // guarded by end_mutex_
    std::atomic<std::uint64_t> held_{0};
};

fs::path KeptFrameSpillFolder() {
    {
        const std::lock_guard lock(g_folder_mutex);
        if (!g_folder.empty()) return g_folder;
    }
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : temporary;
}

std::size_t PrepareKeptFrameSpillFolder(const fs::path& data_folder) {
    const fs::path folder = data_folder / kSpillFolderName;
    std::error_code error;
    fs::create_directories(folder, error);
    if (!error) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) {
        spdlog::error("Cannot prepare the folder of kept meteor frames {}: {}", folder.string(),
                      error.message());
        return 0;
    }
    {
        const std::lock_guard lock(g_folder_mutex);
        g_folder = folder;
    }
    const std::size_t removed = RemoveLeftoverSpillFiles(folder);
    if (removed > 0)
        spdlog::info("Removed {} file(s) of kept meteor frames left in {}", removed,
                     folder.string());
    return removed;
}

std::size_t RemoveLeftoverSpillFiles(const fs::path& folder) {
    std::size_t removed = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kSpillFilePrefix) || !entry.is_regular_file(error) ||
            entry.is_symlink(error))
            continue;
        if (fs::remove(entry.path(), error)) ++removed;
    }
    return removed;
}

std::uint64_t FreeDiskBytes(const fs::path& folder) {
    // A folder not made yet is asked through the nearest one that exists.
    fs::path asked = folder;
    struct statvfs stats {};
    while (::statvfs(asked.c_str(), &stats) != 0) {
        if (errno != ENOENT || !asked.has_relative_path()) return 0;
        asked = asked.parent_path();
    }
    return static_cast<std::uint64_t>(stats.f_bavail) * stats.f_frsize;
}

KeptFrameSpillUsage CurrentKeptFrameSpillUsage() {
    return {g_disk_bytes.load(), g_peak_disk_bytes.load()};
}

}  // namespace tw

namespace {

struct CompressorDeleter {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// Compresses one image into the file and notes where it went.
bool WriteImage(const View& view, SpilledFrameImages::Image& image, ZSTD_CCtx* compressor,
                std::vector<std::uint8_t>& packed, std::vector<std::uint8_t>& compressed,
                tw::SpillFile& file, std::string* error) {
    const std::size_t size = RowBytes(image) * image.height;
    const std::uint8_t* rows = PackedRows(view, packed);
    compressed.resize(ZSTD_compressBound(size));
    const std::size_t bytes =
        ZSTD_compress2(compressor, compressed.data(), compressed.size(), rows, size);
    if (ZSTD_isError(bytes)) {
        *error = std::string("cannot compress kept frames: ") + ZSTD_getErrorName(bytes);
        return false;
    }
    image.bytes = bytes;
    return file.Append(compressed.data(), bytes, &image.offset, error);
}

// Reads one image back into a new owned view.
bool ReadImage(const tw::SpillFile& file, const SpilledFrameImages::Image& image, View& out,
               std::string* error) {
    std::vector<std::uint8_t> compressed(image.bytes);
    if (!file.Read(image.offset, compressed.data(), compressed.size(), error)) return false;
    out.Recreate(image.width, image.height, image.format);
    if (out.data == nullptr) {
        *error = "no memory for a kept frame";
        return false;
    }
    const std::size_t row = RowBytes(image);
    const std::size_t size = row * image.height;
    const bool direct = static_cast<std::size_t>(out.stride) == row;
    std::vector<std::uint8_t> packed(direct ? 0 : size);
    std::uint8_t* target = direct ? out.data : packed.data();
    const std::size_t produced =
        ZSTD_decompress(target, size, compressed.data(), compressed.size());
    if (ZSTD_isError(produced) || produced != size) {
        *error = ZSTD_isError(produced)
                     ? std::string("kept frames are damaged: ") + ZSTD_getErrorName(produced)
                     : "kept frames are damaged: wrong size";
        return false;
    }
    if (!direct) {
        for (std::size_t y = 0; y < image.height; ++y)
            std::memcpy(out.Row(y), packed.data() + y * row, row);
    }
    return true;
}

// Puts the images of one frame back; the frame no longer refers to the disk
// afterwards, whatever happens.
bool RestoreFrame(twFrame& frame, std::string* error) {
    const std::shared_ptr<SpilledFrameImages> images = std::move(frame.spilled);
    frame.spilled.reset();
    const std::lock_guard lock(images->mutex);
    View gray;
    std::shared_ptr<View> color;
    bool ok = false;
    if (images->file) {
        ok = ReadImage(*images->file, images->gray, gray, error);
        if (ok && images->color.format != View::None) {
            color = std::make_shared<View>();
            ok = ReadImage(*images->file, images->color, *color, error);
        }
    } else if (images->source) {
        gray = images->source->gray.Clone();
        if (images->source->color && HasPixels(*images->source->color))
            color = std::make_shared<View>(images->source->color->Clone());
        ok = HasPixels(gray);
        if (!ok) *error = "no memory for a kept frame";
    } else {
        *error = "the kept frame has no images";
    }
    if (!ok) {
        frame.gray = View();
        frame.color.reset();
        return false;
    }
    frame.gray = std::move(gray);
    frame.color = std::move(color);
    return true;
}

}  // namespace

SpilledFrameImages::~SpilledFrameImages() {
    // The two images need not lie side by side: other writing threads
    // append between them.
    if (!file) return;
    file->Release(gray.offset, gray.bytes);
    file->Release(color.offset, color.bytes);
}

KeptFrameSpill::KeptFrameSpill(std::uint64_t memory_budget, fs::path folder, std::string source,
                               std::uint64_t disk_reserve)
    : budget_(memory_budget),
      folder_(std::move(folder)),
      source_(std::move(source)),
      disk_reserve_(disk_reserve) {}

KeptFrameSpill::~KeptFrameSpill() {
    {
        const std::lock_guard lock(queue_mutex_);
        stop_ = true;
        queue_.clear();
        queue_changed_.notify_all();
    }
    for (std::thread& writer : writers_) writer.join();
}

void KeptFrameSpill::WaitForConsumer(const MeteorQueue* queue, std::function<bool()> stop_waiting) {
    consumer_queue_ = queue;
    stop_waiting_ = std::move(stop_waiting);
}

void KeptFrameSpill::Keep(Meteor& meteor) {
    if (meteor.frames.empty()) return;
    // A frame parked for an earlier meteor is that same frame on disk here,
    // and costs the budget nothing.
    for (auto& frame : meteor.frames) {
        if (!frame || frame->spilled) continue;
        if (auto parked = ParkedFor(*frame)) frame = std::move(parked);
    }
    if (budget_.Admit(meteor)) return;
    std::uint64_t to_park = 0;
    for (const auto& frame : meteor.frames) {
        if (frame && !frame->spilled && !budget_.Holds(*frame)) to_park += PixelBytes(*frame);
    }
    bool parked_all = RoomFor(to_park);
    if (parked_all) {
        for (auto& frame : meteor.frames) {
            if (!frame || frame->spilled || budget_.Holds(*frame)) continue;
            auto replacement = Park(frame);
            if (!replacement) {
                parked_all = false;  // stays in memory
                continue;
            }
            parked_[frame.get()] = {frame, replacement};
            frame = std::move(replacement);
        }
    }
    if (!parked_all && AwaitRoomInMemory(meteor)) return;
    // What could not go to disk is kept in memory all the same.
    budget_.Force(meteor);
}

bool KeptFrameSpill::RoomFor(std::uint64_t bytes) {
    std::uint64_t unwritten = 0;
    {
        const std::lock_guard lock(queue_mutex_);
        unwritten = unwritten_bytes_;
    }
    const std::uint64_t free = tw::FreeDiskBytes(folder_);
    // Compressed frames take less than this; the estimate errs on the side
    // of the database.
    if (free >= disk_reserve_ && free - disk_reserve_ >= bytes + unwritten) return true;
    if (!low_space_logged_) {
        low_space_logged_ = true;
        spdlog::warn(
            "CamPlugin: no room to keep meteor frames of '{}' on disk ({} free in {}, {} kept "
            "free for the database and the events); they stay in memory{}",
            source_, FormatBytes(free), folder_.string(), FormatBytes(disk_reserve_),
            consumer_queue_ != nullptr ? " and the scan waits for their events to be saved" : "");
    }
    return false;
}

bool KeptFrameSpill::AwaitRoomInMemory(const Meteor& meteor) {
    if (consumer_queue_ == nullptr) return false;
    auto last_progress = std::chrono::steady_clock::now();
    std::size_t waiting = consumer_queue_->size_approx();
    // The consumer holds at most the meteor it works on once the queue is
    // empty; more waiting would not free anything.
    while (waiting > 0) {
        if (stop_waiting_ && stop_waiting_()) return false;
        std::this_thread::sleep_for(kConsumerPoll);
        if (budget_.Admit(meteor)) return true;
        const std::size_t now_waiting = consumer_queue_->size_approx();
        const auto now = std::chrono::steady_clock::now();
        if (now_waiting < waiting) last_progress = now;
        waiting = now_waiting;
        if (now - last_progress > kConsumerStall) {
            spdlog::warn(
                "CamPlugin: the event consumer took none of {} waiting meteor(s) for {} s; the "
                "scan of '{}' keeps going with its frames in memory",
                waiting, std::chrono::duration_cast<std::chrono::seconds>(kConsumerStall).count(),
                source_);
            return false;
        }
    }
    return budget_.Admit(meteor);
}

std::shared_ptr<twFrame> KeptFrameSpill::ParkedFor(const twFrame& frame) const {
    const auto it = parked_.find(&frame);
    // An original that is gone left its address free for another frame.
    if (it == parked_.end() || it->second.original.expired()) return nullptr;
    return it->second.replacement.lock();
}

std::shared_ptr<twFrame> KeptFrameSpill::Park(const std::shared_ptr<twFrame>& frame) {
    if (failed_ || (!file_ && !OpenFile())) return nullptr;
    {
        const std::lock_guard lock(queue_mutex_);
        if (write_failed_) {
            ReportFailure(write_error_);
            return nullptr;
        }
    }
    if (parked_.size() >= kParkedSweepFactor * swept_size_) {
        std::erase_if(parked_, [](const auto& item) { return item.second.original.expired(); });
        swept_size_ = std::max<std::size_t>(parked_.size(), 1);
    }

    auto images = std::make_shared<SpilledFrameImages>();
    images->source = frame;
    images->gray = Describe(frame->gray);
    if (frame->color && HasPixels(*frame->color)) images->color = Describe(*frame->color);

    auto parked = std::make_shared<twFrame>();
    // The size stays readable (the shape test scales with it); the pixels
    // come back before the event is saved.
    parked->gray = View(frame->gray.width, frame->gray.height, 0, frame->gray.format, nullptr);
    parked->time = frame->time;
    parked->spilled = images;

    const std::uint64_t bytes = PixelBytes(*frame);
    std::unique_lock lock(queue_mutex_);
    queue_changed_.wait(lock,
                        [&] { return unwritten_bytes_ < kMaxUnwrittenBytes || write_failed_; });
    queue_.push_back(std::move(images));
    unwritten_bytes_ += bytes;
    queue_changed_.notify_all();
    return parked;
}

bool KeptFrameSpill::OpenFile() {
    std::string error;
    file_ = tw::SpillFile::Create(folder_, &error);
    if (!file_) {
        ReportFailure(error);
        return false;
    }
    const unsigned count =
        std::clamp(std::thread::hardware_concurrency() / 2, 1U, kMaxWriterThreads);
    for (unsigned i = 0; i < count; ++i) writers_.emplace_back([this] { WriteLoop(); });
    return true;
}

void KeptFrameSpill::WriteLoop() {
    const std::unique_ptr<ZSTD_CCtx, CompressorDeleter> compressor(ZSTD_createCCtx());
    if (compressor != nullptr) {
        ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_compressionLevel, kCompressionLevel);
        ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_hashLog, kHashLog);
        ZSTD_CCtx_setParameter(compressor.get(), ZSTD_c_minMatch, kMinMatch);
    }
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> compressed;
    while (true) {
        std::shared_ptr<SpilledFrameImages> images;
        bool skip = false;
        {
            std::unique_lock lock(queue_mutex_);
            queue_changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;
            images = std::move(queue_.front());
            queue_.pop_front();
            skip = write_failed_;
        }
        // The source is immutable once kept; only this thread clears it.
        const std::shared_ptr<const twFrame> source = images->source;
        std::string error;
        bool written = !skip && compressor != nullptr;
        if (!skip && compressor == nullptr) error = "cannot start the compressor";
        SpilledFrameImages::Image gray = images->gray;
        SpilledFrameImages::Image color = images->color;
        if (written)
            written = WriteImage(source->gray, gray, compressor.get(), packed, compressed, *file_,
                                 &error);
        if (written && color.format != View::None)
            written = WriteImage(*source->color, color, compressor.get(), packed, compressed,
                                 *file_, &error);
        if (written) {
            const std::lock_guard lock(images->mutex);
            images->gray = gray;
            images->color = color;
            images->file = file_;
            images->source.reset();
        }
        const std::lock_guard lock(queue_mutex_);
        if (!written && !skip) {
            write_failed_ = true;
            write_error_ = error;
        }
        unwritten_bytes_ -= std::min(unwritten_bytes_, PixelBytes(*source));
        queue_changed_.notify_all();
    }
}

void KeptFrameSpill::Finish() {
    {
        std::unique_lock lock(queue_mutex_);
        queue_changed_.wait(lock, [this] { return queue_.empty() && unwritten_bytes_ == 0; });
        stop_ = true;
        queue_changed_.notify_all();
    }
    for (std::thread& writer : writers_) writer.join();
    writers_.clear();
    if (write_failed_) ReportFailure(write_error_);
}

void KeptFrameSpill::ReportFailure(const std::string& reason) {
    failed_ = true;
    if (failure_logged_) return;
    failure_logged_ = true;
    spdlog::error(
        "CamPlugin: cannot keep meteor frames of '{}' on disk ({}); frames beyond {} bytes "
        "stay in memory",
        source_, reason, budget_.max_bytes());
}

bool RestoreSpilledFrames(Meteor& meteor) {
    std::size_t failed = 0;
    std::string reason;
    for (const auto& frame : meteor.frames) {
        if (!frame || !frame->spilled) continue;
        std::string error;
        if (!RestoreFrame(*frame, &error)) {
            ++failed;
            reason = error;
        }
    }
    if (failed == 0) return true;
    spdlog::error("Could not read back {} kept frame(s) of the meteor at {:.3f} of camera {}: {}",
                  failed, meteor.eventTime, meteor.camid, reason);
    return false;
}
