// An action's zip archive, unpacked as the agent unpacks it before its
// script runs: refused (UnsafeArchiveError, FileError) or unpacked, and never
// writing outside the folder it is unpacked into.

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "core/deploy/deploy_action.h"
#include "fuzz_support.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  static const fuzz::ScratchDir scratch;
  const auto archive = scratch.path() / "action.zip";
  const auto into = scratch.path() / "unpacked" / "action";
  std::error_code ec;
  std::filesystem::remove_all(scratch.path() / "unpacked", ec);
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    unpack_action_archive(archive, into);
  } catch (const HoldraError&) {
  }
  // Nothing beside the folder: an entry that escaped would land here.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path() / "unpacked", ec))
    fuzz::expect(entry.path() == into, "nothing is written outside the action's folder");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(into, ec))
    fuzz::expect(!entry.is_symlink(), "no link is unpacked");
  return 0;
}
