// The agent's warnings and errors in the Windows event log (the Application
// log), under the source that the installer registers with agent.exe as its
// message file: agent.exe's message table holds the one message "%1", so an
// entry reads as the text the agent gave it.

#include <windows.h>

#include <chrono>

#include "core/base/clock.h"
#include "core/base/constants.h"
#include "core/base/log_sink.h"
#include "core/host/win32/wide_text.h"

namespace holdra {

namespace {

// The identifier of "%1" in agent.exe's message table (agent/windows/win32/messages.rc).
constexpr DWORD TEXT_MESSAGE_ID = 1;
// After the event log refused the source, the next attempt waits this long.
constexpr auto RETRY_AFTER = std::chrono::minutes(1);

class EventLogSink final : public LogSink {
 public:
  EventLogSink() : LogSink(LogLevel::WARNING) {}

 protected:
  void write(const LogRecord& record) override {
    const auto entry = system_log_entry(record);
    if (!entry || !open_source()) return;
    const std::wstring text = widen(entry->text);
    LPCWSTR strings[] = {text.c_str()};
    const WORD type = entry->type == SYSTEM_LOG_ERROR ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE;
    ::ReportEventW(source_, type, 0, TEXT_MESSAGE_ID, nullptr, 1, 0, strings, nullptr);
  }

  void close_locked() override {
    if (source_ != nullptr) ::DeregisterEventSource(source_);
    source_ = nullptr;
  }

 private:
  // Opened with the first entry, so that commands that warn of nothing never
  // reach the event log service.
  bool open_source() {
    if (source_ != nullptr) return true;
    const auto now = real_clock().monotonic();
    if (refused_at_ && now - *refused_at_ < RETRY_AFTER) return false;
    source_ = ::RegisterEventSourceW(nullptr, widen(EVENT_LOG_SOURCE).c_str());
    if (source_ == nullptr) refused_at_ = now;
    return source_ != nullptr;
  }

  HANDLE source_ = nullptr;
  std::optional<Clock::mono_time> refused_at_;
};

}  // namespace

std::shared_ptr<LogSink> make_system_log_sink() { return std::make_shared<EventLogSink>(); }

}  // namespace holdra
