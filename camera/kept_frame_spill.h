// The frames that an offline scan keeps with its meteors beyond its
// in-memory budget wait on disk until the event consumer saves their events.
// Each image is compressed losslessly (zstd at its fastest level) into a
// private temporary file in the folder "tmp" of the data folder, and the kept
// frame holds only a handle to its place there (twFrame::spilled). The file
// never has a name for longer than it takes to open it, so it goes away with
// the last handle, at the latest when the program ends; a crash in that
// instant leaves a file that the start-up sweep removes. Its space is given
// back frame by frame as the frames are read back or let go. Writing runs on
// threads of the scan's own, reading back on the thread that saves the
// event. Sizes are bytes.
//
// No frame is ever let go for want of room: the spill leaves a reserve of the
// folder's file system free for the database and the events (it writes
// nothing that would eat into it), and frames it cannot write stay in
// memory. A scan whose meteors go to the event consumer then waits for the
// consumer to take the meteors it handed over before it keeps more frames in
// memory than its budget.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "detector/meteor.h"
#include "kept_frame_budget.h"
#include "meteor_queue.h"

namespace tw {

// The folder that offline scans put their kept frames in: the one that
// PrepareKeptFrameSpillFolder chose, else the system's temporary folder.
std::filesystem::path KeptFrameSpillFolder();

// Start-up, once the data folder is known: makes "<data folder>/tmp" (only
// the user may enter it) the folder of kept frames and removes what a crash
// left there. Returns the number of files removed; failures are logged and
// leave the previous folder in use.
std::size_t PrepareKeptFrameSpillFolder(const std::filesystem::path& data_folder);

// Removes the kept-frame files in `folder`, and nothing else; the number
// removed. A missing folder removes nothing.
std::size_t RemoveLeftoverSpillFiles(const std::filesystem::path& folder);

// The free bytes of the file system a spill leaves by default: enough for
// the database to grow and for the events being saved (pictures, clips) to
// be written while a scan runs.
inline constexpr std::uint64_t kKeptFrameDiskReserveBytes = std::uint64_t{256} << 20;

// The bytes an unprivileged writer may still put into the file system of
// `folder` (of its nearest existing parent while it does not exist); 0 when
// that cannot be told.
std::uint64_t FreeDiskBytes(const std::filesystem::path& folder);

// What kept frames take on disk in the whole process: now, and at most so far.
struct KeptFrameSpillUsage {
    std::uint64_t disk_bytes = 0;
    std::uint64_t peak_disk_bytes = 0;
};
KeptFrameSpillUsage CurrentKeptFrameSpillUsage();

class SpillFile;

}  // namespace tw

// Where the images of one kept frame are: still with their source frame
// until they are written, then in the file. Letting go of the last handle
// gives their disk space back.
struct SpilledFrameImages {
    using View = Simd::View<Simd::MiAllocator>;

    // Size and layout of one image and the place of its compressed bytes.
    struct Image {
        std::size_t width = 0;
        std::size_t height = 0;
        View::Format format = View::None;
        std::uint64_t offset = 0;
        std::size_t bytes = 0;
    };

    SpilledFrameImages() = default;
    SpilledFrameImages(const SpilledFrameImages&) = delete;
    SpilledFrameImages& operator=(const SpilledFrameImages&) = delete;
    ~SpilledFrameImages();

    std::mutex mutex;
    // The frame the images come from, until they are written; kept when
    // writing failed, so that nothing is lost.
    std::shared_ptr<const Simd::Motion::twFrame> source;
    std::shared_ptr<tw::SpillFile> file;  // set once written
    Image gray;
    Image color;  // format None: the frame has no colour image
};

// One offline scan's keeping of meteor frames. Used by the scanning thread
// alone; the writing threads are its own.
class KeptFrameSpill {
  public:
    // `source` names the scanned file in log lines; `disk_reserve` is what
    // the spill leaves free of the folder's file system.
    KeptFrameSpill(std::uint64_t memory_budget, std::filesystem::path folder, std::string source,
                   std::uint64_t disk_reserve = tw::kKeptFrameDiskReserveBytes);
    KeptFrameSpill(const KeptFrameSpill&) = delete;
    KeptFrameSpill& operator=(const KeptFrameSpill&) = delete;
    // Stops the writing threads; frames not written by then keep their
    // pixels in memory (their handles still lead to them).
    ~KeptFrameSpill();

    // The meteors the scan hands over go into `queue`: instead of passing
    // its budget in memory, the scan waits until the event consumer has
    // taken them (or `stop_waiting` says so, or the consumer takes none for
    // a long while).
    void WaitForConsumer(const MeteorQueue* queue, std::function<bool()> stop_waiting);
    // Keeps the meteor's frames: as they are while the distinct images of
    // the meteors not saved yet fit the memory budget; otherwise each frame
    // not kept in memory yet is replaced by a frame whose images wait on
    // disk (a frame shared with an earlier meteor is replaced by the same
    // one). When the file cannot be made or written, or the file system has
    // no room above the reserve, the frames stay in memory, after waiting
    // for the consumer as WaitForConsumer says; one line in the log per scan
    // says so.
    void Keep(Simd::Motion::Meteor& meteor);
    // Waits until every frame handed to the writing threads is on disk (or
    // failed), then stops the threads.
    void Finish();

  private:
    struct Parked {
        std::weak_ptr<Simd::Motion::twFrame> original;
        std::weak_ptr<Simd::Motion::twFrame> replacement;
    };

    // The parked frame that already stands for `frame`, or null.
    std::shared_ptr<Simd::Motion::twFrame> ParkedFor(const Simd::Motion::twFrame& frame) const;
    // The frame that stands for `frame` on disk; null when nothing can be
    // written.
    std::shared_ptr<Simd::Motion::twFrame> Park(
        const std::shared_ptr<Simd::Motion::twFrame>& frame);
    bool OpenFile();
    void WriteLoop();
    void ReportFailure(const std::string& reason);
    // The file system has room for `bytes` more above the reserve.
    bool RoomFor(std::uint64_t bytes);
    // Waits for the consumer while the meteor does not fit the budget; true
    // when it fits now.
    bool AwaitRoomInMemory(const Simd::Motion::Meteor& meteor);

    KeptFrameBudget budget_;
    std::filesystem::path folder_;
    std::string source_;
    std::uint64_t disk_reserve_;
    bool low_space_logged_ = false;
    const MeteorQueue* consumer_queue_ = nullptr;
    std::function<bool()> stop_waiting_;
    std::shared_ptr<tw::SpillFile> file_;
    bool failed_ = false;
    bool failure_logged_ = false;
    std::unordered_map<const Simd::Motion::twFrame*, Parked> parked_;
    std::size_t swept_size_ = 1;  // size of parked_ after its last sweep

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<std::shared_ptr<SpilledFrameImages>> queue_;
    std::uint64_t unwritten_bytes_ = 0;  // pixel bytes waiting in queue_ or being written
    bool stop_ = false;
    bool write_failed_ = false;
    std::string write_error_;
    std::vector<std::thread> writers_;
};

// Brings the images of the meteor's frames that wait on disk back into the
// frames, in place. False when some could not be read back; those frames
// stay without pixels and the reason is logged.
bool RestoreSpilledFrames(Simd::Motion::Meteor& meteor);
