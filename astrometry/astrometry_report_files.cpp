/*
 * Reads whole files under a size cap and puts a pair of output files on disk. PublishReport drives
 * the write side: it reserves two temporaries, fills them, has them read back and checked, then
 * links them to the final names. Its early returns rely on destructors to undo the work,
 * TemporarySibling for the temporary names and PublishedFinals for the linked ones, so the flags
 * in both must match what is on disk. An atomic counter for temporary names is the state shared
 * between calls.
 */
#include "astrometry_report_files.h"

#include <Simd/Simd.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "astrometry_report_checks.h"

namespace fs = std::filesystem;

namespace tw::astrometry_report {

namespace {

constexpr int kNamingAttempts = 100;

std::atomic<std::uint64_t> g_temporaryNameSequence{0};

std::uint64_t NameSeed() {
    const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
    // The clock and the thread make it unlikely that two processes, whose counters both start at
    // 0, try the same names; a clash costs only another attempt.
    return static_cast<std::uint64_t>(ticks) ^
           std::hash<std::thread::id>{}(std::this_thread::get_id());
}

bool HoldsExpectedKeys(const nlohmann::json& value) {
    if (!value.is_object()) return false;
    for (const char* key : {"report_identity", "event_time", "event_image_path", "center",
                            "roll_rad", "match_count", "rms", "residuals", "matches"}) {
        if (!value.contains(key)) return false;
    }
    return true;
}

}  // namespace

// `bytes` is meaningful only after SourceRead: early failures leave it as it was, and a short read
// leaves it partly filled.
int ReadSourceFile(const fs::path& path, std::vector<std::uint8_t>& bytes) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) return SourceLoadFailed;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return SourceLoadFailed;
    if (size > kMaxReportFileBytes) return SourceTooLarge;
    std::ifstream in(path, std::ios::binary);
    if (!in) return SourceLoadFailed;
    bytes.resize(static_cast<std::size_t>(size));
    if (size != 0) {
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
        if (static_cast<std::uintmax_t>(in.gcount()) != size) return SourceLoadFailed;
    }
    // A file still being written has more bytes than its size said.
    if (in.get() != std::ifstream::traits_type::eof() || !in.eof() || in.bad())
        return SourceLoadFailed;
    return SourceRead;
}

bool PathOccupied(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A failed lookup also gives false, so false does not prove that the name is free; the
    // exclusive create and the hard link decide that.
    return !ec && fs::exists(status);
}

TemporarySibling::~TemporarySibling() {
    CloseDescriptor();
    if (reserved_) {
        std::error_code ec;
        fs::remove(path_, ec);
    }
}

void TemporarySibling::CloseDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

bool TemporarySibling::Reserve(const fs::path& finalPath) {
    return Reserve(finalPath, NameSeed());
}

bool TemporarySibling::Reserve(const fs::path& finalPath, std::uint64_t seed) {
    const fs::path directory = finalPath.parent_path();
    const std::string prefix = finalPath.filename().string() + ".tmp.";
    for (std::uint64_t attempt = 0; attempt < kNamingAttempts; ++attempt) {
        // Each attempt takes a fresh counter value and also changes the upper half: with seed 0
        // and the counter at 7, the tries are 7, then 8 ^ (1 << 32) = 4294967304.
        const std::uint64_t number = g_temporaryNameSequence.fetch_add(1) ^ (attempt << 32) ^ seed;
        fs::path candidate = directory / (prefix + std::to_string(number));
        // O_EXCL makes the call fail on a name already present. The final name becomes a second
        // link to this same inode, so the published file keeps the owner-only mode set here.
        const int descriptor =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor < 0) continue;
        path_ = std::move(candidate);
        descriptor_ = descriptor;
        reserved_ = true;
        return true;
    }
    path_.clear();
    return false;
}

bool TemporarySibling::Remove() {
    if (!reserved_) return true;
    CloseDescriptor();
    std::error_code ec;
    const bool removed = fs::remove(path_, ec);
    if (ec) return false;
    // A false from remove without an error means nothing was there, which counts as success only
    // if the name is vacant. On both failure returns reserved_ stays true, so the destructor tries
    // again.
    if (!removed && PathOccupied(path_)) return false;
    reserved_ = false;
    return true;
}

std::atomic<std::uint64_t>& TemporaryNameSequence() {
    return g_temporaryNameSequence;
}

bool WriteFile(const TemporarySibling& file, const void* bytes, std::size_t size) {
    if (file.Descriptor() < 0) return false;
    const auto* next = static_cast<const std::uint8_t*>(bytes);
    while (size > 0) {
        // One call may take fewer bytes than asked: if it takes 4 of 10, the loop goes on with the
        // other 6. EINTR means that nothing was written, so the same bytes are tried again.
        const ssize_t written = ::write(file.Descriptor(), next, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        next += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ValidateTemporaryOutputs(const fs::path& imageTemporary, const fs::path& jsonTemporary,
                              const std::vector<std::uint8_t>& png, const std::string& jsonText,
                              const nlohmann::json& document, std::int32_t imageWidth,
                              std::int32_t imageHeight) {
    std::vector<std::uint8_t> bytes;
    if (ReadSourceFile(imageTemporary, bytes) != SourceRead || bytes != png) return false;
    Simd::View<Simd::MiAllocator> decoded;
    if (!decoded.Load(bytes.data(), bytes.size(), Simd::View<Simd::MiAllocator>::Bgr24))
        return false;
    if (decoded.width != static_cast<std::size_t>(imageWidth) ||
        decoded.height != static_cast<std::size_t>(imageHeight))
        return false;

    if (ReadSourceFile(jsonTemporary, bytes) != SourceRead) return false;
    // The four-iterator form also compares lengths. The cast matters where char is signed: without
    // it, byte 0xC3 would be 195 on one side and -61 on the other.
    if (!std::equal(bytes.begin(), bytes.end(), jsonText.begin(), jsonText.end(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        return false;
    const nlohmann::json parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (parsed.is_discarded()) return false;
    // Comparing the parsed values catches what the text cannot carry, such as a NaN, which the
    // library writes as null.
    return parsed == document && HoldsExpectedKeys(parsed);
}

PublishedFinals::~PublishedFinals() {
    std::error_code ec;
    if (image_published && !imageFinal_.empty()) fs::remove(imageFinal_, ec);
    if (json_published && !jsonFinal_.empty()) fs::remove(jsonFinal_, ec);
}

bool LinkWithoutFollowing(const fs::path& existing, const fs::path& newName) {
    return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, newName.c_str(), 0) == 0;
}

const char* PublishReport(const ReportOutputs& outputs, const HardLink& link) {
    TemporarySibling imageTemporary;
    if (!imageTemporary.Reserve(outputs.imageFinal)) return "report image write failed";
    TemporarySibling jsonTemporary;
    if (!jsonTemporary.Reserve(outputs.jsonFinal)) return "report JSON write failed";
    PublishedFinals finals(outputs.imageFinal, outputs.jsonFinal);

    if (!WriteFile(imageTemporary, outputs.png.data(), outputs.png.size()))
        return "report image write failed";
    if (!WriteFile(jsonTemporary, outputs.jsonText.data(), outputs.jsonText.size()))
        return "report JSON write failed";
    if (!ValidateTemporaryOutputs(imageTemporary.Path(), jsonTemporary.Path(), outputs.png,
                                  outputs.jsonText, outputs.document, outputs.imageWidth,
                                  outputs.imageHeight))
        return "temporary report validation failed";

    // This only gives an early answer; another process may take a name after it, and then the link
    // call has to refuse.
    if (PathOccupied(outputs.imageFinal) || PathOccupied(outputs.jsonFinal))
        return "report output already exists";
    if (!link(imageTemporary.Path(), outputs.imageFinal))
        return PathOccupied(outputs.imageFinal) ? "report output already exists"
                                                : "report publish failed";
    // Set only once the link exists, so the cleanup does not delete a file that another program
    // put at that name.
    finals.image_published = true;
    if (!link(jsonTemporary.Path(), outputs.jsonFinal))
        return PathOccupied(outputs.jsonFinal) ? "report output already exists"
                                               : "report publish failed";
    finals.json_published = true;

    // Both removals run before either result is tested, so a failure of the first does not skip
    // the second.
    const bool imageRemoved = imageTemporary.Remove();
    const bool jsonRemoved = jsonTemporary.Remove();
    if (!imageRemoved || !jsonRemoved) return "report publish failed";

    // Clearing the flags is the commit: a return before this point takes the linked finals away
    // again.
    finals.image_published = false;
    finals.json_published = false;
    return nullptr;
}

}  // namespace tw::astrometry_report
