// lsblk's raw listing (-r) in both column sets the agent asks for, with df's
// free space filled in, flattened into partition records as the storage
// inventory does; and lsblk's JSON listing of disk sizes.

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/json_file.h"
#include "fuzz_support.h"
#include "linux/storage.h"

using namespace holdra;

namespace {

// Free space of the mount points that the recorded listings use.
const json& free_space() {
  static const json value =
      parse_df_free_space("Filesystem Avail Mounted on\n/dev/sda1 1000000 /\n/dev/nvme0n1p2 2048 /home\n");
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const auto text = fuzz::text_of(data, size);
  for (const auto* columns : {&LSBLK_COLUMNS_WITH_FSAVAIL, &LSBLK_COLUMNS_WITHOUT_FSAVAIL}) {
    try {
      const BlockDeviceTree tree = parse_lsblk_raw(text, *columns, free_space());
      dump_json(tree.to_json());
      partitions_of(tree, std::nullopt, json::object());
      if (!tree.empty()) partitions_of(tree, "/dev/" + tree.nodes().front().name, json::object());
    } catch (const HoldraError&) {
    }
  }
  parse_lsblk_json_size(text, "sda");
  return 0;
}
