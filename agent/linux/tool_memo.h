#pragma once
// One inventory runs some tools whose output does not depend on the device
// being examined (lsusb, the device-mapper table, df, the whole-tree lsblk
// listing) once per device, and reads the DMI table (which dmidecode, then the
// tool) again for every lookup when the first read found nothing. ToolMemo
// runs each of them once per collection and hands every later caller the same
// answer (or the same failure); everything else passes straight through.

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/recorder/system_calls.h"

namespace holdra {

// Whether an argument vector or shell line names a device-independent listing.
bool is_device_independent_command(const std::vector<std::string>& argv);
bool is_device_independent_shell(const std::string& command_line);

class ToolMemo : public SystemCalls {
 public:
  explicit ToolMemo(SystemCalls& inner) : inner_(inner) {}

  std::string platform() const override { return inner_.platform(); }
  json run_command(const std::vector<std::string>& argv,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  json run_shell(const std::string& command_line,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  json read_file(const std::string& path) override { return inner_.read_file(path); }
  json glob(const std::string& pattern) override { return inner_.glob(pattern); }
  json exists(const std::string& path) override { return inner_.exists(path); }
  json is_file(const std::string& path) override { return inner_.is_file(path); }
  json is_dir(const std::string& path) override { return inner_.is_dir(path); }
  json stat(const std::string& path) override { return inner_.stat(path); }
  json read_link(const std::string& path) override { return inner_.read_link(path); }
  json all_users() override { return inner_.all_users(); }
  json all_groups() override { return inner_.all_groups(); }
  json group_by_id(std::int64_t gid) override { return inner_.group_by_id(gid); }
  json interface_addresses() override { return inner_.interface_addresses(); }
  json interface_ipv4_address(const std::string& interface) override {
    return inner_.interface_ipv4_address(interface);
  }
  json interface_ipv4_netmask(const std::string& interface) override {
    return inner_.interface_ipv4_netmask(interface);
  }
  json uname() override { return inner_.uname(); }
  json fqdn() override { return inner_.fqdn(); }
  json login_user() override { return inner_.login_user(); }
  json locale_language() override { return inner_.locale_language(); }
  json logged_in_users() override { return inner_.logged_in_users(); }

 private:
  struct Answer {
    json value;
    std::exception_ptr failure;
  };
  json remembered(const std::string& key, const std::function<json()>& run);

  SystemCalls& inner_;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};

}  // namespace holdra
