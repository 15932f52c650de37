#include "core/base/json_file.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/host_files.h"
#include "core/base/json_text.h"
#include "core/base/logger.h"

namespace holdra {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<Logger> agent_log() { return get_logger(AGENT_LOG_NAME); }

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path result = path;
  result += suffix;
  return result;
}

fs::path numbered(const fs::path& path, int n) { return n == 0 ? path : with_suffix(path, "." + std::to_string(n)); }

// A document counts as empty the way an empty file would: null, "", {} or [].
bool empty_document(const json& doc) {
  return doc.is_null() || doc.empty() || (doc.is_string() && doc.get_ref<const std::string&>().empty());
}

json parse_deleting_tabs(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\t'), text.end());
  return parse_json_text(text);
}

// The reader's copies (refreshing P.bkp, repairing P): skipped when the target
// already holds these bytes, so that a plain read of a healthy file writes nothing.
void copy_over(const fs::path& source, const std::string& bytes, const fs::path& target) {
  try {
    std::optional<std::string> current;
    try {
      current = read_whole_file(target);
    } catch (const FileError&) {
    }
    if (current != bytes) write_file_atomically(target, bytes, PRIVATE_FILE_MODE);
  } catch (const std::exception& e) {
    agent_log()->log(LogLevel::WARNING,
                     fmt::format("Failed to copy the file {} to {}", source.string(), target.string()), e);
  }
}

void rotate(const fs::path& path) {
  for (int i = MAX_SIZE_BACKUP - 1; i >= 1; --i) {
    auto from = numbered(path, i);
    if (!path_exists(from)) continue;
    move_file(from, numbered(path, i + 1));
  }
  if (!path_exists(path)) return;
  // P.1 is made as a copy so that P is never missing while the new content is
  // written; if P cannot be read, moving it still keeps the previous content.
  auto first = numbered(path, 1);
  std::string previous;
  try {
    previous = read_whole_file(path);
  } catch (const FileError&) {
    move_file(path, first);
    return;
  }
  write_file_atomically(first, previous, PRIVATE_FILE_MODE);
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes) { replace_file_durably(path, bytes, std::nullopt); }

void write_file_atomically(const fs::path& path, std::string_view bytes, fs::perms mode) {
  replace_file_durably(path, bytes, mode);
}

std::string dump_json(const json& content, int indent) {
  return content.dump(indent, ' ', true, json::error_handler_t::replace);
}

std::optional<json> read_json_file_deleting_tabs(const fs::path& path) {
  try {
    auto doc = parse_deleting_tabs(read_whole_file(path));
    if (empty_document(doc)) return std::nullopt;
    return doc;
  } catch (const std::exception& e) {
    agent_log()->log(LogLevel::WARNING, "Failed to load the file " + path.string() + " without tabs", e);
    return std::nullopt;
  }
}

std::optional<json> read_json_file(const fs::path& path, bool with_rotation, bool with_backup) {
  const fs::path backup = with_suffix(path, ".bkp");
  std::vector<fs::path> candidates{path};
  if (with_backup) candidates.push_back(backup);
  if (with_rotation)
    for (int i = 1; i < MAX_SIZE_BACKUP; ++i) candidates.push_back(numbered(path, i));

  for (const auto& candidate : candidates) {
    std::string text;
    json doc;
    try {
      text = read_whole_file(candidate);
      doc = parse_json_text(text);
    } catch (const json::parse_error& e) {
      agent_log()->log(LogLevel::WARNING, "Failed to load the file " + candidate.string() + " with a JSON exception",
                       e);
      agent_log()->info("Will try to open it excluding tabs");
      try {
        auto without_tabs = parse_deleting_tabs(std::move(text));
        if (!empty_document(without_tabs)) {
          agent_log()->info("Looks like it worked excluding tabs");
          return without_tabs;
        }
      } catch (const std::exception& e2) {
        agent_log()->log(LogLevel::WARNING, "Failed to load the file " + candidate.string() + " without tabs", e2);
      }
      continue;
    } catch (const std::exception& e) {
      agent_log()->log(LogLevel::WARNING, "Failed to load the file " + candidate.string(), e);
      continue;
    }
    if (candidate != backup) copy_over(candidate, text, backup);
    if (candidate != path) copy_over(candidate, text, path);
    return doc;
  }
  return std::nullopt;
}

void write_json_file(const fs::path& path, const json& content, bool with_rotation, bool with_backup, int indent) {
  // Serialised first: nothing on disk moves unless there is something to write.
  const std::string text = dump_json(content, indent);
  try {
    if (with_rotation) rotate(path);
    agent_log()->info("Writing the file {}...", path.string());
    write_file_atomically(path, text, PRIVATE_FILE_MODE);
    if (with_backup) write_file_atomically(with_suffix(path, ".bkp"), text, PRIVATE_FILE_MODE);
  } catch (const std::exception& e) {
    agent_log()->log(LogLevel::ERROR, "Failed to write the file " + path.string(), e);
    if (dynamic_cast<const FileError*>(&e)) throw;
    throw FileError(fmt::format("cannot write {}: {}", path.string(), e.what()));
  }
}

fs::path get_data_file_path(const fs::path& app_path) { return app_path / ETC_DIR_NAME / DATA_FILE_NAME; }

namespace {

json read_data_object(const fs::path& file) {
  auto doc = read_json_file(file, false, false);
  if (!doc || !doc->is_object()) return json::object();
  return std::move(*doc);
}

}  // namespace

json get_value_from_data_file(const fs::path& app_path, std::string_view key) {
  auto data = read_data_object(get_data_file_path(app_path));
  auto it = data.find(std::string(key));
  return it == data.end() ? json() : *it;
}

void set_value_from_data_file(const fs::path& app_path, std::string_view key, const json& value, bool force_key) {
  if (key.empty()) return;
  const auto file = get_data_file_path(app_path);
  auto data = read_data_object(file);
  if (!force_key && !data.contains(std::string(key))) return;
  data[std::string(key)] = value;
  auto current = read_data_object(file);
  for (auto& [k, v] : data.items()) current[k] = v;
  write_json_file(file, current, false, false);
}

}  // namespace holdra
