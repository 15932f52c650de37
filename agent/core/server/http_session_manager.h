#pragma once
// How the agent reaches the inventory server: through which of the configured
// base URLs and with which proxy arrangement. The manager hands out sessions
// for the current mode, tests base URLs with HEAD requests, and on request
// moves on to the next (mode, URL) combination that answers.
//
// The manager has no lock: its users serialise access (the API client runs
// every request and every advance under its own lock).

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/server/http_session.h"
#include "core/server/network_environment.h"
#include "core/server/proxy_auto_config.h"
#include "core/server/trust_store.h"

namespace holdra {

class Clock;
class Logger;

enum SessionMode : int {
  REQUESTS_NO_PROXY = 0,       // no proxy at all, whatever the machine says
  DEFAULT_SESSION_MODE = 1,    // the system's and environment's proxy settings
  PAC_SESSION_MODE = 2,        // the PAC file at the configured PAC URL
  DISCOVERY_SESSION_MODE = 3,  // a PAC file found by WPAD
};

// What the sessions of a manager are built with besides its own settings.
struct SessionEnvironment {
  // The CA bundle of verifying sessions, read at each session; none (or none
  // installed yet): libcurl's own bundle.
  std::shared_ptr<const TrustStore> trust_store;
  // Name resolution and the host's domain for PAC scripts and discovery; none: the host's.
  std::shared_ptr<NetworkEnvironment> network;
  // How PAC files are fetched; none: a direct GET with the manager's verification settings.
  PacFetcher fetch_pac;
  // The time of the PAC date helpers and of the PAC script time limit; none: the real clock.
  Clock* clock = nullptr;
  std::chrono::milliseconds pac_time_limit{std::chrono::seconds{5}};
};

class HttpSessionManager {
 public:
  static constexpr int TIMEOUT = 30;  // seconds, reachability tests
  static constexpr int MAX_TRIES = 1;  // a reachability test is one attempt, so it never waits
  static constexpr int WAIT_BETWEEN_TRIES_IN_SECONDS = 30;

  // Probes at once: the failover cursor advances to its first stop. Throws
  // UsageError when `urls` is empty.
  HttpSessionManager(std::vector<std::string> urls, bool proxy_discovery_enabled, std::string proxy_pac_file_url,
                     bool verify = true, int timeout = TIMEOUT, SessionEnvironment environment = {});
  HttpSessionManager(const HttpSessionManager&) = delete;
  HttpSessionManager& operator=(const HttpSessionManager&) = delete;

  // A new session for the current mode. In PAC mode the PAC file is fetched
  // again for each session; in discovery mode it is looked up again.
  HttpSession get_http_session();

  // HEAD on `url` itself with the test time-out: true below status 500.
  // Throws HttpConnectionError when no answer came back.
  bool do_test(HttpSession& session, const std::string& url);

  // Tests the active URL in the current mode; false (and a warning) when no
  // answer came back. Does not move the cursor.
  bool is_reachable();

  // Moves the failover cursor to its next stop.
  void find_next_proxy_apiserver();

  bool is_active_url_safe() const { return is_url_safe(active_url_); }
  static bool is_url_safe(std::string_view url);

  // Puts the https URLs first (keeping the order within each group) and makes
  // the first one active.
  void prioritize_https_urls();

  const std::vector<std::string>& urls() const { return urls_; }
  const std::string& active_url() const { return active_url_; }
  SessionMode session_mode() const { return session_mode_; }
  SessionMode default_session_mode() const { return default_session_mode_; }
  bool proxy_discovery_enabled() const { return proxy_discovery_enabled_; }
  const std::string& proxy_pac_file_url() const { return proxy_pac_file_url_; }
  bool verify() const { return verify_; }
  int default_timeout() const { return default_timeout_; }

 private:
  friend class https_context_manager;

  // The walk: steps 0-3 are the passes (PAC, discovery, system settings, no
  // proxy), step 4 the return to the defaults.
  struct Cursor {
    int step = 0;
    bool in_pass = false;
    std::vector<std::string> pass_urls;
    std::size_t next = 0;
  };

  std::optional<std::filesystem::path> ca_bundle() const;
  ProxyAutoConfigSettings pac_settings();

  std::vector<std::string> urls_;
  bool proxy_discovery_enabled_;
  std::string proxy_pac_file_url_;
  bool verify_;
  int default_timeout_;
  SessionEnvironment environment_;
  ProxyAutoConfig pac_;
  std::string active_url_;
  SessionMode default_session_mode_;
  SessionMode session_mode_;
  Cursor cursor_;
};

// Scope: the https URLs first while it lives. On exit, normal or by an error,
// the former URL list and active URL come back (the session mode is left as it is).
class https_context_manager {
 public:
  explicit https_context_manager(HttpSessionManager& manager);
  ~https_context_manager();
  https_context_manager(const https_context_manager&) = delete;
  https_context_manager& operator=(const https_context_manager&) = delete;

 private:
  HttpSessionManager& manager_;
  std::vector<std::string> saved_urls_;
  std::string saved_active_url_;
};

}  // namespace holdra
