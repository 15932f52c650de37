#include "core/base/digest.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/errors.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

TEST(Sha256FileHex, SameAsTheDigestOfTheContent) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"short", "abc"},
      {"several read blocks", std::string(200000, 'x') + "tail"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("file", c.content);
    EXPECT_EQ(sha256_file_hex(dir / "file"), sha256_hex(c.content));
  }
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_THROW(sha256_file_hex(dir / "missing"), FileError);
}

}  // namespace
}  // namespace holdra
