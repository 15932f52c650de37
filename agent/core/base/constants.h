#pragma once
// Names, formats and vocabularies shared by every component of the agent.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace holdra {

// Platform names, as current_platform() reports them.
inline constexpr std::string_view WINDOWS_PLATFORM = "windows";
inline constexpr std::string_view LINUX_PLATFORM = "linux";
inline constexpr std::string_view OSX_PLATFORM = "darwin";

// Date-time formats (strftime notation). Stored stamps are UTC.
inline constexpr std::string_view FMT_DATETIME = "%Y%m%d-%H%M%S";
inline constexpr std::string_view STANDARD_DATETIME_FORMAT_STR = "%Y%m%d-%H%M%S";
inline constexpr std::string_view FMT_FREEZE_DATETIME = "%Y-%m-%d %H:%M:%S";
inline constexpr std::string_view YYYYMMDDHHMMSS_DATE_FORMAT_STR = "%Y%m%d%H%M%S";

// Files of the installation directory.
inline constexpr std::string_view VERSION_FILE_NAME = "VERSION";
inline constexpr std::string_view VERSION_BACKUP_FILE_NAME = "VERSION.bkp";
inline constexpr std::string_view ETC_DIR_NAME = "etc";
inline constexpr std::string_view AGENT_VAR_PATH = "var";
inline constexpr std::string_view RUN_DIR_NAME = "run";
inline constexpr std::string_view PID_FILE_NAME = "agent.pid";
inline constexpr std::string_view DEPLOYMENT_TEMP_DIR_NAME = "deployment_temp";

inline constexpr std::string_view DATA_FILE_NAME = "data.json";
inline constexpr std::string_view DATA_METERING_ERROR_LOG_FILE_NAME = "data_metering_error.log";
inline constexpr std::string_view INVENTORY_FILENAME = "inventory_{}.json";
inline constexpr std::string_view INVENTORY_ZIP_FILENAME = "inventory_{}.zip";
inline constexpr std::string_view INVENTORY_DUMP_FILENAME = "inventory_{}";  // + the dump format's extension
inline constexpr std::string_view FMT_UPDATE_FILE = "{}_{}.update";          // running version, target version
inline constexpr std::string_view TROUBLESHOOTING_FILE_NAME = "troubleshooting.json";
inline constexpr std::string_view CACERT_FILE_NAME = "cacert.pem";

// Names.
inline constexpr std::string_view AGENT_NAME = "Tavrin Ostrel Agent";
inline constexpr std::string_view MANUFACTURER_NAME = "Tavrin";
inline constexpr std::string_view SECOND_AGENT_NAME = "Tavrin Kiv Holdra Agent";
inline constexpr std::string_view AGENT_SERVER_VALIDATION = "Agent-Server-Validation";
inline constexpr int VALIDATE_INSTANCE_TIMEOUT = 5;  // seconds
inline constexpr std::string_view AGENT_LOG_NAME = "holdra-agent";
inline constexpr std::string_view DEPLOYMENT_LOG_NAME = "software-deployment";
inline constexpr std::string_view EVENT_LOG_SOURCE = "Tavrin-Ostrel-Agent";
// The organisation that a Windows installer's signer certificate must name.
inline constexpr std::string_view INSTALLER_SIGNER_ORGANIZATION = "TAVRIN SRL";

// A public IPv4 address (the build setting HOLDRA_TESTING_TARGET_HOST) towards
// which the default-address lookups ask the system for its route when no server
// is configured. It only chooses a route: nothing is ever sent to it.
extern const std::string_view TESTING_TARGET_HOST;

// Error-notification levels; the number is what the server receives.
enum class AgentNotifyLevel : int {
  CRITICAL = 50,
  ERROR = 40,
  WARNING = 30,
  INFO = 20,
  DEBUG = 10,
};

// Vocabulary of the inventory document.
inline constexpr std::string_view NETWORK_TYPE_ETHERNET = "eth";
inline constexpr std::string_view NETWORK_TYPE_WIFI = "wifi";
inline constexpr std::string_view FORMAT_DESKTOP = "desktop";
inline constexpr std::string_view FORMAT_NOTEBOOK = "notebook";
inline constexpr std::string_view ENABLED_VALUE = "enabled";
inline constexpr std::string_view DISABLED_VALUE = "disabled";
inline constexpr std::string_view NOT_AVAILABLE_VALUE = "notavailable";
inline constexpr std::string_view UNKNOWN = "Unknown";
inline constexpr std::array<std::string_view, 1> NOT_SPECIFIED_RAM_BANK_CONSTANTS = {"Not Specified"};
inline constexpr std::string_view RAM_BANK_KIND = "ram_bank";
inline constexpr std::string_view LUKS = "LUKS";
inline constexpr std::string_view FILEVAULT = "FILEVAULT";
inline constexpr std::string_view BITLOCKER = "BITLOCKER";

// Virtualisation vendors reported for virtual machines.
inline constexpr std::string_view VMWARE_STR = "VMware";
inline constexpr std::string_view XEN_STR = "Xen";
inline constexpr std::string_view VIRTUALBOX_STR = "VirtualBox";
inline constexpr std::string_view HYPERV_STR = "Microsoft Hyper V";
inline constexpr std::string_view KVM_STR = "KVM";
inline constexpr std::string_view BOCHS_STR = "Bochs";
inline constexpr std::string_view ORACLE_STR = "Oracle";
inline constexpr std::string_view PARALLELS_STR = "Parallels";

// An adapter whose lower-cased identifier contains one of these is virtual.
inline constexpr std::array<std::string_view, 5> VIRTUAL_NETWORKS_STRINGS = {"docker0", "veth", "virtual", "vmware",
                                                                            "vbox"};
// A printer whose lower-cased port equals one of these is virtual.
inline constexpr std::array<std::string_view, 4> VIRTUAL_PRINTER_PORTS = {"nul:", "shrfax:", "xpsport:",
                                                                         "portprompt:"};

// BitLocker encryption method number to name; 0 (and unknown numbers) mean none.
inline std::optional<std::string_view> encryption_method_name(int method) {
  static constexpr std::array<std::string_view, 8> names = {
      "",       "AES_128_WITH_DIFFUSER", "AES_256_WITH_DIFFUSER", "AES_128", "AES_256", "HARDWARE_ENCRYPTION",
      "XTS_AES_128", "XTS_AES_256"};
  if (method <= 0 || method >= static_cast<int>(names.size())) return std::nullopt;
  return names[static_cast<std::size_t>(method)];
}

// LUKS cipher text to a name.
inline std::optional<std::string_view> encryption_method_extra(std::string_view cipher) {
  if (cipher == "aes-xts-plain64") return "XTS_AES_PLAIN64";
  if (cipher == "aes-cbc-essiv:sha256") return "AES_CBC_ESSIV";
  return std::nullopt;
}

// COM error codes (HRESULT, as signed 32-bit numbers) that mean WMI itself is down.
inline constexpr std::array<std::int32_t, 6> WMI_DOWN_ERRORS = {
    -2147217357,  // 0x80041033
    -2147352567,  // 0x80020009
    -2147217358,  // 0x80041032
    -2147023179,  // 0x800706B5
    -2147417848,  // 0x80010108
    -2147024888,  // 0x80070008
};

// Placeholder serial numbers (compared trimmed and lower-cased). Duplicates of
// the original list are dropped; the check is a set membership.
inline constexpr std::array<std::string_view, 57> SERIAL_BLACKLIST = {
    "none", "0", "", "invalid", "to be filled by o.e.m.", "chassis serial number", "empty", "n/a", "s / n_equipo",
    "serial#", "default string", "null", "oem chassis serial number", "123490en400015", "abcd1234567890", "*",
    "type2 - board serial number", "rrr", "dm0001", "system serial number", "0123456789", "1", "..", "123531",
    "123456789", "1234567890", "1111111111111", "11111111111111", "(none)", "{'serial': none}",
    "/       /              /", "$(default_string)", "0123456789ab", "0123456789abcdef", "1000000a00001",
    "abcdef0123456789", "base board serial number", "bsn12345678901234567", "bss-0123456789", "caaaarrsswwxxx",
    "csn12345678901234567", "ffffffff", "kabylake", "mb-1234567890", "na", "not available", "not specified", "oem",
    "oem_serial", "s/n_equipo", "serial-1234567890", "sn=abcdefghijklmnop", "sys-1234567890", "testsn",
    "to be filled by o.e.m", "xxxxxxxx", "\u00ff\u00ff\u00ff\u00ff\u00ff"};

// Agent-recovery schedule patterns checked on Linux; {} is the recovery script path.
inline constexpr std::string_view AGENT_RECOVERY_STARTUP_REGEX = R"(\@reboot\spython\s{})";
inline constexpr std::string_view AGENT_RECOVERY_PERIODIC_TASK_REGEX = R"([\*\,\-\/\d]*(\s[^\s]*){{4}}\spython\s{})";

// Linux.
inline constexpr std::string_view ADAPTERS_PATH = "/sys/class/net/";
inline constexpr std::array<std::string_view, 2> FIREWALL_SERVICES = {"ufw.service", "firewalld.service"};

// macOS.
inline constexpr std::string_view COMPUTER_MANUFACTURER = "Apple";
inline constexpr std::string_view BIOS_MANUFACTURER = "Intel";

// Interval floors and defaults (seconds).
inline constexpr int MINIMUM_QUERY_INTERVAL = 3600;
inline constexpr int MINIMUM_INVENTORY_INTERVAL = 7200;
inline constexpr int MINIMUM_METERING_INTERVAL = 300;
inline constexpr int MINIMUM_RESOURCE_METERING_INTERVAL = 300;
inline constexpr int MINIMUM_UPDATE_METERING_INTERVAL = 14400;
inline constexpr int MINIMUM_DEPLOYMENT_QUERY_INTERVAL = 300;
inline constexpr int DEFAULT_DEPLOYMENT_QUERY_INTERVAL = 3600;
inline constexpr int MINIMUM_DEPLOYMENT_RESTART_TIME = 30;
inline constexpr int MAX_TIME_FAILED_REPORT = 600;
inline constexpr int MAX_TIME_RESTART_REPORT = 1800;
// Ceiling of every interval and report spread the server sets (and of those
// read back from etc/inventory.conf): a week. Daily and weekly schedules stay
// as the server set them, and every time computed from them stays far inside
// the range of an int and of the clock.
inline constexpr int MAXIMUM_SERVER_INTERVAL = 7 * 24 * 3600;
// Ceiling of a Retry-After the server sends (each use keeps its own floor): a
// day, after which the agent asks again.
inline constexpr int MAXIMUM_RETRY_AFTER = 24 * 3600;
inline constexpr int DEFAULT_AD_LIMIT_REQUEST = 0;

// Configuration file names under etc/.
inline constexpr std::string_view CONFIG_FILE_NAME = "config";
inline constexpr std::string_view INVENTORY_FILE_NAME = "inventory.conf";
inline constexpr std::string_view INVID_FILE_NAME = "invid.conf";
inline constexpr std::string_view TIMINGS_FILE_NAME = "timings.conf";
inline constexpr std::string_view REINSTALL_FLAG = "reinstall";

}  // namespace holdra
