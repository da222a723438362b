// The pictures one saved event leaves behind: PNG encoding at the event
// output's compression setting, PNG files written whole (a temporary file in
// the same folder renamed into place) and read back, and the thumbnail that
// travels inside the meteor's database row. Deep copies are View::Clone.
// Pure functions, safe from any thread.
#pragma once

#include <Simd/Simd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "event_records.h"

// The longer side of a thumbnail, in pixels (the classifier input keeps its
// own size).
inline constexpr size_t kThumbnailMaxSide = 256;

// The image has pixel memory and a non-zero size.
bool HasPixels(const Simd::View<Simd::MiAllocator>& image);

// The image as PNG bytes (zlib level 7); empty for an image without pixels
// or when encoding fails.
std::vector<std::uint8_t> EncodeImage(const Simd::View<Simd::MiAllocator>& image);

// Encodes the image and writes it as the whole content of `path`; false for
// an image without pixels, a failed encoding or a failed write, in which
// case an earlier file at `path` is left as it was, `error` (when given)
// holds the reason and `error_number` (when given) the system's error number
// of a failed write (0 for the others).
bool SavePngImage(const std::string& path, const Simd::View<Simd::MiAllocator>& image,
                  std::string* error = nullptr, int* error_number = nullptr);

// Decodes the PNG file at `path` as an event's pictures are held: grey as
// Gray8, colour as Bgr24. Empty when the file cannot be read or decoded.
Simd::View<Simd::MiAllocator> LoadPngImage(const std::string& path);

// The picture for the meteor row: with classification switched off
// (`det_conf` below 0) the classifier input as it is; otherwise the
// classifier's crop, or else the part of the stack inside `box` (the whole
// stack when the box misses it), scaled by area averaging so that its longer
// side is at most kThumbnailMaxSide. Empty when there is nothing to show.
Simd::View<Simd::MiAllocator> MakeEventThumbnail(const Simd::View<Simd::MiAllocator>& stack,
                                                 const Simd::Rectangle<long>& box,
                                                 const ClassifyResult& result, float det_conf);
