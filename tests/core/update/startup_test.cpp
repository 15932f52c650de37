#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/server/test_servers.h"
#include "core/update/update.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const auto& l : lines) {
    if (l == line) return true;
  }
  return false;
}

TEST(InstallerFileName, LastSegmentOfAnAcceptedKind) {
  const std::vector<std::string_view> windows = {".msi", ".exe"};
  const std::vector<std::string_view> unix_like = {".tar.gz", ".tgz"};
  const struct {
    const char* name;
    const char* url;
    const std::vector<std::string_view>& extensions;
    std::optional<std::string> expected;  // none: refused
  } cases[] = {
      {"plain", "https://cdn.test/a/b/agent_6.2.1.msi", windows, "agent_6.2.1.msi"},
      {"query and fragment dropped", "https://cdn.test/agent.tar.gz?sig=x/y.exe#frag", unix_like, "agent.tar.gz"},
      {"extension without case", "https://cdn.test/SETUP.EXE", windows, "SETUP.EXE"},
      {"tgz", "http://h/x.tgz", unix_like, "x.tgz"},
      {"kind of another platform", "https://cdn.test/agent.tar.gz", windows, std::nullopt},
      {"unknown kind", "https://cdn.test/agent.sh", unix_like, std::nullopt},
      {"no name", "https://cdn.test/updates/", windows, std::nullopt},
      {"backslash", "https://cdn.test/..%5C..\\evil.msi", windows, std::nullopt},
      {"dot dot", "https://cdn.test/..msi", windows, std::nullopt},
      {"bare extension", "https://cdn.test/.msi", windows, std::nullopt},
      {"stream name", "https://cdn.test/a.txt:b.msi", windows, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(installer_file_name(c.url, c.extensions), *c.expected);
    } else {
      EXPECT_THROW(installer_file_name(c.url, c.extensions), UpdateError);
    }
  }
}

TEST(IsUpdateFailed, ReadsAndRemovesTheMarkers) {
  const struct {
    const char* name;
    std::vector<std::string> markers;
    std::optional<bool> failed;
    std::string line;
  } cases[] = {
      {"reached the version", {"6.2.0_6.2.1.update"}, false, "INFO - Update from 6.2.0 to 6.2.1 ok!"},
      {"still the old version", {"6.2.0_6.3.0.update"}, true, "CRITICAL - Version expected: 6.3.0 current: 6.2.1"},
      {"two markers", {"6.1.0_6.2.0.update", "6.2.0_6.2.1.update"}, std::nullopt, "DEBUG - No update pending"},
      {"none", {}, std::nullopt, "DEBUG - No update pending"},
      {"unreadable name", {"6.2.0-6.2.1.update"}, std::nullopt, "WARNING - Unreadable update marker: 6.2.0-6.2.1.update"},
      {"three parts", {"a_b_c.update"}, std::nullopt, "WARNING - Unreadable update marker: a_b_c.update"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("var/agent_6.2.1.msi", "keep");
    for (const auto& m : c.markers) dir.write("var/" + m, "");
    testing::LogCapture log("update");

    EXPECT_EQ(is_update_failed(dir.path(), "6.2.1"), c.failed);
    EXPECT_TRUE(has_line(log.lines(), c.line)) << ::testing::PrintToString(log.lines());
    for (const auto& m : c.markers) EXPECT_FALSE(dir.exists("var/" + m)) << m;
    EXPECT_TRUE(dir.exists("var/agent_6.2.1.msi"));
  }
}

TEST(IsUpdateFailed, RunningVersionFromTheVersionFile) {
  testing::TempDir dir;
  dir.write("VERSION", "6.2.1\n");
  dir.write("var/6.2.0_6.2.1.update", "");
  EXPECT_EQ(is_update_failed(dir.path()), std::optional<bool>(false));
}

TEST(DeleteOldInstallers, OnlyTheNewestStays) {
  const struct {
    const char* name;
    std::vector<std::string> files;  // oldest first
    std::string pattern;
    std::vector<std::string> kept;
  } cases[] = {
      {"three installers", {"agent_6.2.1.msi", "agent_6.1.0.msi", "lifeline_6.2.2.msi"}, "*.msi",
       {"lifeline_6.2.2.msi"}},
      {"other kinds untouched", {"b.msi", "a.msi", "log_MainThread"}, "*.msi", {"a.msi", "log_MainThread"}},
      {"one installer", {"a.msi"}, "*.msi", {"a.msi"}},
      {"other pattern", {"a.tar.gz", "b.tar.gz", "c.msi"}, "*.tar.gz", {"b.tar.gz", "c.msi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto when = fs::file_time_type::clock::now() - 10h;
    for (const auto& f : c.files) {
      dir.write("var/" + f, f);
      fs::last_write_time(dir / ("var/" + f), when);
      when += 1h;
    }
    delete_old_installers(dir.path(), c.pattern);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir / "var")) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.kept);
  }
}

TEST(DeleteOldInstallers, NoVarFolderIsNothingToDo) {
  testing::TempDir dir;
  EXPECT_NO_THROW(delete_old_installers(dir.path()));
}

}  // namespace
}  // namespace holdra
