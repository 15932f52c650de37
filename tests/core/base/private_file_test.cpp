// Owner-only files and folders: write_file_atomically with an explicit mode,
// the state files, and create_private_directory, whatever the umask and
// whatever was there before.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "core/base/host_files.h"
#include "core/base/json_file.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

TEST(PrivateFile, ModeIsExactWhateverTheUmaskAndThePreviousFile) {
  struct Case {
    ::mode_t umask;
    std::optional<::mode_t> existing;  // mode of a file already there
  };
  const std::vector<Case> cases = {{0, std::nullopt}, {022, std::nullopt}, {077, std::nullopt},
                                   {0, 0644},         {0, 0666},           {027, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " existing "
                                    << (c.existing ? *c.existing : 0));
    testing::TempDir dir;
    const auto path = dir / "secret";
    if (c.existing) {
      dir.write("secret", "old");
      ASSERT_EQ(::chmod(path.c_str(), *c.existing), 0);
    }
    const ::mode_t saved = ::umask(c.umask);
    write_file_atomically(path, "new", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir.read("secret"), "new");
  }
}

::mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every file a state-file write leaves (P, P.bkp, the rotated P.1) is
// owner-only; files that were there with other modes are still read first.
TEST(PrivateFile, StateFilesAreOwnerOnly) {
  struct Case {
    ::mode_t umask;
    std::optional<::mode_t> existing;  // mode of P and P.bkp already there
  };
  const std::vector<Case> cases = {{022, std::nullopt}, {0, std::nullopt}, {022, 0644},
                                   {0, 0666},           {022, 0444},       {077, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " existing "
                                    << (c.existing ? *c.existing : 0));
    testing::TempDir dir;
    const auto path = dir / "invid.conf";
    if (c.existing) {
      for (const char* name : {"invid.conf", "invid.conf.bkp"}) {
        dir.write(name, R"({"invid": "old"})");
        ASSERT_EQ(::chmod((dir / name).c_str(), *c.existing), 0);
      }
    }
    const ::mode_t saved = ::umask(c.umask);
    const auto before = read_json_file(path);
    write_json_file(path, json{{"invid", "new"}});
    ::umask(saved);

    if (c.existing) {
      EXPECT_EQ(before, json({{"invid", "old"}}));
      EXPECT_EQ(mode_of(dir / "invid.conf.1"), 0600u);
    }
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir / "invid.conf.bkp"), 0600u);
    EXPECT_EQ(read_json_file(path), json({{"invid", "new"}}));
  }
}

// The reader's repair of a broken file writes it owner-only too.
TEST(PrivateFile, RepairedStateFileIsOwnerOnly) {
  testing::TempDir dir;
  dir.write("config", "{broken");
  dir.write("config.bkp", R"({"server_url": "s"})");
  ASSERT_EQ(::chmod((dir / "config.bkp").c_str(), 0644), 0);
  const ::mode_t saved = ::umask(022);
  const auto doc = read_json_file(dir / "config");
  ::umask(saved);
  EXPECT_EQ(doc, json({{"server_url", "s"}}));
  EXPECT_EQ(dir.read("config"), R"({"server_url": "s"})");
  EXPECT_EQ(mode_of(dir / "config"), 0600u);
}

TEST(PrivateDirectory, CreatedOwnerOnlyAndExistingOnesLeftAlone) {
  struct Case {
    const char* name;
    ::mode_t umask;
    std::string existing;  // "dir" (mode 0755), "file", or "" for nothing
    const char* path;      // under the scratch directory
    std::optional<unsigned> expected;  // none: FileError
  };
  const std::vector<Case> cases = {
      {"missing", 022, "", "etc", 0700},
      {"missing with its parent", 022, "", "app/etc", 0700},
      {"a umask that takes the owner's bits", 0777, "", "etc", 0700},
      {"existing folder", 022, "dir", "etc", 0755},
      {"a file in the way", 022, "file", "etc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir / c.path;
    if (c.existing == "dir") {
      std::filesystem::create_directory(path);
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    } else if (c.existing == "file") {
      dir.write(c.path, "x");
    }
    const ::mode_t saved = ::umask(c.umask);
    if (c.expected) {
      EXPECT_NO_THROW(create_private_directory(path));
    } else {
      EXPECT_THROW(create_private_directory(path), FileError);
    }
    ::umask(saved);
    if (c.expected) {
      EXPECT_TRUE(std::filesystem::is_directory(path));
      EXPECT_EQ(mode_of(path), *c.expected);
    }
  }
}

}  // namespace
}  // namespace holdra
