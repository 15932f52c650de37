// Child processes through Win32: CreateProcessW with a command line written
// by the C runtime's quoting rules, both output pipes read by threads of their
// own (a child that fills one pipe while we wait on the other cannot stall),
// and a job object around the child, so that a time limit ends the whole tree
// it started. Windows children inherit the agent's environment as it is (the
// LANG rule is for Linux and macOS tools).

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cwctype>
#include <memory>
#include <string_view>
#include <vector>

#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/process.h"
#include "core/base/windows_command_line.h"
#include "core/host/win32/wide_text.h"

namespace holdra {

namespace {

[[noreturn]] void fail(const std::string& what, DWORD err) { throw HoldraError(what + ": " + win32_error_text(err)); }

struct Pipe {
  Handle read;   // ours, not inherited
  Handle write;  // the child's, inheritable
};

Pipe make_pipe() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0)) fail("Cannot create a pipe", ::GetLastError());
  Pipe pipe{Handle(r), Handle(w)};
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// Reads one pipe to its end on a thread of its own.
class PipeReader {
 public:
  explicit PipeReader(Handle pipe) : pipe_(std::move(pipe)) {
    thread_.reset(::CreateThread(nullptr, 0, &PipeReader::main, this, 0, nullptr));
    if (!thread_) fail("Cannot start a reader thread", ::GetLastError());
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { stop(); }

  // Whether the pipe reached its end within `ms`.
  bool wait(DWORD ms) { return ::WaitForSingleObject(thread_.get(), ms) == WAIT_OBJECT_0; }
  // Ends a read still blocked (a process outside our reach holds the pipe) and waits for the thread.
  void stop() {
    if (!thread_) return;
    while (!wait(0)) {
      ::CancelSynchronousIo(thread_.get());
      if (wait(50)) break;
    }
    thread_.reset();
  }
  std::string take() { return std::move(text_); }

 private:
  static DWORD WINAPI main(void* self) {
    auto* reader = static_cast<PipeReader*>(self);
    char buffer[65536];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(reader->pipe_.get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
      reader->text_.append(buffer, got);
    }
    return 0;
  }

  Handle pipe_;
  std::string text_;
  Handle thread_;
};

bool same_name(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                         static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The agent's environment with `extra` laid over it, as a block for
// CreateProcessW (sorted by name without regard to case, as Windows keeps it).
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Names may start with "=" (the per-drive folders): the name ends at the next "=".
      const auto eq = entry.find(L'=', 1);
      const std::wstring_view name = entry.substr(0, eq);
      const bool replaced = std::any_of(extra.begin(), extra.end(), [&](const auto& e) {
        return same_name(name, widen(e.first));
      });
      if (!replaced) entries.emplace_back(entry);
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra) entries.push_back(widen(name) + L"=" + widen(value));
  auto key = [](const std::wstring& entry) {
    std::wstring name = entry.substr(0, entry.find(L'=', 1));
    for (auto& c : name) c = static_cast<wchar_t>(std::towupper(c));
    return name;
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  std::wstring out;
  for (const auto& entry : entries) {
    out += entry;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE> inherited) : handles_(std::move(inherited)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) fail("Cannot prepare a process", ::GetLastError());
    // Only these handles reach the child: pipes of commands that other
    // threads start at the same time must not, or their ends stay open.
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD err = ::GetLastError();
      ::DeleteProcThreadAttributeList(list_);
      fail("Cannot prepare a process", err);
    }
  }
  ~AttributeList() { ::DeleteProcThreadAttributeList(list_); }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

DWORD milliseconds_left(std::optional<Clock::mono_time> deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - real_clock().monotonic()).count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// Waits for `process` until it ends or `deadline` passes, asking `give_up`
// every 50 ms; true when `give_up` answered true first. An installer that stops
// the service goes on with its sequence at once (Wine's does not wait for the
// stop at all), so the agent must be gone soon after it is asked.
bool wait_or_give_up(HANDLE process, std::optional<Clock::mono_time> deadline, const std::function<bool()>& give_up) {
  constexpr DWORD SLICE_MS = 50;
  for (;;) {
    if (give_up()) return true;
    const DWORD left = milliseconds_left(deadline);
    if (left == 0 || ::WaitForSingleObject(process, std::min(left, SLICE_MS)) == WAIT_OBJECT_0) return false;
  }
}

CommandResult run_command_line(const std::string& program, std::wstring command_line, const CommandOptions& options) {
  std::optional<Clock::mono_time> deadline;
  if (options.timeout) deadline = real_clock().monotonic() + *options.timeout;

  Pipe out = make_pipe();
  Pipe err = make_pipe();
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                           nullptr));
  if (!nul) fail("Cannot open NUL for " + program, ::GetLastError());

  AttributeList attributes({nul.get(), out.write.get(), err.write.get()});
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.get();
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = attributes.get();

  std::wstring environment;
  if (!options.environment.empty()) environment = environment_block(options.environment);

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.empty() ? nullptr : environment.data(), nullptr, &startup.StartupInfo, &info))
    fail("Cannot start " + program, ::GetLastError());
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // A job cannot always be had (an old system that puts the agent in a job of
  // its own): the time limit then ends the child alone.
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  ::ResumeThread(thread.get());
  thread.reset();
  out.write.reset();
  err.write.reset();
  nul.reset();

  PipeReader out_reader(std::move(out.read));
  PipeReader err_reader(std::move(err.read));
  auto end_tree = [&] {
    if (job)
      ::TerminateJobObject(job.get(), 1);
    else
      ::TerminateProcess(process.get(), 1);
  };

  CommandResult result;
  if (options.give_up && wait_or_give_up(process.get(), deadline, options.give_up)) {
    // The child goes on: nothing ends it (the job does not kill on close).
    out_reader.stop();
    err_reader.stop();
    result.abandoned = true;
    return result;
  }
  bool in_time = ::WaitForSingleObject(process.get(), milliseconds_left(deadline)) == WAIT_OBJECT_0;
  // What the child started may still hold the pipes: they are read within the same limit.
  in_time = in_time && out_reader.wait(milliseconds_left(deadline)) && err_reader.wait(milliseconds_left(deadline));
  if (!in_time) {
    end_tree();
    ::WaitForSingleObject(process.get(), INFINITE);
  }
  out_reader.stop();
  err_reader.stop();
  result.out = out_reader.take();
  result.err = err_reader.take();
  if (!in_time) {
    result.exit_code = -1;
    result.timed_out = true;
    return result;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

std::wstring system_shell() {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"cmd.exe";
  return std::wstring(dir, n) + L"\\cmd.exe";
}

}  // namespace

CommandResult execute_command(const std::vector<std::string>& args, const CommandOptions& options) {
  const std::string line = windows_command_line(args);
  return run_command_line(args.front(), widen(line), options);
}

CommandResult execute_shell(const std::string& command_line, std::optional<std::chrono::milliseconds> timeout) {
  // /s: cmd takes what stands between the outer quotes as it is.
  const std::wstring shell = system_shell();
  return run_command_line("cmd.exe", L"\"" + shell + L"\" /d /s /c \"" + widen(command_line) + L"\"",
                          CommandOptions{timeout, {}});
}

}  // namespace holdra
