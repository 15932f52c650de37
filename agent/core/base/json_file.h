#pragma once
// JSON state files. Every state file is read through one reader that falls back
// from the live file P to P.bkp and to the numbered older copies P.1..P.9, and
// repairs P (and P.bkp) from the first good candidate; and written through one
// writer that can rotate the older versions and refresh P.bkp. A process killed
// at any instant of a write leaves the new content or a readable earlier copy.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace holdra {

using json = nlohmann::ordered_json;

inline constexpr int MAX_SIZE_BACKUP = 10;

std::optional<json> read_json_file(const std::filesystem::path& path, bool with_rotation = true,
                                   bool with_backup = true);

// Throws FileError (with the underlying reason) when the file cannot be written.
void write_json_file(const std::filesystem::path& path, const json& content, bool with_rotation = true,
                     bool with_backup = true, int indent = 4);

// Reads the file with every tab character removed; nothing when that fails.
std::optional<json> read_json_file_deleting_tabs(const std::filesystem::path& path);

// The JSON text the agent writes: indented, non-ASCII characters escaped.
std::string dump_json(const json& content, int indent = 4);

// etc/data.json: a small object of independent keys.
std::filesystem::path get_data_file_path(const std::filesystem::path& app_path);
json get_value_from_data_file(const std::filesystem::path& app_path, std::string_view key);
// Stores `value` under `key` when the key is non-empty and already present, or
// when force_key is true; otherwise does nothing.
void set_value_from_data_file(const std::filesystem::path& app_path, std::string_view key, const json& value,
                              bool force_key = false);

}  // namespace holdra
