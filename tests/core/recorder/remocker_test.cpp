#include "core/recorder/remocker.h"

#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/platform.h"
#include "core/base/value_guard.h"
#include "core/recorder/record_codec.h"
#include "core/base/system_calls.h"
#include "core/recorder/recorded_system_calls.h"
#include "support/log_capture.h"
#include "support/replay_case.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view CALL = "linux.command.run";

std::function<json()> returns(json value) {
  return [value] { return value; };
}
template <class E>
std::function<json()> throws(E error) {
  return [error]() -> json { throw error; };
}
std::function<json()> must_not_run() {
  return []() -> json {
    ADD_FAILURE() << "the real operation ran during a replay";
    return "real";
  };
}

json argv(std::initializer_list<const char*> words) {
  json args = json::array();
  for (const char* w : words) args.push_back(w);
  return json::array({args});
}

// What a replayed call must give: a result, or a failure of a stored kind.
struct Expect {
  json result = nullptr;
  std::string raises = {};  // stored kind name; empty: no failure
  std::string message = {};
  int warnings = 0;
  std::string warning_has = {};
};

struct Recorded {
  json args;
  json kwargs;
  std::function<json()> real;
};

struct Replayed {
  json args;
  json kwargs;
  Expect expect;
};

struct ReplayCase {
  std::string label;
  std::vector<Recorded> recorded;
  ReplayOrder order;
  std::vector<Replayed> replayed;
};

class Remocker : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::LogCapture logs_;
  std::filesystem::path file_ = dir_ / "record.json";
};

TEST_F(Remocker, ReplayAnswersFromTheRecordingMadeBefore) {
  const json ps = argv({"ps", "-eo", "pid,comm"});
  const json df = argv({"df", "-k"});
  const json no_kwargs = json::object();
  const json kw = json::parse(R"({"env": {"LANG": "C", "TZ": "UTC"}, "timeout_ms": 500})");
  const json kw_reordered = json::parse(R"({"timeout_ms": 500, "env": {"TZ": "UTC", "LANG": "C"}})");
  const json kw_other = json::parse(R"({"timeout_ms": 500, "env": {"TZ": "UTC", "LANG": "en_US"}})");

  const std::vector<ReplayCase> cases = {
      {"a call recorded twice replays its first outcome every time",
       {{ps, no_kwargs, returns("sample 1")}, {ps, no_kwargs, returns("sample 2")}},
       ReplayOrder::FirstMatch,
       {{ps, no_kwargs, {"sample 1"}}, {ps, no_kwargs, {"sample 1"}}, {ps, no_kwargs, {"sample 1"}}}},
      {"ordered replay serves successive outcomes, then repeats the last",
       {{ps, no_kwargs, returns("sample 1")},
        {df, no_kwargs, returns("disks")},
        {ps, no_kwargs, returns("sample 2")},
        {ps, no_kwargs, returns("sample 3")}},
       ReplayOrder::Ordered,
       {{ps, no_kwargs, {"sample 1"}},
        {ps, no_kwargs, {"sample 2"}},
        {df, no_kwargs, {"disks"}},
        {ps, no_kwargs, {"sample 3"}},
        {ps, no_kwargs, {"sample 3"}},
        {df, no_kwargs, {"disks"}}}},
      {"ordered replay serves a service that stops answering mid-run",
       {{ps, no_kwargs, returns("up")}, {ps, no_kwargs, throws(WmiError("RPC server unavailable", -2147023174))}},
       ReplayOrder::Ordered,
       {{ps, no_kwargs, {"up"}},
        {ps, no_kwargs, {nullptr, "WmiError", "RPC server unavailable", 1, "Original call raised"}},
        {ps, no_kwargs, {nullptr, "WmiError", "RPC server unavailable", 1}}}},
      {"a failure is raised again as its kind with its text",
       {{ps, no_kwargs, throws(FileError("Cannot read /proc/1/stat: Permission denied"))},
        {df, no_kwargs, throws(std::runtime_error("df crashed"))}},
       ReplayOrder::FirstMatch,
       {{ps, no_kwargs, {nullptr, "FileError", "Cannot read /proc/1/stat: Permission denied", 1}},
        {df, no_kwargs, {nullptr, "runtime_error", "df crashed", 1}}}},
      {"an unrecorded call gives null and one warning",
       {{ps, no_kwargs, returns("sample")}},
       ReplayOrder::FirstMatch,
       {{df, no_kwargs, {nullptr, "", "", 1, "No result found for linux.command.run"}},
        {ps, kw, {nullptr, "", "", 1}}}},
      {"arguments in another key order match through the content hash, with a warning",
       {{ps, kw, returns("hashed")}},
       ReplayOrder::FirstMatch,
       {{ps, kw, {"hashed"}},
        {ps, kw_reordered, {"hashed", "", "", 1, "found by content hash"}},
        {ps, kw_other, {nullptr, "", "", 1}}}},
      {"an equal recording wins over an earlier one that only hashes the same",
       {{ps, kw_reordered, returns("by hash")}, {ps, kw, returns("equal")}},
       ReplayOrder::FirstMatch,
       {{ps, kw, {"equal"}}, {ps, kw_reordered, {"by hash"}}}},
      {"results of every JSON kind",
       {{argv({"a"}), no_kwargs, returns(json::parse(R"({"exit_code": 0, "stdout": "x", "stderr": ""})"))},
        {argv({"b"}), no_kwargs, returns(json::binary({0, 255}))},
        {argv({"c"}), no_kwargs, returns(std::string("\xFF\xFE raw", 6))},
        {argv({"d"}), no_kwargs, returns(nullptr)}},
       ReplayOrder::FirstMatch,
       {{argv({"a"}), no_kwargs, {json::parse(R"({"exit_code": 0, "stdout": "x", "stderr": ""})")}},
        {argv({"b"}), no_kwargs, {json::binary({0, 255})}},
        {argv({"c"}), no_kwargs, {std::string("\xFF\xFE raw", 6)}},
        {argv({"d"}), no_kwargs, {nullptr}}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      RemockerCfg recorder;
      recorder.set_record_to(file_);
      for (const auto& r : c.recorded) {
        try {
          recorder.call(CALL, r.args, r.kwargs, r.real);
        } catch (const std::exception&) {
        }
      }
      recorder.flush_record();
    }
    RemockerCfg cfg;
    cfg.set_replay_from(file_, c.order);
    for (const auto& step : c.replayed) {
      SCOPED_TRACE(json_text(step.args) + " " + json_text(step.kwargs));
      const int warnings_before = logs_.count(LogLevel::WARNING);
      const std::string logged_before = logs_.text();
      json got = "not set";
      std::optional<StoredException> failure;
      try {
        got = cfg.call(CALL, step.args, step.kwargs, must_not_run());
      } catch (...) {
        failure = StoredException::capture(std::current_exception());
      }
      if (step.expect.raises.empty()) {
        EXPECT_FALSE(failure) << failure->message();
        EXPECT_EQ(got, step.expect.result);
      } else {
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind(), step.expect.raises);
        EXPECT_EQ(failure->message(), step.expect.message);
      }
      EXPECT_EQ(logs_.count(LogLevel::WARNING) - warnings_before, step.expect.warnings);
      EXPECT_THAT(logs_.text().substr(logged_before.size()), HasSubstr(step.expect.warning_has));
    }
  }
}

TEST_F(Remocker, HashMatchWarningShowsBothArgumentPairs) {
  RemockerCfg cfg;
  cfg.set_mode(RemockerMode::Replay);
  cfg[CALL].push_back({json::array({json::parse(R"({"a": 1, "b": 2})")}), json::object(), json("found")});
  EXPECT_EQ(cfg.call(CALL, json::array({json::parse(R"({"b": 2, "a": 1})")}), json::object(), must_not_run()), "found");
  EXPECT_THAT(logs_.text(), HasSubstr("recorded ([{\"a\":1,\"b\":2}], {}), called with ([{\"b\":2,\"a\":1}], {})"));
}

TEST_F(Remocker, ModesDecideWhetherTheRealOperationRunsAndIsRecorded) {
  struct Case {
    RemockerMode mode;
    bool runs;
    bool records;
  };
  for (const auto& c : {Case{RemockerMode::Normal, true, false}, Case{RemockerMode::Record, true, true},
                        Case{RemockerMode::Replay, false, false}}) {
    SCOPED_TRACE(mode_name(c.mode));
    RemockerCfg cfg(std::nullopt, c.mode);
    int runs = 0;
    const json result = cfg.call(CALL, argv({"id"}), json::object(), [&] {
      ++runs;
      return json("uid=0");
    });
    EXPECT_EQ(runs, c.runs ? 1 : 0);
    EXPECT_EQ(result, c.runs ? json("uid=0") : json(nullptr));

    // A failure of the real operation reaches the caller unchanged.
    if (c.runs) {
      EXPECT_THROW(cfg.call(CALL, argv({"false"}), json::object(), throws(WmiError("denied", 5))), WmiError);
      try {
        cfg.call(CALL, argv({"false"}), json::object(), throws(WmiError("denied", 5)));
      } catch (const WmiError& e) {
        EXPECT_EQ(typeid(e), typeid(WmiError));
        EXPECT_EQ(e.hresult(), 5);
      }
    }
    EXPECT_EQ(cfg.record()[std::string(CALL)].size(), c.records ? 3u : 0u);
  }
}

TEST_F(Remocker, RecordingLogsEachResult) {
  RemockerCfg cfg;
  cfg.set_record_to(file_);
  cfg.call(CALL, argv({"uname", "-r"}), json::object(), returns("6.1.0"));
  EXPECT_THAT(logs_.text(), HasSubstr("Recording result for linux.command.run([[\"uname\",\"-r\"]], {}) = \"6.1.0\""));
  EXPECT_FALSE(std::filesystem::exists(file_)) << "nothing is written before flush_record";
}

TEST_F(Remocker, RecordFlushReplayRoundTripThroughTheFile) {
  dir_.write("os-release", "NAME=\"Debian GNU/Linux\"\n");
  RemockerCfg recorder;
  recorder.set_record_to(file_);
  recorder.call("linux.file.read", json::array({"/etc/hostname"}), json::object(), returns("box\n"));
  try {
    recorder.call("linux.file.stat", json::array({"/nope"}), json::object(), throws(FileError("Cannot stat /nope")));
  } catch (const FileError&) {
  }
  recorder.open_file(dir_ / "os-release");
  recorder.call("linux.dmi.read", json::array({json::binary({0, 1, 2, 255})}), json::object(),
                returns(json::binary({'_', 'S', 'M', '_', 0})));
  recorder.call("linux.command.run", argv({"lsblk"}), json::object(),
                returns({{"exit_code", 0}, {"stdout", std::string("sd\xE1", 3)}, {"stderr", ""}}));
  recorder.call("linux.file.read", json::array({"/etc/hostname"}), json::object(), returns("other\n"));
  recorder.flush_record();

  const json document = json::parse(read_whole_file(file_));
  EXPECT_EQ(document["platform"], current_platform());
  std::vector<std::string> order;
  for (const auto& entry : document["calls"]) order.push_back(entry["call"]);
  EXPECT_EQ(order, (std::vector<std::string>{"linux.file.read", "linux.file.stat", "remocker.hardcoded.open",
                                             "linux.dmi.read", "linux.command.run", "linux.file.read"}));
  EXPECT_EQ(document["calls"][1]["error"], json::parse(R"({"kind": "FileError", "message": "Cannot stat /nope"})"));
  EXPECT_EQ(document["calls"][2]["file"], "NAME=\"Debian GNU/Linux\"\n");
  EXPECT_EQ(document["calls"][3]["result"], json::parse(R"({"$bytes": "X1NNXwA="})"));

  RemockerCfg replay;
  replay.set_replay_from(file_);
  EXPECT_EQ(replay.to_record_json(), recorder.to_record_json());
  EXPECT_EQ(replay.call("linux.dmi.read", json::array({json::binary({0, 1, 2, 255})}), json::object(), must_not_run()),
            json::binary({'_', 'S', 'M', '_', 0}));
  EXPECT_EQ(replay.call("linux.command.run", argv({"lsblk"}), json::object(), must_not_run())["stdout"],
            std::string("sd\xE1", 3));
  EXPECT_EQ(replay.open_file(dir_ / "os-release"), "NAME=\"Debian GNU/Linux\"\n");
  EXPECT_THROW(replay.call("linux.file.stat", json::array({"/nope"}), json::object(), must_not_run()), FileError);

  // Flushing what was loaded writes the same file again.
  const std::string first = read_whole_file(file_);
  replay.flush_record();
  EXPECT_EQ(read_whole_file(file_), first);
}

TEST_F(Remocker, RecordedFileReads) {
  dir_.write("meminfo", "MemTotal: 1024 kB\n");
  const auto present = dir_ / "meminfo";
  const auto missing = dir_ / "missing";
  const json present_args = json::array({present.string()});

  RemockerCfg cfg;
  cfg.set_record_to(file_);
  EXPECT_EQ(cfg.open_file(present), "MemTotal: 1024 kB\n");
  std::string missing_text;
  try {
    cfg.open_file(missing);
  } catch (const FileError& e) {
    missing_text = e.what();
  }
  EXPECT_THAT(missing_text, HasSubstr("No such file or directory"));
  EXPECT_THAT(logs_.text(), HasSubstr("Recording exception " + missing_text + " to remocker.hardcoded.open"));
  // A plain result stored under the file-read name, as a hand-edited recording could hold.
  cfg[HARDCODED_OPEN_CALL].push_back({json::array({"/etc/plain"}), json::object(), json("plain text")});
  cfg.flush_record();

  RemockerCfg replay;
  replay.set_replay_from(file_);
  EXPECT_EQ(replay.open_file(present), "MemTotal: 1024 kB\n");

  struct Case {
    std::filesystem::path path;
    std::string kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {missing, "FileError", missing_text},
      {"/etc/plain", "ReplayError", "Expected a StoredFileOpen object, \"plain text\" found"},
      {"/never/recorded", "ReplayError", "Expected a StoredFileOpen object, null found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      replay.open_file(c.path);
      ADD_FAILURE() << "no failure";
    } catch (...) {
      const auto failure = StoredException::capture(std::current_exception());
      EXPECT_EQ(failure.kind(), c.kind);
      EXPECT_EQ(failure.message(), c.message);
    }
  }
}

TEST_F(Remocker, RecordFilesThatCannotServe) {
  struct Case {
    std::string label;
    std::optional<std::string> content;  // nothing: no file
    bool fails;                          // set_replay_from throws FileError
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, true, "Couldnt load record from " + file_.string() + ", error: Cannot read "},
      {"not JSON", "{\"calls\": [", true, "Couldnt load record from " + file_.string() + ", error: "},
      {"a number beyond a double", R"({"calls": [{"call": "x", "result": -1e999}]})", true,
       "Couldnt load record from " + file_.string() + ", error: "},
      {"nested past the limit", std::string(100, '[') + std::string(100, ']'), true,
       "nests objects and arrays deeper than"},
      {"a list", "[]", false, "Record is not a dict, overwriting"},
      {"no calls", R"({"platform": "linux"})", false, "Record is not a dict, overwriting"},
      {"a call without a name", R"({"calls": [{"args": [], "result": 1}]})", false, "Record is not a dict"},
      {"two outcomes", R"({"calls": [{"call": "x", "result": 1, "error": {"kind": "FileError", "message": "m"}}]})",
       false, "Record is not a dict"},
      {"a bad failure", R"({"calls": [{"call": "x", "error": {"message": "m"}}]})", false, "Record is not a dict"},
      {"a file read that is not text", R"({"calls": [{"call": "remocker.hardcoded.open", "file": 3}]})", false,
       "Record is not a dict"},
      {"args not a list", R"({"calls": [{"call": "x", "args": "a", "result": 1}]})", false, "Record is not a dict"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(file_);
    if (c.content) dir_.write("record.json", *c.content);
    const std::size_t logged_before = logs_.text().size();
    RemockerCfg cfg;
    if (c.fails) {
      EXPECT_THROW(cfg.set_replay_from(file_), FileError);
    } else {
      EXPECT_NO_THROW(cfg.set_replay_from(file_));
      EXPECT_TRUE(cfg.has_record());
      EXPECT_TRUE(cfg.record().empty());
    }
    const std::string logged = logs_.text().substr(logged_before);
    EXPECT_THAT(logged, HasSubstr("Loading record from " + file_.string()));
    EXPECT_THAT(logged, HasSubstr(c.logged));
  }
}

TEST_F(Remocker, HandWrittenRecordingsNeedOnlyTheCallAndItsOutcome) {
  dir_.write("record.json", R"({"platform": "windows", "calls": [
      {"call": "windows.file.read", "result": "hello"},
      {"call": "windows.file.read", "args": ["C:\\boot.ini"], "result": "[boot loader]"}]})");
  RemockerCfg cfg;
  cfg.set_replay_from(file_);
  EXPECT_EQ(cfg.platform(), "windows");
  EXPECT_EQ(cfg.call("windows.file.read", json::array(), json::object(), must_not_run()), "hello");

  // The operations layer names its calls after the recording's platform.
  testing::UnreachableSystemCalls host;
  RecordedSystemCalls calls(host, cfg);
  EXPECT_EQ(calls.platform(), "windows");
  EXPECT_EQ(CommonCalls(calls).read_file("C:\\boot.ini"), "[boot loader]");
}

TEST_F(Remocker, LookupLoadsTheRecordOnFirstUse) {
  dir_.write("record.json", R"({"calls": [{"call": "linux.path.glob", "args": ["/sys/block/*"],
                                           "result": ["/sys/block/sda"]}]})");
  RemockerCfg cfg(file_, RemockerMode::Replay);
  EXPECT_FALSE(cfg.has_record());
  ASSERT_EQ(cfg["linux.path.glob"].size(), 1u);
  EXPECT_EQ(std::get<json>(cfg["linux.path.glob"][0].outcome), json::array({"/sys/block/sda"}));
  EXPECT_TRUE(cfg["linux.unknown"].empty());
  EXPECT_EQ(cfg.record().count("linux.unknown"), 1u);
}

TEST_F(Remocker, ARecordingStartsEmptyWhateverTheFileHolds) {
  const std::string old_run = R"({"calls": [{"call": "linux.command.run", "args": [["id"]], "result": "old"}]})";
  for (bool file_exists : {true, false}) {
    SCOPED_TRACE(file_exists ? "an earlier recording" : "no file yet");
    std::filesystem::remove(file_);
    if (file_exists) dir_.write("record.json", old_run);
    RemockerCfg cfg(file_, RemockerMode::Record);
    EXPECT_EQ(cfg.call(CALL, argv({"id"}), json::object(), returns("new")), "new");
    cfg.flush_record();
    const json calls = json::parse(read_whole_file(file_))["calls"];
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["result"], "new");
  }
}

TEST_F(Remocker, FlushingBeforeTheRecordIsLoadedKeepsTheFile) {
  const std::string recording = R"({"calls": [{"call": "linux.command.run", "args": [["id"]], "result": "uid=0"}]})";
  dir_.write("record.json", recording);
  RemockerCfg cfg(file_, RemockerMode::Replay);
  cfg.flush_record();
  EXPECT_EQ(RemockerCfg::from_record_json(json::parse(read_whole_file(file_))).first.at(std::string(CALL)).size(), 1u);
}

TEST_F(Remocker, ConfigurationsWithoutAFile) {
  RemockerCfg cfg;
  EXPECT_EQ(cfg.mode(), RemockerMode::Normal);
  EXPECT_FALSE(cfg.file());
  EXPECT_TRUE(cfg[CALL].empty());  // loads an empty record
  EXPECT_THROW(cfg.flush_record(), FileError);
}

TEST_F(Remocker, FlushIntoAMissingDirectoryFails) {
  RemockerCfg cfg;
  cfg.set_record_to(dir_ / "no" / "such" / "dir" / "record.json");
  EXPECT_THROW(cfg.flush_record(), FileError);
  EXPECT_THAT(logs_.text(), HasSubstr("Flushing record to " + (dir_ / "no").string()));
}

TEST_F(Remocker, ResetAndUpdate) {
  RemockerCfg cfg;
  cfg.set_record_to(file_);
  cfg.call(CALL, argv({"uptime"}), json::object(), returns("up 3 days"));
  cfg.call(CALL, argv({"uptime"}), json::object(), returns("up 4 days"));
  cfg.flush_record();

  cfg.update_result(CALL, [](const RecordedCall& call) {
    RecordedCall changed = call;
    changed.outcome = "redacted " + std::get<json>(call.outcome).get<std::string>();
    return changed;
  });
  EXPECT_THAT(logs_.text(), HasSubstr("Updating linux.command.run"));
  EXPECT_FALSE(cfg.file()) << "the file no longer matches the record";
  const auto calls = cfg.record()[std::string(CALL)];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(std::get<json>(calls[1].outcome), "redacted up 4 days");

  cfg.update_result("linux.not.called", [](const RecordedCall& call) { return call; });
  EXPECT_THAT(logs_.text(), HasSubstr("WARNING - linux.not.called was not present"));
  EXPECT_EQ(cfg.record().count("linux.not.called"), 1u);

  cfg.reset_record();
  EXPECT_THAT(logs_.text(), HasSubstr("Resetting record"));
  EXPECT_TRUE(cfg.record().empty());
  EXPECT_TRUE(cfg.has_record());

  // Without a record held nothing is rewritten and the file is kept.
  RemockerCfg unloaded(file_, RemockerMode::Replay);
  unloaded.update_result(CALL, [](const RecordedCall& call) { return call; });
  EXPECT_EQ(unloaded.file(), file_);
  EXPECT_EQ(unloaded[CALL].size(), 2u);
}

TEST(RemockerModes, NamesAndBack) {
  for (auto mode : {RemockerMode::Normal, RemockerMode::Record, RemockerMode::Replay})
    EXPECT_EQ(mode_from_name(mode_name(mode)), mode);
  EXPECT_EQ(mode_name(RemockerMode::Normal), "normal");
  EXPECT_EQ(mode_name(RemockerMode::Record), "record");
  EXPECT_EQ(mode_name(RemockerMode::Replay), "replay");
  EXPECT_EQ(mode_from_name("Replay"), std::nullopt);
}

}  // namespace
}  // namespace holdra
