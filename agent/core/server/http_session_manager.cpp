#include "core/server/http_session_manager.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/server/proxy_environment.h"

namespace holdra {

namespace {

std::shared_ptr<Logger> manager_log() { return get_logger("http_session"); }

struct Pass {
  SessionMode mode;
  const char* testing;
  const char* reachable;  // "{}" is the URL
  const char* failed;
};

// The order of preference: PAC (or discovery), then the system's settings, then no proxy.
constexpr std::array<Pass, 4> PASSES = {{
    {PAC_SESSION_MODE, "Testing if is reachable with PAC", "Reachable with PAC to {}",
     "Failed to reach the API Server with PAC file."},
    {DISCOVERY_SESSION_MODE, "Testing if is reachable with PAC discovery", "Reachable with PAC Discovery to {}",
     "Failed to reach the API Server with PAC Discovery."},
    {DEFAULT_SESSION_MODE, "Testing if is reachable with system proxy config", "Reachable with system proxy config to {}",
     "Failed to reach the API Server with system proxy config."},
    {REQUESTS_NO_PROXY, "Testing if is reachable without proxy", "Reachable without Proxy to {}",
     "Failed to reach the API Server without proxy."},
}};

}  // namespace

HttpSessionManager::HttpSessionManager(std::vector<std::string> urls, bool proxy_discovery_enabled,
                                       std::string proxy_pac_file_url, bool verify, int timeout,
                                       SessionEnvironment environment)
    : urls_(std::move(urls)),
      proxy_discovery_enabled_(proxy_discovery_enabled),
      proxy_pac_file_url_(std::move(proxy_pac_file_url)),
      verify_(verify),
      default_timeout_(timeout),
      environment_(std::move(environment)),
      pac_(pac_settings()) {
  if (urls_.empty()) throw UsageError("the HTTP session manager needs at least one server URL");
  active_url_ = urls_.front();
  if (proxy_discovery_enabled_) {
    default_session_mode_ = proxy_pac_file_url_.empty() ? DISCOVERY_SESSION_MODE : PAC_SESSION_MODE;
  } else {
    default_session_mode_ = DEFAULT_SESSION_MODE;
  }
  session_mode_ = default_session_mode_;
  if (!verify_) manager_log()->warning("HttpSession with TLS certificate verification disabled.");
  find_next_proxy_apiserver();
}

ProxyAutoConfigSettings HttpSessionManager::pac_settings() {
  ProxyAutoConfigSettings settings{environment_.network, environment_.fetch_pac, environment_.clock,
                                   environment_.pac_time_limit};
  if (!settings.fetch) {
    // PAC files are fetched with the same verification as the requests they steer.
    settings.fetch = [this](const std::string& url) { return fetch_pac_file(url, verify_, ca_bundle()); };
  }
  return settings;
}

std::optional<std::filesystem::path> HttpSessionManager::ca_bundle() const {
  if (!environment_.trust_store) return std::nullopt;
  return environment_.trust_store->bundle();
}

HttpSession HttpSessionManager::get_http_session() {
  auto log = manager_log();
  std::shared_ptr<ProxyChooser> proxies;
  switch (session_mode_) {
    case REQUESTS_NO_PROXY:
      log->debug("Sending requests without proxy");
      proxies = std::make_shared<DirectProxyChooser>();
      break;
    case DEFAULT_SESSION_MODE:
      log->debug("Sending requests with system proxy config");
      proxies = std::make_shared<EnvironmentProxyChooser>();
      break;
    case PAC_SESSION_MODE:
      log->debug("Using Proxy Auto Config (PAC) to discover proxy. PAC url: {}", proxy_pac_file_url_);
      proxies = pac_.chooser_from_url(proxy_pac_file_url_);
      break;
    case DISCOVERY_SESSION_MODE:
      log->debug("Using proxy with auto discovery");
      proxies = pac_.chooser_by_discovery();
      break;
  }
  return HttpSession(HttpSessionSettings{verify_, ca_bundle(), std::move(proxies)});
}

bool HttpSessionManager::do_test(HttpSession& session, const std::string& url) {
  HttpRequest request;
  request.timeout = std::chrono::seconds{default_timeout_};
  // A test waits at most its time-out, however slowly the headers come.
  request.deadline = std::chrono::seconds{default_timeout_};
  return session.head(url, request).status < 500;
}

bool HttpSessionManager::is_reachable() {
  HttpSession session = get_http_session();
  bool reachable = false;
  try {
    reachable = do_test(session, active_url_);
  } catch (const HttpConnectionError& e) {
    manager_log()->warning("Cannot reach url {}", active_url_);
    manager_log()->debug("{}", e.what());
  }
  session.close();
  return reachable;
}

void HttpSessionManager::find_next_proxy_apiserver() {
  auto log = manager_log();
  for (;;) {
    if (!cursor_.in_pass) {
      if (cursor_.step >= static_cast<int>(PASSES.size())) {
        log->debug("Setting the session with default API/Proxy config...");
        session_mode_ = default_session_mode_;
        active_url_ = urls_.front();
        cursor_ = Cursor{};
        return;
      }
      const Pass& pass = PASSES[static_cast<std::size_t>(cursor_.step)];
      const bool wanted = (pass.mode == PAC_SESSION_MODE && proxy_discovery_enabled_ && !proxy_pac_file_url_.empty()) ||
                          (pass.mode == DISCOVERY_SESSION_MODE && proxy_discovery_enabled_ &&
                           proxy_pac_file_url_.empty()) ||
                          pass.mode == DEFAULT_SESSION_MODE || pass.mode == REQUESTS_NO_PROXY;
      if (!wanted) {
        ++cursor_.step;
        continue;
      }
      session_mode_ = pass.mode;
      log->debug("{}", pass.testing);
      cursor_.in_pass = true;
      cursor_.pass_urls = urls_;
      cursor_.next = 0;
    }
    const Pass& pass = PASSES[static_cast<std::size_t>(cursor_.step)];
    while (cursor_.next < cursor_.pass_urls.size()) {
      const std::string url = cursor_.pass_urls[cursor_.next++];
      HttpSession session = get_http_session();
      bool reachable = false;
      try {
        reachable = do_test(session, url);
      } catch (const HttpConnectionError& e) {
        log->warning("Cannot reach url {}", url);
        log->debug("{}", e.what());
      }
      session.close();
      if (reachable) {
        active_url_ = url;
        log->debug(fmt::runtime(pass.reachable), active_url_);
        return;
      }
    }
    log->debug("{}", pass.failed);
    cursor_.in_pass = false;
    ++cursor_.step;
  }
}

bool HttpSessionManager::is_url_safe(std::string_view url) { return url_scheme(url) == "https"; }

void HttpSessionManager::prioritize_https_urls() {
  std::stable_partition(urls_.begin(), urls_.end(), [](const std::string& url) { return is_url_safe(url); });
  active_url_ = urls_.front();
}

https_context_manager::https_context_manager(HttpSessionManager& manager)
    : manager_(manager), saved_urls_(manager.urls_), saved_active_url_(manager.active_url_) {
  manager_log()->debug("Prioritizing https urls...");
  manager_.prioritize_https_urls();
}

https_context_manager::~https_context_manager() {
  manager_log()->debug("Exiting prioritized https urls context...");
  manager_.urls_ = std::move(saved_urls_);
  manager_.active_url_ = std::move(saved_active_url_);
}

}  // namespace holdra
