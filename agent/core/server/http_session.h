#pragma once
// One HTTP session: a configured way of sending requests (proxy arrangement,
// certificate verification, CA bundle) over libcurl. Sessions are cheap and
// short-lived; every request opens its own connection.
//
// A request that gets an answer returns it, whatever its status: an HTTP error
// status is a response, not an exception. A request that gets no answer
// (connection refused, name not resolved, time-out, TLS failure) throws
// HttpConnectionError.

#include <chrono>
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

  // The body goes to this file (created or truncated) instead of into memory.
  std::optional<std::filesystem::path> download_to;

  // Redirects are followed for every method but HEAD, unless set here.
  std::optional<bool> follow_redirects;
};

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

  // Throws HttpConnectionError (or a kind of it) when no answer came back,
  // FileError when a file part cannot be read or the download file written,
  // UsageError for a method it does not know.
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
