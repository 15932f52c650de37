#pragma once
// Captures what the agent's loggers write to the console while it lives. The
// log files of the capture go to a scratch directory, and every level is let
// through; both are restored afterwards.

#include <cstdio>
#include <string>

#include "core/base/logger.h"
#include "support/temp_dir.h"

namespace holdra::testing {

class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    setup_logging(dir_ / "var");
    previous_level_ = root_level();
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
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

  // Where the per-thread log files go while the capture lives.
  std::filesystem::path var_dir() const { return dir_ / "var"; }

  // The number of records of `level` logged so far.
  int count(LogLevel level) const {
    const std::string needle = " - " + std::string(log_level_name(level)) + " - ";
    const std::string all = text();
    int n = 0;
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::FILE* file_;
  LogLevel previous_level_ = LogLevel::DEBUG;
};

}  // namespace holdra::testing
