#pragma once
// Collector tests replay recorded system calls. A case folder
//   tests/data/<platform>/<case>/calls.json     the recording (see core/recorder/remocker.h)
//   tests/data/<platform>/<case>/expected.json  what the collector must produce from it
// is loaded into a replaying SystemCalls that fails loudly if anything reaches
// the real system. One table-driven test per collector runs every folder:
//
//   class MemoryCases : public ::testing::TestWithParam<std::string> {};
//   TEST_P(MemoryCases, MatchExpected) {
//     EXPECT_TRUE(holdra::testing::collector_matches_case(
//         holdra::testing::case_folder("linux", GetParam()), collect_memory));
//   }
//   INSTANTIATE_TEST_SUITE_P(Linux, MemoryCases,
//                            ::testing::ValuesIn(holdra::testing::case_names("linux", "memory_")));

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/platform.h"
#include "core/recorder/record_codec.h"
#include "core/recorder/remocker.h"
#include "core/base/system_calls.h"
#include "core/recorder/recorded_system_calls.h"
#include "support/build_paths.h"

namespace holdra::testing {

// Anything that reaches it throws ReplayError: a replay must not touch the system.
class UnreachableSystemCalls : public SystemCalls {
 public:
  std::string platform() const override { return std::string(current_platform()); }
  json call(std::string_view operation, const json&, const json&) override { return reached(operation); }

 protected:
  [[noreturn]] static json reached(std::string_view operation) {
    ADD_FAILURE() << operation << " reached the system during a replay";
    throw ReplayError(std::string(operation) + " reached the system during a replay");
  }
};

inline std::filesystem::path test_data_dir() { return source_dir() / "tests" / "data"; }

inline std::filesystem::path case_folder(std::string_view platform, std::string_view name) {
  return test_data_dir() / platform / name;
}

// The case folders of tests/data/<platform> whose name starts with `prefix`, sorted.
inline std::vector<std::string> case_names(std::string_view platform, std::string_view prefix = "") {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(test_data_dir() / platform, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() && name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline json read_json_fixture(const std::filesystem::path& path) {
  return decode_record_value(json::parse(read_whole_file(path)));
}

namespace detail {

inline std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

inline void diff_into(const json& actual, const json& expected, const std::string& at, std::vector<std::string>& out) {
  const std::string where = at.empty() ? "/" : at;
  if (actual.is_object() && expected.is_object()) {
    for (auto it = expected.begin(); it != expected.end(); ++it) {
      const std::string path = at + "/" + pointer_token(it.key());
      auto found = actual.find(it.key());
      if (found == actual.end())
        out.push_back(path + ": missing, expected " + json_text(it.value()));
      else
        diff_into(*found, it.value(), path, out);
    }
    for (auto it = actual.begin(); it != actual.end(); ++it) {
      if (!expected.contains(it.key()))
        out.push_back(at + "/" + pointer_token(it.key()) + ": unexpected " + json_text(it.value()));
    }
    return;
  }
  if (actual.is_array() && expected.is_array()) {
    const std::size_t common = std::min(actual.size(), expected.size());
    for (std::size_t i = 0; i < common; ++i) diff_into(actual[i], expected[i], at + "/" + std::to_string(i), out);
    for (std::size_t i = common; i < expected.size(); ++i)
      out.push_back(at + "/" + std::to_string(i) + ": missing, expected " + json_text(expected[i]));
    for (std::size_t i = common; i < actual.size(); ++i)
      out.push_back(at + "/" + std::to_string(i) + ": unexpected " + json_text(actual[i]));
    return;
  }
  if (!structurally_equal(actual, expected))
    out.push_back(where + ": expected " + json_text(expected) + ", got " + json_text(actual));
}

}  // namespace detail

// Equal content (object members in any order); on a difference, one line per
// differing place (as a JSON pointer) and the whole actual value, ready to be
// pasted into expected.json once checked.
inline ::testing::AssertionResult json_matches(const json& actual, const json& expected) {
  std::vector<std::string> lines;
  detail::diff_into(actual, expected, "", lines);
  if (lines.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "output differs from what is expected:\n";
  for (const auto& line : lines) failure << "  " << line << "\n";
  failure << "actual output:\n" << actual.dump(2, ' ', false, json::error_handler_t::replace);
  return failure;
}

// A case folder loaded for replay.
class ReplayCase {
 public:
  explicit ReplayCase(std::filesystem::path folder, ReplayOrder order = ReplayOrder::FirstMatch)
      : folder_(std::move(folder)), calls_(real_, cfg_) {
    const auto recording = folder_ / "calls.json";
    // A fixture that is not a record would replay as an empty one; say why instead.
    try {
      RemockerCfg::from_record_json(json::parse(read_whole_file(recording)));
    } catch (const std::exception& e) {
      ADD_FAILURE() << recording << " is not a recording: " << e.what();
    }
    cfg_.set_replay_from(recording, order);
    const std::string platform = folder_.parent_path().filename().string();
    if (cfg_.platform() != platform)
      ADD_FAILURE() << recording << " was recorded on \"" << cfg_.platform() << "\", not \"" << platform << "\"";
    expected_ = read_json_fixture(folder_ / "expected.json");
  }

  SystemCalls& calls() { return calls_; }
  RemockerCfg& cfg() { return cfg_; }
  const json& expected() const { return expected_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  RemockerCfg cfg_;
  UnreachableSystemCalls real_;
  RecordedSystemCalls calls_;
  json expected_;
};

// Replays the case folder into `collector` and compares its output with expected.json.
inline ::testing::AssertionResult collector_matches_case(const std::filesystem::path& folder,
                                                         const std::function<json(SystemCalls&)>& collector,
                                                         ReplayOrder order = ReplayOrder::FirstMatch) {
  ReplayCase replay(folder, order);
  auto result = json_matches(collector(replay.calls()), replay.expected());
  if (!result) result << "\n(case " << folder.string() << ")";
  return result;
}

}  // namespace holdra::testing
