#include "linux/storage.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/text_utils.h"
#include "core/base/value_guard.h"
#include "core/recorder/record_codec.h"
#include "core/base/system_calls.h"
#include "linux/hw_tools.h"
#include "linux/udev.h"

namespace holdra {

const std::vector<std::string> LSBLK_COLUMNS_WITH_FSAVAIL = {"NAME", "MOUNTPOINT", "SIZE", "FSTYPE", "FSAVAIL", "PATH"};
const std::vector<std::string> LSBLK_COLUMNS_WITHOUT_FSAVAIL = {"NAME", "MOUNTPOINT", "SIZE", "FSTYPE"};

namespace {

constexpr std::int64_t MIB = 1024 * 1024;

std::optional<std::int64_t> to_int(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// A df figure in 1 KiB blocks. File systems that users mount (FUSE) can report
// any number: one whose byte count does not fit 64 bits gives nothing (the
// caller leaves its line out, with a warning); text that is no number at all
// throws.
std::optional<std::int64_t> df_blocks(std::string_view figure) {
  std::int64_t blocks = 0;
  const auto [end, ec] = std::from_chars(figure.data(), figure.data() + figure.size(), blocks);
  const bool whole = !figure.empty() && end == figure.data() + figure.size();
  if (whole && ec == std::errc::result_out_of_range) return std::nullopt;
  if (!whole || ec != std::errc{}) throw HoldraError(fmt::format("Unexpected df free space: {}", figure));
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1024;
  if (blocks > limit || blocks < -limit) return std::nullopt;
  return blocks;
}

std::string column_text(const json& columns, const char* key) {
  auto it = columns.find(key);
  return it != columns.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A byte count column in whole MiB; 0 when empty or unreadable.
std::int64_t column_mib(const json& columns, const char* key) {
  return to_int(column_text(columns, key)).value_or(0) / MIB;
}

json unencrypted() { return get_encryption_data_for_partition(json::object(), ""); }

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += separator;
    out += w;
  }
  return out;
}

}  // namespace

// ---- Device-mapper encryption map ------------------------------------------

json parse_dmsetup_table(std::string_view output) {
  json map = json::object();
  if (strip(output) == "No devices found") return map;
  for (auto line : split_lines(output)) {
    if (strip(line).empty()) continue;
    const auto words = split_at(line, ' ');
    if (words.size() < 4) throw HoldraError(fmt::format("Unexpected dmsetup line: {}", line));
    std::string name(words[0]);
    if (name.ends_with(':')) name.pop_back();
    json entry = unencrypted();
    if (words[3].find("crypt") != std::string_view::npos) {
      const std::string cipher(words.size() > 4 ? words[4] : std::string_view());
      const auto algorithm = encryption_method_extra(cipher);
      if (!algorithm) hardware_log().warning("Unregistered encryption algorithm: {}", cipher);
      entry = json{{"encrypted", true},
                   {"encryption_algorithm", algorithm ? json(std::string(*algorithm)) : json(nullptr)},
                   {"encryption_program", std::string(LUKS)}};
    }
    map[name] = std::move(entry);
  }
  return map;
}

json read_encryption_map(LinuxCalls sys) {
  try {
    return parse_dmsetup_table(command_stdout(sys, {"dmsetup", "table"}));
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::DEBUG, "No device-mapper table", e);
    return json::object();
  }
}

// ---- Block-device tree -------------------------------------------------------

std::string decode_lsblk_escapes(std::string_view field) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x' && hex(field[i + 2]) >= 0 &&
        hex(field[i + 3]) >= 0) {
      out += static_cast<char>(hex(field[i + 2]) * 16 + hex(field[i + 3]));
      i += 3;
    } else {
      out += field[i];
    }
  }
  if (!is_valid_utf8(out)) throw HoldraError(fmt::format("lsblk printed a name that is not UTF-8: {}", field));
  return out;
}

json parse_df_free_space(std::string_view output) {
  json free_space = json::object();
  const auto lines = split_lines(output);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto words = split_words(lines[i]);
    if (words.size() != 3) throw HoldraError(fmt::format("Unexpected df line: {}", lines[i]));
    const auto blocks = df_blocks(words[1]);
    if (!blocks) {
      hardware_log().warning("df reports {} free blocks on {}: left out", words[1], words[2]);
      continue;
    }
    free_space[std::string(words[2])] = json{{"path", std::string(words[0])}, {"fsavail", std::to_string(*blocks * 1024)}};
  }
  return free_space;
}

const BlockDevice* BlockDeviceTree::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &nodes_[it->second];
}

BlockDevice& BlockDeviceTree::add(const std::string& name) {
  auto [it, added] = index_.emplace(name, nodes_.size());
  if (added) {
    nodes_.emplace_back();
    nodes_.back().name = name;
  }
  return nodes_[it->second];
}

void BlockDeviceTree::link(const std::string& parent, const std::string& child) {
  auto p = index_.find(parent);
  auto c = index_.find(child);
  if (p == index_.end() || c == index_.end()) return;
  auto& children = nodes_[p->second].children;
  if (std::find(children.begin(), children.end(), child) == children.end()) children.push_back(child);
  auto& parents = nodes_[c->second].parents;
  if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
}

json BlockDeviceTree::to_json() const {
  json out = json::object();
  for (const auto& node : nodes_) {
    json entry = node.columns;
    entry["children"] = node.children;
    entry["parents"] = node.parents;
    out[node.name] = std::move(entry);
  }
  return out;
}

BlockDeviceTree parse_lsblk_raw(std::string_view output, const std::vector<std::string>& columns,
                                const json& free_space) {
  BlockDeviceTree tree;
  auto lines = split_at(output, '\n');
  lines.pop_back();  // the text after the last line break
  for (auto line : lines) {
    // Fields are cut before their escapes are resolved: an escaped blank
    // (a mount point such as /media/my\x20disk) stays inside its field.
    const auto words = split_at(line, ' ');
    const std::string name = decode_lsblk_escapes(words[0]);
    if (name.empty()) continue;
    json values = json::object();
    for (std::size_t i = 0; i < columns.size() && i < words.size(); ++i)
      values[ascii_lower(columns[i])] = decode_lsblk_escapes(words[i]);
    if (!values.contains("size")) values["size"] = "0";
    const std::string mountpoint = column_text(values, "mountpoint");
    auto known = free_space.is_object() ? free_space.find(mountpoint) : free_space.end();
    if (!mountpoint.empty() && known != free_space.end()) {
      const std::string fsavail = column_text(values, "fsavail");
      if (fsavail.empty() || fsavail == "0") values["fsavail"] = known->value("fsavail", "");
      if (column_text(values, "path").empty()) values["path"] = known->value("path", "");
    }
    tree.add(name).columns = std::move(values);
  }
  return tree;
}

std::vector<std::pair<std::string, std::string>> parse_lsblk_hierarchy(std::string_view output) {
  if (!is_valid_utf8(output)) throw HoldraError("lsblk printed a tree that is not UTF-8");
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::pair<std::string, std::size_t>> stack;
  for (auto line : split_lines(output)) {
    const std::size_t level = std::min(line.find_first_not_of("`|- "), line.size());
    const std::string name(strip(line.substr(level)));
    if (name.empty()) continue;
    while (!stack.empty()) {
      auto top = stack.back();
      stack.pop_back();
      if (top.second < level) {
        links.emplace_back(top.first, name);
        stack.push_back(top);
        break;
      }
    }
    stack.emplace_back(name, level);
  }
  return links;
}

void add_lsblk_hierarchy(BlockDeviceTree& tree, std::string_view output) {
  for (const auto& [parent, child] : parse_lsblk_hierarchy(output)) tree.link(parent, child);
}

namespace {

struct Entry {
  json record;
  std::vector<Entry> children;
};

class Flattener {
 public:
  Flattener(const BlockDeviceTree& tree, const json& encryption) : tree_(tree), encryption_(encryption) {}

  // The record of `node` with, down to `levels` below it, those of its
  // children. The partition list reads no deeper than a root's partitions and
  // what lies on them; and a device under several parents is visited once per
  // way down to it, which grows exponentially with the depth of such a tree.
  Entry visit(const BlockDevice& node, std::set<std::string>& path, int levels) {
    const json& c = node.columns;
    json record = {{"label", node.name},
                   {"path", column_text(c, "mountpoint")},
                   {"size", column_mib(c, "size")},
                   {"available", available(node, path)},
                   {"file_system", column_text(c, "fstype")}};
    record.update(get_encryption_data_for_partition(encryption_, node.name));
    record["devname"] = column_text(c, "path");
    Entry entry{std::move(record), {}};
    if (levels == 0) return entry;
    path.insert(node.name);
    for (const auto& child_name : node.children) {
      const BlockDevice* child = tree_.find(child_name);
      if (child != nullptr && !path.contains(child_name)) entry.children.push_back(visit(*child, path, levels - 1));
    }
    path.erase(node.name);
    return entry;
  }

 private:
  // Own free space without children, else the sum over the children.
  std::int64_t available(const BlockDevice& node, std::set<std::string>& path) {
    if (auto known = memo_.find(node.name); known != memo_.end()) return known->second;
    std::int64_t total = 0;
    bool has_children = false;
    path.insert(node.name);
    for (const auto& child_name : node.children) {
      const BlockDevice* child = tree_.find(child_name);
      if (child == nullptr || path.contains(child_name)) continue;
      has_children = true;
      total += available(*child, path);
    }
    path.erase(node.name);
    if (!has_children) total = column_mib(node.columns, "fsavail");
    memo_[node.name] = total;
    return total;
  }

  const BlockDeviceTree& tree_;
  const json& encryption_;
  std::map<std::string, std::int64_t, std::less<>> memo_;
};

// A first-level child as a flat partition record: it takes the encryption of
// its last encrypted child.
json partition_record(const Entry& partition) {
  json record = partition.record;
  for (const auto& child : partition.children) {
    if (child.record.value("encrypted", json()) == json(true)) {
      for (const char* key : {"encrypted", "encryption_algorithm", "encryption_program"})
        record[key] = child.record[key];
    }
  }
  return record;
}

}  // namespace

json partitions_of(const BlockDeviceTree& tree, const std::optional<std::string>& device, const json& encryption) {
  Flattener flattener(tree, encryption);
  json roots = json::array();
  for (const auto& node : tree.nodes()) {
    if (!node.parents.empty()) continue;
    std::set<std::string> path;
    Entry root = flattener.visit(node, path, 2);
    json partitions = json::array();
    for (const auto& child : root.children) partitions.push_back(partition_record(child));
    if (device && column_text(root.record, "devname").empty()) root.record["devname"] = *device;
    if (device && root.record["devname"] == *device) return partitions;
    root.record["partitions"] = std::move(partitions);
    roots.push_back(std::move(root.record));
  }
  return roots;
}

std::int64_t parse_df_whole_disk(std::string_view output, std::string_view device) {
  for (auto line : split_lines(output)) {
    const auto words = split_at(line, ' ');
    if (words.size() != 3) throw HoldraError(fmt::format("Unexpected df line: {}", line));
    if (!words[0].ends_with(device)) continue;
    const auto blocks = df_blocks(words[2]);
    if (!blocks) {
      hardware_log().warning("df reports {} free blocks on {}: left out", words[2], words[0]);
      continue;
    }
    return *blocks / 1024;
  }
  return 0;
}

// ---- CustomDevStorage ---------------------------------------------------------

namespace {

json read_df_free_space(LinuxCalls sys) {
  try {
    return parse_df_free_space(command_stdout(sys, {"df", "-l", "--output=source,avail,target"}));
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::ERROR, "Error get data from command `df`", e);
    return json::object();
  }
}

BlockDeviceTree lsblk_attempt(LinuxCalls sys, const std::optional<std::string>& device,
                              const std::vector<std::string>& columns) {
  const bool with_fsavail = std::find(columns.begin(), columns.end(), "FSAVAIL") != columns.end();
  hardware_log().log(LogLevel::DEBUG, with_fsavail ? "Try lsblk with tag fsavail" : "Try lsblk without tag fsavail");
  std::vector<std::string> argv = {"lsblk", "-a", "-n", "-r", "-b", "-o", joined(columns, ",")};
  if (device) argv.push_back(*device);
  const std::string output = command_stdout(sys, argv);  // a tool that cannot start fails the listing
  const json free_space = read_df_free_space(sys);
  try {
    return parse_lsblk_raw(output, columns, free_space);
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::ERROR, fmt::format("Try lsblk with filters: {}", joined(columns, ",")), e);
    return {};
  }
}

}  // namespace

json CustomDevStorage::get_data_static(LinuxCalls sys, const std::optional<std::string>& device,
                                       const json& encryption_data,
                                       const std::vector<std::vector<std::string>>& custom_fields) {
  try {
    BlockDeviceTree tree;
    for (const auto& columns : custom_fields) {
      tree = lsblk_attempt(sys, device, columns);
      if (!tree.empty()) break;
    }
    if (tree.empty()) return json::array();
    std::vector<std::string> argv = {"lsblk", "-a", "-n", "-i", "-o", "NAME"};
    if (device) argv.push_back(*device);
    add_lsblk_hierarchy(tree, command_stdout(sys, argv));
    return partitions_of(tree, device, encryption_data);
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::ERROR, "Cannot list the partitions", e);
    return json::array();
  }
}

json CustomDevStorage::filter_fields(json data, const std::vector<std::string>& fields) {
  if (data.is_object()) {
    for (const auto& field : fields) data.erase(field);
    for (auto& [key, value] : data.items()) value = filter_fields(std::move(value), fields);
  } else if (data.is_array()) {
    for (auto& item : data) item = filter_fields(std::move(item), fields);
  }
  return data;
}

// ---- StorageInfo ----------------------------------------------------------------

namespace {

std::string last_component(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_hex_identifier(std::string_view text) {
  if (!text.starts_with("0x") || text.size() == 2) return false;
  return text.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

StorageInfo::StorageInfo(LinuxCalls sys, std::string sysfs_path) : sys_(sys), path_(std::move(sysfs_path)) {
  encryption_ = read_encryption_map(sys_);
  try {
    udev_ = udevadm(sys_, path_);
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::WARNING, "Cannot read the udev properties of " + path_, e);
    udev_ = json::object();
  }
  read_vendor();
}

std::optional<std::string> StorageInfo::sysfs_text(std::string_view relative) {
  try {
    return std::string(strip(read_text(sys_, path_ + "/" + std::string(relative))));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> StorageInfo::device_node() const {
  auto it = udev_.find("DEVNAME");
  if (it == udev_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void StorageInfo::read_vendor() {
  try {
    json name;
    if (udev_.contains("ID_VENDOR")) {
      name = udev_["ID_VENDOR"];
    } else if (udev_.contains("ID_MODEL")) {
      const auto parts = split_at(udev_["ID_MODEL"].get<std::string>(), '_');
      name = parts.size() == 2 ? std::string(parts[0]) : std::string();
    }
    json id;
    const std::string direct = path_ + "/device/vendor";
    const std::string file = sys_.is_file(direct) == json(true) ? direct : path_ + "/device/device/vendor";
    if (sys_.exists(file) == json(true)) {
      const std::string content(strip(read_text(sys_, file)));
      if (is_hex_identifier(content))
        id = content.substr(2);
      else if (name.is_null() || name == "")
        name = content;
    }
    vendor_id_ = std::move(id);
    vendor_name_ = std::move(name);
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::WARNING, "Cannot read the vendor of " + path_, e);
    vendor_id_ = nullptr;
    vendor_name_ = nullptr;
  }
}

json StorageInfo::caption() { return sysfs_text("device/model").value_or(""); }

std::optional<std::int64_t> parse_lsblk_json_size(std::string_view output, std::string_view name) {
  const json listing = json::parse(output, nullptr, false);
  if (!listing.is_object() || !listing.contains("blockdevices") || !listing["blockdevices"].is_array())
    return std::nullopt;
  for (const auto& device : listing["blockdevices"]) {
    if (!device.is_object() || device.value("name", json()) != json(name)) continue;
    const json size = device.value("size", json());
    if (size.is_number_unsigned() || size.is_number_integer()) return size.get<std::int64_t>();
    if (size.is_string()) return to_int(size.get_ref<const std::string&>());  // older lsblk prints texts
    return std::nullopt;
  }
  return std::nullopt;
}

json StorageInfo::capacity() {
  const std::string disk = last_component(path_);
  try {
    const std::string output = command_stdout(sys_, {"blockdev", "--getsize64", "/dev/" + disk});
    const auto lines = split_lines(output);
    if (!lines.empty()) {
      const auto bytes = to_int(strip(lines.front()));
      if (!bytes) throw HoldraError(fmt::format("Unexpected size from blockdev: {}", lines.front()));
      if (*bytes > 0) return *bytes / MIB;
    }
  } catch (const std::exception& e) {
    hardware_log().log(LogLevel::DEBUG, "blockdev gave no size, asking lsblk", e);
  }
  // blockdev must open the device (refused in containers and to other users);
  // lsblk reads the size from sysfs. One listing serves every disk.
  const auto bytes = parse_lsblk_json_size(command_stdout(sys_, LSBLK_DISK_SIZES), disk);
  if (!bytes || *bytes <= 0) return nullptr;
  return *bytes / MIB;
}

json StorageInfo::removable_type() {
  const auto removable = sysfs_text("removable");
  return !removable || *removable == "0" ? "fixed" : "removable";
}

json StorageInfo::disk_type() {
  const auto rotational = sysfs_text("queue/rotational");
  if (rotational == "0") return "ssd";
  if (rotational == "1") return "hdd";
  return "unspecified";
}

json StorageInfo::serial() {
  if (udev_.contains("ID_VENDOR")) return udev_.value("ID_SERIAL_SHORT", "");
  if (sys_.exists(path_ + "/device/serial") == json(true)) return sysfs_text("device/serial").value_or("");
  return "";
}

json StorageInfo::available(const json& partitions) {
  std::int64_t total = 0;
  for (const auto& partition : partitions) {
    const json value = partition.value("available", json());
    if (value.is_number_integer()) total += value.get<std::int64_t>();
  }
  if (total != 0) return total;
  const auto node = device_node();
  if (!node) throw HoldraError("The disk has no device node");
  return parse_df_whole_disk(shell_stdout(sys_, "df -P -l | awk '$1 ~ /^\\// {print $1\" \"$3\" \"$4}'"), *node);
}

json StorageInfo::to_json() {
  ValueGuard guard(hardware_log(), false);
  const GuardSpec text{{Kind::Text}};
  const GuardSpec number{{Kind::Int}};

  const json partitions = guard.run("partitions", GuardSpec{{Kind::List}}, [&]() -> json {
    const auto node = device_node();
    return CustomDevStorage::filter_fields(CustomDevStorage::get_data_static(sys_, node, encryption_), {"devname"});
  });
  const json model = guard.run("caption", text, clean_str_probe([&] { return caption(); }));

  json identifier = empty_device_identifier("storage");
  identifier["vendor_id"] = vendor_id_;
  identifier["vendor_name"] = vendor_name_;
  identifier["device_name"] = model;

  return json{
      {"caption", model},
      {"type", guard.run("type", text, [&] { return removable_type(); })},
      {"disk_type", guard.run("disk_type", text, [&] { return disk_type(); })},
      {"serial", guard.run("serial", text, clean_str_probe([&] { return serial(); }))},
      {"name", guard.run("name", text, [&]() -> json { return udev_.value("DEVNAME", json()); })},
      {"capacity", guard.run("capacity", number, [&] { return capacity(); })},
      {"partitions", partitions},
      {"device_identifier", identifier},
      {"available", guard.run("available", GuardSpec{{Kind::Int}, true}, [&] { return available(partitions); })},
  };
}

const std::vector<std::string> LSBLK_DISK_SIZES = {"lsblk", "-J", "-b", "-d", "-o", "NAME,SIZE"};

const std::vector<std::string> STORAGE_DISK_PATTERNS = {
    "/sys/block/sd[a-z]*",  "/sys/block/nvm[a-z]*", "/sys/block/vd[a-z]*",
    "/sys/block/xvd[a-z]*", "/sys/block/mmcblk[0-9]*"};

bool is_whole_disk(std::string_view sysfs_path) {
  const auto slash = sysfs_path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? sysfs_path : sysfs_path.substr(slash + 1);
  if (!name.starts_with("mmcblk")) return true;
  name.remove_prefix(6);
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

json read_storages(LinuxCalls sys) {
  json storages = json::array();
  for (const auto& pattern : STORAGE_DISK_PATTERNS)
    for (const auto& path : path_list(sys.glob(pattern)))
      if (is_whole_disk(path)) storages.push_back(StorageInfo(sys, path).to_json());
  return storages;
}

}  // namespace holdra
