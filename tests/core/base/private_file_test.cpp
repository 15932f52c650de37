// write_file_atomically with an explicit mode: the file has exactly that mode,
// whatever the umask and whatever the file it replaces had.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>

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

}  // namespace
}  // namespace holdra
