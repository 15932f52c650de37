#include "core/base/system_calls.h"
#include "core/recorder/recorded_system_calls.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/platform.h"
#include "core/recorder/record_codec.h"
#include "core/recorder/remocker.h"
#include "support/log_capture.h"
#include "support/replay_case.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using ::testing::HasSubstr;

class HostCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("a.txt", "alpha");
    dir_.write("b.txt", "bravo\n");
    dir_.write("sub/c.log", "");
    std::filesystem::create_symlink("a.txt", dir_ / "link");
    std::filesystem::create_symlink("gone.txt", dir_ / "dangling");
  }
  std::string at(std::string_view rel) const { return (dir_ / rel).string(); }

  testing::TempDir dir_;
  testing::LogCapture logs_;
  HostSystemCalls host_calls_;
  LinuxCalls host_{host_calls_};
};

// One row per operation, as a collector would ask it.
struct Operation {
  std::string call;  // the name it is recorded under
  std::function<json(LinuxCalls)> ask;
};

std::vector<Operation> operations(const std::function<std::string(std::string_view)>& at) {
  return {
      {"linux.file.read", [=](LinuxCalls s) { return s.read_file(at("a.txt")); }},
      {"linux.file.read", [=](LinuxCalls s) { return s.read_file(at("missing.txt")); }},
      {"linux.path.glob", [=](LinuxCalls s) { return s.glob(at("*.txt")); }},
      {"linux.path.glob", [=](LinuxCalls s) { return s.glob(at("*.none")); }},
      {"linux.file.exists", [=](LinuxCalls s) { return s.exists(at("link")); }},
      {"linux.file.exists", [=](LinuxCalls s) { return s.exists(at("dangling")); }},
      {"linux.file.is_file", [=](LinuxCalls s) { return s.is_file(at("sub")); }},
      {"linux.file.is_dir", [=](LinuxCalls s) { return s.is_dir(at("sub")); }},
      {"linux.file.stat", [=](LinuxCalls s) { return s.stat(at("b.txt")); }},
      {"linux.file.stat", [=](LinuxCalls s) { return s.stat(at("missing.txt")); }},
      {"linux.file.readlink", [=](LinuxCalls s) { return s.read_link(at("link")); }},
      {"linux.users.all", [](LinuxCalls s) { return s.all_users(); }},
      {"linux.groups.all", [](LinuxCalls s) { return s.all_groups(); }},
      {"linux.groups.by_id", [](LinuxCalls s) { return s.group_by_id(0); }},
      {"linux.network.interfaces", [](LinuxCalls s) { return s.interface_addresses(); }},
      {"linux.command.run",
       [](LinuxCalls s) {
         return s.run_command({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
       }},
      {"linux.command.run", [](LinuxCalls s) { return s.run_command({"/nonexistent/program"}); }},
      {"linux.command.shell", [](LinuxCalls s) { return s.run_shell("echo shell", std::chrono::seconds(30)); }},
      {"linux.network.ipv4_address", [](LinuxCalls s) { return s.interface_ipv4_address("lo"); }},
      {"linux.network.ipv4_netmask", [](LinuxCalls s) { return s.interface_ipv4_netmask("nonexistent0"); }},
      {"linux.host.uname", [](LinuxCalls s) { return s.uname(); }},
      {"linux.host.fqdn", [](LinuxCalls s) { return s.fqdn(); }},
      {"linux.users.current", [](LinuxCalls s) { return s.login_user(); }},
      {"linux.process.language", [](LinuxCalls s) { return s.locale_language(); }},
      {"linux.users.logged_in", [](LinuxCalls s) { return s.logged_in_users(); }},
      {"linux.host.name", [](LinuxCalls s) { return s.hostname(); }},
  };
}

// The answer to one operation: its result, or its failure as it would be stored.
json answer(const Operation& op, SystemCalls& calls) {
  try {
    return {{"result", op.ask(calls)}};
  } catch (...) {
    return {{"error", StoredException::capture(std::current_exception()).to_json()}};
  }
}

TEST_F(HostCalls, FilesAndPaths) {
  struct Case {
    std::string label;
    std::function<json()> ask;
    json expected;
  };
  const std::vector<Case> cases = {
      {"read", [&] { return host_.read_file(at("b.txt")); }, "bravo\n"},
      {"read an empty file", [&] { return host_.read_file(at("sub/c.log")); }, ""},
      {"read a /proc file whose size shows as 0", [&] { return json(host_.read_file("/proc/self/stat").empty()); },
       false},
      {"glob sorted", [&] { return host_.glob(at("*.txt")); }, json::array({at("a.txt"), at("b.txt")})},
      {"glob into folders", [&] { return host_.glob(at("*/*.log")); }, json::array({at("sub/c.log")})},
      {"glob without match", [&] { return host_.glob(at("*.none")); }, json::array()},
      {"glob in a missing folder", [&] { return host_.glob(at("nowhere/*")); }, json::array()},
      {"exists", [&] { return host_.exists(at("a.txt")); }, true},
      {"exists through a link", [&] { return host_.exists(at("link")); }, true},
      {"a dangling link does not exist", [&] { return host_.exists(at("dangling")); }, false},
      {"is_file", [&] { return host_.is_file(at("a.txt")); }, true},
      {"a folder is not a file", [&] { return host_.is_file(at("sub")); }, false},
      {"is_dir", [&] { return host_.is_dir(at("sub")); }, true},
      {"a file is not a folder", [&] { return host_.is_dir(at("a.txt")); }, false},
      {"stat size", [&] { return host_.stat(at("b.txt"))["size"]; }, 6},
      {"stat mode", [&] { return S_ISREG(host_.stat(at("b.txt"))["mode"].get<int>()); }, true},
      {"stat follows links", [&] { return host_.stat(at("link"))["size"]; }, 5},
      {"readlink", [&] { return host_.read_link(at("link")); }, "a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ask(), c.expected) << c.label;

  const auto mtime = host_.stat(at("b.txt"))["mtime"];
  ASSERT_TRUE(mtime.is_number_float());
  EXPECT_NEAR(mtime.get<double>(),
              std::chrono::duration<double>(
                  std::chrono::file_clock::to_sys(std::filesystem::last_write_time(dir_ / "b.txt")).time_since_epoch())
                  .count(),
              1e-6);
}

TEST_F(HostCalls, FailuresNameTheFileAndTheReason) {
  struct Case {
    std::function<json()> ask;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { return host_.read_file(at("missing.txt")); }, "Cannot read " + at("missing.txt") + ": No such file"},
      {[&] { return host_.read_file(at("sub")); }, "Cannot read " + at("sub") + ": Is a directory"},
      {[&] { return host_.stat(at("missing.txt")); }, "Cannot stat " + at("missing.txt") + ": No such file"},
      {[&] { return host_.read_link(at("a.txt")); }, "Cannot read the link " + at("a.txt") + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    try {
      c.ask();
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const FileError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST_F(HostCalls, Commands) {
  const json ran = host_.run_command({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(ran, json::parse(R"({"exit_code": 3, "stdout": "out", "stderr": "err"})"));
  EXPECT_EQ(host_.run_shell("echo $((6 * 7))")["stdout"], "42\n");
  EXPECT_THROW(host_.run_command({"/nonexistent/program"}), HoldraError);
}

TEST_F(HostCalls, UserAndGroupDatabases) {
  const json users = host_.all_users();
  const auto root = std::find_if(users.begin(), users.end(), [](const json& u) { return u["uid"] == 0; });
  ASSERT_NE(root, users.end());
  EXPECT_EQ((*root)["name"], "root");
  for (const char* key : {"name", "uid", "gid", "gecos", "home", "shell"}) EXPECT_TRUE(root->contains(key)) << key;

  const json groups = host_.all_groups();
  std::int64_t highest = 0;
  for (const auto& g : groups) highest = std::max(highest, g["gid"].get<std::int64_t>());
  const auto wheel = std::find_if(groups.begin(), groups.end(), [](const json& g) { return g["gid"] == 0; });
  ASSERT_NE(wheel, groups.end());
  EXPECT_EQ(host_.group_by_id(0), *wheel);
  EXPECT_EQ(host_.group_by_id(static_cast<std::int64_t>(getgid()))["gid"], getgid());
  EXPECT_EQ(host_.group_by_id(highest + 12345), nullptr);
  EXPECT_EQ(host_.group_by_id(-1), nullptr);
}

TEST_F(HostCalls, InterfaceAddresses) {
  const json rows = host_.interface_addresses();
  const auto loopback = std::find_if(
      rows.begin(), rows.end(), [](const json& r) { return r["family"] == "ipv4" && r["address"] == "127.0.0.1"; });
  if (loopback == rows.end()) GTEST_SKIP() << "no IPv4 loopback address here";
  EXPECT_EQ((*loopback)["netmask"], "255.0.0.0");
  for (const auto& row : rows) {
    for (const char* key : {"name", "family", "address", "netmask", "mac"}) EXPECT_TRUE(row.contains(key)) << key;
    if (row["family"] == "link") {
      EXPECT_EQ(row["address"], row["mac"]);
      EXPECT_THAT(row["mac"].get<std::string>(), ::testing::MatchesRegex("([0-9a-f]{2}:)*[0-9a-f]{2}"));
    }
  }
}

TEST_F(HostCalls, InterfaceIpv4Requests) {
  const json rows = host_.interface_addresses();
  const bool loopback = std::any_of(rows.begin(), rows.end(), [](const json& r) {
    return r["name"] == "lo" && r["family"] == "ipv4" && r["address"] == "127.0.0.1";
  });
  if (!loopback) GTEST_SKIP() << "no IPv4 loopback interface named lo here";
  EXPECT_EQ(host_.interface_ipv4_address("lo"), "127.0.0.1");
  EXPECT_EQ(host_.interface_ipv4_netmask("lo"), "255.0.0.0");
  EXPECT_THROW(host_.interface_ipv4_address("nonexistent0"), HoldraError);
  EXPECT_THROW(host_.interface_ipv4_netmask("nonexistent0"), HoldraError);
  // A name longer than the kernel allows is cut, never overflows the request.
  EXPECT_THROW(host_.interface_ipv4_address(std::string(300, 'x')), HoldraError);
}

TEST_F(HostCalls, HostFacts) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  const json system = host_.uname();
  EXPECT_EQ(system["sysname"], names.sysname);
  EXPECT_EQ(system["nodename"], names.nodename);
  EXPECT_EQ(system["release"], names.release);
  EXPECT_EQ(system["machine"], names.machine);
  EXPECT_EQ(system["libc"], libc_description());

  // The resolver's qualified name when it has a dot, else the bare host name.
  const std::string fqdn = host_.fqdn().get<std::string>();
  EXPECT_TRUE(fqdn == names.nodename || fqdn.find('.') != std::string::npos) << fqdn;

  EXPECT_EQ(host_.login_user(), current_user());
  EXPECT_EQ(host_.locale_language(), current_lang());

  const json sessions = host_.logged_in_users();
  ASSERT_TRUE(sessions.is_array());
  for (const auto& s : sessions) {
    for (const char* key : {"name", "terminal", "host"}) EXPECT_TRUE(s[key].is_string()) << key;
    EXPECT_TRUE(s["started"].is_number());
  }
}

TEST_F(HostCalls, EveryOperationIsRecordedAndReplayedWithoutTheSystem) {
  const auto file = dir_ / "calls.json";
  const auto ops = operations([this](std::string_view rel) { return at(rel); });

  RemockerCfg recording;
  recording.set_record_to(file);
  RecordedSystemCalls recorder(host_calls_, recording);
  EXPECT_EQ(recorder.platform(), host_.platform());
  std::vector<json> recorded;
  for (const auto& op : ops) recorded.push_back(answer(op, recorder));
  recording.flush_record();

  // What the collectors asked, in order, under the operations' names.
  const json document = json::parse(read_whole_file(file));
  ASSERT_EQ(document["calls"].size(), ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(document["calls"][i]["call"], ops[i].call);
  EXPECT_EQ(document["calls"][17]["kwargs"], json::parse(R"({"timeout_ms": 30000})"));

  RemockerCfg replaying;
  replaying.set_replay_from(file);
  testing::UnreachableSystemCalls nothing;
  RecordedSystemCalls replay(nothing, replaying);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(ops[i].call);
    EXPECT_EQ(answer(ops[i], replay), recorded[i]);
  }
  EXPECT_THAT(recorded[1].dump(), HasSubstr("FileError"));
  EXPECT_THAT(recorded[16].dump(), HasSubstr("error"));
  // the netmask of an interface that does not exist fails, and the failure is recorded
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (ops[i].call == "linux.network.ipv4_netmask") {
      EXPECT_THAT(recorded[i].dump(), HasSubstr("HoldraError"));
    }
  }
}

TEST_F(HostCalls, NormalModePassesThrough) {
  RemockerCfg cfg;
  RecordedSystemCalls recorded(host_calls_, cfg);
  LinuxCalls calls(recorded);
  EXPECT_EQ(calls.read_file(at("a.txt")), "alpha");
  EXPECT_THROW(calls.read_file(at("missing.txt")), FileError);
  EXPECT_TRUE(cfg.record().empty());
}

// The host checks what a recording or a caller hands it, whatever the operation.
TEST_F(HostCalls, UnknownOperationsAndMalformedArgumentsAreErrors) {
  struct Case {
    std::string operation;
    json args;
  };
  const std::vector<Case> malformed = {
      {"file.read", json::array()},
      {"file.read", json::array({42})},
      {"command.run", json::array({"ls"})},
      {"command.run", json::array({json::array()})},
      {"command.run", json::array({json::array({"ls", 1})})},
      {"groups.by_id", json::array({"0"})},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.operation + " " + c.args.dump());
    EXPECT_THROW(host_calls_.call(c.operation, c.args, json::object()), HoldraError);
  }
  EXPECT_THROW(host_calls_.call("registry.open", json::array(), json::object()), UnknownOperationError);
  // A time limit comes as a named argument and is honoured.
  const json killed = host_calls_.call("command.run", json::array({json::array({"sleep", "5"})}),
                                       json{{"timeout_ms", 50}});
  EXPECT_EQ(killed["exit_code"], -1);
}

}  // namespace
}  // namespace holdra
