#include "core/server/holdraapi.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "core/base/text_utils.h"
#include "core/base/config.h"
#include "core/base/constants.h"
#include "core/base/identity.h"
#include "core/base/install_paths.h"
#include "core/base/json_file.h"
#include "core/base/json_text.h"
#include "core/base/logger.h"
#include "core/base/platform.h"
#include "core/base/server_utils.h"
#include "core/base/time_utils.h"
#include "core/base/value_guard.h"
#include "core/base/version.h"
#include "core/keys/crypto.h"
#include "core/server/jwt.h"

namespace holdra {

namespace {

using std::chrono::seconds;

constexpr std::string_view HASH_LINE = "##########################################################";

std::string text_of(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump();
}

HttpFields to_fields(const json& headers) {
  HttpFields out;
  for (const auto& [name, value] : headers.items()) out.emplace_back(name, text_of(value));
  return out;
}

bool is_2xx(long status) { return status >= 200 && status < 300; }

// Percent-encodes every character but the unreserved ones and "/" (so ":"
// becomes %3A and "+" %2B).
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Local time in ISO 8601 with microseconds (when not zero) and the UTC offset.
std::string local_iso_time(Clock::wall_time now) {
  const auto since = now.time_since_epoch();
  const std::time_t t = static_cast<std::time_t>(std::chrono::duration_cast<seconds>(since).count());
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000;
  std::tm local{};
  localtime_r(&t, &local);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = base;
  if (micros != 0) out += fmt::format(".{:06d}", micros);
  const long offset = host_local_zone(t).utc_offset;
  const long magnitude = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return out;
}

std::string utc_text(std::int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm utc{};
  if (gmtime_r(&t, &utc) == nullptr) return fmt::format("{} s after 1970-01-01", epoch_seconds);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc);
  return buffer;
}

// Up to `attempts` attempts with waits[i] after failed attempt i (none after
// the last); then RetryExhaustedError carrying the last error.
template <class T>
T with_retries(int attempts, const std::vector<seconds>& waits, Clock& clock, Logger& log, const std::string& what,
               const std::function<T()>& op) {
  std::exception_ptr last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    try {
      return op();
    } catch (const std::exception& e) {
      last = std::current_exception();
      log.log(LogLevel::WARNING, fmt::format("{}: attempt {} of {} failed", what, attempt, attempts), e);
      if (attempt < attempts && static_cast<std::size_t>(attempt - 1) < waits.size()) {
        clock.sleep_for(waits[attempt - 1]);
      }
    }
  }
  std::string text;
  try {
    std::rethrow_exception(last);
  } catch (const std::exception& e) {
    text = e.what();
  }
  throw RetryExhaustedError(fmt::format("{} failed after {} attempts: {}", what, attempts, text), last);
}

// Three attempts with back-off 30 s, then 60 s.
const std::vector<seconds> EXPONENTIAL_WAITS = {seconds{HoldraAPI::WAIT_BETWEEN_TRIES_IN_SECONDS},
                                                seconds{2 * HoldraAPI::WAIT_BETWEEN_TRIES_IN_SECONDS}};

json answer_or_empty(const HttpResponse& response) {
  try {
    return response.json_body();
  } catch (const HttpBodyError&) {
    return json::object();
  }
}

}  // namespace

std::string join_url(std::string_view base, std::string_view path) {
  std::string_view origin = base;
  const auto scheme_end = base.find("://");
  if (scheme_end != std::string_view::npos) {
    const auto authority_end = base.find_first_of("/?#", scheme_end + 3);
    if (authority_end != std::string_view::npos) origin = base.substr(0, authority_end);
  }
  return std::string(origin) + std::string(path);
}

std::string spaced_json_text(const json& value) {
  // Names and values as the library writes them, everything outside ASCII escaped.
  std::string out;
  append_spaced_json(
      out, value, [](std::string& text, const std::string& key) { text += json(key).dump(-1, ' ', true); },
      [](std::string& text, const json& item) { text += item.dump(-1, ' ', true); });
  return out;
}

std::string HostIdentitySource::hostname() { return get_hostname(calls_); }
std::string HostIdentitySource::default_ip() { return get_default_ip_by_gateway(calls_).value_or(""); }

HttpResponse SessionManagerConnection::send(const HttpRequest& request) {
  HttpSession session = manager_->get_http_session();
  try {
    HttpResponse response = session.request(request);
    session.close();
    return response;
  } catch (...) {
    session.close();
    throw;
  }
}

namespace {

HoldraApiEnvironment completed(HoldraApiEnvironment env) {
  if (env.app_path.empty()) env.app_path = executable_directory();
  if (!env.clock) env.clock = &real_clock();
  if (!env.key_store) env.key_store = std::make_shared<KeyStore>(env.app_path, *env.clock);
  if (!env.identity) {
    // The identity of this computer, asked of the system it runs on.
    static HostSystemCalls host;
    env.identity = std::make_shared<HostIdentitySource>(host);
  }
  return env;
}

}  // namespace

HoldraAPI::HoldraAPI(std::string url_base, bool proxy_discovery_enabled, std::string proxy_pac_file_url,
                     std::vector<std::string> alternative_urls, bool verify_certs,
                     bool must_find_next_proxy_apiserver, bool on_premise_agent, HoldraApiEnvironment environment)
    : HoldraAPI(
          [&] {
            std::vector<std::string> urls{url_base};
            urls.insert(urls.end(), alternative_urls.begin(), alternative_urls.end());
            return std::make_unique<SessionManagerConnection>(std::make_unique<HttpSessionManager>(
                std::move(urls), proxy_discovery_enabled, proxy_pac_file_url, verify_certs,
                must_find_next_proxy_apiserver ? HttpSessionManager::TIMEOUT : TEST_SERVER_TIMEOUT,
                environment.sessions));
          }(),
          must_find_next_proxy_apiserver, on_premise_agent, environment) {
  proxy_discovery_enabled_ = proxy_discovery_enabled;
  proxy_pac_file_url_ = std::move(proxy_pac_file_url);
  alternative_urls_ = std::move(alternative_urls);
}

HoldraAPI::HoldraAPI(std::unique_ptr<ServerConnection> connection, bool must_find_next_proxy_apiserver,
                     bool on_premise_agent, HoldraApiEnvironment environment) {
  environment = completed(std::move(environment));
  app_path_ = environment.app_path;
  clock_ = environment.clock;
  key_store_ = environment.key_store;
  identity_ = environment.identity;
  connection_ = std::move(connection);
  log_ = get_logger("holdra_api");
  must_find_next_proxy_apiserver_ = must_find_next_proxy_apiserver;
  on_premise_agent_ = on_premise_agent;
  // So that the first failure may fail over at once.
  last_find_next_proxy_execution_ = clock_->monotonic() - seconds{WAIT_BETWEEN_TRIES_IN_SECONDS};
}

std::unique_ptr<HoldraAPI> HoldraAPI::create_from_config(const HoldraConfig& config,
                                                         HoldraApiEnvironment environment) {
  if (environment.app_path.empty()) environment.app_path = config.app_path();
  return std::make_unique<HoldraAPI>(config.holdra_url(), config.proxy_discovery_enabled(),
                                     config.proxy_pac_file_url(), config.alternative_urls(),
                                     config.verify_certificates(), true, false, std::move(environment));
}

std::vector<std::string> HoldraAPI::alternative_urls() const {
  std::lock_guard guard(urls_mutex_);
  return alternative_urls_;
}

void HoldraAPI::set_alternative_urls(std::vector<std::string> urls) {
  std::lock_guard guard(urls_mutex_);
  alternative_urls_ = std::move(urls);
}

std::optional<std::string> HoldraAPI::invid() const { return get_agent_id(app_path_); }

std::string HoldraAPI::agent_version() const { return get_version(app_path_, *log_); }

bool HoldraAPI::is_reachable() {
  std::lock_guard guard(lock_);
  return connection_->is_reachable();
}

bool HoldraAPI::unsafe_deployment_allowed() {
  try {
    return HoldraConfig(app_path_, agent_version()).unsafe_deployment();
  } catch (const std::exception& e) {
    log_->log(LogLevel::WARNING, "Cannot read unsafe_deployment from the configuration", e);
    return false;
  }
}

bool HoldraAPI::safe_route_for_deployment() {
  return (connection_->is_active_url_safe() && connection_->verifies_certificates()) || unsafe_deployment_allowed();
}

bool HoldraAPI::is_installed_with_secret_key() {
  try {
    const json value = get_value_from_data_file(app_path_, INSTALLED_WITH_SECRET_KEY);
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) throw HoldraError("installed_with_secret_key is not set");
    throw HoldraError("installed_with_secret_key is not a boolean: " + value.dump());
  } catch (const std::exception& e) {
    log_->log(LogLevel::WARNING, "Couldn't find if installed with secret key. We assume it wasn't there", e);
    return false;
  }
}

namespace {

// What every request says of itself, identity aside.
json plain_headers() {
  return json{{"Accept", "application/json"}, {"Ostrel-Client", "agent"}, {"Type", "computer"}};
}

}  // namespace

json HoldraAPI::get_headers(const json& extra_headers, bool add_default_headers) {
  json headers = add_default_headers ? plain_headers() : json::object();
  const std::string report_time = get_fmt_datetime(clock_->now());
  std::optional<std::string> identifier;
  try {
    identifier = invid();
  } catch (const std::exception& e) {
    log_->log(LogLevel::WARNING, "Cannot read the agent identifier", e);
  }

  auto add = [&](const char* name, const std::function<std::string()>& lookup) {
    try {
      std::string value = lookup();
      if (!value.empty()) headers[name] = std::move(value);
    } catch (const std::exception& e) {
      log_->error("{}", HASH_LINE);
      log_->log(LogLevel::ERROR, fmt::format("Exception adding headers[{}]", name), e);
      log_->error("{}", HASH_LINE);
    }
  };
  add("Hostname", [&] { return identity_->hostname(); });
  add("Ip", [&] { return identity_->default_ip(); });
  add("Manufacturer", [&] { return identity_->manufacturer(); });
  add("Model", [&] { return identity_->model(); });
  add("Report-Time", [&] { return report_time; });
  add("Serial", [&] { return identity_->serial(); });
  add("Serials-Dict", [&] {
    const json serials = identity_->serials_dict();
    return serials.empty() ? std::string() : base64_encode(spaced_json_text(serials));
  });
  add("Version", [&] { return agent_version(); });

  if (extra_headers.is_object()) {
    for (const auto& [name, value] : extra_headers.items()) headers[name] = value;
  }

  try {
    json message = json::object();
    message["uuid"] = text_or_null(identifier);
    message["hostname"] = headers.contains("Hostname") ? headers["Hostname"] : json(nullptr);
    message["report_time"] = report_time;
    const RequestToken token = key_store_->generate_token_from_keys(spaced_json_text(message));
    if (!token.token.empty()) {
      log_->info("Encoding token");
      headers["Token"] = base64_encode(token.token);
      headers["Token-Type"] = token.token_type;
    } else {
      log_->warning("No token being sent");
    }
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "Error generating the request token", e);
  }
  return headers;
}

std::chrono::milliseconds HoldraAPI::request_deadline(std::uint64_t upload_bytes) {
  return REQUEST_DEADLINE + seconds{upload_bytes / UPLOAD_FLOOR_BYTES_PER_SECOND};
}

HttpResponse HoldraAPI::send_once(const std::string& method, const std::string& url, const json& headers,
                                  const ApiRequestOptions& options) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  // API calls follow no redirect: a redirect would carry the request token,
  // the identity headers and the body to wherever the answer points.
  request.follow_redirects = false;
  request.max_body_bytes = MAX_JSON_ANSWER_BYTES;
  request.deadline = REQUEST_DEADLINE;
  if (method == "HEAD") return connection_->send(request);  // bare: no headers, no stall time-out
  request.headers = to_fields(headers);
  request.params = options.params;
  request.json_body = options.json_body;
  request.data = options.data;
  request.form = options.form;
  request.multipart_fields = options.multipart_fields;
  request.files = options.files;
  request.timeout = options.timeout ? *options.timeout : std::chrono::milliseconds{seconds{TIMEOUT}};
  request.deadline = request_deadline(request_body_size(request));
  return connection_->send(request);
}

ReponseWithChallenge HoldraAPI::_request(const std::string& method, const std::string& path,
                                         ApiRequestOptions options) {
  static const std::vector<std::string> methods = {"GET", "POST", "PUT", "PATCH", "HEAD"};
  if (std::find(methods.begin(), methods.end(), method) == methods.end()) {
    throw HoldraAPIException(fmt::format("Method {} not implemented", method));
  }
  std::optional<std::pair<std::optional<std::string>, std::string>> error_report;
  HttpResponse response;
  {
    std::lock_guard guard(lock_);
    for (;;) {
      const std::string url = join_url(connection_->active_url(), path);
      log_->debug("{} -> {}", method, url);
      json headers = options.identify ? get_headers(options.extra_headers) : plain_headers();
      if (!options.identify && options.extra_headers.is_object()) {
        for (const auto& [name, value] : options.extra_headers.items()) headers[name] = value;
      }
      try {
        response = send_once(method, url, headers, options);
      } catch (const HttpConnectionError& e) {
        log_->log(LogLevel::ERROR, fmt::format("Error sending HTTP request: {} {}", method, url), e);
        const auto now = clock_->monotonic();
        if (must_find_next_proxy_apiserver_ &&
            now - last_find_next_proxy_execution_ > seconds{options.wait_between_retries}) {
          last_find_next_proxy_execution_ = now;
          connection_->find_next_proxy_apiserver();
        }
        throw;
      }

      if (response.status < 400) {
        log_->debug("{} -> {} (Response: {})", method, url, response.status);
        if (response.status >= 300) {
          // Not followed (see send_once), and not an answer with keys either.
          const auto location = response.header("Location");
          log_->warning("{} -> {}: the server answered {} with a redirect to {}; API calls do not follow redirects",
                        method, url, response.status, location ? url_for_log(*location) : std::string("nowhere"));
        } else if (options.can_update_keys) {
          try {
            key_store_->validate_tavrin_message_and_update_keys(response.json_body(), on_premise_agent_);
          } catch (const std::exception& e) {
            log_->log(LogLevel::ERROR,
                      "Error while validating tavrin keys. We wont update public response and will send this to "
                      "agent error",
                      e);
            error_report.emplace(invid(), fmt::format("{}: {}", e.what(), describe_exception(e)));
          }
        }
        break;
      }
      const auto& no_retry = options.must_not_retry_status_codes_list;
      if (std::find(no_retry.begin(), no_retry.end(), response.status) != no_retry.end()) break;
      const auto now = clock_->monotonic();
      if (now - last_find_next_proxy_execution_ > seconds{WAIT_BETWEEN_TRIES_IN_SECONDS}) {
        log_->warning("{} -> {} (Response: {})", method, url, response.status);
        last_find_next_proxy_execution_ = now;
        connection_->find_next_proxy_apiserver();
        continue;
      }
      break;
    }
  }
  if (error_report) {
    // Best effort: the answer was accepted by the server and must reach the
    // caller, so a failed report only costs a log line.
    try {
      notify_error(error_report->first ? json(*error_report->first) : json(nullptr),
                   static_cast<int>(AgentNotifyLevel::ERROR), error_report->second);
    } catch (const std::exception& e) {
      log_->log(LogLevel::ERROR, "Could not send the key validation error to the server", e);
    }
  }
  return ReponseWithChallenge{std::move(response), !error_report.has_value()};
}

json HoldraAPI::create_invid() {
  return with_retries<json>(MAX_TRIES, {}, *clock_, *log_, "create_invid", [&] {
    json body = json::object();
    body["version"] = agent_version();
    body["installed_with_secret_key"] = is_installed_with_secret_key();
    ApiRequestOptions options;
    options.extra_headers = {{"Content-Type", "application/json"}};
    options.data = spaced_json_text(body);
    const HttpResponse response = _request("POST", "/api/agent/", std::move(options)).response;
    if (is_2xx(response.status)) {
      const json answer = response.json_body();
      json out = json::object();
      out["uuid"] = answer.value("uuid", json(nullptr));
      out["report_counter"] = answer.value("report_counter", json(0));
      return out;
    }
    log_->error("Failed to retrieve inv id (response code: {}), response errors:", response.status);
    try {
      const json answer = response.json_body();
      if (answer.is_object() && answer.contains("errors") && answer["errors"].is_array()) {
        for (const auto& error : answer["errors"]) {
          if (error.is_object() && error.contains("detail")) log_->error("    {}", text_of(error["detail"]));
        }
      }
    } catch (const HttpBodyError&) {
      log_->error("Failed to parse agent response");
    }
    throw HoldraAPIException(fmt::format("Failed to retrieve inv id (response code: {})", response.status));
  });
}

json HoldraAPI::get_tasks(const std::string& invid) {
  log_->debug("Getting tasks for {}", invid);
  ApiRequestOptions options;
  options.params = {{"agent__uuid", invid}, {"status", "0"}};
  const HttpResponse response = _request("GET", "/api/task-execution/", std::move(options)).response;
  if (!is_2xx(response.status)) {
    throw HoldraAPIException(fmt::format("/api/task-execution/ answered {}", response.status));
  }
  const json answer = response.json_body();
  const json results = answer.is_object() ? answer.value("results", json::array()) : json(nullptr);
  if (!results.is_array()) throw HoldraAPIException("/api/task-execution/ answered without a list of tasks");
  return results;
}

namespace {

// What a report says about a script's run, for the log: its output (which may
// hold anything the script printed) only by size.
std::string report_for_log(json body) {
  for (const char* key : {"stdout", "stderr"}) {
    const auto it = body.find(key);
    if (it != body.end() && it->is_string()) *it = fmt::format("({} bytes)", it->get_ref<const std::string&>().size());
  }
  return spaced_json_text(body);
}

}  // namespace

bool HoldraAPI::notify(const json& task_id, const json& status, const json& stdout_text, const json& stderr_text) {
  if (!is_plain_id(task_id)) throw HoldraAPIException("A task id that is not plain is never sent in a path");
  json body = json::object();
  body["status"] = status;
  body["stdout"] = stdout_text;
  body["stderr"] = stderr_text;
  body["agent_uuid"] = invid().value_or("");
  log_->debug("Sending task status. {}", report_for_log(body));
  ApiRequestOptions options;
  options.json_body = body;
  const HttpResponse response =
      _request("PATCH", fmt::format("/api/task-execution/{}/", text_of(task_id)), std::move(options)).response;
  if (!is_2xx(response.status)) {
    throw HoldraAPIException(fmt::format("/api/task-execution/ answered {}", response.status));
  }
  return true;
}

json HoldraAPI::get_deploys_once(const std::string& invid) {
  ApiRequestOptions options;
  options.params = {{"agent_uuid", invid},
                    {"status", "0"},
                    {"current_agent_time", percent_encode(local_iso_time(clock_->now()))},
                    {"safe_route", safe_route_for_deployment() ? "True" : "False"}};
  options.wait_between_retries = SHORT_WAIT_BETWEEN_TRIES_IN_SECONDS;
  // A 429 is not asked again at once, not even through another URL: its
  // Retry-After sets when the scheduler asks next.
  options.must_not_retry_status_codes_list = {429};
  const std::optional<std::string> public_key = key_store_->get_server_public_key();
  if (!public_key) {
    log_->error("We have no key, so we won't ask for actions");
    throw NoPublicKeyException();
  }
  log_->debug("Getting deploys for this");
  const HttpResponse response =
      _request("GET", "/api/software-deployment/agent-actions/", std::move(options)).response;
  if (is_2xx(response.status)) {
    const json answer = response.json_body();
    const json token = answer.is_object() ? answer.value("results", json(nullptr)) : json(nullptr);
    if (!token.is_string()) throw JwtDecodeError("The deployment answer holds no token");
    json payload;
    try {
      payload = decode_jwt_rs256(token.get<std::string>(), *public_key, *clock_);
    } catch (const JwtExpiredError& e) {
      log_->log(LogLevel::ERROR, fmt::format("Token is expired. It's {} (UTC) now", get_fmt_datetime(clock_->now())),
                e);
      log_->error("And the token expired at {} (UTC)", utc_text(e.exp()));
      throw ExpiredTokenException(fmt::format("Token expired at {} (UTC)", utc_text(e.exp())));
    } catch (const JwtMissingClaimError& e) {
      if (e.claim() != "exp") throw;
      log_->error("Token has no expiration date");
      throw NoExpirationDateException();
    }
    const json sent = payload.value("agent_uuid", json(nullptr));
    if (!sent.is_string() || sent.get<std::string>() != invid) {
      log_->info("Uuid sent by server is wrong. We are {} and {} was sent", invid, text_of(sent));
      throw WrongUUIDException(fmt::format("Uuid sent by server is wrong. We are {} and {} was sent", invid,
                                           text_of(sent)));
    }
    payload["server_response_code"] = response.status;
    return payload;
  }
  if (response.status == 429) {
    json out = json::object();
    out["server_response_code"] = 429;
    const auto retry_after = response.header("Retry-After");
    out["retry-after"] = text_or_null(retry_after);
    return out;
  }
  if (response.status == 404) return json{{"server_response_code", 404}};
  throw HoldraAPIException(fmt::format("/api/software-deployment/agent-actions/ answered {}", response.status));
}

json HoldraAPI::get_deploys(const std::string& invid) {
  RetryPolicy policy;
  policy.not_retried = error_kinds<JwtInvalidSignatureError, NoPublicKeyException, HoldraAPIException,
                                   ExpiredTokenException, NoExpirationDateException, WrongUUIDException>();
  policy.stop_after_attempt = 3;
  policy.wait = seconds{SHORT_WAIT_BETWEEN_TRIES_IN_SECONDS};
  return retry_with_exception_handling<json>(policy, *clock_, *log_,
                                             std::function<json()>([&] { return get_deploys_once(invid); }));
}

HttpResponse HoldraAPI::notify_deploy_action(const json& action_id, const json& status, const json& agent_uuid,
                                             const json& return_code, const json& stdout_text,
                                             const json& stderr_text, const json& message, const json& start_date,
                                             const json& finish_date, const json& external_fail_code) {
  if (!is_plain_id(action_id)) throw HoldraAPIException("An action id that is not plain is never sent in a path");
  json body = json::object();
  body["agent_status"] = status;
  body["return_code"] = return_code;
  body["stdout"] = stdout_text;
  body["stderr"] = stderr_text;
  body["message"] = message;
  body["agent_uuid"] = agent_uuid;
  const auto set = [](const json& v) { return !is_empty_value(v); };
  if (set(start_date)) body["start_date"] = start_date;
  if (set(finish_date)) body["finish_date"] = finish_date;
  if (set(external_fail_code)) body["external_fail_code"] = external_fail_code;
  log_->debug("Notifying deploy action {} news:{}", text_of(action_id), report_for_log(body));
  ApiRequestOptions options;
  options.json_body = body;
  HttpResponse response =
      _request("PATCH", fmt::format("/api/software-deployment/agent-actions/{}/", text_of(action_id)),
               std::move(options))
          .response;
  // 409: the server had already closed the action; nothing is left to report.
  if (is_2xx(response.status) || response.status == 409) return response;
  throw HoldraAPIException(
      fmt::format("/api/software-deployment/agent-actions/ answered {}", response.status));
}

UpdatesAnswer HoldraAPI::get_updates(const std::string& platform, const std::string& version) {
  ApiRequestOptions options;
  options.params = {{"platform", platform}, {"version", version}};
  options.must_not_retry_status_codes_list = {429};
  log_->debug("Getting updates: {}", spaced_json_text(json{{"platform", platform}, {"version", version}}));
  const HttpResponse response = _request("GET", "/api/updates/", std::move(options)).response;
  UpdatesAnswer out;
  out.url = response.url;
  out.verified = connection_->verifies_certificates();
  if (is_2xx(response.status)) {
    out.answer = response.json_body();
    return out;
  }
  if (response.status == 429) {
    json answer = answer_or_empty(response);
    if (!answer.is_object()) answer = json::object();
    const auto retry_after = response.header("Retry-After");
    answer["retry_after"] = text_or_null(retry_after);
    out.answer = std::move(answer);
    return out;
  }
  throw HoldraAPIException(fmt::format("/api/updates/ answered {}", response.status));
}

std::optional<HttpResponse> HoldraAPI::get_validate_server() {
  try {
    ApiRequestOptions options;
    options.extra_headers = {{"User-Agent", std::string(AGENT_SERVER_VALIDATION)}};
    options.timeout = seconds{VALIDATE_INSTANCE_TIMEOUT};
    // The server is not trusted yet: it learns nothing of this computer.
    options.identify = false;
    return _request("GET", std::string(VALIDATE_SERVER_PATH), std::move(options)).response;
  } catch (const std::exception& e) {
    log_->log(LogLevel::ERROR, "An error occurred during server validation", e);
    return std::nullopt;
  }
}

json HoldraAPI::get_agent_status() {
  ApiRequestOptions options;
  options.extra_headers = {{"User-Agent", std::string(AGENT_SERVER_VALIDATION)}};
  const HttpResponse response =
      _request("GET", fmt::format("/api/agent/{}/status/", invid().value_or("")), std::move(options)).response;
  if (is_2xx(response.status)) return response.json_body();
  return false;
}

CheckedAnswer HoldraAPI::send_inventory(const std::optional<std::filesystem::path>& inventory_path,
                                        const json& agent_uuid, const json& agent_report_counter,
                                        const json& error_code, const json& error_msg,
                                        const std::optional<std::filesystem::path>& logfile_path, const json& user,
                                        const json& hostname, const json& platform, const json& created_at,
                                        const json& hash_info, bool encrypted) {
  log_->debug("Sending inventory");
  ApiRequestOptions options;
  if (inventory_path) {
    options.files.push_back({"content", inventory_path->filename().string(), "zip", *inventory_path, std::nullopt});
  }
  if (logfile_path) options.files.push_back({"logfile", "logfile.zip", "zip", *logfile_path, std::nullopt});

  json used_platform = platform;
  if (is_empty_value(used_platform)) {
    log_->warning(
        "No platform was provided for inventory. We will assume the inventory failed for unrelated reasons and "
        "we'll try to retrieve the platform again.");
    used_platform = std::string(current_platform());
  }
  json used_created_at = created_at;
  if (is_empty_value(used_created_at)) {
    log_->warning("No created at date was provided for inventory. We will assume the time is now");
    used_created_at = get_fmt_datetime(clock_->now());
  }
  const std::pair<const char*, json> fields[] = {
      {"agent_version", agent_version()},
      {"encrypted", encrypted ? "true" : "false"},
      {"compressed", "true"},
      {"agent_uuid", agent_uuid},
      {"agent_report_counter", agent_report_counter},
      {"error_code", error_code},
      {"error_msg", error_msg},
      {"user", user},
      {"hostname", hostname},
      {"platform", used_platform},
      {"created_at", used_created_at},
      {"hash_info", hash_info},
      {"installed_with_secret_key", is_installed_with_secret_key() ? "True" : "False"},
  };
  for (const auto& [name, value] : fields) {
    if (!value.is_null()) options.multipart_fields.emplace_back(name, text_of(value));
  }
  options.can_update_keys = true;
  ReponseWithChallenge result = _request("POST", "/api/inventory/", std::move(options));
  if (is_2xx(result.response.status)) return CheckedAnswer{result.response.json_body(), result.challenge};

  log_->warning("Failed to send the inventory");
  std::optional<std::string> message;
  const json answer = answer_or_empty(result.response);
  if (answer.is_object() && answer.contains("message")) {
    message = text_of(answer["message"]);
  } else if (answer.is_array() && !answer.empty() && answer[0].is_object() && answer[0].contains("detail")) {
    message = text_of(answer[0]["detail"]);
  }
  if (message) {
    log_->warning("Server message returned: \"{}\"", *message);
  } else {
    log_->warning("Server message returned: Agent could not retrieve a proper error message");
  }
  throw HoldraAPIException(fmt::format("/api/inventory/ answered {}", result.response.status));
}

CheckedAnswer HoldraAPI::resync_agent(const json& agent_uuid, bool reinstall) {
  return with_retries<CheckedAnswer>(3, EXPONENTIAL_WAITS, *clock_, *log_, "resync_agent", [&] {
    log_->debug("Resynchronization of agent {}. Requesting new credentials", text_of(agent_uuid));
    ApiRequestOptions options;
    options.form = {{"agent_uuid", text_of(agent_uuid)}, {"reinstall", reinstall ? "True" : "False"}};
    options.can_update_keys = true;
    const ReponseWithChallenge result = _request("POST", "/api/agent-resync/", std::move(options));
    if (!is_2xx(result.response.status)) {
      throw HoldraAPIException(fmt::format("/api/agent-resync/ answered {}", result.response.status));
    }
    return CheckedAnswer{result.response.json_body(), result.challenge};
  });
}

json HoldraAPI::notify_error(const json& agent_uuid, int level, const std::string& message) {
  return with_retries<json>(3, EXPONENTIAL_WAITS, *clock_, *log_, "notify_error", [&] {
    log_->debug("Notifying agent error.");
    json body = json::object();
    body["agent_uuid"] = agent_uuid;
    body["message"] = message;
    body["level"] = level;
    ApiRequestOptions options;
    options.extra_headers = get_default_headers();
    options.data = spaced_json_text(body);
    const HttpResponse response = _request("POST", "/api/agent-error/", std::move(options)).response;
    if (!is_2xx(response.status)) {
      throw HoldraAPIException(fmt::format("/api/agent-error/ answered {}", response.status));
    }
    return response.json_body();
  });
}

json HoldraAPI::report_agent_uninstall(const json& agent_uuid) {
  log_->debug("Sending agent uuid {} to report uninstalled_at", text_of(agent_uuid));
  ApiRequestOptions options;
  options.form = {{"agent_uuid", text_of(agent_uuid)}};
  const HttpResponse response = _request("POST", "/api/agent-uninstall/", std::move(options)).response;
  if (!is_2xx(response.status)) throw HoldraAPIException("/api/agent-uninstall/ response != ok");
  return response.json_body();
}

std::string url_path_and_query(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t path_start = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
  return path_start == std::string::npos ? "/" : url.substr(path_start);
}

HttpResponse download_with_active_url_retry(HoldraAPI& api, const std::string& url, const HttpRequest& request,
                                            const std::function<void(const std::string& retry_url)>& on_retry) {
  HttpSessionManager* manager = api.http_session_manager();
  if (manager == nullptr) throw HoldraError("No session manager to download with");
  try {
    HttpSession session = manager->get_http_session();
    return session.get(url, request);
  } catch (const HoldraError&) {
    const std::string retry_url = api.active_url() + url_path_and_query(url);
    if (on_retry) on_retry(retry_url);
    HttpSession session = manager->get_http_session();
    return session.get(retry_url, request);
  }
}

}  // namespace holdra
