// Connections with their processes, process names, the uptime counter and tick
// count, the code pages, and the event log with its formatted messages.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <pdh.h>
#include <tlhelp32.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/errors.h"
#include "core/base/system_calls.h"
#include "core/host/win32/wide_text.h"
#include "core/host/win32/windows_access.h"

namespace holdra {

namespace {

[[noreturn]] void fail(const std::string& what, DWORD err) {
  throw HoldraError(fmt::format("{}: {}", what, win32_error_text(err)));
}

// ---- connections ----

std::string address_text(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, const_cast<void*>(address), text, sizeof(text)) == nullptr) return {};
  return text;
}

std::string tcp_state_word(DWORD state) {
  switch (state) {
    case MIB_TCP_STATE_CLOSED: return "closed";
    case MIB_TCP_STATE_LISTEN: return "listen";
    case MIB_TCP_STATE_SYN_SENT: return "syn_sent";
    case MIB_TCP_STATE_SYN_RCVD: return "syn_received";
    case MIB_TCP_STATE_ESTAB: return "established";
    case MIB_TCP_STATE_FIN_WAIT1: return "fin_wait1";
    case MIB_TCP_STATE_FIN_WAIT2: return "fin_wait2";
    case MIB_TCP_STATE_CLOSE_WAIT: return "close_wait";
    case MIB_TCP_STATE_CLOSING: return "closing";
    case MIB_TCP_STATE_LAST_ACK: return "last_ack";
    case MIB_TCP_STATE_TIME_WAIT: return "time_wait";
    case MIB_TCP_STATE_DELETE_TCB: return "delete_tcb";
    default: return fmt::format("state_{}", state);
  }
}

// A table that a first call sizes; the size may grow between the calls.
template <typename Query>
std::vector<BYTE> table_of(const char* what, Query query) {
  DWORD size = 0;
  std::vector<BYTE> buffer;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const DWORD result = query(buffer.empty() ? nullptr : buffer.data(), &size);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) fail(what, result);
    buffer.assign(size, 0);
  }
  throw HoldraError(fmt::format("{}: the table kept growing", what));
}

std::uint16_t port_of(DWORD port) { return ntohs(static_cast<std::uint16_t>(port)); }

// The address of a row: the IPv4 rows hold a DWORD, the IPv6 rows a byte array.
template <typename Address>
std::string row_address(int family, const Address& address) {
  return address_text(family, &address);
}

// The rows of one owner-PID table. `tcp` rows have a remote end and a state.
template <typename Table>
void add_rows(json& rows, const std::vector<BYTE>& buffer, const char* protocol, const char* family_name,
              int family) {
  const auto* table = reinterpret_cast<const Table*>(buffer.data());
  for (DWORD i = 0; table != nullptr && i < table->dwNumEntries; ++i) {
    const auto& row = table->table[i];
    json entry = {{"protocol", protocol}, {"family", family_name}};
    if constexpr (requires { row.dwLocalAddr; })
      entry["local_address"] = row_address(family, row.dwLocalAddr);
    else
      entry["local_address"] = row_address(family, row.ucLocalAddr);
    entry["local_port"] = port_of(row.dwLocalPort);
    if constexpr (requires { row.dwState; }) {
      if constexpr (requires { row.dwRemoteAddr; })
        entry["remote_address"] = row_address(family, row.dwRemoteAddr);
      else
        entry["remote_address"] = row_address(family, row.ucRemoteAddr);
      entry["remote_port"] = port_of(row.dwRemotePort);
      entry["state"] = tcp_state_word(row.dwState);
    } else {
      entry["remote_address"] = nullptr;
      entry["remote_port"] = nullptr;
      entry["state"] = "none";
    }
    entry["pid"] = row.dwOwningPid;
    rows.push_back(std::move(entry));
  }
}

json connections() {
  const auto tcp = [](ULONG family) {
    return [family](BYTE* data, DWORD* size) {
      return ::GetExtendedTcpTable(data, size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    };
  };
  const auto udp = [](ULONG family) {
    return [family](BYTE* data, DWORD* size) {
      return ::GetExtendedUdpTable(data, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    };
  };
  json rows = json::array();
  add_rows<MIB_TCPTABLE_OWNER_PID>(rows, table_of("Cannot read the TCP table", tcp(AF_INET)), "tcp", "ipv4",
                                   AF_INET);
  add_rows<MIB_TCP6TABLE_OWNER_PID>(rows, table_of("Cannot read the TCP table of IPv6", tcp(AF_INET6)), "tcp",
                                    "ipv6", AF_INET6);
  add_rows<MIB_UDPTABLE_OWNER_PID>(rows, table_of("Cannot read the UDP table", udp(AF_INET)), "udp", "ipv4",
                                   AF_INET);
  add_rows<MIB_UDP6TABLE_OWNER_PID>(rows, table_of("Cannot read the UDP table of IPv6", udp(AF_INET6)), "udp",
                                    "ipv6", AF_INET6);
  return rows;
}

// ---- processes ----

// The snapshot names every process, those the agent may not open included.
json process_names() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) fail("Cannot list the processes", ::GetLastError());
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  json processes = json::array();
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry))
    processes.push_back(json{{"pid", static_cast<std::int64_t>(entry.th32ProcessID)}, {"name", narrow(entry.szExeFile)}});
  ::CloseHandle(snapshot);
  return processes;
}

// ---- uptime and code pages ----

json pdh_english_counter(const std::string& path) {
  PDH_HQUERY query = nullptr;
  PDH_STATUS status = ::PdhOpenQueryW(nullptr, 0, &query);
  if (status != ERROR_SUCCESS) throw HoldraError(fmt::format("Cannot open a counter query: 0x{:08X}", status));
  struct Closer {
    PDH_HQUERY query;
    ~Closer() { ::PdhCloseQuery(query); }
  } closer{query};
  PDH_HCOUNTER counter = nullptr;
  status = ::PdhAddEnglishCounterW(query, widen(path).c_str(), 0, &counter);
  if (status != ERROR_SUCCESS) throw HoldraError(fmt::format("Cannot add the counter {}: 0x{:08X}", path, status));
  status = ::PdhCollectQueryData(query);
  if (status != ERROR_SUCCESS) throw HoldraError(fmt::format("Cannot collect {}: 0x{:08X}", path, status));
  PDH_FMT_COUNTERVALUE value{};
  status = ::PdhGetFormattedCounterValue(counter, PDH_FMT_LARGE | PDH_FMT_NOSCALE, nullptr, &value);
  if (status != ERROR_SUCCESS) throw HoldraError(fmt::format("Cannot read {}: 0x{:08X}", path, status));
  return static_cast<std::int64_t>(value.largeValue);
}

json tick_count() { return static_cast<std::int64_t>(::GetTickCount64()); }

json code_pages() { return json{{"oem", ::GetOEMCP()}, {"ansi", ::GetACP()}}; }

// ---- event log ----

std::string utc_text(DWORD seconds_since_1970) {
  const std::time_t t = static_cast<std::time_t>(seconds_since_1970);
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The message files of a source: its EventMessageFile value under the log's
// key, else under the Application log's (where a source that is no log of
// its own lands), environment variables expanded, split at ";".
std::vector<std::wstring> message_files(const std::wstring& log, const std::wstring& source) {
  for (const std::wstring& key_log : {log, std::wstring(L"Application")}) {
    const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + key_log + L"\\" + source;
    DWORD size = 0;
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", flags, nullptr, nullptr, &size) !=
            ERROR_SUCCESS ||
        size == 0)
      continue;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", flags, nullptr, value.data(), &size) !=
        ERROR_SUCCESS)
      continue;
    value.resize(wcsnlen(value.c_str(), value.size()));
    std::vector<std::wstring> files;
    std::size_t start = 0;
    while (start <= value.size()) {
      const std::size_t end = value.find(L';', start);
      std::wstring part = value.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
      if (!part.empty()) {
        const DWORD expanded = ::ExpandEnvironmentStringsW(part.c_str(), nullptr, 0);
        std::wstring full(expanded, L'\0');
        if (expanded > 0 && ::ExpandEnvironmentStringsW(part.c_str(), full.data(), expanded) > 0) {
          full.resize(wcsnlen(full.c_str(), full.size()));
          files.push_back(full);
        }
      }
      if (end == std::wstring::npos) break;
      start = end + 1;
    }
    return files;
  }
  return {};
}

std::string formatted_message(const std::wstring& log, const std::wstring& source, DWORD event_id,
                              const std::vector<std::wstring>& inserts) {
  // FormatMessage reads as many inserts as the message names (up to 99).
  std::vector<DWORD_PTR> arguments(100, reinterpret_cast<DWORD_PTR>(L""));
  for (std::size_t i = 0; i < inserts.size() && i < arguments.size(); ++i)
    arguments[i] = reinterpret_cast<DWORD_PTR>(inserts[i].c_str());
  for (const auto& file : message_files(log, source)) {
    const HMODULE module =
        ::LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) continue;
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
        event_id, 0, reinterpret_cast<wchar_t*>(&text), 0, reinterpret_cast<va_list*>(arguments.data()));
    std::string message;
    if (length > 0 && text != nullptr) message = narrow(std::wstring_view(text, length));
    if (text != nullptr) ::LocalFree(text);
    ::FreeLibrary(module);
    if (length > 0) return message;
  }
  std::vector<std::string> texts;
  for (const auto& insert : inserts) texts.push_back(narrow(insert));
  return fmt::format("The description for Event ID {} from source {} cannot be found.{}{}", event_id & 0xFFFF,
                     narrow(source), texts.empty() ? "" : " The event holds: ", fmt::join(texts, " "));
}

json event_log_read(const json& server, const std::string& log_type) {
  const std::wstring wide_server = server.is_string() ? widen(server.get<std::string>()) : std::wstring();
  const std::wstring log = widen(log_type);
  const HANDLE handle = ::OpenEventLogW(wide_server.empty() ? nullptr : wide_server.c_str(), log.c_str());
  if (handle == nullptr) fail("Cannot open the event log " + log_type, ::GetLastError());
  struct Closer {
    HANDLE handle;
    ~Closer() { ::CloseEventLog(handle); }
  } closer{handle};
  std::vector<BYTE> buffer(64 * 1024);
  DWORD read = 0;
  DWORD needed = 0;
  if (!::ReadEventLogW(handle, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_HANDLE_EOF) return json::array();
    if (error != ERROR_INSUFFICIENT_BUFFER) fail("Cannot read the event log " + log_type, error);
    buffer.assign(needed, 0);
    if (!::ReadEventLogW(handle, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &read, &needed))
      fail("Cannot read the event log " + log_type, ::GetLastError());
  }
  json records = json::array();
  for (DWORD offset = 0; offset + sizeof(EVENTLOGRECORD) <= read;) {
    const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + offset);
    if (record->Length < sizeof(EVENTLOGRECORD) || offset + record->Length > read) break;
    const auto* base = buffer.data() + offset;
    const auto* source_text = reinterpret_cast<const wchar_t*>(base + sizeof(EVENTLOGRECORD));
    const std::size_t source_chars = (record->Length - sizeof(EVENTLOGRECORD)) / sizeof(wchar_t);
    const std::wstring source(source_text, wcsnlen(source_text, source_chars));
    std::vector<std::wstring> inserts;
    if (record->StringOffset < record->Length) {
      const auto* text = reinterpret_cast<const wchar_t*>(base + record->StringOffset);
      std::size_t left = (record->Length - record->StringOffset) / sizeof(wchar_t);
      for (WORD i = 0; i < record->NumStrings && left > 0; ++i) {
        const std::size_t n = wcsnlen(text, left);
        inserts.emplace_back(text, n);
        text += n + 1;
        left -= std::min(left, n + 1);
      }
    }
    records.push_back(json{{"id", record->EventID},
                           {"time", utc_text(record->TimeGenerated)},
                           {"entrytype", record->EventType},
                           {"source", narrow(source)},
                           {"message", formatted_message(log, source, record->EventID, inserts)}});
    offset += record->Length;
  }
  return records;
}

}  // namespace

namespace host_operations {

Table system_information_operations() {
  return {
      {"net.connections", [](std::string_view, const json&, const json&) { return connections(); }},
      {"process.names", [](std::string_view, const json&, const json&) { return process_names(); }},
      {"pdh.english_counter",
       [](std::string_view op, const json& a, const json&) { return pdh_english_counter(text_argument(op, a, 0)); }},
      {"win32.tick_count", [](std::string_view, const json&, const json&) { return tick_count(); }},
      {"win32.code_pages", [](std::string_view, const json&, const json&) { return code_pages(); }},
      {"eventlog.read_newest",
       [](std::string_view op, const json& a, const json&) {
         return event_log_read(a.is_array() && !a.empty() ? a[0] : json(), text_argument(op, a, 1));
       }},
  };
}

}  // namespace host_operations

}  // namespace holdra
