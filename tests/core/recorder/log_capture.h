#pragma once
// Collects what the agent logs while it lives (the console handler is pointed
// at a scratch file), with the agent-wide level at DEBUG.

#include <cstdio>
#include <string>
#include <string_view>

#include "core/base/logger.h"

namespace holdra::testing {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()), previous_level_(root_level()) {
    set_root_level(LogLevel::DEBUG);
    set_console_stream(file_);
  }
  ~LogCapture() {
    set_console_stream(stdout);
    set_root_level(previous_level_);
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

  // The number of records of `level` logged so far.
  int count(LogLevel level) const {
    const std::string needle = " - " + std::string(log_level_name(level)) + " - ";
    const std::string all = text();
    int n = 0;
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  std::FILE* file_;
  LogLevel previous_level_;
};

}  // namespace holdra::testing
