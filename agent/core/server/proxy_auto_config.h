#pragma once
// Proxy auto-configuration: a PAC script, fetched from a configured URL or
// discovered on the local network (http://wpad.<domain>/wpad.dat), tells for
// each request URL which proxies to try ("PROXY host:port; DIRECT").
//
// When no script can be had or it fails, requests go out directly; that is
// logged once, not at every request.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/errors.h"
#include "core/server/http_session.h"
#include "core/server/network_environment.h"

namespace holdra {

class Clock;

// A PAC script could not be fetched, compiled or run, or gave no usable answer.
class PacError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// The heap of one PAC interpreter may not grow beyond this: a PAC file is a few
// hundred lines of host tests, and a script that builds more is broken or
// hostile.
inline constexpr std::size_t PAC_MEMORY_LIMIT = 32 * 1024 * 1024;

// One compiled PAC script in its own interpreter. The helper functions read
// names and addresses through `network` and the time through `clock`. Each run
// of script code (the loading: compiling and the script's own top level; each
// FindProxyForURL call) ends with a PacError once it has taken `time_limit` on
// `clock`, or as soon as its interpreter would need more than `memory_limit`
// bytes. The time is checked every few hundred bytecode instructions, within
// the built-ins that can take long in one call, at every few hundred
// allocations, and before and after each name lookup. Not for concurrent use.
class PacScript {
 public:
  // Throws PacError when the script does not compile or its top level fails.
  PacScript(std::string_view source, NetworkEnvironment& network, Clock& clock, std::chrono::milliseconds time_limit,
            std::size_t memory_limit = PAC_MEMORY_LIMIT);
  ~PacScript();
  PacScript(const PacScript&) = delete;
  PacScript& operator=(const PacScript&) = delete;

  // The script's answer for a request to `url`; throws PacError when it fails,
  // is stopped or answers with something other than a string. The script is
  // shown the URL's scheme, host and port only (url_origin), and its host: the
  // path and query may carry the agent's identifiers and tokens, and the
  // script may come from anyone on the local network.
  std::string find_proxy_for_url(const std::string& url);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The routes of a FindProxyForURL answer, in order: "PROXY h:p" and "HTTP h:p"
// (HTTP proxy), "HTTPS h:p", "SOCKS h:p" and "SOCKS4 h:p", "SOCKS5 h:p",
// "DIRECT". Unknown entries are skipped; an answer with no usable entry means
// DIRECT.
std::vector<ProxyRoute> parse_pac_result(std::string_view result);

// The WPAD URLs for a DNS domain, nearest first, stopping at the organisation's
// own domain: "corp.example.com" gives wpad.corp.example.com and
// wpad.example.com, "corp.example.co.uk" wpad.corp.example.co.uk and
// wpad.example.co.uk (never wpad.co.uk).
std::vector<std::string> wpad_candidate_urls(std::string_view domain);

// Gets the text of a PAC file; throws (HttpConnectionError, PacError) when it
// cannot.
using PacFetcher = std::function<std::string(const std::string& url)>;

struct ProxyAutoConfigSettings {
  std::shared_ptr<NetworkEnvironment> network;  // none: host_network()
  PacFetcher fetch;                             // none: fetch_pac_file without verification settings
  Clock* clock = nullptr;                       // none: the real clock
  std::chrono::milliseconds time_limit{std::chrono::seconds{5}};
  std::size_t memory_limit = PAC_MEMORY_LIMIT;
};

// A direct GET of `url` (no proxy: the PAC file tells which proxy to use);
// anything but a 200 answer is a PacError. The file may hold at most
// MAX_PAC_FILE_BYTES and arrive within PAC_FETCH_DEADLINE (HttpTooLargeError,
// HttpTimeoutError).
std::string fetch_pac_file(const std::string& url, bool verify, const std::optional<std::filesystem::path>& ca_bundle,
                           std::chrono::milliseconds timeout = std::chrono::seconds{5});

class ProxyAutoConfig {
 public:
  explicit ProxyAutoConfig(ProxyAutoConfigSettings settings = {});

  // A chooser driven by the PAC file at `pac_url`, fetched now.
  std::shared_ptr<ProxyChooser> chooser_from_url(const std::string& pac_url);
  // A chooser driven by the PAC file found by WPAD, looked up now.
  std::shared_ptr<ProxyChooser> chooser_by_discovery();

  // The first WPAD URL of the host's domain whose name resolves and that serves
  // a PAC file, with that file's text.
  std::optional<std::pair<std::string, std::string>> discover();

  struct Shared;  // state shared with the choosers it made

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace holdra
