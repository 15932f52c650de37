#include "win32_host.h"

// clang-format off
#include <windows.h>
#include <wininet.h>
#include <bcrypt.h>
// clang-format on

#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "core/host/win32/authenticode.h"
#include "file_hash.h"
#include "recovery_errors.h"
#include "recovery_logic.h"

namespace holdra::recovery {

namespace {

class InternetHandle {
 public:
  explicit InternetHandle(HINTERNET h) : h_(h) {}
  ~InternetHandle() {
    if (h_) InternetCloseHandle(h_);
  }
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// The per-call time-outs of WinINet stay as they are unless they are longer than
// the whole download may take.
void bound_timeouts(HINTERNET session, std::uint64_t limit_ms) {
  const DWORD limit = static_cast<DWORD>(limit_ms);
  for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT, INTERNET_OPTION_RECEIVE_TIMEOUT}) {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (!InternetQueryOptionA(session, option, &value, &size) || value == 0 || value > limit) {
      DWORD bounded = limit;
      InternetSetOptionA(session, option, &bounded, sizeof bounded);
    }
  }
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// `code_page`: CP_UTF8 for texts compared and logged, CP_ACP for texts handed
// to the A functions (CreateProcessA).
std::string narrow(std::wstring_view text, UINT code_page) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

class CngSha256 : public Sha256Sink {
 public:
  CngSha256() {
    NTSTATUS st = BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) throw RecoveryError(fmt::format("BCryptOpenAlgorithmProvider failed: 0x{:08x}", st));
    st = BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(st)) throw RecoveryError(fmt::format("BCryptCreateHash failed: 0x{:08x}", st));
  }
  ~CngSha256() override {
    if (hash_) BCryptDestroyHash(hash_);
    if (alg_) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  CngSha256(const CngSha256&) = delete;
  CngSha256& operator=(const CngSha256&) = delete;

  void update(const unsigned char* data, std::size_t size) override {
    NTSTATUS st = BCryptHashData(hash_, const_cast<PUCHAR>(data), static_cast<ULONG>(size), 0);
    if (!BCRYPT_SUCCESS(st)) throw RecoveryError(fmt::format("BCryptHashData failed: 0x{:08x}", st));
  }
  std::array<unsigned char, 32> finish() override {
    std::array<unsigned char, 32> digest{};
    NTSTATUS st = BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(st)) throw RecoveryError(fmt::format("BCryptFinishHash failed: 0x{:08x}", st));
    return digest;
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::string module_path() {
  std::vector<char> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

RecoveryHost::DirStatus Win32Host::create_directory(const std::string& path) {
  if (CreateDirectoryA(path.c_str(), nullptr)) return DirStatus::created;
  return GetLastError() == ERROR_ALREADY_EXISTS ? DirStatus::existed : DirStatus::failed;
}

std::shared_ptr<spdlog::logger> Win32Host::create_logger(const std::string& path) {
  try {
    return spdlog::rotating_logger_mt(std::string(LOGGER_NAME), path, LOG_FILE_SIZE, LOG_FILE_COUNT, false);
  } catch (const spdlog::spdlog_ex&) {
    return nullptr;
  }
}

std::optional<std::string> Win32Host::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Win32Host::download(const std::string& url, const std::string& path, bool secure) {
  TimeBudget budget(GetTickCount64(), DOWNLOAD_TIME_LIMIT_MS);
  const std::string user_agent(USER_AGENT);
  InternetHandle session(InternetOpenA(user_agent.c_str(), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (!session) {
    spdlog::error("InternetOpenA failed: {}", GetLastError());
    return -1;
  }
  bound_timeouts(session.get(), budget.limit());

  const std::string headers(ACCEPT_HEADER);
  spdlog::info("Opening {} with headers {} and secure {}", url, headers, secure);
  InternetHandle request(InternetOpenUrlA(session.get(), url.c_str(), headers.c_str(),
                                          static_cast<DWORD>(headers.size()), secure ? INTERNET_FLAG_SECURE : 0, 0));
  if (!request) {
    spdlog::error("InternetOpenUrlA failed: {}", GetLastError());
    return -1;
  }

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    spdlog::error("Could not open file: {}", path);
    return -1;
  }
  spdlog::info("Downloading file to {}", path);
  std::vector<char> buf(DOWNLOAD_BUFFER_SIZE);
  for (;;) {
    DWORD got = 0;
    if (!InternetReadFile(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &got)) {
      spdlog::error("InternetReadFile fiales: {}", GetLastError());
      return -1;
    }
    if (got == 0) break;
    out.write(buf.data(), got);
    if (budget.expired(GetTickCount64())) {
      spdlog::error("The download of {} did not finish within {} minutes", url, budget.limit() / 60000);
      return -1;
    }
  }
  out.close();
  if (!out) {
    spdlog::error("Could not write file: {}", path);
    return -1;
  }
  spdlog::info("Download complete {} -> {}", url, path);
  return 0;
}

std::string Win32Host::file_sha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    spdlog::error("Could not open file for getting its hash");
    return {};
  }
  try {
    CngSha256 sink;
    return hash_stream(in, sink, std::cout);
  } catch (const RecoveryError& e) {
    spdlog::error("{}", e.what());
    return {};
  }
}

bool Win32Host::verify_signature(const std::string& path) {
  const SignatureVerdict verdict = check_installer_signature(widen(path), SIGNER_ORGANIZATION);
  if (!verdict.trusted) {
    spdlog::error("The package {} is refused: {}", path, verdict.detail);
    return false;
  }
  if (!verdict.detail.empty()) spdlog::warn("The package {} is accepted, but {}", path, verdict.detail);
  return true;
}

std::string Win32Host::system_directory() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const UINT n = GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
    if (n == 0) {
      spdlog::error("GetSystemDirectoryW failed: {}", GetLastError());
      return {};
    }
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n), CP_ACP);
    buf.resize(n);  // too small: n is the size needed, with the final null
  }
}

int Win32Host::run_installer(const std::string& command) {
  std::vector<char> line;
  try {
    line.assign(command.begin(), command.end());
    line.push_back('\0');
  } catch (const std::bad_alloc&) {
    spdlog::error("Error copying command");
    return -1;
  }
  spdlog::info("Executing command \"{}\"", command);
  spdlog::default_logger()->flush();

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    spdlog::error("CreateProcess failed: {}", GetLastError());
    return -1;
  }
  int result = -1;
  DWORD wait = WaitForSingleObject(process.hProcess, static_cast<DWORD>(INSTALLER_TIME_LIMIT_MS));
  DWORD code = 0;
  if (wait == WAIT_TIMEOUT) {
    // Killing the Windows Installer half-way would leave the agent worse off than
    // letting it finish; the run only stops waiting for it.
    spdlog::error("The installer did not finish within {} minutes", INSTALLER_TIME_LIMIT_MS / 60000);
  } else if (wait != WAIT_OBJECT_0) {
    spdlog::error("Wait for install process failed with: {}", GetLastError());
  } else if (!GetExitCodeProcess(process.hProcess, &code)) {
    spdlog::error("Could not get exit code: {}", GetLastError());
  } else {
    spdlog::info("Installer returned with code {}", code);
    result = static_cast<int>(code);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}

bool Win32Host::remove_file(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

}  // namespace holdra::recovery
