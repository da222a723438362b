#include "event_notes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "common/replace_file.h"
#include "event_images.h"
#include "event_output_location.h"
#include "event_records.h"
#include "event_sidecar.h"
#include "storage/database.h"

namespace fs = std::filesystem;
using nlohmann::json;
using Simd::Motion::Meteor;

namespace tw {
namespace {

constexpr const char* kNotesFolder = "saving";
constexpr const char* kNotePrefix = "event-";
constexpr const char* kNoteSuffix = ".json";
constexpr const char* kReserveName = "reserve";
constexpr const char* kSetAsideFolder = "unreadable";
// The unit a disk hands out room in: a note drawing on the reserve frees its
// size rounded up to it, and one more for the folder's entry.
constexpr std::uintmax_t kDiskBlockBytes = 4096;
constexpr const char* kExtraSavepoint = "meteor_extra";

// The first rows of "meteorExtra" written in a run are logged, so that a
// run's log shows what the classifier stored without a line per event.
constexpr int kLoggedExtraWrites = 5;
std::atomic<int> g_extra_write_log{0};

bool IsNote(const std::string& name) {
    return name.starts_with(kNotePrefix) && name.ends_with(kNoteSuffix);
}

// A note is written under a temporary name and renamed (replace_file.h).
bool IsNoteTemporary(const std::string& name) {
    return name.starts_with(kNotePrefix) && IsReplacementTemporary(name, kNoteSuffix);
}

// `clip` is the stem followed by the suffix of a container an exporter
// writes: the only clip that is the event's own.
bool IsOwnClip(const std::string& stem, const std::string& clip) {
    return std::any_of(kEventClipSuffixes.begin(), kEventClipSuffixes.end(),
                       [&](const char* suffix) { return clip == stem + suffix; });
}

// The event's own files under `stem`: its name followed by one of the
// suffixes an event's files have, or by the clip's (when `clip` is its own),
// and the temporary files of each.
std::vector<fs::path> EventFiles(const std::string& stem, const std::string& clip) {
    const fs::path base(stem);
    const std::string name = base.filename().string();
    if (name.empty() || name == "." || name == "..") return {};
    std::vector<std::string> own;
    for (const char* suffix : kEventOwnSuffixes) own.push_back(name + suffix);
    if (IsOwnClip(stem, clip)) own.push_back(name + clip.substr(stem.size()));
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base.parent_path(), error)) {
        const std::string file = entry.path().filename().string();
        if (std::any_of(own.begin(), own.end(), [&file](const std::string& target) {
                return file == target || IsTemporaryOf(file, target);
            }))
            files.push_back(entry.path());
    }
    return files;
}

// "<YYYYmmdd>_<HHMMSS>_<camera>_<id>", as EventStem names an event's files.
bool IsEventStemName(const std::string& name, std::int32_t id) {
    static const std::regex kStemName(R"([0-9]{8}_[0-9]{6}_.+_([1-9][0-9]*))");
    std::smatch match;
    return std::regex_match(name, match, kStemName) && match[1].str() == std::to_string(id);
}

// `path` with its symbolic links followed and "." and ".." folded, as far
// as it exists (lexically beyond); empty when it cannot be resolved.
fs::path Resolved(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return {};
    fs::path resolved = fs::weakly_canonical(absolute, error);
    return error ? fs::path() : resolved;
}

// `inner` is `outer` or lies below it, part by part (a trailing separator of
// `outer` aside); an empty `outer` holds nothing.
bool Within(const fs::path& inner, const fs::path& outer) {
    if (outer.empty()) return false;
    auto part = inner.begin();
    for (const fs::path& expected : outer) {
        if (expected.empty()) continue;
        if (part == inner.end() || *part != expected) return false;
        ++part;
    }
    return true;
}

// The folders events are saved in, resolved once for a whole start; those
// that cannot be resolved are left out.
std::vector<fs::path> ResolvedFolders(const std::vector<std::string>& folders) {
    std::vector<fs::path> resolved;
    for (const std::string& folder : folders)
        if (fs::path path = Resolved(folder); !path.empty()) resolved.push_back(std::move(path));
    return resolved;
}

// A note the start may act on: every stem names an event's files as the
// save names them, in a folder that resolves to one at or below a folder
// events are saved in (`inside`, resolved: neither a link nor ".." leads
// out), and the rows name the picture of the last stem and no clip but its
// own. `why` says what is wrong otherwise.
bool Trusted(const EventNote& note, const std::vector<fs::path>& inside, std::string* why) {
    for (const NotedStem& noted : note.stems) {
        const fs::path stem(noted.stem);
        const std::string name = stem.filename().string();
        if (name.empty()) {
            *why = "the stem \"" + noted.stem + "\" names no file";
            return false;
        }
        if (!IsEventStemName(name, noted.id)) {
            *why = "\"" + noted.stem + "\" is not the stem of an event numbered " +
                   std::to_string(noted.id);
            return false;
        }
        const fs::path folder = stem.has_parent_path() ? Resolved(stem.parent_path()) : fs::path();
        if (std::none_of(inside.begin(), inside.end(),
                         [&folder](const fs::path& saved) { return Within(folder, saved); })) {
            *why = "\"" + noted.stem + "\" lies outside the folders events are saved in";
            return false;
        }
    }
    if (!note.rows) return true;
    const Meteor& row = note.rows->meteor;
    if (row.picture != note.stems.back().stem + kEventImageSuffix) {
        *why = "its rows name the picture \"" + row.picture + "\"";
        return false;
    }
    if (!row.video.empty() && !IsOwnClip(note.stems.back().stem, row.video)) {
        *why = "its rows name the clip \"" + row.video + "\"";
        return false;
    }
    return true;
}

bool WholeFile(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && fs::file_size(path, error) > 0 && !error;
}

// What the sidecar of the note's last stem says, when it is in place (the
// save's last file, so every file before it is whole), names that stem's
// picture and id, and the picture and the clip it names are there.
std::optional<EventSidecarFacts> WholeBySidecar(const EventNote& note) {
    const NotedStem& last = note.stems.back();
    std::optional<EventSidecarFacts> sidecar = ReadEventSidecar(last.stem);
    if (!sidecar || sidecar->event_id != last.id ||
        sidecar->image != last.stem + kEventImageSuffix || !WholeFile(sidecar->image) ||
        (!sidecar->video.empty() && !WholeFile(sidecar->video)))
        return std::nullopt;
    return sidecar;
}

// Rows noted before the files were whole, for an event whose files are all
// there (a stop came between the sidecar and the note with the whole rows):
// they take the clip the sidecar names, the crop and network input found,
// and the thumbnail made again from the pictures as the save made it.
bool CompleteFromFiles(EventNote& note) {
    if (!note.rows || note.rows->whole) return false;
    const std::optional<EventSidecarFacts> sidecar = WholeBySidecar(note);
    if (!sidecar) return false;
    const std::string& stem = note.stems.back().stem;
    NotedRows& rows = *note.rows;
    ClassifyResult pictures;
    rows.files = {kEventImageSuffix};
    for (const auto& [suffix, image] :
         {std::pair{kEventRoiSuffix, &pictures.roi}, std::pair{kEventNetSuffix, &pictures.net}}) {
        *image = LoadPngImage(stem + suffix);
        if (HasPixels(*image)) rows.files.push_back(suffix);
    }
    rows.files.push_back(kEventSidecarSuffix);
    rows.meteor.video = sidecar->video;
    rows.meteor.thumbnail =
        EncodeImage(MakeEventThumbnail(LoadPngImage(sidecar->image), sidecar->rect, pictures,
                                       static_cast<float>(sidecar->det_conf)));
    rows.whole = true;
    return true;
}

// Moves a file of the notes folder that cannot serve (a note that cannot be
// read, a reserve that is not one) into its "unreadable" sub-folder, so that
// no later start trips over it again; a link is moved, never followed. Its
// new path, or empty when it stays.
std::string SetAside(const fs::path& file) {
    const fs::path aside = file.parent_path() / kSetAsideFolder;
    std::error_code error;
    fs::create_directories(aside, error);
    fs::path target = aside / file.filename();
    for (int n = 1; fs::exists(fs::symlink_status(target, error)); ++n)
        target = aside / (file.filename().string() + "." + std::to_string(n));
    fs::rename(file, target, error);
    return error ? std::string() : target.string();
}

// Only a regular file of one link is a reserve of the program's: writing to
// a FIFO waits for a reader that never comes, and a symbolic or hard link
// would lend the reserve a file of someone else's.
bool IsOwnReserve(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

std::string KindOf(const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return "a symbolic link";
    if (S_ISFIFO(info.st_mode)) return "a FIFO";
    if (S_ISDIR(info.st_mode)) return "a folder";
    if (S_ISREG(info.st_mode)) return fmt::format("a file of {} links", info.st_nlink);
    return "a device or socket";
}

// Opens the reserve of `folder` for writing, made when missing, without
// following a link or waiting for a FIFO's reader; whatever else stands at
// its name is first set aside (one warning), never opened for writing.
// -1 when there is no reserve to be had.
int OpenReserve(const fs::path& folder) {
    const fs::path reserve = folder / kReserveName;
    struct stat info {};
    if (::lstat(reserve.c_str(), &info) == 0 && !IsOwnReserve(info)) {
        const std::string aside = SetAside(reserve);
        spdlog::warn("Event notes: {} is {}, not the room kept for notes; {}", reserve.string(),
                     KindOf(info),
                     aside.empty() ? "it cannot be moved, so notes have no room kept for them"
                                   : "set aside as " + aside + ", and a new one is made");
        if (aside.empty()) return -1;
    }
    const int fd =
        ::open(reserve.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // Replaced between the look and the opening: left for the next look.
    if (::fstat(fd, &info) != 0 || !IsOwnReserve(info)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Makes the reserve of `folder` whole when the disk has room for the missing
// part and kEventNoteReserveBytes more: made when missing only with `make`
// (a start, for the data folder's notes folder, which is made too), topped
// up otherwise. False when it stays short. Costs one look at the file when
// the reserve is whole. Quiet but for a reserve set aside.
bool KeepReserve(const fs::path& folder, bool make) {
    struct stat info {};
    const bool there = ::lstat((folder / kReserveName).c_str(), &info) == 0;
    const bool own = there && IsOwnReserve(info);
    if (own && static_cast<std::uint64_t>(info.st_size) >= kEventNoteReserveBytes) return true;
    if (!there && !make) return false;
    std::error_code error;
    fs::create_directories(folder, error);
    const std::uint64_t size = own ? static_cast<std::uint64_t>(info.st_size) : 0;
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) != 0) return false;
    const std::uintmax_t room = std::uintmax_t{disk.f_bavail} * disk.f_frsize;
    // Room for the missing part and as much again: the reserve never takes
    // the last room the database and the events need.
    if (room < 2 * kEventNoteReserveBytes - size) return false;
    const int reserve = OpenReserve(folder);
    if (reserve < 0) return false;
    const bool made =
        ::posix_fallocate(reserve, 0, static_cast<off_t>(kEventNoteReserveBytes)) == 0 &&
        ::fsync(reserve) == 0;
    // An allocation cut short by a disk that filled meanwhile gives back what
    // it took.
    if (!made && ::ftruncate(reserve, static_cast<off_t>(size)) != 0)
        spdlog::warn("Event notes: the room kept for notes in {} cannot be given back: {}",
                     folder.string(), std::strerror(errno));
    ::close(reserve);
    return made;
}

// The note's folder is full: gives back to the disk enough of the reserve
// for `bytes` more; false when the reserve is spent or there is none.
bool DrawOnReserve(const fs::path& folder, std::size_t bytes) {
    struct stat info {};
    if (::lstat((folder / kReserveName).c_str(), &info) != 0) return false;
    const int reserve = OpenReserve(folder);
    if (reserve < 0) return false;
    const bool spent = ::fstat(reserve, &info) != 0 || info.st_size == 0;
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    const std::uintmax_t wanted = (bytes / kDiskBlockBytes + 2) * kDiskBlockBytes;
    const std::uintmax_t left = size > wanted ? size - wanted : 0;
    const bool drawn = !spent && ::ftruncate(reserve, static_cast<off_t>(left)) == 0;
    ::close(reserve);
    if (!drawn) return false;
    spdlog::warn(
        "Event notes: the disk of {} is full; a note takes {} bytes of the room kept "
        "for notes ({} left)",
        folder.string(), size - left, left);
    return true;
}

// The whole content of the open note `note`, looked at before a byte is
// read: only a regular file (not a FIFO or a folder, so that no read waits)
// of at most kEventNoteMaxBytes. Nullopt with the reason in *error otherwise.
std::optional<std::string> ReadOpenNote(int note, std::string* error) {
    struct stat info {};
    if (::fstat(note, &info) != 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = "it is " + KindOf(info);
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(info.st_size) > kEventNoteMaxBytes) {
        *error = fmt::format("it holds {} bytes, more than any note", info.st_size);
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t read = ::read(note, bytes.data() + got, bytes.size() - got);
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) {
            *error = std::strerror(errno);
            return std::nullopt;
        }
        if (read == 0) break;  // cut short since the look
        got += static_cast<std::size_t>(read);
    }
    bytes.resize(got);
    return bytes;
}

// The whole content of the note at `path`, as ReadOpenNote reads it; a
// symbolic link is not followed, so that no read leaves the folder.
std::optional<std::string> ReadNoteBytes(const std::string& path, std::string* error) {
    const int note = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (note < 0) {
        *error = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return std::nullopt;
    }
    std::optional<std::string> bytes = ReadOpenNote(note, error);
    ::close(note);
    return bytes;
}

// The thumbnail travels in the note as base64 text.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string EncodeBase64(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                    (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
        text += kBase64[(group >> 18) & 63];
        text += kBase64[(group >> 12) & 63];
        text += left > 1 ? kBase64[(group >> 6) & 63] : '=';
        text += left > 2 ? kBase64[group & 63] : '=';
    }
    return text;
}

// Throws std::invalid_argument for text that is not base64.
std::vector<std::uint8_t> DecodeBase64(const std::string& text) {
    if (text.size() % 4 != 0) throw std::invalid_argument("the thumbnail is cut short");
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const std::size_t value = kBase64.find(c);
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++padding;
            } else if (value == std::string_view::npos || padding > 0) {
                throw std::invalid_argument("the thumbnail is not base64");
            }
            group = (group << 6) | (value == std::string_view::npos ? 0 : value);
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

// The stored columns of the rows, by column name, beside their members: the
// note writes and reads them through these lists, so that a column is named
// once. A value that JSON cannot hold (not a number) is written as null and
// read back as NaN.
template <class Row, class Value>
using Columns = std::initializer_list<std::pair<const char*, Value Row::*>>;

constexpr Columns<Meteor, std::int32_t> kMeteorIntegers = {{"camid", &Meteor::camid},
                                                           {"type", &Meteor::type},
                                                           {"group", &Meteor::group},
                                                           {"beginX", &Meteor::beginX},
                                                           {"beginY", &Meteor::beginY},
                                                           {"endX", &Meteor::endX},
                                                           {"endY", &Meteor::endY},
                                                           {"showerState", &Meteor::showerState},
                                                           {"showerIauNo", &Meteor::showerIauNo}};
constexpr Columns<Meteor, double> kMeteorReals = {{"eventTime", &Meteor::eventTime},
                                                  {"duration", &Meteor::duration},
                                                  {"beginRa", &Meteor::beginRa},
                                                  {"beginDec", &Meteor::beginDec},
                                                  {"endRa", &Meteor::endRa},
                                                  {"endDec", &Meteor::endDec},
                                                  {"showerScore", &Meteor::showerScore},
                                                  {"showerSol", &Meteor::showerSol},
                                                  {"showerRadiantSep", &Meteor::showerRadiantSep},
                                                  {"showerRadiantRa", &Meteor::showerRadiantRa},
                                                  {"showerRadiantDec", &Meteor::showerRadiantDec},
                                                  {"pixelSpeed", &Meteor::pixelSpeed},
                                                  {"speed", &Meteor::speed},
                                                  {"magnitude", &Meteor::magnitude}};
constexpr Columns<Meteor, std::string> kMeteorTexts = {
    {"showerCode", &Meteor::showerCode}, {"picture", &Meteor::picture}, {"video", &Meteor::video}};
constexpr const char* kThumbnailKey = "thumbnail";
constexpr Columns<MeteorExtra, std::int32_t> kExtraIntegers = {
    {"rect_left", &MeteorExtra::rect_left},
    {"rect_top", &MeteorExtra::rect_top},
    {"rect_right", &MeteorExtra::rect_right},
    {"rect_bottom", &MeteorExtra::rect_bottom},
    {"yolo_label", &MeteorExtra::yolo_label}};
constexpr Columns<MeteorExtra, float> kExtraFloats = {{"yolo_conf", &MeteorExtra::yolo_conf}};
constexpr Columns<MeteorExtra, double> kExtraReals = {{"yolo_time", &MeteorExtra::yolo_time}};

template <class Row, class Value>
void Put(json& out, const Row& row, Columns<Row, Value> columns) {
    for (const auto& [name, member] : columns) out[name] = row.*member;
}

// Throws nlohmann's exceptions for a missing key or a value of another type.
template <class Row, class Value>
void Take(const json& in, Row& row, Columns<Row, Value> columns) {
    for (const auto& [name, member] : columns) {
        const json& value = in.at(name);
        if constexpr (std::is_floating_point_v<Value>)
            row.*member =
                value.is_null() ? std::numeric_limits<Value>::quiet_NaN() : value.get<Value>();
        else
            row.*member = value.get<Value>();
    }
}

json MeteorRowJson(const Meteor& meteor) {
    json row = json::object();
    Put(row, meteor, kMeteorIntegers);
    Put(row, meteor, kMeteorReals);
    Put(row, meteor, kMeteorTexts);
    row[kThumbnailKey] = EncodeBase64(meteor.thumbnail);
    return row;
}

// Throws nlohmann's exceptions or std::invalid_argument for a row that is
// not one of MeteorRowJson.
Meteor MeteorRowFromJson(const json& row) {
    Meteor meteor;
    Take(row, meteor, kMeteorIntegers);
    Take(row, meteor, kMeteorReals);
    Take(row, meteor, kMeteorTexts);
    meteor.thumbnail = DecodeBase64(row.at(kThumbnailKey).get<std::string>());
    return meteor;
}

json ExtraRowJson(const MeteorExtra& extra) {
    json row = json::object();
    Put(row, extra, kExtraIntegers);
    Put(row, extra, kExtraFloats);
    Put(row, extra, kExtraReals);
    return row;
}

MeteorExtra ExtraRowFromJson(const json& row) {
    MeteorExtra extra;
    Take(row, extra, kExtraIntegers);
    Take(row, extra, kExtraFloats);
    Take(row, extra, kExtraReals);
    return extra;
}

// The rows' files are noted only once they are whole: "files" says so.
constexpr const char* kFilesKey = "files";

json NoteJson(const EventNote& note) {
    json events = json::array();
    for (const NotedStem& noted : note.stems)
        events.push_back({{"id", noted.id}, {"stem", noted.stem}});
    json content = {{"events", std::move(events)}};
    if (note.rows) {
        json rows = {{"meteor", MeteorRowJson(note.rows->meteor)},
                     {"extra", ExtraRowJson(note.rows->extra)}};
        if (note.rows->whole) rows[kFilesKey] = note.rows->files;
        content["rows"] = std::move(rows);
    }
    return content;
}

// The row of one of the stems is in the database: the rows are the last step
// of a save, so the event is whole.
bool HasRow(DataBase& db, std::mutex* db_mtx, const std::vector<NotedStem>& stems) {
    for (const NotedStem& noted : stems) {
        std::optional<Meteor> row;
        {
            const auto lock = LockIfSet(db_mtx);
            row = db.storage.get_optional<Meteor>(noted.id);
        }
        if (row && row->picture == noted.stem + kEventImageSuffix) return true;
    }
    return false;
}

// The stem of the same event under another id: the last "_<id>" of the
// stem's name is the id.
std::string StemWithId(const NotedStem& noted, std::int32_t id) {
    const std::string tail = "_" + std::to_string(noted.id);
    const std::string base = noted.stem.ends_with(tail)
                                 ? noted.stem.substr(0, noted.stem.size() - tail.size())
                                 : noted.stem;
    return base + "_" + std::to_string(id);
}

// The database gave the row another id: the note learns the new stem first
// (so that a stop now removes both), then the files take it and the sidecar
// says it. `note` changes only when all of that went through.
void MoveToId(EventNote& note, const std::string& note_path, std::int32_t id) {
    EventNote moved = note;
    const NotedStem& from = note.stems.back();
    const std::string stem = StemWithId(from, id);
    moved.stems.push_back({id, stem});
    Meteor& row = moved.rows->meteor;
    row.id = id;
    row.picture = stem + kEventImageSuffix;
    if (row.video.starts_with(from.stem + "."))
        row.video = stem + row.video.substr(from.stem.size());
    moved.rows->extra.meteor_id = id;

    std::string error;
    if (!note_path.empty() && !WriteEventNote(note_path, moved, &error))
        throw std::runtime_error("cannot note the event's new id: " + error);
    if (!RenameEventFiles(from.stem, stem, &error, note.rows->meteor.video))
        throw std::runtime_error("cannot rename the event's files: " + error);
    for (const std::string& file : moved.rows->files)
        if (file == kEventSidecarSuffix) RenumberEventSidecar(stem, row);
    note = std::move(moved);
}

bool IsTransient(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return IsTransientStorageError(e);
    } catch (...) {
        return false;
    }
}

// The meteorExtra row in a savepoint of its own: when it fails, only it is
// rolled back and the meteor row stays. A busy, locked or full database
// leaves as an exception, so that both rows wait for it together.
void StoreExtraRow(DataBase& db, const MeteorExtra& extra, EventRowsOutcome& outcome) {
    if (g_extra_write_log.fetch_add(1) < kLoggedExtraWrites)
        spdlog::warn("meteorExtra write: meteor_id={} yolo_label={} yolo_conf={}", extra.meteor_id,
                     extra.yolo_label, extra.yolo_conf);
    const std::string savepoint = kExtraSavepoint;
    db.storage.execute("SAVEPOINT " + savepoint);
    try {
        db.storage.replace(extra);
        db.storage.execute("RELEASE " + savepoint);
    } catch (const std::exception& e) {
        if (IsTransientStorageError(e) || !db.storage.in_transaction()) throw;
        db.storage.execute("ROLLBACK TO " + savepoint);
        db.storage.execute("RELEASE " + savepoint);
        outcome.failures.push_back({"UpsertMeteorExtra exception", std::current_exception()});
    }
}

}  // namespace

std::string EventNotesFolder(const std::string& data_folder) {
    return (fs::path(data_folder) / kNotesFolder).string();
}

std::string EventNotePath(const std::string& folder, std::int32_t first_id) {
    return (fs::path(folder) / (kNotePrefix + std::to_string(first_id) + kNoteSuffix)).string();
}

bool WriteEventNote(const std::string& path, const EventNote& note, std::string* error,
                    NotePurpose purpose) {
    if (note.stems.empty()) {
        *error = "no event to note";
        return false;
    }
    std::string content;
    try {
        content = NoteJson(note).dump() + "\n";
    } catch (const std::exception& e) {
        *error = e.what();  // a stem that is not valid UTF-8
        return false;
    }
    if (content.size() > kEventNoteMaxBytes) {
        *error = fmt::format("the note would hold {} bytes, more than a note may", content.size());
        return false;
    }
    const fs::path folder = fs::path(path).parent_path();
    std::error_code made;
    fs::create_directories(folder, made);
    for (;;) {
        int reason = 0;
        if (ReplaceFileContent(path, content, error, &reason)) break;
        if (purpose != NotePurpose::kName || !IsOutOfRoom(reason) ||
            !DrawOnReserve(folder, content.size()))
            return false;
    }
    KeepReserve(folder, false);
    return true;
}

std::optional<EventNote> ReadEventNote(const std::string& path, std::string* error) {
    const std::optional<std::string> bytes = ReadNoteBytes(path, error);
    if (!bytes) return std::nullopt;
    const json content = json::parse(*bytes, nullptr, false);
    EventNote note;
    if (content.is_object() && content.contains("events") && content["events"].is_array()) {
        for (const json& event : content["events"]) {
            if (!event.is_object() || !event.value("id", json()).is_number_integer() ||
                !event.value("stem", json()).is_string() ||
                event["stem"].get<std::string>().empty())
                continue;
            note.stems.push_back(
                {event["id"].get<std::int32_t>(), event["stem"].get<std::string>()});
        }
    }
    if (note.stems.empty()) {
        *error = bytes->empty() ? "empty" : "not a note of an event";
        return std::nullopt;
    }
    if (content.contains("rows")) {
        try {
            const json& rows = content["rows"];
            NotedRows noted;
            noted.meteor = MeteorRowFromJson(rows.at("meteor"));
            noted.extra = ExtraRowFromJson(rows.at("extra"));
            if (rows.contains(kFilesKey)) {
                noted.files = rows[kFilesKey].get<std::vector<std::string>>();
                noted.whole = true;
            }
            noted.meteor.id = note.stems.back().id;
            noted.extra.meteor_id = noted.meteor.id;
            note.rows = std::move(noted);
        } catch (const std::exception& e) {
            *error = std::string("its rows cannot be read: ") + e.what();
            return std::nullopt;
        }
    }
    return note;
}

bool RemoveEventNote(const std::string& path, std::string* error) {
    if (path.empty()) return true;
    std::error_code failed;
    fs::remove(path, failed);
    if (failed) {
        *error = failed.message();
        return false;
    }
    KeepReserve(fs::path(path).parent_path(), false);
    return true;
}

std::size_t RemoveEventFiles(const std::string& stem, const std::string& clip) {
    std::size_t removed = 0;
    for (const fs::path& file : EventFiles(stem, clip)) {
        std::error_code error;
        if (fs::remove(file, error)) ++removed;
    }
    return removed;
}

bool RenameEventFiles(const std::string& from, const std::string& to, std::string* error,
                      const std::string& clip) {
    if (fs::path(to).filename().empty()) {
        *error = "\"" + to + "\" names no file";
        return false;
    }
    const std::string from_name = fs::path(from).filename().string();
    const std::vector<fs::path> files = EventFiles(from, clip);
    // A file of another event under the new name is never replaced.
    for (const fs::path& file : files) {
        const std::string target = to + file.filename().string().substr(from_name.size());
        std::error_code failed;
        if (fs::exists(fs::symlink_status(target, failed))) {
            *error = target + " exists";
            return false;
        }
    }
    for (const fs::path& file : files) {
        const std::string rest = file.filename().string().substr(from_name.size());
        std::error_code renamed;
        fs::rename(file, to + rest, renamed);
        if (renamed) {
            *error = file.string() + ": " + renamed.message();
            return false;
        }
    }
    return true;
}

EventRowsOutcome StoreNotedRows(EventNote& note, const std::string& note_path, DataBase& db,
                                std::int32_t ids_in_use) {
    EventRowsOutcome outcome;
    const char* operation = "DB AddMeteor failed";
    try {
        // Deferred: the first read takes the shared lock, which no other
        // connection's write can pass until the end, so an id found free
        // here stays free for the write below.
        tw::orm::Transaction transaction(db.storage);
        Meteor& row = note.rows->meteor;
        row.id = note.stems.back().id;
        const std::optional<Meteor> holder = db.storage.get_optional<Meteor>(row.id);
        if (holder && holder->picture == row.picture) {
            // Stored before a stop that came ahead of the note's removal.
            outcome.stored = true;
            return outcome;
        }
        if (holder) {
            // Another program gave the id to a row of its own: the event
            // takes one above every row and every event in flight, and its
            // files follow.
            operation = "DB UpdateMeteor path failed";
            std::int32_t id = std::max(db.MaxMeteorId(), ids_in_use) + 1;
            while (db.storage.get_optional<Meteor>(id)) ++id;
            MoveToId(note, note_path, id);
        }
        db.storage.replace(note.rows->meteor);
        operation = "UpsertMeteorExtra exception";
        note.rows->extra.meteor_id = note.rows->meteor.id;
        StoreExtraRow(db, note.rows->extra, outcome);
        operation = "DB AddMeteor failed";
        transaction.commit();
        outcome.stored = true;
    } catch (...) {
        outcome.wait = IsTransient(std::current_exception());
        outcome.failures.push_back({operation, std::current_exception()});
        outcome.reason = std::string(operation) + ": " + ExceptionText(std::current_exception());
    }
    return outcome;
}

bool NotedFilesWhole(const EventNote& note) {
    if (!note.rows || !note.rows->whole || note.stems.empty()) return false;
    const std::string& stem = note.stems.back().stem;
    const std::vector<std::string>& files = note.rows->files;
    const bool sidecar = std::find(files.begin(), files.end(), kEventSidecarSuffix) != files.end();
    const std::string& video = note.rows->meteor.video;
    return WholeFile(stem + kEventImageSuffix) &&
           (!sidecar || WholeFile(stem + kEventSidecarSuffix)) &&
           (video.empty() || WholeFile(video));
}

void SettleInterruptedEvent(const std::string& note_path, const EventNote& note,
                            const EventRowsOutcome& outcome) {
    for (const EventRowsOutcome::Failure& failure : outcome.failures)
        spdlog::error("{}: {}", failure.operation, ExceptionText(failure.error));
    const std::string& stem = note.stems.back().stem;
    if (outcome.wait) return;
    if (outcome.stored)
        spdlog::info("Stored the rows of the event {} that a stop interrupted", stem);
    else
        spdlog::error("Event {} kept without its database rows: {}", stem, outcome.reason);
    std::string error;
    if (!RemoveEventNote(note_path, &error))
        spdlog::error("Event notes: cannot remove {}: {}", note_path, error);
}

namespace {

// The notes folders a start reads: the data folder's, then the one of each
// folder events are saved in, each once.
std::vector<fs::path> NotesFolders(const EventNotePlaces& places) {
    std::vector<fs::path> folders;
    std::vector<fs::path> seen;
    const auto add = [&](const fs::path& folder) {
        const fs::path resolved = Resolved(folder);
        if (folder.empty() || std::find(seen.begin(), seen.end(), resolved) != seen.end()) return;
        seen.push_back(resolved);
        folders.push_back(folder);
    };
    add(places.notes);
    for (const std::string& folder : places.event_folders) add(EventNotesFolder(folder));
    return folders;
}

// A notes folder whose notes can be settled: false without a reason when
// there is none (nothing was noted there), with the system's reason when
// the program cannot write it (no note could be removed, so settling one
// would be undone at every start).
bool WritableNotesFolder(const fs::path& folder, std::string* why) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) return false;
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return true;
    *why = std::strerror(errno);
    return false;
}

void LeaveUntrusted(const std::string& path, const std::string& reason) {
    spdlog::error(
        "Event notes: {} is not a note of an event saved here ({}); it stays, and no file it "
        "names is touched",
        path, reason);
}

// Settles the notes of one notes folder, as RepairInterruptedEvents says;
// the number of events removed.
std::size_t RepairFolder(const fs::path& folder, const std::vector<fs::path>& inside, DataBase* db,
                         std::mutex* db_mtx, std::int32_t ids_in_use) {
    std::size_t removed_events = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string path = entry.path().string();
        const std::string name = entry.path().filename().string();
        if (IsNoteTemporary(name)) {
            // Its note was never renamed into place: the event it was to
            // name had no file yet, or its earlier note still stands.
            std::error_code removed;
            if (fs::remove(entry.path(), removed))
                spdlog::info("Event notes: removed {}, a note a stop cut short", path);
            continue;
        }
        if (!IsNote(name)) continue;
        std::string reason;
        std::optional<EventNote> note = ReadEventNote(path, &reason);
        if (!note) {
            const std::string aside = SetAside(entry.path());
            spdlog::error("Event notes: cannot read {}: {}; {}", path, reason,
                          aside.empty() ? "it stays where it is" : "set aside as " + aside);
            continue;
        }
        if (!Trusted(*note, inside, &reason)) {
            LeaveUntrusted(path, reason);
            continue;
        }
        bool stored = false;
        try {
            stored = db != nullptr && HasRow(*db, db_mtx, note->stems);
        } catch (const std::exception& e) {
            // Without an answer nothing is removed; the next start asks again.
            spdlog::error("Event notes: cannot look up the event {}: {}", note->stems.front().stem,
                          e.what());
            continue;
        }
        if (stored) {
            if (!RemoveEventNote(path, &reason))
                spdlog::error("Event notes: cannot remove {}: {}", path, reason);
            continue;
        }
        // A stop came after the last file but before the note with the whole
        // rows: the note learns them (so that a wait below keeps them), and
        // they are stored as the note's own, judged whole as noted ones are.
        // The clip they take from the sidecar must be the event's own too.
        if (CompleteFromFiles(*note)) {
            if (!Trusted(*note, inside, &reason)) {
                LeaveUntrusted(path, reason);
                continue;
            }
            if (!WriteEventNote(path, *note, &reason, NotePurpose::kComplete))
                spdlog::warn("Event notes: cannot note the whole rows of the event {}: {}",
                             note->stems.back().stem, reason);
        }
        if (NotedFilesWhole(*note)) {
            if (db == nullptr) continue;
            EventRowsOutcome outcome;
            {
                const auto lock = LockIfSet(db_mtx);
                outcome = StoreNotedRows(*note, path, *db, ids_in_use);
            }
            if (outcome.wait)
                spdlog::warn("Event notes: the rows of the event {} wait for the database: {}",
                             note->stems.back().stem, outcome.reason);
            SettleInterruptedEvent(path, *note, outcome);
            continue;
        }
        if (!note->rows && WholeBySidecar(*note)) {
            // A note of an earlier version, written before the files: the
            // whole event stays, though nothing here can make its rows.
            EventRowsOutcome none;
            none.reason = "its note carries no rows";
            SettleInterruptedEvent(path, *note, none);
            continue;
        }
        std::size_t files = 0;
        const std::string clip = note->rows ? note->rows->meteor.video : std::string();
        for (const NotedStem& noted : note->stems) files += RemoveEventFiles(noted.stem, clip);
        ++removed_events;
        spdlog::warn(
            "Removed the event {} that a stop interrupted while it was being saved ({} file(s))",
            note->stems.back().stem, files);
        if (!RemoveEventNote(path, &reason))
            spdlog::error("Event notes: cannot remove {}: {}", path, reason);
    }
    return removed_events;
}

}  // namespace

std::size_t RepairInterruptedEvents(const EventNotePlaces& places, DataBase* db,
                                    std::mutex* db_mtx) {
    const std::vector<fs::path> inside = ResolvedFolders(places.event_folders);
    const std::vector<fs::path> folders = NotesFolders(places);
    std::int32_t ids_in_use = 0;
    for (const fs::path& folder : folders) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            std::string unread;
            if (!IsNote(entry.path().filename().string())) continue;
            const auto note = ReadEventNote(entry.path().string(), &unread);
            if (note && Trusted(*note, inside, &unread))
                for (const NotedStem& noted : note->stems)
                    ids_in_use = std::max(ids_in_use, noted.id);
        }
    }
    std::size_t removed_events = 0;
    for (const fs::path& folder : folders) {
        std::string why;
        if (WritableNotesFolder(folder, &why))
            removed_events += RepairFolder(folder, inside, db, db_mtx, ids_in_use);
        else if (!why.empty())
            spdlog::error(
                "Event notes: cannot write {} ({}); the notes there stay, and nothing they name is "
                "touched, until a start can",
                folder.string(), why);
    }
    KeepReserve(places.notes, true);
    return removed_events;
}

std::vector<WaitingNote> ReadWaitingNotes(const EventNotePlaces& places) {
    const std::vector<fs::path> inside = ResolvedFolders(places.event_folders);
    std::vector<WaitingNote> waiting;
    for (const fs::path& folder : NotesFolders(places)) {
        std::string why;
        if (!WritableNotesFolder(folder, &why)) continue;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (!IsNote(entry.path().filename().string())) continue;
            std::string reason;
            std::optional<EventNote> note = ReadEventNote(entry.path().string(), &reason);
            if (!note || !note->rows || !Trusted(*note, inside, &reason)) continue;
            if ((note->rows->whole || CompleteFromFiles(*note)) && Trusted(*note, inside, &reason))
                waiting.push_back({entry.path().string(), std::move(*note)});
        }
    }
    // In the order the events were numbered, as they were saved.
    std::sort(waiting.begin(), waiting.end(), [](const WaitingNote& a, const WaitingNote& b) {
        return a.note.stems.front().id < b.note.stems.front().id;
    });
    return waiting;
}

std::string SpareEventNotesFolder(const std::string& event_dir,
                                  const std::vector<std::string>& event_folders) {
    for (const std::string& folder : event_folders)
        if (Within(fs::path(event_dir), fs::path(folder))) return EventNotesFolder(folder);
    return {};
}

}  // namespace tw
