// Telling a video file that ends before the frames its index names (a cut
// download, a recording stopped mid-write) from a complete one, for the two
// FFmpeg plug-ins. The demuxer reports the end of such a file as a plain end
// of file, so the packets are counted against the stream's frame count.
#pragma once

#include <cstdint>
#include <string>

struct AVPacket;

namespace tw::avstream {

// Watches the packets read from one file, from its start.
class CutFileWatch {
  public:
    // Notes one packet read from the file; packets of other streams than
    // `video_stream_index` are not counted.
    void Saw(const AVPacket& packet, int video_stream_index);

    // At the end of the file, with the frame count the stream states (0 or
    // less when it states none): empty for a complete file, else why it is
    // cut, "the file ends inside frame N of its M" when the last video
    // packet was cut short, else "the file ends after N of its M frames".
    std::string Reason(std::int64_t frame_count) const;

  private:
    std::int64_t video_packets_ = 0;
    bool last_packet_cut_ = false;
};

}  // namespace tw::avstream
