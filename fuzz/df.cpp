// df's two listings: free space by mount point (--output=source,avail,target),
// which the lsblk listing then takes its missing free space from, and the
// whole-disk line of `df -P -l`.

#include <cstdint>

#include "fuzz_support.h"
#include "linux/storage.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const auto text = fuzz::text_of(data, size);
  try {
    const json free_space = parse_df_free_space(text);
    BlockDeviceTree tree = parse_lsblk_raw("sda  1000204886016 \nsda1 / 1000203837440 ext4\nsda2 /home 4096 ext4\n",
                                           LSBLK_COLUMNS_WITHOUT_FSAVAIL, free_space);
    add_lsblk_hierarchy(tree, "sda\n|-sda1\n`-sda2\n");
    partitions_of(tree, std::nullopt, json::object());
  } catch (const HoldraError&) {
  }
  try {
    parse_df_whole_disk(text, "sda");
  } catch (const HoldraError&) {
  }
  return 0;
}
