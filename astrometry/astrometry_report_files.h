#pragma once

// How the report's two files reach the disk: each is written to a temporary
// created exclusively beside its final name, both are read back and compared
// with what was meant, and only then are the final names made as hard links
// to them and the temporary names removed. A hard link never replaces an
// existing file, so a run that finds a final name taken gives up and removes
// what it made.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tw::astrometry_report {

// What ReadSourceFile gives.
enum SourceReadResult : int {
    SourceRead = 0,        // the whole file is in the bytes
    SourceLoadFailed = 1,  // missing, not a regular file, unreadable, or grown while read
    SourceTooLarge = 2,    // over 512 MiB
};

// Reads a whole regular file of at most 512 MiB; a SourceReadResult.
int ReadSourceFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes);

// Something is at the path itself (a file, a directory or a dangling link).
bool PathOccupied(const std::filesystem::path& path);

// A temporary file beside a final path, "<final name>.tmp.<number>", created
// exclusively with mode 0600. The descriptor of that creation is the one the
// content is written through, so the name can never be swapped for something
// else in between. While reserved, the object removes the file when it ends.
class TemporarySibling {
  public:
    TemporarySibling() = default;
    ~TemporarySibling();
    TemporarySibling(const TemporarySibling&) = delete;
    TemporarySibling& operator=(const TemporarySibling&) = delete;

    // Up to 100 names; false, with the path cleared, when every one is taken
    // or cannot be created.
    bool Reserve(const std::filesystem::path& finalPath);
    // The same with a given name seed (the first candidate number is the
    // shared sequence value XOR the seed).
    bool Reserve(const std::filesystem::path& finalPath, std::uint64_t seed);

    // True when the temporary is gone or was never reserved.
    bool Remove();

    const std::filesystem::path& Path() const { return path_; }
    bool Reserved() const { return reserved_; }
    int Descriptor() const { return descriptor_; }

  private:
    void CloseDescriptor();

    std::filesystem::path path_;
    bool reserved_ = false;
    int descriptor_ = -1;
};

// The process-wide counter that numbers temporaries; one step per attempt.
std::atomic<std::uint64_t>& TemporaryNameSequence();

// Writes every byte through the reserved temporary's descriptor.
bool WriteFile(const TemporarySibling& file, const void* bytes, std::size_t size);

// Both temporaries hold exactly the bytes meant; the image decodes to the
// expected size and the JSON parses to the document with the expected keys.
bool ValidateTemporaryOutputs(const std::filesystem::path& imageTemporary,
                              const std::filesystem::path& jsonTemporary,
                              const std::vector<std::uint8_t>& png, const std::string& jsonText,
                              const nlohmann::json& document, std::int32_t imageWidth,
                              std::int32_t imageHeight);

// Removes the finals this run has linked unless the run succeeded.
class PublishedFinals {
  public:
    PublishedFinals(const std::filesystem::path& imageFinal, const std::filesystem::path& jsonFinal)
        : imageFinal_(imageFinal), jsonFinal_(jsonFinal) {}
    ~PublishedFinals();
    PublishedFinals(const PublishedFinals&) = delete;
    PublishedFinals& operator=(const PublishedFinals&) = delete;

    bool image_published = false;
    bool json_published = false;

  private:
    const std::filesystem::path& imageFinal_;
    const std::filesystem::path& jsonFinal_;
};

// Makes `newName` a hard link to `existing`; never follows a link at
// `existing` and never replaces anything at `newName`.
using HardLink = std::function<bool(const std::filesystem::path& existing,
                                    const std::filesystem::path& newName)>;
bool LinkWithoutFollowing(const std::filesystem::path& existing,
                          const std::filesystem::path& newName);

struct ReportOutputs {
    const std::filesystem::path& imageFinal;
    const std::filesystem::path& jsonFinal;
    const std::vector<std::uint8_t>& png;
    const std::string& jsonText;
    const nlohmann::json& document;
    std::int32_t imageWidth;
    std::int32_t imageHeight;
};

// Reserves, writes, verifies and publishes both files; null on success, else
// the failure message. Whatever a failed run made is removed again.
const char* PublishReport(const ReportOutputs& outputs, const HardLink& link);

}  // namespace tw::astrometry_report
