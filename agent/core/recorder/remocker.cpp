#include "core/recorder/remocker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "core/base/json_text.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/recorder/record_codec.h"

namespace holdra {

namespace {

std::string error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

json entry_json(std::string_view name, const RecordedCall& call) {
  json entry = json::object();
  entry["call"] = name;
  entry["args"] = encode_record_value(call.args);
  entry["kwargs"] = encode_record_value(call.kwargs);
  if (const auto* failure = std::get_if<StoredException>(&call.outcome)) {
    entry["error"] = encode_record_value(failure->to_json());
  } else if (const auto* file = std::get_if<StoredFileOpen>(&call.outcome)) {
    entry["file"] = encode_record_value(json(file->content));
  } else {
    entry["result"] = encode_record_value(std::get<json>(call.outcome));
  }
  return entry;
}

RecordedCall entry_from_json(const json& entry, std::size_t index, std::string& name) {
  auto fail = [index](std::string_view what) {
    throw ReplayError(fmt::format("call {} of the record: {}", index, what));
  };
  if (!entry.is_object()) fail("not an object");
  auto call_name = entry.find("call");
  if (call_name == entry.end() || !call_name->is_string()) fail("no text \"call\"");
  name = call_name->get<std::string>();

  RecordedCall call;
  call.sequence = index;
  if (auto args = entry.find("args"); args != entry.end()) {
    if (!args->is_array()) fail("\"args\" is not a list");
    call.args = decode_record_value(*args);
  }
  if (auto kwargs = entry.find("kwargs"); kwargs != entry.end()) {
    if (!kwargs->is_object()) fail("\"kwargs\" is not an object");
    call.kwargs = decode_record_value(*kwargs);
  }
  const auto result = entry.find("result");
  const auto error = entry.find("error");
  const auto file = entry.find("file");
  const int outcomes = (result != entry.end()) + (error != entry.end()) + (file != entry.end());
  if (outcomes != 1) fail("needs exactly one of \"result\", \"error\" and \"file\"");
  if (result != entry.end()) {
    call.outcome = decode_record_value(*result);
  } else if (error != entry.end()) {
    call.outcome = StoredException::from_json(decode_record_value(*error));
  } else {
    json content = decode_record_value(*file);
    if (!content.is_string()) fail("\"file\" is not a text");
    call.outcome = StoredFileOpen{content.get<std::string>()};
  }
  return call;
}

}  // namespace

std::string_view mode_name(RemockerMode mode) {
  switch (mode) {
    case RemockerMode::Record:
      return MODE_RECORD;
    case RemockerMode::Replay:
      return MODE_REPLAY;
    case RemockerMode::Normal:
      break;
  }
  return MODE_NORMAL;
}

std::optional<RemockerMode> mode_from_name(std::string_view name) {
  if (name == MODE_NORMAL) return RemockerMode::Normal;
  if (name == MODE_RECORD) return RemockerMode::Record;
  if (name == MODE_REPLAY) return RemockerMode::Replay;
  return std::nullopt;
}

json outcome_json(const RecordedOutcome& outcome) {
  if (const auto* failure = std::get_if<StoredException>(&outcome)) return failure->to_json();
  if (const auto* file = std::get_if<StoredFileOpen>(&outcome)) return json{{"file", file->content}};
  return std::get<json>(outcome);
}

RemockerCfg::RemockerCfg(std::optional<std::filesystem::path> file, RemockerMode mode)
    : mode_(mode), file_(std::move(file)), platform_(current_platform()), log_(*get_logger("remocker")) {}

RemockerMode RemockerCfg::mode() const {
  std::lock_guard lock(mutex_);
  return mode_;
}

void RemockerCfg::set_mode(RemockerMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

ReplayOrder RemockerCfg::replay_order() const {
  std::lock_guard lock(mutex_);
  return order_;
}

void RemockerCfg::set_replay_order(ReplayOrder order) {
  std::lock_guard lock(mutex_);
  order_ = order;
  served_.clear();
}

std::string RemockerCfg::platform() const {
  std::lock_guard lock(mutex_);
  return platform_;
}

void RemockerCfg::set_platform(std::string platform) {
  std::lock_guard lock(mutex_);
  platform_ = std::move(platform);
}

void RemockerCfg::set_record_to(std::filesystem::path file) {
  std::lock_guard lock(mutex_);
  mode_ = RemockerMode::Record;
  file_ = std::move(file);
  record_ = Record{};
  served_.clear();
  next_sequence_ = 0;
  platform_ = current_platform();  // what is recorded is this host
}

void RemockerCfg::set_replay_from(std::filesystem::path file, ReplayOrder order) {
  std::lock_guard lock(mutex_);
  record_.reset();
  mode_ = RemockerMode::Replay;
  order_ = order;
  file_ = std::move(file);
  load_record_locked();
}

void RemockerCfg::reset_record() {
  log_.info("Resetting record");
  std::lock_guard lock(mutex_);
  record_ = Record{};
  served_.clear();
  next_sequence_ = 0;
}

void RemockerCfg::load_record() {
  std::lock_guard lock(mutex_);
  load_record_locked();
}

void RemockerCfg::load_record_locked() {
  served_.clear();
  next_sequence_ = 0;
  if (!file_) {
    record_ = Record{};
    return;
  }
  const std::string file_name = file_->string();
  log_.info("Loading record from {}", file_name);
  json document;
  try {
    const std::string text = read_whole_file(*file_);
    try {
      document = parse_json_text(text);
    } catch (const json::exception& e) {
      throw FileError(fmt::format("{} is not JSON: {}", file_name, e.what()));
    } catch (const JsonDepthError& e) {
      throw FileError(fmt::format("{} is refused: {}", file_name, e.what()));
    }
  } catch (const std::exception& e) {
    log_.log(LogLevel::ERROR, fmt::format("Couldnt load record from {}, error: {}", file_name, e.what()), e);
    throw;
  }
  try {
    auto [record, platform] = from_record_json(document);
    std::uint64_t count = 0;
    for (const auto& [name, calls] : record) count += calls.size();
    record_ = std::move(record);
    next_sequence_ = count;
    platform_ = platform ? std::move(*platform) : std::string(current_platform());
  } catch (const ReplayError& e) {
    log_.log(LogLevel::WARNING, "Record is not a dict, overwriting", e);
    record_ = Record{};
  }
}

RemockerCfg::Record& RemockerCfg::held_record() {
  // A recording starts empty: mixing in the calls of an earlier run would make
  // replay answer with their outcomes.
  if (!record_ && mode_ == RemockerMode::Record) record_ = Record{};
  if (!record_) load_record_locked();
  return *record_;
}

std::vector<RecordedCall>& RemockerCfg::calls_of(std::string_view name) {
  Record& record = held_record();
  auto it = record.find(name);
  if (it == record.end()) it = record.emplace(std::string(name), std::vector<RecordedCall>{}).first;
  return it->second;
}

json RemockerCfg::to_record_json() const {
  std::lock_guard lock(mutex_);
  return record_json_locked();
}

json RemockerCfg::record_json_locked() const {
  std::vector<std::tuple<std::uint64_t, const std::string*, const RecordedCall*>> calls;
  if (record_) {
    for (const auto& [name, list] : *record_)
      for (const auto& call : list) calls.emplace_back(call.sequence, &name, &call);
  }
  std::stable_sort(calls.begin(), calls.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  json out = json::object();
  out["platform"] = platform_;
  out["calls"] = json::array();
  for (const auto& [sequence, name, call] : calls) out["calls"].push_back(entry_json(*name, *call));
  return out;
}

std::pair<RemockerCfg::Record, std::optional<std::string>> RemockerCfg::from_record_json(const json& document) {
  if (!document.is_object()) throw ReplayError("the record is not an object");
  std::optional<std::string> platform;
  if (auto p = document.find("platform"); p != document.end()) {
    if (!p->is_string()) throw ReplayError("\"platform\" is not a text");
    platform = p->get<std::string>();
  }
  auto calls = document.find("calls");
  if (calls == document.end() || !calls->is_array()) throw ReplayError("the record has no list \"calls\"");
  Record record;
  for (std::size_t i = 0; i < calls->size(); ++i) {
    std::string name;
    RecordedCall call = entry_from_json((*calls)[i], i, name);
    record[name].push_back(std::move(call));
  }
  return {std::move(record), std::move(platform)};
}

void RemockerCfg::flush_record() {
  json document;
  std::filesystem::path file;
  {
    std::lock_guard lock(mutex_);
    if (!file_) throw FileError("No record file to flush to");
    file = *file_;
    held_record();  // a record not loaded yet is loaded, not overwritten with nothing
    document = record_json_locked();
  }
  log_.info("Flushing record to {}", file.string());
  const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  // Written aside and renamed over the file, so that a reader never sees half a record.
  std::filesystem::path partial = file;
  partial += ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      const int err = errno;
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      throw FileError(fmt::format("Cannot write record {}: {}", file.string(), error_text(err)));
    }
  }
  std::error_code ec;
  std::filesystem::rename(partial, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw FileError(fmt::format("Cannot write record {}: {}", file.string(), ec.message()));
  }
}

void RemockerCfg::update_result(std::string_view name,
                                const std::function<RecordedCall(const RecordedCall&)>& updater) {
  log_.info("Updating {}", name);
  std::lock_guard lock(mutex_);
  if (!record_) return;
  auto it = record_->find(name);
  if (it == record_->end()) {
    log_.warning("{} was not present", name);
    record_->emplace(std::string(name), std::vector<RecordedCall>{});
  } else {
    for (auto& call : it->second) {
      const std::uint64_t sequence = call.sequence;
      call = updater(call);
      call.sequence = sequence;
    }
  }
  // The record now differs from the file: a later load must not bring the file back.
  file_.reset();
}

std::vector<RecordedCall>& RemockerCfg::operator[](std::string_view name) {
  std::lock_guard lock(mutex_);
  return calls_of(name);
}

bool RemockerCfg::has_record() const {
  std::lock_guard lock(mutex_);
  return record_.has_value();
}

RemockerCfg::Record RemockerCfg::record() const {
  std::lock_guard lock(mutex_);
  return record_ ? *record_ : Record{};
}

void RemockerCfg::append(std::string_view name, RecordedCall call) {
  log_.info("Recording result for {}({}, {}) = {}", name, json_text(call.args), json_text(call.kwargs),
            json_text(outcome_json(call.outcome)));
  std::lock_guard lock(mutex_);
  auto& calls = calls_of(name);
  call.sequence = next_sequence_++;
  calls.push_back(std::move(call));
}

std::optional<RecordedOutcome> RemockerCfg::replay_call(std::string_view name, const json& args, const json& kwargs) {
  log_.debug("Retrieving result for {}({}, {})", name, json_text(args), json_text(kwargs));
  std::lock_guard lock(mutex_);
  const auto& calls = calls_of(name);

  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i].args == args && calls[i].kwargs == kwargs) matches.push_back(i);
  bool by_hash = false;
  if (matches.empty()) {
    const json wanted = json::array({args, kwargs});
    const std::uint64_t hash = structural_hash(wanted);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const json pair = json::array({calls[i].args, calls[i].kwargs});
      if (structural_hash(pair) == hash && structurally_equal(pair, wanted)) matches.push_back(i);
    }
    by_hash = !matches.empty();
  }
  if (matches.empty()) {
    log_.warning("No result found for {}({}, {})", name, json_text(args), json_text(kwargs));
    return std::nullopt;
  }

  std::size_t chosen = matches.front();
  if (order_ == ReplayOrder::Ordered) {
    auto& served = served_[std::string(name)];
    served.resize(calls.size(), false);
    auto next = std::find_if(matches.begin(), matches.end(), [&](std::size_t i) { return !served[i]; });
    chosen = next != matches.end() ? *next : matches.back();
    served[chosen] = true;
  }
  const RecordedCall& found = calls[chosen];
  if (by_hash) {
    log_.warning("Result for {} found by content hash: recorded ({}, {}), called with ({}, {})", name,
                 json_text(found.args), json_text(found.kwargs), json_text(args), json_text(kwargs));
  }
  log_.debug("Result found {}", json_text(outcome_json(found.outcome)));
  return found.outcome;
}

json RemockerCfg::call(std::string_view name, const json& args, const json& kwargs, const std::function<json()>& real) {
  const RemockerMode mode = this->mode();
  if (mode == RemockerMode::Replay) {
    log_.debug("Replaying call to {}", name);
    auto outcome = replay_call(name, args, kwargs);
    if (!outcome) return nullptr;
    if (const auto* failure = std::get_if<StoredException>(&*outcome)) {
      log_.warning("Original call raised {}", json_text(failure->to_json()));
      failure->raise();
    }
    if (const auto* file = std::get_if<StoredFileOpen>(&*outcome)) return json(file->content);
    return std::get<json>(std::move(*outcome));
  }
  json result;
  try {
    result = real();
  } catch (...) {
    if (mode == RemockerMode::Record) {
      log_.debug("Recording exception to {}", name);
      append(name, RecordedCall{args, kwargs, StoredException::capture(std::current_exception())});
    }
    throw;
  }
  if (mode == RemockerMode::Record) {
    log_.debug("Recording call to {}", name);
    append(name, RecordedCall{args, kwargs, result});
  }
  return result;
}

std::string RemockerCfg::open_file(const std::filesystem::path& path) {
  const std::string_view name = HARDCODED_OPEN_CALL;
  const json args = json::array({path.string()});
  const json kwargs = json::object();
  const RemockerMode mode = this->mode();
  if (mode == RemockerMode::Replay) {
    log_.debug("Replaying call to {}", name);
    auto outcome = replay_call(name, args, kwargs);
    if (outcome) {
      if (const auto* failure = std::get_if<StoredException>(&*outcome)) {
        log_.warning("Original call raised {}", json_text(failure->to_json()));
        failure->raise();
      }
      if (auto* file = std::get_if<StoredFileOpen>(&*outcome)) return std::move(file->content);
    }
    throw ReplayError(fmt::format("Expected a StoredFileOpen object, {} found",
                                  outcome ? json_text(outcome_json(*outcome)) : "null"));
  }
  std::string content;
  try {
    content = read_whole_file(path);
  } catch (...) {
    if (mode == RemockerMode::Record) {
      auto failure = StoredException::capture(std::current_exception());
      log_.debug("Recording exception {} to {}", failure.message(), name);
      append(name, RecordedCall{args, kwargs, std::move(failure)});
    }
    throw;
  }
  if (mode == RemockerMode::Record) {
    log_.debug("Recording call to {}", name);
    append(name, RecordedCall{args, kwargs, StoredFileOpen{content}});
  }
  return content;
}

}  // namespace holdra
