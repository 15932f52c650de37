#include "core/server/http_session.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/base/host_files.h"
#include "core/base/json_text.h"
#include "core/base/logger.h"

namespace holdra {

namespace {

std::shared_ptr<Logger> session_log() { return get_logger("http_session"); }

// libcurl wants its global set-up done once before the first handle.
void ensure_curl_ready() {
  static const bool ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!ready) throw HttpConnectionError("libcurl could not be initialised", 0);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool has_header(const HttpFields& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string encode_fields(const HttpFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += percent_encode(name) + "=" + percent_encode(value);
  }
  return out;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(curl_mime* m) const { curl_mime_free(m); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Transfer {
  std::string body;
  HttpFields headers;
  std::FILE* file = nullptr;
  bool file_failed = false;
  std::optional<std::uint64_t> max_body;
  std::uint64_t body_bytes = 0;
  bool body_too_large = false;
  std::uint64_t header_bytes = 0;
  bool headers_too_large = false;
};

// Returning less than was given stops the transfer at once.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->max_body && bytes > *transfer->max_body - transfer->body_bytes) {
    transfer->body_too_large = true;
    return 0;
  }
  transfer->body_bytes += bytes;
  if (transfer->file != nullptr) {
    if (std::fwrite(data, 1, bytes, transfer->file) != bytes) {
      transfer->file_failed = true;
      return 0;
    }
    return bytes;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (bytes > MAX_HEADER_BYTES - transfer->header_bytes) {
    transfer->headers_too_large = true;
    return 0;
  }
  transfer->header_bytes += bytes;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    transfer->headers.clear();  // a new answer begins (redirect, proxy tunnel, 100 Continue)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    transfer->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return bytes;
}

[[noreturn]] void throw_transfer_error(CURLcode code, const char* detail, const std::string& method,
                                       const std::string& url) {
  const std::string text = fmt::format("{} {}: {} (curl error {})", method, url_for_log(url),
                                       (detail != nullptr && *detail != '\0') ? detail : curl_easy_strerror(code),
                                       static_cast<int>(code));
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw HttpTimeoutError(text, code);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      throw HttpTlsError(text, code);
    default:
      throw HttpConnectionError(text, code);
  }
}

// Removes a download's file unless the transfer went through.
struct PartialDownload {
  std::optional<std::filesystem::path> path;  // set once the file was created
  bool complete = false;
  ~PartialDownload() {
    if (complete || !path) return;
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
};

// A proxy that cannot be reached took nothing of the request, so the next
// route may be tried without sending it twice.
bool proxy_unreachable(int code) {
  return code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT || code == CURLE_PROXY;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

json HttpResponse::json_body() const {
  try {
    return parse_json_text(body);
  } catch (const json::exception& e) {
    throw HttpBodyError(fmt::format("answer from {} is not JSON: {}", url_for_log(url), e.what()));
  } catch (const JsonDepthError& e) {
    throw HttpBodyError(fmt::format("answer from {} is refused: {}", url_for_log(url), e.what()));
  }
}

std::uint64_t request_body_size(const HttpRequest& request) {
  if (request.json_body) return request.json_body->dump().size();
  if (request.data) return request.data->size();
  if (!request.form.empty()) return encode_fields(request.form).size();
  std::uint64_t total = 0;
  for (const auto& [name, value] : request.multipart_fields) total += name.size() + value.size();
  for (const MultipartFile& file : request.files) {
    if (file.data) {
      total += file.data->size();
    } else {
      std::error_code ec;
      const auto size = std::filesystem::file_size(file.path, ec);
      if (!ec) total += size;
    }
  }
  return total;
}

std::vector<ProxyRoute> DirectProxyChooser::routes_for(const std::string&) { return {ProxyRoute{}}; }

std::string default_user_agent() { return fmt::format("libcurl/{}", curl_version_info(CURLVERSION_NOW)->version); }

std::string url_with_params(std::string_view url, const HttpFields& params) {
  if (params.empty()) return std::string(url);
  std::string_view fragment;
  if (const auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  if (out.find('?') == std::string::npos) {
    out += '?';
  } else if (out.back() != '?' && out.back() != '&') {
    out += '&';
  }
  out += encode_fields(params);
  out += fragment;
  return out;
}

std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return {};
  for (unsigned char c : url.substr(0, colon)) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return lower(url.substr(0, colon));
}

std::string url_host(std::string_view url) {
  std::unique_ptr<CURLU, CurlDeleter> handle(curl_url());
  if (!handle) return {};
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return {};
  std::string out = lower(host);
  curl_free(host);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

namespace {

// `url` without user information, query and fragment, and without its path
// (then "/") when `keep_path` is false. A text that does not parse as a URL is
// cut by hand: up to its query or fragment (or path), past any user part.
std::string url_without_private_parts(std::string_view url, bool keep_path) {
  auto cut = [keep_path](std::string_view text) {
    const auto authority = text.find("://");
    const auto start = authority == std::string_view::npos ? 0 : authority + 3;
    text = text.substr(0, text.find_first_of(keep_path ? "?#" : "/?#", start));
    const auto at = text.find('@', start);
    if (at != std::string_view::npos && text.find('/', start) > at)
      return std::string(text.substr(0, start)) + std::string(text.substr(at + 1));
    return std::string(text);
  };
  std::unique_ptr<CURLU, CurlDeleter> handle(curl_url());
  if (!handle) return cut(url);
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return cut(url);
  for (const auto part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    curl_url_set(handle.get(), part, nullptr, 0);
  if (!keep_path && curl_url_set(handle.get(), CURLUPART_PATH, "/", 0) != CURLUE_OK) return cut(url);
  char* shown = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &shown, 0) != CURLUE_OK || shown == nullptr) return cut(url);
  std::string out(shown);
  curl_free(shown);
  return out;
}

}  // namespace

std::string url_for_log(std::string_view url) { return url_without_private_parts(url, true); }

std::string url_origin(std::string_view url) { return url_without_private_parts(url, false); }

HttpSession::HttpSession(HttpSessionSettings settings) : settings_(std::move(settings)) {
  if (!settings_.proxies) settings_.proxies = std::make_shared<DirectProxyChooser>();
}

HttpResponse HttpSession::get(std::string url, HttpRequest request) {
  request.method = "GET";
  request.url = std::move(url);
  return this->request(request);
}

HttpResponse HttpSession::head(std::string url, HttpRequest request) {
  request.method = "HEAD";
  request.url = std::move(url);
  return this->request(request);
}

HttpResponse HttpSession::post(std::string url, HttpRequest request) {
  request.method = "POST";
  request.url = std::move(url);
  return this->request(request);
}

HttpResponse HttpSession::request(const HttpRequest& request) {
  if (closed_) throw UsageError("request on a closed HTTP session");
  static constexpr std::array<std::string_view, 6> known = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
  if (std::find(known.begin(), known.end(), request.method) == known.end()) {
    throw UsageError(fmt::format("HTTP method {} is not supported", request.method));
  }
  ensure_curl_ready();
  const std::string url = url_with_params(request.url, request.params);
  std::vector<ProxyRoute> routes = settings_.proxies->routes_for(url);
  if (routes.empty()) routes.emplace_back();
  for (std::size_t i = 0;; ++i) {
    try {
      return perform(request, url, routes[i]);
    } catch (const HttpConnectionError& e) {
      if (routes[i].direct() || i + 1 >= routes.size() || !proxy_unreachable(e.curl_code())) throw;
      session_log()->debug("Proxy {} cannot be reached, trying the next route: {}", routes[i].proxy, e.what());
    }
  }
}

HttpResponse HttpSession::perform(const HttpRequest& request, const std::string& url, const ProxyRoute& route) {
  // What the handle points to is declared first, so that it outlives the handle.
  std::string body;
  std::unique_ptr<curl_mime, CurlDeleter> mime;
  std::unique_ptr<curl_slist, CurlDeleter> header_list;
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw HttpConnectionError("libcurl could not make a handle", 0);
  CURL* h = handle.get();
  std::array<char, CURL_ERROR_SIZE> error{};
  Transfer transfer;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // What went out over TLS never follows a redirect onto plain HTTP.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, url_scheme(url) == "https" ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_USERAGENT, default_user_agent().c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  // Every proxy decision is explicit, so that libcurl's own reading of the
  // environment (http_proxy, no_proxy) never adds to it.
  curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, route.no_proxy.c_str());

  const long verify = settings_.verify ? 1L : 0L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings_.verify ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, settings_.verify ? 2L : 0L);
  const std::string ca_bundle = settings_.ca_bundle ? settings_.ca_bundle->string() : std::string();
  if (settings_.verify && settings_.ca_bundle) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_bundle.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, ca_bundle.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  }

  if (request.timeout) {
    const auto ms = std::max<long>(1, static_cast<long>(request.timeout->count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, (ms + 999) / 1000));
  }
  if (request.deadline) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(request.deadline->count())));
  }
  if (request.max_body_bytes) {
    transfer.max_body = request.max_body_bytes;
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body_bytes));
  }

  const bool is_head = request.method == "HEAD";
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects.value_or(!is_head) ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 30L);

  HttpFields headers = request.headers;
  bool has_body = false;
  if (request.json_body) {
    body = request.json_body->dump();
    has_body = true;
    if (!has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
  } else if (request.data) {
    body = *request.data;
    has_body = true;
  } else if (!request.form.empty()) {
    body = encode_fields(request.form);
    has_body = true;
    if (!has_header(headers, "Content-Type")) {
      headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
  } else if (!request.multipart_fields.empty() || !request.files.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& [name, value] : request.multipart_fields) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    for (const MultipartFile& file : request.files) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, file.field.c_str());
      if (file.data) {
        curl_mime_data(part, file.data->data(), file.data->size());
      } else if (curl_mime_filedata(part, file.path.string().c_str()) != CURLE_OK) {
        throw FileError(fmt::format("cannot read {} for the form part {}", file.path.string(), file.field));
      }
      curl_mime_filename(part, file.filename.c_str());
      if (!file.content_type.empty()) curl_mime_type(part, file.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  }
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  }

  if (request.method == "GET") {
    if (!has_body && !mime) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
  } else if (is_head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    if (!has_body && !mime) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  // The server gets the body at once rather than after a "100 Continue" round trip.
  if (!has_header(headers, "Expect")) lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) throw HttpConnectionError("out of memory building request headers", 0);
    header_list.release();
    header_list.reset(grown);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  // Declared before the file, so that the file is closed before it is removed.
  PartialDownload partial;
  std::unique_ptr<std::FILE, CurlDeleter> file;
  if (request.download_to) {
    file.reset(open_for_writing(*request.download_to));
    if (!file) throw FileError(fmt::format("cannot write {}", request.download_to->string()));
    partial.path = request.download_to;
    transfer.file = file.get();
  }

  const CURLcode code = curl_easy_perform(h);
  if (transfer.file_failed) throw FileError(fmt::format("cannot write {}", request.download_to->string()));
  if (file && std::fflush(file.get()) != 0) {
    throw FileError(fmt::format("cannot write {}", request.download_to->string()));
  }
  // Refused on the length it announced, or stopped once it passed the cap.
  if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
    throw HttpTooLargeError(fmt::format("{} {}: the answer is larger than {} bytes; the transfer was stopped",
                                        request.method, url_for_log(url), *request.max_body_bytes),
                            transfer.body_too_large ? CURLE_WRITE_ERROR : CURLE_FILESIZE_EXCEEDED);
  }
  if (transfer.headers_too_large) {
    throw HttpTooLargeError(fmt::format("{} {}: the answer's headers are larger than {} bytes; the transfer was "
                                        "stopped",
                                        request.method, url_for_log(url), MAX_HEADER_BYTES),
                            CURLE_WRITE_ERROR);
  }
  if (code != CURLE_OK) throw_transfer_error(code, error.data(), request.method, url);
  partial.complete = true;

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : url;
  response.headers = std::move(transfer.headers);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace holdra
