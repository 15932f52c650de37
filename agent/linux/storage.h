#pragma once
// Disks of a Linux computer: one storage record per disk under /sys/block, with
// its partitions (from lsblk), their free space (lsblk, df) and their
// disk-encryption state (the device-mapper table).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"

namespace holdra {

using json = nlohmann::ordered_json;


// ---- Device-mapper encryption map ------------------------------------------

// `dmsetup table` as a map from device-mapper name to {"encrypted",
// "encryption_algorithm", "encryption_program"}: crypt targets are encrypted
// LUKS volumes (an unregistered cipher leaves the algorithm null, with a
// warning); other targets carry the unencrypted values. "No devices found"
// gives an empty map. Throws HoldraError on a line too short to read.
json parse_dmsetup_table(std::string_view output);
// The same from the tool; an empty map on any failure.
json read_encryption_map(LinuxCalls sys);

// ---- Block-device tree -------------------------------------------------------

// The lsblk columns asked for first, and those older lsblk versions know.
extern const std::vector<std::string> LSBLK_COLUMNS_WITH_FSAVAIL;
extern const std::vector<std::string> LSBLK_COLUMNS_WITHOUT_FSAVAIL;

// One lsblk field with its \xHH escapes resolved. Throws HoldraError when the
// result is not UTF-8.
std::string decode_lsblk_escapes(std::string_view field);

// `df -l --output=source,avail,target` as mount point -> {"path": source,
// "fsavail": free bytes as text}. df is asked for local file systems only: a
// network file system whose server is gone would hang it, and no block device
// is mounted from one. Throws HoldraError on a line that is not
// exactly three words (a mount point with a blank in it, for one).
json parse_df_free_space(std::string_view output);

struct BlockDevice {
  std::string name;
  json columns = json::object();  // lower-case column name -> text
  std::vector<std::string> children;
  std::vector<std::string> parents;
};

// Kernel device name -> node, in the order lsblk listed them. A device under
// several parents (a volume group over several disks, a RAID set) is one node
// with several parents.
class BlockDeviceTree {
 public:
  bool empty() const { return nodes_.empty(); }
  const std::vector<BlockDevice>& nodes() const { return nodes_; }
  const BlockDevice* find(std::string_view name) const;
  // Adds a node, or returns the one of that name.
  BlockDevice& add(const std::string& name);
  void link(const std::string& parent, const std::string& child);
  // {name: {columns..., "children": [...], "parents": [...]}} for tests and logs.
  json to_json() const;

 private:
  std::vector<BlockDevice> nodes_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The nodes of `lsblk -a -n -r -b -o <columns>` (raw mode: one device a line,
// fields at single blanks, an empty field for an empty column, escapes inside
// fields), with the free-space data of df filled into mounted devices that
// lack it. Throws HoldraError when a field does not decode.
BlockDeviceTree parse_lsblk_raw(std::string_view output, const std::vector<std::string>& columns,
                                const json& free_space = json::object());

// The (parent, child) pairs of the tree drawing of `lsblk -a -n -i -o NAME`.
std::vector<std::pair<std::string, std::string>> parse_lsblk_hierarchy(std::string_view output);
void add_lsblk_hierarchy(BlockDeviceTree& tree, std::string_view output);

// The partition list of `device` (a device node such as /dev/sda) in the tree:
// the flat list of the first-level children of its root, each taking the
// encryption of an encrypted child and the free space of everything below it.
// Without a device, or when no root is that device, the list of the roots,
// each with its "partitions". Records keep "devname" (removed by the caller).
json partitions_of(const BlockDeviceTree& tree, const std::optional<std::string>& device, const json& encryption);

// The free KiB of the `df -P -l` line (source, used, available) whose source ends
// with `device`, in MiB; 0 when no line does. Throws on a malformed line.
std::int64_t parse_df_whole_disk(std::string_view output, std::string_view device);

// The size in bytes of the disk `name` in a JSON listing of block devices
// (`lsblk -J -b -d -o NAME,SIZE`: "blockdevices" entries with "name" and "size",
// a number or, from older lsblk, a text). Nothing when it is not listed or not
// a listing.
std::optional<std::int64_t> parse_lsblk_json_size(std::string_view output, std::string_view name);
// The listing a disk's capacity falls back to when blockdev gives none.
extern const std::vector<std::string> LSBLK_DISK_SIZES;

class CustomDevStorage {
 public:
  // The partition list of `device` (every block device when absent): the tree
  // from lsblk (the second column set when the first lists nothing), with the
  // hierarchy and the encryption map applied. [] on any failure.
  static json get_data_static(LinuxCalls sys, const std::optional<std::string>& device, const json& encryption_data,
                              const std::vector<std::vector<std::string>>& custom_fields = {
                                  LSBLK_COLUMNS_WITH_FSAVAIL, LSBLK_COLUMNS_WITHOUT_FSAVAIL});
  // `data` without the keys `fields`, at every depth of maps and lists.
  static json filter_fields(json data, const std::vector<std::string>& fields);
};

// One disk under /sys/block. Construction reads the encryption map, the udev
// properties and the vendor; to_json reads everything else afresh.
class StorageInfo {
 public:
  StorageInfo(LinuxCalls sys, std::string sysfs_path);

  // The storage record: caption, type, disk_type, serial, name, capacity,
  // partitions, device_identifier, available.
  json to_json();

  const json& udev_properties() const { return udev_; }
  const json& encryption_map() const { return encryption_; }

 private:
  json caption();
  json capacity();
  json removable_type();
  json disk_type();
  json serial();
  std::optional<std::string> sysfs_text(std::string_view relative);
  std::optional<std::string> device_node() const;
  json available(const json& partitions);
  void read_vendor();

  LinuxCalls sys_;
  std::string path_;
  json encryption_;
  json udev_ = json::object();
  json vendor_id_;
  json vendor_name_;
};

// The disks listed, in this order: SCSI/SATA, NVMe, then virtio, Xen and eMMC
// disks (virtual machines and small devices have no sd or nvme disk at all).
extern const std::vector<std::string> STORAGE_DISK_PATTERNS;

// Whether a /sys/block entry is a whole disk. An eMMC card also lists its boot
// areas (mmcblk0boot0, mmcblk0boot1) and its replay-protected area (mmcblk0rpmb)
// there, which the mmcblk pattern matches too; they are parts of the card.
bool is_whole_disk(std::string_view sysfs_path);

// The storage records of the whole disks matching STORAGE_DISK_PATTERNS,
// pattern by pattern.
json read_storages(LinuxCalls sys);

}  // namespace holdra
