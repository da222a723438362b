/*
 * Keeps a running count of video packets and whether the latest packet was a corrupt video one,
 * then compares the count with the stated number of frames.
 */
#include "cut_file.h"

extern "C" {
#include <libavcodec/packet.h>
}

namespace tw::avstream {

void CutFileWatch::Saw(const AVPacket& packet, int video_stream_index) {
    const bool video = packet.stream_index == video_stream_index;
    // Each packet overwrites this, so corruption earlier in the file does not count as a cut.
    last_packet_cut_ = video && (packet.flags & AV_PKT_FLAG_CORRUPT) != 0;
    if (video) ++video_packets_;
}

std::string CutFileWatch::Reason(std::int64_t frame_count) const {
    const std::string stated = std::to_string(frame_count);
    if (last_packet_cut_)
        return "the file ends inside frame " + std::to_string(video_packets_) + " of its " + stated;
    if (video_packets_ < frame_count)
        return "the file ends after " + std::to_string(video_packets_) + " of its " + stated +
               " frames";
    return {};
}

}  // namespace tw::avstream
