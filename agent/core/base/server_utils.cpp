#include "core/base/server_utils.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <regex>

#include <curl/curl.h>

#include "core/base/logger.h"
#include "core/base/value_guard.h"

namespace holdra {

namespace {

std::shared_ptr<Logger> log() { return get_logger("utils"); }

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(char* s) const { curl_free(s); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

struct HttpRequest {
  std::string url;
  bool head = false;
  bool follow_redirects = false;
  bool verify_certificates = true;
  std::string ca_bundle;
  std::chrono::milliseconds timeout{0};
  json headers = json::object();
};

struct HttpOutcome {
  bool sent = false;
  long status = 0;
  std::string body;
  std::string error;  // why it could not be sent
};

// The only bodies read here are an address from an echo service: anything
// longer is cut off at once (returning less than given stops the transfer)
// instead of growing without bound.
constexpr std::size_t MAX_ANSWER_BYTES = 1024;

size_t append_body(char* data, size_t size, size_t count, void* target) {
  auto* body = static_cast<std::string*>(target);
  if (size * count > MAX_ANSWER_BYTES - body->size()) return 0;
  body->append(data, size * count);
  return size * count;
}

HttpOutcome perform(const HttpRequest& request) {
  HttpOutcome outcome;
  CurlPtr<CURL> handle(curl_easy_init());
  if (!handle) {
    outcome.error = "cannot create an HTTP handle";
    return outcome;
  }
  CURL* h = handle.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  CurlPtr<curl_slist> headers;
  for (const auto& [name, value] : request.headers.items()) {
    auto line = name + ": " + (value.is_string() ? value.get<std::string>() : value.dump());
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) {
      outcome.error = "out of memory";
      return outcome;
    }
    headers.release();
    headers.reset(extended);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_certificates ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_certificates ? 2L : 0L);
  if (!request.ca_bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_bundle.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &outcome.body);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    outcome.error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    return outcome;
  }
  outcome.sent = true;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
  return outcome;
}

// Split "<proxy id>_<url>" at the first underscore.
std::optional<std::pair<std::string_view, std::string_view>> split_url_key(std::string_view key) {
  auto at = key.find('_');
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{key.substr(0, at), key.substr(at + 1)};
}

// The proxy id as it appears in the keys; nothing for "no proxy id".
std::optional<std::string> proxy_id_text(const json& id) {
  if (id.is_null()) return std::nullopt;
  if (id.is_string()) {
    auto text = id.get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  return id.dump();
}

json proxy_id_value(const std::string& text) {
  long long number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec == std::errc{} && end == text.data() + text.size()) return number;
  return text;
}

bool is_deprecated(const json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("deprecated");
  if (it == entry.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->is_null() && !it->empty();
}

}  // namespace

json get_default_headers(const json& extra) {
  json headers = {{"Content-Type", "application/json"}, {"Ostrel-Client", "agent"}};
  if (extra.is_object()) {
    for (const auto& [name, value] : extra.items()) headers[name] = value;
  }
  return headers;
}

std::optional<UrlParts> parse_url_parts(std::string_view url) {
  CurlPtr<CURLU> parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    CurlPtr<char> owned(raw);
    return std::string(owned.get());
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  return UrlParts{*scheme, *host, part(CURLUPART_PORT)};
}

std::optional<std::string> validation_url(std::string_view url) {
  CurlPtr<CURLU> parsed(curl_url());
  if (!parsed) return std::nullopt;
  std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* raw_scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw_scheme, 0) != CURLUE_OK) return std::nullopt;
  CurlPtr<char> scheme(raw_scheme);
  std::string_view s(scheme.get());
  if (s != "http" && s != "https") return std::nullopt;
  std::string path(VALIDATE_SERVER_PATH);
  if (curl_url_set(parsed.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
    return std::nullopt;
  char* raw_full = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &raw_full, 0) != CURLUE_OK) return std::nullopt;
  CurlPtr<char> full(raw_full);
  return std::string(full.get());
}

bool validate_instance_with_head(const std::string& url, bool verify_certificates, const std::string& ca_bundle,
                                 std::chrono::milliseconds timeout) {
  auto full = validation_url(url);
  if (!full) {
    log()->warning("Cannot validate instance ({}) with HEAD method because {}", url, "the URL is not valid");
    return false;
  }
  HttpRequest request;
  request.url = *full;
  request.head = true;
  request.verify_certificates = verify_certificates;
  request.ca_bundle = ca_bundle;
  request.timeout = timeout;
  request.headers = get_default_headers();
  auto outcome = perform(request);
  if (!outcome.sent) {
    log()->warning("Cannot validate instance ({}) with HEAD method because {}", *full, outcome.error);
    return false;
  }
  return outcome.status == 200;
}

std::vector<std::string> get_proxy_ids_of_matching_urls(std::string_view url, const json& keys) {
  std::vector<std::string> ids;
  auto consider = [&](std::string_view key) {
    auto parts = split_url_key(key);
    if (parts && parts->second == url) ids.emplace_back(parts->first);
  };
  if (keys.is_object()) {
    for (const auto& [key, value] : keys.items()) consider(key);
  } else if (keys.is_array()) {
    for (const auto& key : keys)
      if (key.is_string()) consider(key.get_ref<const std::string&>());
  }
  if (ids.size() > 1) log()->debug("Found several proxy ids for url {}: {}", url, json(ids).dump());
  return ids;
}

MainUrlChoice validate_main_url(const json& urls_full_info, const json& last_proxy_id, std::string_view last_main_url) {
  json proxy_id = nullptr;
  std::optional<std::string> main_url;
  if (last_main_url.empty()) return {proxy_id, main_url};
  static const json no_urls = json::object();
  const json& info = urls_full_info.is_object() ? urls_full_info : no_urls;

  if (proxy_id_text(last_proxy_id)) {
    proxy_id = last_proxy_id;
  } else {
    auto ids = get_proxy_ids_of_matching_urls(last_main_url, info);
    if (!ids.empty()) proxy_id = proxy_id_value(ids.front());
  }
  auto wanted = proxy_id_text(proxy_id);

  if (wanted) {
    auto it = info.find(*wanted + "_" + std::string(last_main_url));
    if (it != info.end()) {
      if (!is_deprecated(*it))
        main_url = std::string(last_main_url);
      else
        log()->debug("Main url {} of proxy_id {} is deprecated", last_main_url, *wanted);
    }
    if (!main_url) {
      for (const auto& [key, entry] : info.items()) {
        auto parts = split_url_key(key);
        if (parts && parts->first == *wanted && !is_deprecated(entry)) {
          main_url = std::string(parts->second);
          break;
        }
      }
    }
  }

  if (main_url && proxy_id.is_null()) {
    auto ids = get_proxy_ids_of_matching_urls(*main_url, info);
    if (!ids.empty()) {
      proxy_id = proxy_id_value(ids.front());
      log()->debug("Found proxy_id {} for main url {}", proxy_id.dump(), *main_url);
    }
  }
  return {proxy_id, main_url};
}

bool is_plain_id(const json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
         });
}

bool is_ipv4_address(std::string_view text) {
  static const std::regex pattern(
      R"(^((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])$)");
  return std::regex_match(text.begin(), text.end(), pattern);
}

json fetch_public_ip(const std::string& endpoint, std::chrono::milliseconds timeout, const std::string& ca_bundle) {
  HttpRequest request;
  request.url = endpoint;
  request.follow_redirects = true;
  request.ca_bundle = ca_bundle;
  request.timeout = timeout;
  auto outcome = perform(request);
  if (!outcome.sent) {
    log()->info(
        "We could not find the public ip, but it is not a problem. We will continue with the rest of the inventory");
    return nullptr;
  }
  if (outcome.status != 200) return nullptr;
  std::string_view body = outcome.body;
  // Echo services commonly end the address with a line end.
  if (body.ends_with("\r\n"))
    body.remove_suffix(2);
  else if (body.ends_with('\n'))
    body.remove_suffix(1);
  if (!is_ipv4_address(body)) return nullptr;
  return std::string(body);
}

json get_public_ip(const std::string& endpoint, std::chrono::milliseconds timeout, const std::string& ca_bundle) {
  auto logger = log();
  GuardSpec spec;
  spec.expected = {Kind::Text};
  spec.default_response = nullptr;
  return host_value_guard(*logger).run("get_public_ip", spec,
                                       [&] { return fetch_public_ip(endpoint, timeout, ca_bundle); });
}

}  // namespace holdra
