#pragma once
// JSON state files. Every state file is read through one reader that falls back
// from the live file P to P.bkp and to the numbered older copies P.1..P.9, and
// repairs P (and P.bkp) from the first good candidate; and written through one
// writer that can rotate the older versions and refresh P.bkp. A process killed
// at any instant of a write leaves the new content or a readable earlier copy.
//
// Every file this module writes (P, P.bkp, P.1 and the reader's repairs) is
// replaced whole: the bytes go to a temporary file in the same directory, are
// flushed to disk, and the temporary file is renamed over the target. No reader
// ever sees a half-written file. During a rotating write P keeps its previous
// content until the new one replaces it (P.1 is made as a copy of P), so even a
// reader that does not look at the numbered copies always finds a document.
// A write killed half-way may leave a hidden ".<name>.<random>.tmp" file beside
// the target; nothing reads it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace holdra {

using json = nlohmann::ordered_json;

// The rotating writer keeps P.1 (newest) to P.10; readers try P.1 to P.9, and
// P.10 stays as one more older version to recover by hand.
inline constexpr int MAX_SIZE_BACKUP = 10;

// State files and key files hold identifiers, server settings and keys: only
// the agent's user may read them, whatever the umask of the process that
// writes them (the service's, or a shell's when the agent is run by hand).
inline constexpr std::filesystem::perms PRIVATE_FILE_MODE =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

std::optional<json> read_json_file(const std::filesystem::path& path, bool with_rotation = true,
                                   bool with_backup = true);

// Every file written (P, P.bkp, P.1, and the reader's repairs) gets
// PRIVATE_FILE_MODE, also when it replaces a file that had a wider one.
// Throws FileError (with the underlying reason) when the file cannot be written.
void write_json_file(const std::filesystem::path& path, const json& content, bool with_rotation = true,
                     bool with_backup = true, int indent = 4);

// Reads the file with every tab character removed; nothing when that fails.
std::optional<json> read_json_file_deleting_tabs(const std::filesystem::path& path);

// The JSON text the agent writes: indented, ": " and "," separators, non-ASCII
// characters escaped as \uXXXX, no final newline. Bytes of a string that are
// not valid UTF-8 are written as U+FFFD rather than failing the whole write.
std::string dump_json(const json& content, int indent = 4);

// Replaces `path` whole with `bytes` (temporary file beside it, flushed to disk,
// renamed over it). An existing target keeps its permission bits. Throws
// FileError with the reason.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// The same for private files: the temporary file is created with exactly `mode`
// (whatever the process umask), so the content is never readable beyond it, not
// even before the rename; an existing target's permission bits and owner are not
// carried over.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           std::filesystem::perms mode);

// etc/data.json: a small object of independent keys.
std::filesystem::path get_data_file_path(const std::filesystem::path& app_path);
json get_value_from_data_file(const std::filesystem::path& app_path, std::string_view key);
// Stores `value` under `key` when the key is non-empty and already present, or
// when force_key is true; otherwise does nothing. Throws FileError when the file
// cannot be written.
void set_value_from_data_file(const std::filesystem::path& app_path, std::string_view key, const json& value,
                              bool force_key = false);

}  // namespace holdra
