#include "event_notes.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/replace_file.h"
#include "event_output_location.h"
#include "storage/database.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tw {
namespace {

constexpr const char* kNotesFolder = "saving";
constexpr const char* kNotePrefix = "event-";
constexpr const char* kNoteSuffix = ".json";

std::string NotePath(const std::string& folder, std::int32_t id) {
    return (fs::path(folder) / (kNotePrefix + std::to_string(id) + kNoteSuffix)).string();
}

bool IsNote(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.starts_with(kNotePrefix) && name.ends_with(kNoteSuffix);
}

// The files of the event folder that belong to `stem`: "<name>.<anything>".
std::vector<fs::path> EventFiles(const std::string& stem) {
    const fs::path base(stem);
    const std::string prefix = base.filename().string() + ".";
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base.parent_path(), error)) {
        if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
    }
    return files;
}

std::optional<std::vector<NotedStem>> ReadNote(const fs::path& path, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const json note = json::parse(text, nullptr, false);
    std::vector<NotedStem> stems;
    if (note.is_object() && note.contains("events") && note["events"].is_array()) {
        for (const json& event : note["events"]) {
            if (!event.is_object() || !event.value("id", json()).is_number_integer() ||
                !event.value("stem", json()).is_string() ||
                event["stem"].get<std::string>().empty())
                continue;
            stems.push_back({event["id"].get<std::int32_t>(), event["stem"].get<std::string>()});
        }
    }
    if (stems.empty()) {
        *error = text.empty() ? "empty or unreadable" : "not a note of an event";
        return std::nullopt;
    }
    return stems;
}

// The row of one of the stems is in the database: the rows are the last step
// of a save, so the event is whole.
bool HasRow(DataBase& db, std::mutex* db_mtx, const std::vector<NotedStem>& stems) {
    for (const NotedStem& noted : stems) {
        std::optional<Simd::Motion::Meteor> row;
        {
            const std::unique_lock lock =
                db_mtx != nullptr ? std::unique_lock(*db_mtx) : std::unique_lock<std::mutex>();
            row = db.storage.get_optional<Simd::Motion::Meteor>(noted.id);
        }
        if (row && row->picture == noted.stem + kEventImageSuffix) return true;
    }
    return false;
}

}  // namespace

std::string EventNotesFolder(const std::string& data_folder) {
    return (fs::path(data_folder) / kNotesFolder).string();
}

bool WriteEventNote(const std::string& folder, const std::vector<NotedStem>& stems,
                    std::string* path, std::string* error) {
    *path = stems.empty() ? std::string() : NotePath(folder, stems.front().id);
    if (stems.empty()) {
        *error = "no event to note";
        return false;
    }
    std::error_code made;
    fs::create_directories(folder, made);
    json events = json::array();
    for (const NotedStem& noted : stems) events.push_back({{"id", noted.id}, {"stem", noted.stem}});
    try {
        return ReplaceFileContent(*path, json{{"events", std::move(events)}}.dump() + "\n", error);
    } catch (const std::exception& e) {
        *error = e.what();  // a stem that is not valid UTF-8
        return false;
    }
}

bool RemoveEventNote(const std::string& path, std::string* error) {
    if (path.empty()) return true;
    std::error_code failed;
    fs::remove(path, failed);
    if (!failed) return true;
    *error = failed.message();
    return false;
}

std::size_t RemoveEventFiles(const std::string& stem) {
    std::size_t removed = 0;
    for (const fs::path& file : EventFiles(stem)) {
        std::error_code error;
        if (fs::remove(file, error)) ++removed;
    }
    return removed;
}

bool RenameEventFiles(const std::string& from, const std::string& to, std::string* error) {
    const std::string from_name = fs::path(from).filename().string();
    for (const fs::path& file : EventFiles(from)) {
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

std::size_t RepairInterruptedEvents(const std::string& folder, DataBase* db, std::mutex* db_mtx) {
    std::size_t removed_events = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (!IsNote(entry.path())) continue;
        std::string reason;
        const auto stems = ReadNote(entry.path(), &reason);
        if (!stems) {
            spdlog::error("Event notes: cannot read {}: {}", entry.path().string(), reason);
            continue;
        }
        bool whole = false;
        try {
            whole = db != nullptr && HasRow(*db, db_mtx, *stems);
        } catch (const std::exception& e) {
            // Without an answer nothing is removed; the next start asks again.
            spdlog::error("Event notes: cannot look up the event {}: {}", stems->front().stem,
                          e.what());
            continue;
        }
        if (!whole) {
            std::size_t files = 0;
            for (const NotedStem& noted : *stems) files += RemoveEventFiles(noted.stem);
            ++removed_events;
            spdlog::warn(
                "Removed the event {} that a stop interrupted while it was being saved ({} "
                "file(s))",
                stems->back().stem, files);
        }
        if (!RemoveEventNote(entry.path().string(), &reason))
            spdlog::error("Event notes: cannot remove {}: {}", entry.path().string(), reason);
    }
    return removed_events;
}

}  // namespace tw
