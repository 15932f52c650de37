// lsblk's tree drawing (-i -o NAME): the parent and child pairs, applied to a
// tree of every device it names, then flattened into partition records (a
// drawing may name a device under several parents, or under itself).

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "linux/storage.h"

using namespace holdra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logging();
  const auto text = fuzz::text_of(data, size);
  try {
    BlockDeviceTree tree;
    for (const auto& [parent, child] : parse_lsblk_hierarchy(text)) {
      for (const auto* name : {&parent, &child}) {
        auto& node = tree.add(*name);
        node.columns = {{"name", *name}, {"size", "1073741824"}, {"fsavail", "4096"}, {"path", "/dev/" + *name}};
      }
    }
    add_lsblk_hierarchy(tree, text);
    partitions_of(tree, std::nullopt, json::object());
    if (!tree.empty()) partitions_of(tree, "/dev/" + tree.nodes().front().name, json::object());
  } catch (const HoldraError&) {
  }
  return 0;
}
