// An update package as the agent reads it before its signature verified: the
// gzip-compressed tar (SHA256SUMS and its signature looked for among the
// members, then the check of every member), and SHA256SUMS's text form.
// Nothing the fuzzer makes is signed by the test maker key, so every input
// must be refused with UpdateError.

#include <cstdint>
#include <fstream>
#include <string>

#include "core/update/package.h"
#include "core/update/update.h"
#include "fuzz_support.h"
#include "support/temp_dir.h"
#include "support/test_rsa.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  static const testing::TempDir dir;
  static const std::string maker = testing::maker_test_key().public_pem();
  const auto text = fuzz::text_of(data, size);
  try {
    for (const auto& [path, hash] : parse_package_manifest(text)) {
      fuzz::expect(hash.size() == 64 && !path.empty() && path.front() != '/', "a listed file is a plain path");
    }
  } catch (const UpdateError&) {
  }
  std::ofstream(dir / "package.tar.gz", std::ios::binary | std::ios::trunc) << text;
  try {
    verify_package(dir / "package.tar.gz", maker);
    fuzz::expect(false, "an unsigned package is refused");
  } catch (const UpdateError&) {
  }
  return 0;
}
