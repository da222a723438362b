/*
 * Compares the load segments declared in an ELF file's program headers with the file's real size.
 * The path is opened read-only, its size taken with fstat, its ELF header matched against this
 * build's class and byte order, and the program headers then read one by one. Only a segment that
 * overruns the file produces a text; whatever stops the inspection earlier gives the empty result
 * and leaves the verdict to the loader. The descriptor is closed on each return path by its owner
 * object.
 */
#include "elf_file_check.h"

#include <elf.h>
#include <endian.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

#if __ELF_NATIVE_CLASS == 64
// Class and byte order are fixed at compile time, because the headers are read straight into
// native structures. A file of the other class or order would be misread, so it is turned away
// before its fields are used.
constexpr unsigned char kNativeClass = ELFCLASS64;
#else
constexpr unsigned char kNativeClass = ELFCLASS32;
#endif
#if __BYTE_ORDER == __LITTLE_ENDIAN
constexpr unsigned char kNativeByteOrder = ELFDATA2LSB;
#else
constexpr unsigned char kNativeByteOrder = ELFDATA2MSB;
#endif

// Sole owner of one descriptor, so the many early returns below need no close of their own. It
// also accepts the -1 of a failed open, which the caller finds through get().
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        // A negative value means open failed and there is nothing to close.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and the second close could hit a descriptor opened
    // elsewhere in the meantime.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Reads one whole record at an absolute offset without moving the file position. A short read
// counts as failure just like an error, so a record is used only when complete. The size is cast
// to the signed type so that pread's -1 is compared as a negative number. Record must be a plain
// structure, since its bytes are overwritten directly.
template <typename Record>
bool ReadAt(int fd, Record* record, off_t offset) {
    return ::pread(fd, record, sizeof(Record), offset) == static_cast<ssize_t>(sizeof(Record));
}

}  // namespace

std::string FindTruncatedLoadSegment(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from leaking into a program started by another thread while
    // the check runs.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    // Only a regular file has an st_size that can be compared with segment ends, so directories
    // and devices leave here.
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};

    ElfW(Ehdr) header;
    // The order matters: the header's fields mean something only after the full read, and the
    // magic, class and byte order must match before e_phentsize is trusted to be in native form.
    // The entry size must equal the native structure because the loop below steps through the
    // table by that size.
    if (!ReadAt(file.get(), &header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != kNativeClass || header.e_ident[EI_DATA] != kNativeByteOrder ||
        header.e_phentsize != sizeof(ElfW(Phdr)))
        return {};

    const auto file_bytes = static_cast<unsigned long long>(status.st_size);
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        ElfW(Phdr) segment;
        // The offset comes from the file and may be any value. Comparing it with the file size
        // before the cast to off_t keeps a huge one from turning negative.
        const unsigned long long at = header.e_phoff + index * sizeof(segment);
        // A header table cut short is refused by the loader before it maps.
        if (at > file_bytes || !ReadAt(file.get(), &segment, static_cast<off_t>(at))) return {};
        // Other segment types are not mapped on their own, so their extents are not judged.
        if (segment.p_type != PT_LOAD) continue;
        // p_filesz is used and not p_memsz, because the memory size may rightly be larger: the
        // loader fills the difference with zeros instead of reading it from the file.
        const unsigned long long begin = segment.p_offset;
        const unsigned long long end = begin + segment.p_filesz;
        // The size is compared with the room left after begin, so no sum can wrap around, and the
        // first test keeps that subtraction from going below zero. With a file of 6000 bytes, a
        // segment at 4096 of 3000 bytes has 1904 left and is reported as ending at byte 7096. One
        // ending exactly at byte 6000 passes.
        if (begin > file_bytes || segment.p_filesz > file_bytes - begin)
            return "truncated ELF file: load segment " + std::to_string(index) + " ends at byte " +
                   std::to_string(end) + " of a file of " + std::to_string(file_bytes) + " bytes";
    }
    // Also reached when the file declares no load segment at all.
    return {};
}
