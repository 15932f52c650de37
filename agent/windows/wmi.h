#pragma once
// The Windows collectors' only way to WMI. Every query is a routed system call
// ("windows.wmi.query", "windows.wmi.wql", "windows.wmi.get_object"), so the
// logic here runs on any host over a recording of a Windows computer; the real
// COM access answers those calls on Windows (core/host/win32/wmi.cpp).
//
// Records keep the forms WMI's scripting interface gives (system_calls.h): the
// collectors parse 64-bit integers from decimal text, read CIM datetimes as
// text and tell a property the class lacks (absent) from one without a value
// (null). Nothing is cached: every query asks WMI again.
//
// `fields`, wherever it is taken: null or an empty list for every property of
// the class, or the property names to keep (matched exactly; a name the class
// lacks is absent from the record, with no error).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"
#include "core/base/value_guard.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Logger;

inline constexpr std::string_view WMI_DEFAULT_NAMESPACE = "root\\cimv2";
inline constexpr std::string_view WMI_STORAGE_NAMESPACE = "root\\Microsoft\\Windows\\Storage";
inline constexpr std::string_view WMI_SERVICE_NAME = "winmgmt";
inline constexpr std::string_view SERVICE_RUNNING = "SERVICE_RUNNING";
inline constexpr std::string_view WMI_NOT_RUNNING = "WMI is not running!";

// The properties of MSFT_MpComputerStatus that hold CIM datetimes, given to
// the collectors in the standard datetime form.
inline constexpr std::string_view WINDOWS_DEFENDER_DATETIME_VALUES[] = {
    "AntispywareSignatureLastUpdated", "AntivirusSignatureLastUpdated", "NISSignatureLastUpdated",
    "FullScanStartTime",               "FullScanEndTime",               "QuickScanStartTime",
    "QuickScanEndTime"};
inline constexpr std::string_view SOFTWARE_LICENSING_DATETIME_VALUES[] = {"AutomaticVMActivationLastActivationTime",
                                                                          "EvaluationEndDate"};

// The scripting interface hands a CIM uint32 over as a signed 32-bit integer,
// so a value of 2^31 or more arrives negative (4293918720, the AdapterRAM of
// an 8 GB card, as -1048576). These are the uint32 properties the agent reads
// that reach such values; every record made here holds them as unsigned.
struct WmiProperty {
  std::string_view class_name;  // compared without regard to case, as WMI does
  std::string_view name;
};
inline constexpr WmiProperty WMI_UINT32_PROPERTIES[] = {
    // Bytes of video memory; WMI caps it at 0xFFF00000 (4095 MiB).
    {"Win32_VideoController", "AdapterRAM"},
    // The administrative shares are 0x80000000 (disk), 0x80000001 (print
    // queue), 0x80000002 (device) and 0x80000003 (IPC).
    {"Win32_Share", "Type"},
    // Days since the signatures were updated or the scan ran; 0xFFFFFFFF: never.
    {"MSFT_MpComputerStatus", "AntispywareSignatureAge"},
    {"MSFT_MpComputerStatus", "AntivirusSignatureAge"},
    {"MSFT_MpComputerStatus", "NISSignatureAge"},
    {"MSFT_MpComputerStatus", "FullScanAge"},
    {"MSFT_MpComputerStatus", "QuickScanAge"},
    // An HRESULT, 0xC004F... for most licensing failures.
    {"SoftwareLicensingProduct", "LicenseStatusReason"},
    // Codes the service itself sets (SetServiceStatus): HRESULTs and NTSTATUS
    // values among them.
    {"Win32_Service", "ExitCode"},
    {"Win32_Service", "ServiceSpecificExitCode"},
};

// A uint32 as the scripting interface gave it, read as unsigned: a negative
// value v of the signed 32-bit range is v + 2^32; anything else unchanged.
json unsigned_uint32(const json& value);
// The properties of WMI_UINT32_PROPERTIES that a record of `class_name` holds,
// read as unsigned.
void read_uint32_properties(std::string_view class_name, json& record);

// A query whose answer is every instance of one class.
struct WmiClass {
  std::string_view query;       // the query's own name, "OperatingSystem"
  std::string_view class_name;  // "Win32_OperatingSystem"
  std::string_view log_line;    // logged before querying
  std::string_view wmi_namespace = WMI_DEFAULT_NAMESPACE;
};

namespace wmi_classes {
inline constexpr WmiClass OperatingSystem{"OperatingSystem", "Win32_OperatingSystem", "Getting operating system info"};
inline constexpr WmiClass SharedDrives{"SharedDrives", "Win32_Share", "Getting os shared drives info"};
inline constexpr WmiClass StartupPrograms{"StartupPrograms", "Win32_StartupCommand", "Getting startup programs info"};
inline constexpr WmiClass ComputerSystem{"ComputerSystem", "Win32_ComputerSystem", "Getting computer system info"};
inline constexpr WmiClass ComputerSystemProduct{"ComputerSystemProduct", "Win32_ComputerSystemProduct",
                                                "Getting computer system product info"};
inline constexpr WmiClass Services{"Services", "Win32_Service", "Getting services info"};
inline constexpr WmiClass Processors{"Processors", "Win32_Processor", "Getting processors info"};
inline constexpr WmiClass Bios{"Bios", "Win32_BIOS", "Getting bios info"};
inline constexpr WmiClass BaseBoard{"BaseBoard", "Win32_BaseBoard", "Getting base board info"};
inline constexpr WmiClass SystemEnclosure{"SystemEnclosure", "Win32_SystemEnclosure", "Getting system enclosure info"};
inline constexpr WmiClass PnPEntities{"PnPEntities", "Win32_PNPEntity", "Getting PnP info"};
inline constexpr WmiClass Video{"Video", "Win32_VideoController", "Getting video info"};
inline constexpr WmiClass Audio{"Audio", "Win32_SoundDevice", "Getting sound info"};
inline constexpr WmiClass EncryptableVolume{"EncryptableVolume", "Win32_EncryptableVolume",
                                            "Getting encryptable volume info",
                                            "root\\CIMV2\\Security\\MicrosoftVolumeEncryption"};
inline constexpr WmiClass FloppyDrives{"FloppyDrives", "Win32_FloppyDrive", "Getting floppy info"};
inline constexpr WmiClass OpticalDiskDrives{"OpticalDiskDrives", "Win32_CDROMDrive", "Getting optical disk info"};
inline constexpr WmiClass PerfFormattedDataPerfDiskPhysicalDisk{
    "PerfFormattedDataPerfDiskPhysicalDisk", "Win32_PerfFormattedData_PerfDisk_PhysicalDisk",
    "Getting pre-calculated data from performance counters that monitor hard or fixed disk drives on a computer"};
inline constexpr WmiClass TapeDrives{"TapeDrives", "Win32_TapeDrive", "Getting tape info"};
inline constexpr WmiClass Printers{"Printers", "Win32_Printer", "Getting printers info"};
inline constexpr WmiClass RAM{"RAM", "Win32_PhysicalMemory", "Getting ram info"};
inline constexpr WmiClass WindowsHotfixes{"WindowsHotfixes", "Win32_QuickFixEngineering",
                                          "Getting Windows Updates info"};
}  // namespace wmi_classes

// The record of one instance with the selection applied (the object path kept
// for association walks, "__PATH", is never part of it unless asked for).
json wmi_to_object(const json& instance, const json& fields = nullptr);

// The name of a Win32_PhysicalMemory MemoryType code; "Unknown" for a code the
// table lacks and for anything that is not an integer.
std::string get_ram_type(const json& code);

// A CIM datetime text as "%Y%m%d-%H%M%S" (its first fourteen digits; fraction
// and offset dropped, the clock time as WMI gave it); "" with a warning for text
// that is no date; any other value unchanged.
json format_cim_datetime(const json& value);

class Wmi {
 public:
  // `available`: whether the WMI access facility could be loaded; without it
  // every query answers as if WMI were absent.
  explicit Wmi(SystemCalls& sys, bool available = true);

  // The facility is there and the "winmgmt" service runs (asked every time).
  // A failure of the service query itself is thrown.
  bool is_working() const;
  // is_working, or WMIexception "WMI is not running!".
  bool raise_when_wmi_is_not_working() const;

  // The generic retrievers. `info` of a class (in root\cimv2 unless given)
  // with equality filters; a class the connection does not know gives an empty
  // list. `info_by_query` runs a WQL text. Both log "{n} things found"; WMI
  // failures are thrown.
  json info(const std::string& class_name, const std::optional<std::string>& wmi_namespace = std::nullopt,
            const json& fields = nullptr, const json& filters = json::object()) const;
  json info_by_query(const std::string& query, const json& fields = nullptr,
                     const std::optional<std::string>& wmi_namespace = std::nullopt) const;

  // A query of wmi_classes: its log line, then every instance.
  json info(const WmiClass& query, const json& fields = nullptr) const;

  // The queries with their own shape.
  json monitors(const json& fields = nullptr) const;
  // {"disk_drives", "tape", "optical"}, all with the same selection.
  json storage(const json& fields = nullptr) const;
  // Each disk with "partitions": the logical disks of its partitions, whole,
  // found through Win32_DiskDriveToDiskPartition and Win32_LogicalDiskToPartition.
  json disk_drives(const json& fields = nullptr) const;
  // Each adapter joined with its configuration (the configuration's value wins).
  json network_adapters(const json& fields = nullptr) const;
  // {"battery_slot": Win32_PortableBattery, "battery_connected": Win32_Battery}.
  json battery(const json& fields = nullptr) const;
  // Each process with "version", its executable's file version or null.
  json windows_process(const json& fields = nullptr) const;
  json windows_defender(const json& fields = nullptr) const;
  json logon_sessions(const json& fields = nullptr) const;
  // Antecedent and Dependent stay object-path texts.
  json logged_on_user(const json& fields = nullptr) const;
  json group(const json& fields = nullptr, bool local_account = true) const;
  // `local_account`: a boolean filter, or null for none. Captions are searched
  // in the order first given, duplicates dropped, the first `limit` of them.
  json user_account(const json& fields = nullptr, const json& local_account = nullptr,
                    const std::vector<std::string>& captions = {},
                    std::optional<std::int64_t> limit = std::nullopt) const;
  // The first record, or an empty map.
  json software_licensing_service(const json& fields = nullptr) const;
  json software_licensing_product(const json& fields = nullptr, bool partial_product_key_not_null = true) const;

  // Guarded serials: text, or null when WMI is not working, the value is empty
  // or not text, or the query fails (WMI-down errors excepted, while a Windows
  // inventory is collected).
  json get_system_enclosure_serial() const;
  json get_bios_serial() const;
  json get_motherboard_serial() const;
  json get_product_serial() const;

  // "unspecified", "hdd", "ssd" or "scm" for a disk record holding "Index";
  // std::out_of_range for another media type.
  std::string get_disk_type(const json& storage) const;
  // The long form of a path holding "~"; the path unchanged when it has none or
  // the long form cannot be had.
  std::string get_long_name(const std::string& path) const;
  // Guarded list of [path in its long form, version or null], one per running
  // process with an executable path, in enumeration order.
  json get_process_list() const;

  // The guard of this layer's probes: Windows rules while a Windows computer
  // (or its recording) is collected.
  ValueGuard guard() const;

 private:
  json records(std::string_view wmi_namespace, std::string_view class_name, const json& fields,
               const json& filters = json::object()) const;
  // The rows of a WQL query whose rows are instances of `class_name`.
  json query_records(std::string_view wmi_namespace, std::string_view class_name, const std::string& query,
                     const json& fields) const;
  json first_serial(const WmiClass& query, std::string_view property, std::string_view probe) const;

  WindowsCalls sys_;
  bool available_;
  Logger& log_;
};

}  // namespace holdra
