#pragma once
// The call recorder: every operation a collector asks of the operating system
// passes through a RemockerCfg under a stable dotted call name
// ("linux.command.run", "linux.file.read", ...), with its arguments and result
// as JSON values. In mode "normal" the operation runs; in mode "record" it runs
// and (arguments, outcome) is appended to the record, a failure included; in
// mode "replay" the answer comes from the record and the operation never runs.
//
// The record file is JSON, written only by flush_record:
//   {"platform": "linux",
//    "calls": [{"call": "linux.file.read", "args": ["/proc/meminfo"], "kwargs": {},
//               "result": "MemTotal: ..."},
//              {"call": "linux.file.stat", "args": ["/nope"], "kwargs": {},
//               "error": {"kind": "FileError", "message": "..."}},
//              {"call": "remocker.hardcoded.open", "args": ["/etc/os-release"], "kwargs": {},
//               "file": "NAME=..."}]}
// Calls are listed in the order they were made; each has exactly one of
// "result", "error" (a stored failure, see stored_error.h) or "file" (a recorded
// file read). "args" and "kwargs" may be left out of a hand-written entry
// (empty). Values use the markers of record_codec.h for bytes. "platform" is
// the platform the recording was made on: rules that depend on the platform
// follow it in replay, whatever the host.
//
// A configuration is shared by the collectors of one run; its record is guarded
// by a lock, and real operations run outside it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/host_files.h"
#include "core/recorder/stored_error.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Logger;

inline constexpr std::string_view MODE_NORMAL = "normal";
inline constexpr std::string_view MODE_RECORD = "record";
inline constexpr std::string_view MODE_REPLAY = "replay";

enum class RemockerMode { Normal, Record, Replay };

std::string_view mode_name(RemockerMode mode);
std::optional<RemockerMode> mode_from_name(std::string_view name);

// How replay picks among recorded calls with equal arguments. FirstMatch: every
// equal call gets the first recorded outcome. Ordered (for tests that serve a
// sequence): successive equal calls get successive recorded outcomes, the last
// one repeating once they run out.
enum class ReplayOrder { FirstMatch, Ordered };

// The call name shared by all recorded file reads.
inline constexpr std::string_view HARDCODED_OPEN_CALL = "remocker.hardcoded.open";

// The whole text of a recorded file read.
struct StoredFileOpen {
  std::string content;
  friend bool operator==(const StoredFileOpen&, const StoredFileOpen&) = default;
};

using RecordedOutcome = std::variant<json, StoredException, StoredFileOpen>;

struct RecordedCall {
  json args = json::array();     // positional arguments
  json kwargs = json::object();  // named arguments
  RecordedOutcome outcome = json(nullptr);
  // Position in the run, so that the file lists calls in the order they were
  // made; entries added by hand go after the recorded ones.
  std::uint64_t sequence = UINT64_MAX;
};

// The outcome as a JSON value for messages: a result as it is, a failure as
// its stored form, a file read as {"file": text}.
json outcome_json(const RecordedOutcome& outcome);

class RemockerCfg {
 public:
  using Record = std::map<std::string, std::vector<RecordedCall>, std::less<>>;

  explicit RemockerCfg(std::optional<std::filesystem::path> file = std::nullopt,
                       RemockerMode mode = RemockerMode::Normal);
  RemockerCfg(const RemockerCfg&) = delete;
  RemockerCfg& operator=(const RemockerCfg&) = delete;

  RemockerMode mode() const;
  void set_mode(RemockerMode mode);
  ReplayOrder replay_order() const;
  // Also forgets which outcomes ordered replay has served.
  void set_replay_order(ReplayOrder order);
  const std::optional<std::filesystem::path>& file() const { return file_; }
  // The platform of the calls held: the host's, or the one a loaded record names.
  std::string platform() const;
  void set_platform(std::string platform);

  // Mode "record" to `file` with an empty record; nothing is written until
  // flush_record.
  void set_record_to(std::filesystem::path file);
  // Empties the record, sets mode "replay" and the file, then loads it (throws
  // what load_record throws).
  void set_replay_from(std::filesystem::path file, ReplayOrder order = ReplayOrder::FirstMatch);
  void reset_record();
  // Without a file the record becomes empty. A file that cannot be read or is
  // not JSON is logged and the error passed on; JSON that is not a record is
  // logged and replaced by an empty record.
  void load_record();
  // Writes the record (replacing the file in one step; a record not loaded yet
  // is loaded first). Throws FileError when there is no file or it cannot be
  // written.
  void flush_record();
  // Rewrites every recorded call of `name` with `updater` when a record is
  // held, and drops the file so that a later load starts empty.
  void update_result(std::string_view name, const std::function<RecordedCall(const RecordedCall&)>& updater);

  // The recorded calls of `name` (loading the record first when none is held,
  // except in mode "record", which starts from an empty one; an unknown name
  // gets an empty list). Not for use while calls are running.
  std::vector<RecordedCall>& operator[](std::string_view name);
  bool has_record() const;
  // A copy of the record (empty when none is held).
  Record record() const;

  // One wrapped operation: runs `real`, records it or answers from the record,
  // depending on the mode. A failure of `real` is passed on unchanged in every
  // mode; in replay a stored failure is raised again as its own kind. An
  // unrecorded call returns null in replay (and logs a warning).
  json call(std::string_view name, const json& args, const json& kwargs, const std::function<json()>& real);

  // A file read recorded under HARDCODED_OPEN_CALL: the whole content of the
  // file at `path`. In replay the recorded outcome must be a file content;
  // a stored failure is raised again, anything else is a ReplayError.
  std::string open_file(const std::filesystem::path& path);

  // The record as the JSON text of the record file, and back. from_record_json
  // throws ReplayError naming what is wrong when `document` is not a record.
  json to_record_json() const;
  static std::pair<Record, std::optional<std::string>> from_record_json(const json& document);

 private:
  void append(std::string_view name, RecordedCall call);
  std::optional<RecordedOutcome> replay_call(std::string_view name, const json& args, const json& kwargs);
  // With the lock held.
  Record& held_record();
  std::vector<RecordedCall>& calls_of(std::string_view name);
  json record_json_locked() const;
  void load_record_locked();

  mutable std::mutex mutex_;
  RemockerMode mode_;
  ReplayOrder order_ = ReplayOrder::FirstMatch;
  std::optional<std::filesystem::path> file_;
  std::string platform_;
  std::optional<Record> record_;
  std::uint64_t next_sequence_ = 0;
  // Ordered replay: for each call name, which recorded calls have been served.
  std::map<std::string, std::vector<bool>, std::less<>> served_;
  Logger& log_;
};

}  // namespace holdra
