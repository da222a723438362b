// PGM and PPM, text (P2, P3) and binary (P5, P6). Samples up to 16 bits are
// read (binary ones above a maximum of 255 take two bytes, most significant
// first) and scaled to 8 bits; files are written with 8-bit samples.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "codecs.h"
#include "convert.h"
#include "pixel_memory.h"

namespace Simd::Detail {
namespace {

// Plain-format lines stay within the 70 characters readers may expect.
constexpr size_t kTextLineLimit = 70;

// The block comes from PixelMalloc and passes to the caller. *size is written only once the copy
// is made, so a null return leaves it untouched.
uint8_t* CopyToBuffer(const std::string& bytes, size_t* size) {
    auto* out = static_cast<uint8_t*>(PixelMalloc(bytes.size()));
    if (out == nullptr) return nullptr;
    std::memcpy(out, bytes.data(), bytes.size());
    *size = bytes.size();
    return out;
}

// Reads the header's numbers and the samples of a text file.
class PnmReader {
  public:
    // Keeps only the pointer, so the bytes must outlive the reader. Both callers pass the data
    // after the two magic bytes.
    PnmReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // A decimal number after whitespace and comments; none at the end of the
    // data, on any other character, or above `limit`.
    std::optional<unsigned> Number(unsigned limit) {
        SkipSpaceAndComments();
        if (position_ == size_ || !IsDigit(data_[position_])) return std::nullopt;
        unsigned value = 0;
        while (position_ < size_ && IsDigit(data_[position_])) {
            // Testing the limit after each digit also keeps a long run of digits from overflowing:
            // with the largest limit used here, 16777216, the value never exceeds 167772169 before
            // it is refused.
            value = value * 10 + (data_[position_++] - '0');
            if (value > limit) return std::nullopt;
        }
        return value;
    }

    // Binary samples start after exactly one whitespace byte.
    bool SkipSeparator() {
        // Taking more than one byte would be wrong, because the first binary sample may itself
        // equal a whitespace code, such as 10.
        if (position_ == size_ || !IsSpace(data_[position_])) return false;
        ++position_;
        return true;
    }

    size_t Position() const { return position_; }

  private:
    static bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
    static bool IsSpace(uint8_t c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }

    void SkipSpaceAndComments() {
        while (position_ < size_) {
            if (IsSpace(data_[position_])) {
                ++position_;
            } else if (data_[position_] == '#') {
                // Stops on the line end without consuming it; the outer loop then skips it as
                // whitespace.
                while (position_ < size_ && data_[position_] != '\n' && data_[position_] != '\r')
                    ++position_;
            } else {
                return;
            }
        }
    }

    const uint8_t* data_;
    size_t size_;
    // Counts from data_, so it excludes the magic bytes that the callers step over.
    size_t position_ = 0;
};

// Largest width or height a header may declare.
constexpr unsigned kSideLimit = 1u << 24;

// P2, P3, P5 or P6: the four kinds read here.
bool IsPnmKind(const uint8_t* data, size_t size) {
    // The size test comes first so that short input is never indexed, and it keeps the callers'
    // size - 2 from wrapping.
    return size >= 2 && data[0] == 'P' &&
           (data[1] == '2' || data[1] == '3' || data[1] == '5' || data[1] == '6');
}

// Adding half the divisor rounds to nearest: sample 512 of 1023 gives (130560 + 511) / 1023 = 128,
// and a full sample gives 255. maxValue must not be 0. With 16-bit samples the product still fits
// 32 bits.
uint8_t Rescale(unsigned sample, unsigned maxValue) {
    return static_cast<uint8_t>((sample * 255 + maxValue / 2) / maxValue);
}

}  // namespace

uint8_t* EncodePnm(const uint8_t* src, size_t stride, size_t width, size_t height,
                   SimdPixelFormatType format, SimdImageFileType type, size_t* size) {
    // A type that matches none of these comparisons is written as binary PPM.
    const bool grey = type == SimdImageFilePgmTxt || type == SimdImageFilePgmBin;
    const bool text = type == SimdImageFilePgmTxt || type == SimdImageFilePpmTxt;
    const SimdPixelFormatType layout = grey ? SimdPixelFormatGray8 : SimdPixelFormatRgb24;
    const size_t rowBytes = width * SimdPixelSize(layout);
    // Rows are packed without padding, so the binary formats can append the whole block at once.
    std::vector<uint8_t> samples(rowBytes * height);
    if (!ConvertPixels(src, stride, format, width, height, samples.data(), rowBytes, layout))
        return nullptr;

    const char* magic = grey ? (text ? "P2" : "P5") : (text ? "P3" : "P6");
    // The newline after 255 is the single separator byte that must precede binary samples.
    std::string out = std::string(magic) + "\n" + std::to_string(width) + " " +
                      std::to_string(height) + "\n255\n";
    if (!text) {
        out.append(reinterpret_cast<const char*>(samples.data()), samples.size());
        return CopyToBuffer(out, size);
    }
    for (size_t y = 0; y < height; ++y) {
        size_t lineLength = 0;
        for (size_t i = 0; i < rowBytes; ++i) {
            const std::string value = std::to_string(samples[y * rowBytes + i]);
            // The 1 counts the space before the value. Seventeen three-digit values take 67
            // characters; an eighteenth would make 71, so it starts a new line.
            if (lineLength > 0 && lineLength + 1 + value.size() > kTextLineLimit) {
                out += '\n';
                lineLength = 0;
            } else if (lineLength > 0) {
                out += ' ';
                ++lineLength;
            }
            out += value;
            lineLength += value.size();
        }
        out += '\n';
    }
    return CopyToBuffer(out, size);
}

bool ReadPnmSize(const uint8_t* data, size_t size, size_t& width, size_t& height) {
    if (!IsPnmKind(data, size)) return false;
    PnmReader reader(data + 2, size - 2);
    // The maximum value and the samples are not looked at, so success here does not mean that
    // DecodePnm will succeed. The outputs change only on success.
    const auto w = reader.Number(kSideLimit);
    const auto h = reader.Number(kSideLimit);
    if (!w || !h || *w == 0 || *h == 0) return false;
    width = *w;
    height = *h;
    return true;
}

bool DecodePnm(const uint8_t* data, size_t size, ImageBuffer& image) {
    image = ImageBuffer{};
    if (!IsPnmKind(data, size)) return false;
    const char kind = static_cast<char>(data[1]);
    const bool grey = kind == '2' || kind == '5';
    const bool text = kind == '2' || kind == '3';

    PnmReader reader(data + 2, size - 2);
    const auto width = reader.Number(kSideLimit);
    const auto height = reader.Number(kSideLimit);
    constexpr unsigned kMaxSampleValue = 65535;
    const auto maxValue = reader.Number(kMaxSampleValue);
    // A zero maximum would divide by zero in Rescale, and a zero width would do so in the row
    // count below.
    if (!width || !height || !maxValue || *maxValue == 0) return false;
    if (!AllocateImage(*width, *height, grey ? SimdPixelFormatGray8 : SimdPixelFormatRgb24, image))
        return false;

    const size_t rowBytes = image.width * SimdPixelSize(image.format);
    bool ok = true;
    if (text) {
        for (size_t y = 0; ok && y < image.height; ++y) {
            uint8_t* row = image.pixels + y * image.stride;
            for (size_t i = 0; ok && i < rowBytes; ++i) {
                // A missing, malformed or too large sample clears ok, which ends both loops.
                const auto sample = reader.Number(*maxValue);
                ok = sample.has_value();
                if (ok) row[i] = Rescale(*sample, *maxValue);
            }
        }
    } else {
        const size_t sampleBytes = *maxValue > 255 ? 2 : 1;
        const size_t fileRowBytes = rowBytes * sampleBytes;
        ok = reader.SkipSeparator();
        // Position() leaves out the magic bytes, hence the 2.
        const size_t start = 2 + reader.Position();
        // Dividing avoids the overflow that fileRowBytes * height could cause. With 600-byte rows,
        // 1300 remaining bytes hold two whole rows, so a height of 3 fails. Extra bytes at the end
        // are accepted.
        ok = ok && (size - start) / fileRowBytes >= image.height;
        for (size_t y = 0; ok && y < image.height; ++y) {
            const uint8_t* in = data + start + y * fileRowBytes;
            uint8_t* row = image.pixels + y * image.stride;
            for (size_t i = 0; ok && i < rowBytes; ++i) {
                // The bytes 1 and 2 make 1 * 256 + 2 = 258.
                const unsigned sample =
                    sampleBytes == 2 ? unsigned{in[2 * i]} << 8 | in[2 * i + 1] : in[i];
                ok = sample <= *maxValue;
                row[i] = Rescale(sample, *maxValue);
            }
        }
    }
    if (!ok) {
        // A partly filled image is never handed back: the caller gets all the rows or an empty
        // buffer.
        PixelFree(image.pixels);
        image = ImageBuffer{};
    }
    return ok;
}

}  // namespace Simd::Detail
