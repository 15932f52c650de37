#pragma once
// One HTTP session: a configured way of sending requests (proxy arrangement,
// certificate verification, CA bundle) over libcurl. Sessions are cheap and
// short-lived; every request opens its own connection.
//
// A request that gets an answer returns it, whatever its status: an HTTP error
// status is a response, not an exception. A request that gets no answer
// (connection refused, name not resolved, time-out, TLS failure) or one that
// breaks its size cap or deadline throws HttpConnectionError.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/errors.h"

namespace holdra {

using json = nlohmann::ordered_json;

class Logger;

// No answer came back: the request could not be sent or the answer could not
// be read. `curl_code` is libcurl's code (0 when the failure was ours).
class HttpConnectionError : public HoldraError {
 public:
  HttpConnectionError(std::string message, int curl_code) : HoldraError(std::move(message)), curl_code_(curl_code) {}
  int curl_code() const { return curl_code_; }

 private:
  int curl_code_;
};

// The connection or the answer took longer than the request's time-out.
class HttpTimeoutError : public HttpConnectionError {
 public:
  using HttpConnectionError::HttpConnectionError;
};

// The server's certificate (or the TLS handshake) was not accepted.
class HttpTlsError : public HttpConnectionError {
 public:
  using HttpConnectionError::HttpConnectionError;
};

// The answer (its body, or its headers) grew past the request's cap and the
// transfer was stopped there.
class HttpTooLargeError : public HttpConnectionError {
 public:
  using HttpConnectionError::HttpConnectionError;
};

// What the agent takes from the network, by kind. The caps bound memory and
// disk whatever the server sends; the deadlines bound how long one exchange
// can hold its caller (a server may trickle a byte a second, which no stall
// time-out ever notices).
//
// JSON answers of the API: the largest the server sends (task lists, the
// signed deployment list) hold tens of kilobytes. 4 MiB leaves room for far
// more, and keeps the document built from the worst text of that size (a
// list of millions of empty values) under about 100 MB.
inline constexpr std::uint64_t MAX_JSON_ANSWER_BYTES = std::uint64_t{4} << 20;
// A PAC script is a short function; 1 MiB is far beyond any real one.
inline constexpr std::uint64_t MAX_PAC_FILE_BYTES = std::uint64_t{1} << 20;
// Agent installers (a Windows Installer package, a Linux or macOS archive)
// weigh tens of megabytes.
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = std::uint64_t{512} << 20;
// The headers of one exchange, redirects and proxy answers included, whatever
// the request: real ones take a few kilobytes.
inline constexpr std::uint64_t MAX_HEADER_BYTES = std::uint64_t{256} << 10;
// A PAC file is fetched before each request in PAC mode, under the API
// client's lock.
inline constexpr std::chrono::seconds PAC_FETCH_DEADLINE{30};
// The installer download runs inside a pass of the task manager, which the
// watchdog ends after 4 hours without a heartbeat: an hour is 512 MiB at 150 KB/s.
inline constexpr std::chrono::hours INSTALLER_DOWNLOAD_DEADLINE{1};

// An answer's body is not the JSON text it was read as.
class HttpBodyError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// A file part of a multipart form: the file at `path`, or `data` when set.
struct MultipartFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::filesystem::path path;
  std::optional<std::string> data;
};

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE
  std::string url;
  HttpFields headers;  // sent in this order; they replace the client's own of the same name
  HttpFields params;   // query parameters, percent-encoded and appended to the URL

  // At most one kind of body:
  std::optional<json> json_body;        // JSON text, Content-Type application/json
  std::optional<std::string> data;      // raw body; the caller sets Content-Type in `headers`
  HttpFields form;                      // application/x-www-form-urlencoded
  HttpFields multipart_fields;          // multipart/form-data: text fields first,
  std::vector<MultipartFile> files;     // then the file parts

  // Connect time-out, and the longest the transfer may stall (no byte moving)
  // once connected; a slow but moving download is not cut. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;

  // The longest the whole exchange may take, from connecting to the last byte
  // of the answer; past it the transfer stops (HttpTimeoutError). None: no limit.
  std::optional<std::chrono::milliseconds> deadline;

  // The most bytes the answer's body may hold once decoded, in memory or in
  // `download_to`. An answer that announces more is refused before its body,
  // one that sends more is stopped as soon as it passes the cap
  // (HttpTooLargeError). None: no limit.
  std::optional<std::uint64_t> max_body_bytes;

  // The body goes to this file (created or truncated) instead of into memory.
  // When the request fails (no answer, a cap or the deadline passed, the file
  // cannot be written) the file is removed: nothing partial is left behind.
  std::optional<std::filesystem::path> download_to;

  // Redirects are followed for every method but HEAD, unless set here. A
  // request sent over HTTPS follows redirects to HTTPS only.
  std::optional<bool> follow_redirects;
};

// The bytes of the body `request` sends (file parts by their size on disk;
// a file that cannot be read counts for nothing).
std::uint64_t request_body_size(const HttpRequest& request);

struct HttpResponse {
  long status = 0;
  HttpFields headers;  // of the final answer, in received order
  std::string body;    // empty when the body went to a file
  std::string url;     // the URL that answered, after redirects

  // The first header of that name (names compare without case).
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status < 400; }
  // Throws HttpBodyError when the body is not JSON.
  json json_body() const;
};

// How one request reaches the network: straight to the server (`proxy` empty)
// or through the proxy in `proxy` ("http://host:port", "socks5://host:port",
// ...). `no_proxy` is libcurl's list of hosts that bypass that proxy.
struct ProxyRoute {
  std::string proxy;
  std::string no_proxy;

  bool direct() const { return proxy.empty(); }
  friend bool operator==(const ProxyRoute&, const ProxyRoute&) = default;
};

// Chooses the routes to try, in order, for a request to `url`. A route whose
// proxy cannot be reached is passed over for the next one; the last failure is
// the request's error.
class ProxyChooser {
 public:
  virtual ~ProxyChooser() = default;
  virtual std::vector<ProxyRoute> routes_for(const std::string& url) = 0;
};

// Ignores every proxy setting of the machine and the environment.
class DirectProxyChooser final : public ProxyChooser {
 public:
  std::vector<ProxyRoute> routes_for(const std::string& url) override;
};

struct HttpSessionSettings {
  bool verify = true;
  // CA bundle that verification trusts; none: libcurl's own.
  std::optional<std::filesystem::path> ca_bundle;
  std::shared_ptr<ProxyChooser> proxies = std::make_shared<DirectProxyChooser>();
};

// A session serves one thread at a time.
class HttpSession {
 public:
  explicit HttpSession(HttpSessionSettings settings);

  // Throws HttpConnectionError (or a kind of it) when no answer came back or
  // the answer broke a cap or the deadline, FileError when a file part cannot
  // be read or the download file written, UsageError for a method it does not
  // know.
  HttpResponse request(const HttpRequest& request);

  HttpResponse get(std::string url, HttpRequest request = {});
  HttpResponse head(std::string url, HttpRequest request = {});
  HttpResponse post(std::string url, HttpRequest request = {});

  // Further requests throw UsageError.
  void close() { closed_ = true; }
  bool verify() const { return settings_.verify; }
  const std::optional<std::filesystem::path>& ca_bundle() const { return settings_.ca_bundle; }

 private:
  HttpResponse perform(const HttpRequest& request, const std::string& url, const ProxyRoute& route);

  HttpSessionSettings settings_;
  bool closed_ = false;
};

// The User-Agent sent unless the request names its own.
std::string default_user_agent();

// `url` with the query parameters appended (percent-encoded).
std::string url_with_params(std::string_view url, const HttpFields& params);

// The scheme of a URL in lower case ("" when it has none).
std::string url_scheme(std::string_view url);
// The host of a URL in lower case, without port, user or IPv6 brackets.
std::string url_host(std::string_view url);
// A URL as logs and error texts show it: scheme, host, port and path, without
// user information, query or fragment, which may carry credentials or a
// download's signature (logs go into troubleshooting archives).
std::string url_for_log(std::string_view url);
// Only the scheme, host and port of a URL, with the path "/"
// ("https://inv.example.com:8443/"): what a proxy auto-config script, which
// may come from anyone on the local network, is shown of a request.
std::string url_origin(std::string_view url);

}  // namespace holdra
