// `dmsetup table`: the encryption map, then applied to the partitions of a
// tree whose devices carry the names the map uses.

#include <cstdint>
#include <optional>

#include "fuzz_support.h"
#include "linux/storage.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  try {
    const json encryption = parse_dmsetup_table(fuzz::text_of(data, size));
    BlockDeviceTree tree;
    tree.add("sda").columns = {{"name", "sda"}, {"size", "1000204886016"}};
    for (const auto& [name, value] : encryption.items()) {
      tree.add("sda1").columns = {{"name", "sda1"}, {"size", "4096"}};
      tree.add(name).columns = {{"name", name}, {"size", "4096"}, {"fsavail", "1024"}};
      tree.link("sda", "sda1");
      tree.link("sda1", name);
    }
    partitions_of(tree, std::nullopt, encryption);
    partitions_of(tree, std::string("/dev/sda"), encryption);
  } catch (const HoldraError&) {
  }
  return 0;
}
