// Files an unprivileged user may have put where the agent reads as root: only
// a regular file within the size cap is read; a link, a fifo (which must not
// block the reader), a device or a folder is refused with FileError.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "core/base/host_files.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

namespace fs = std::filesystem;

TEST(UserFile, OnlyRegularFilesWithinTheCapAreRead) {
  constexpr std::size_t CAP = 100000;
  struct Case {
    const char* name;
    std::function<fs::path(const testing::TempDir&)> make;
    std::optional<std::string> content;  // none: refused or failed with FileError naming `reason`
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"regular file", [](const testing::TempDir& d) { d.write("conf", "ad.anynet.id=7\n"); return d / "conf"; },
       "ad.anynet.id=7\n", nullptr},
      {"empty file", [](const testing::TempDir& d) { d.write("conf", ""); return d / "conf"; }, "", nullptr},
      {"exactly the cap",
       [](const testing::TempDir& d) { d.write("conf", std::string(CAP, 'x')); return d / "conf"; },
       std::string(CAP, 'x'), nullptr},
      {"link to a regular file",
       [](const testing::TempDir& d) {
         d.write("secret", "root's");
         fs::create_symlink(d / "secret", d / "conf");
         return d / "conf";
       },
       std::nullopt, "symbolic link"},
      {"fifo",
       [](const testing::TempDir& d) {
         EXPECT_EQ(::mkfifo((d / "conf").c_str(), 0600), 0);
         return d / "conf";
       },
       std::nullopt, "not a regular file"},
      {"device", [](const testing::TempDir&) { return fs::path("/dev/zero"); }, std::nullopt, "not a regular file"},
      {"folder",
       [](const testing::TempDir& d) {
         fs::create_directory(d / "conf");
         return d / "conf";
       },
       std::nullopt, "not a regular file"},
      {"larger than the cap (sparse)",
       [](const testing::TempDir& d) {
         d.write("conf", "");
         fs::resize_file(d / "conf", std::uintmax_t{1} << 40);
         return d / "conf";
       },
       std::nullopt, "larger than 100000 bytes"},
      {"one byte over the cap",
       [](const testing::TempDir& d) { d.write("conf", std::string(CAP + 1, 'x')); return d / "conf"; },
       std::nullopt, "larger than 100000 bytes"},
      {"missing", [](const testing::TempDir& d) { return d / "conf"; }, std::nullopt, "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = c.make(dir);
    if (c.content) {
      EXPECT_EQ(read_user_file(path, CAP), *c.content);
      continue;
    }
    try {
      read_user_file(path, CAP);
      ADD_FAILURE() << "read";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace holdra
