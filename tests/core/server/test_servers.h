#pragma once
// Real servers for the session tests, each on 127.0.0.1 and stopped with its
// owner: the Python test server (http_test_server.py beside this file) and a
// tinyproxy with its own configuration. Also: a scoped environment variable,
// a port nobody listens on, and a capture of one logger's records.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/logger.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace holdra::testing {

// A child process whose standard output the test reads; terminated (and
// reaped) when the object goes.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (rc != 0) {
      close(out_);
      throw std::runtime_error("cannot start " + args[0]);
    }
  }
  ~ChildProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        close(out_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    close(out_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of the child's standard output; throws when none comes within `limit`.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds{30}) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        throw std::runtime_error("child process printed no line");
      }
      char c = 0;
      if (read(out_, &c, 1) != 1) throw std::runtime_error("child process ended");
      if (c == '\n') return line;
      line += c;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A port on 127.0.0.1 that nothing listens on (connections are refused).
inline int closed_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  close(s);
  return ntohs(address.sin_port);
}

inline bool accepts_connections(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(s);
  return ok;
}

// The Python test server; see http_test_server.py for what it answers.
class TestServer {
 public:
  struct Options {
    bool record = true;
    std::optional<std::string> pac_text;  // served at /pac
    bool tls = false;
  };

  TestServer() : TestServer(Options{}) {}
  explicit TestServer(const Options& options) {
    std::vector<std::string> args = {"/usr/bin/python3", (testing::source_dir() / "tests/core/server/http_test_server.py").string()};
    if (options.record) {
      args.insert(args.end(), {"--log", (dir_ / "requests.jsonl").string()});
    }
    args.insert(args.end(), {"--pac-file", (dir_ / "proxy.pac").string()});
    set_pac(options.pac_text.value_or(""));
    if (options.tls) {
      args.insert(args.end(), {"--tls-dir", dir_.path().string()});
      scheme_ = "https";
    }
    process_.emplace(args);
    const std::string line = process_->read_line();
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("test server said " + line);
    const std::string_view digits = std::string_view(line).substr(5);
    std::from_chars(digits.data(), digits.data() + digits.size(), port_);
    if (port_ == 0) throw std::runtime_error("test server said " + line);
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void set_pac(const std::string& text) const { dir_.write("proxy.pac", text); }
  // The test CA of a TLS server.
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string scheme_ = "http";
  std::optional<ChildProcess> process_;
  int port_ = 0;
};

// A tinyproxy on 127.0.0.1 with its own configuration and log file.
class Tinyproxy {
 public:
  Tinyproxy() {
    port_ = closed_port();
    dir_.write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                                     "LogLevel Info\nLogFile \"" + (dir_ / "tinyproxy.log").string() + "\"\n");
    process_.emplace(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()});
    for (int i = 0; i < 1000 && !accepts_connections(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!accepts_connections(port_)) throw std::runtime_error("tinyproxy did not start");
  }

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return TempDir::read_file(dir_ / "tinyproxy.log"); }

 private:
  TempDir dir_;
  int port_ = 0;
  std::optional<ChildProcess> process_;
};

// Sets (or, with nullopt, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Clears every proxy variable the machine may have set, for the scope.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      vars_.emplace_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// The records of one logger written after the capture began, as
// "LEVEL - message" (the logger's isolated file in a process-wide log folder).
class LogCapture {
 public:
  explicit LogCapture(std::string logger) : logger_(std::move(logger)) {
    static TempDir log_dir;
    static const bool ready = [] {
      static DisableConsoleLogging quiet;
      setup_logging(log_dir / "var");
      return true;
    }();
    (void)ready;
    get_logger(logger_)->attach_isolated_file();
    file_ = log_dir / "var" / ("log_" + logger_);
    std::error_code ec;
    start_ = std::filesystem::exists(file_, ec) ? std::filesystem::file_size(file_, ec) : 0;
  }

  std::vector<std::string> lines() const {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    const std::string marker = " - " + logger_ + " - ";
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }

  // Whether some line holds `text`.
  bool contains(const std::string& text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::size_t count(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l == line ? 1 : 0;
    return n;
  }

 private:
  std::string logger_;
  std::filesystem::path file_;
  std::uintmax_t start_ = 0;
};

}  // namespace holdra::testing
