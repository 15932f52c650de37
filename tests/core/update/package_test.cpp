#include "core/update/package.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/update/update.h"
#include "support/temp_dir.h"
#include "update_support.h"

namespace holdra {
namespace {

namespace fs = std::filesystem;
using testing::TarMember;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(MakePrivateDir, MadeAnewOwnerOnly) {
  const struct {
    const char* name;
    std::function<void(const testing::TempDir&)> plant;  // what is at "package" before
  } cases[] = {
      {"nothing there", [](const testing::TempDir&) {}},
      {"an old folder with files",
       [](const testing::TempDir& d) {
         d.write("package/install.sh", "old");
         fs::permissions(d / "package", fs::perms::all);
       }},
      {"a link to someone's folder",
       [](const testing::TempDir& d) {
         d.write("elsewhere/keep.txt", "keep");
         fs::create_directory_symlink(d / "elsewhere", d / "package");
       }},
      {"a plain file", [](const testing::TempDir& d) { d.write("package", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    c.plant(dir);
    make_private_dir(dir / "package");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "package")));
    EXPECT_TRUE(fs::is_empty(dir / "package"));
    EXPECT_EQ(mode_of(dir / "package"), 0700u);
    if (dir.exists("elsewhere")) {
      EXPECT_EQ(dir.read("elsewhere/keep.txt"), "keep");
    }
  }
}

TEST(ExtractPackage, PlainFilesAndFoldersOnly) {
  const struct {
    const char* name;
    std::vector<TarMember> members;
    bool refused;
  } cases[] = {
      {"files and folders",
       {{"./", "", 0755, TarMember::directory},
        {"install.sh", "#!/bin/bash\n", 0755},
        {"bin/", "", 0755, TarMember::directory},
        {"bin/agent", "binary", 04777},
        {"lib/deep/file.txt", "no folder member"}},
       false},
      {"climbs out", {{"install.sh", "x"}, {"../escaped.txt", "x"}}, true},
      {"climbs out inside", {{"bin/../../escaped.txt", "x"}}, true},
      {"absolute path", {{"/tmp/escaped.txt", "x"}}, true},
      {"symbolic link", {{"install.sh", "", 0777, TarMember::symlink, "/etc/passwd"}}, true},
      {"hard link", {{"a.txt", "x"}, {"install.sh", "", 0644, TarMember::hardlink, "a.txt"}}, true},
      {"device-like member", {{"pipe", "", 0644, TarMember::fifo}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("package.tar.gz", testing::make_tar_gz(c.members));
    make_private_dir(dir / "out");
    if (c.refused) {
      EXPECT_THROW(extract_package(dir / "package.tar.gz", dir / "out"), UpdateError);
      EXPECT_FALSE(dir.exists("escaped.txt"));
      continue;
    }
    extract_package(dir / "package.tar.gz", dir / "out");
    EXPECT_EQ(dir.read("out/install.sh"), "#!/bin/bash\n");
    EXPECT_EQ(dir.read("out/bin/agent"), "binary");
    EXPECT_EQ(dir.read("out/lib/deep/file.txt"), "no folder member");
    EXPECT_EQ(mode_of(dir / "out"), 0700u);             // "./" does not open the folder
    EXPECT_EQ(mode_of(dir / "out/bin/agent"), 0755u);   // no set-id, no write for others
    EXPECT_EQ(mode_of(dir / "out/install.sh"), 0755u);
  }
}

TEST(ExtractPackage, NotAGzipTarIsRefused) {
  testing::TempDir dir;
  dir.write("package.tar.gz", "this is not an archive");
  make_private_dir(dir / "out");
  EXPECT_THROW(extract_package(dir / "package.tar.gz", dir / "out"), UpdateError);
  EXPECT_THROW(extract_package(dir / "missing.tar.gz", dir / "out"), UpdateError);
}

}  // namespace
}  // namespace holdra
