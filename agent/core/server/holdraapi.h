#pragma once
// The agent's only client of the inventory server's REST interface.
//
// Every request runs in one loop (`_request`) under one re-entrant lock: it
// adds the identification headers and the request token, fails over to
// another base URL or proxy mode when requests fail (at most once per
// 30-second window), and, for the answers that deliver keys, has the signed
// challenge checked before the caller sees the answer. A request follows no
// redirect, and its answer is cut off past MAX_JSON_ANSWER_BYTES or past its
// deadline (REQUEST_DEADLINE and the time of its upload), so that no server
// holds the lock for longer.
//
// One client per process is shared by every component of the service, so
// that they share one lock and one failover state; one-shot server checks
// build their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/system_calls.h"
#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/keys/key_store.h"
#include "core/server/http_session.h"
#include "core/server/http_session_manager.h"

namespace holdra {

using json = nlohmann::ordered_json;

class HoldraConfig;
class Logger;

// The server answered with an unexpected status, or a method is not implemented.
class HoldraAPIException : public HoldraError {
 public:
  explicit HoldraAPIException(const std::string& message = "") : HoldraError(message) {}
};

// The deployment query's signed list lacks "exp".
class NoExpirationDateException : public HoldraError {
 public:
  NoExpirationDateException() : HoldraError("Token has no expiration date") {}
};

// The deployment query's signed list was meant for another agent.
class WrongUUIDException : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// The deployment query needs the server public key and none is stored.
class NoPublicKeyException : public HoldraError {
 public:
  NoPublicKeyException() : HoldraError("We have no key, so we won't ask for actions") {}
};

// (ExpiredTokenException of core/keys/key_store.h is also what the deployment
// query throws for an expired list.)

// Where the identification headers come from. Each lookup may throw; the
// header is then left out.
class IdentitySource {
 public:
  virtual ~IdentitySource() = default;
  virtual std::string hostname() = 0;
  virtual std::string default_ip() = 0;
  virtual std::string manufacturer() = 0;
  virtual std::string model() = 0;
  virtual std::string serial() = 0;
  // Serial number by kind; an empty object when none is known.
  virtual json serials_dict() = 0;
};

// Host name and default IP address of this computer. The firmware-based
// values (manufacturer, model, serials) stay empty here: each platform derives
// its own source from this one and hands it to the client it builds.
class HostIdentitySource : public IdentitySource {
 public:
  explicit HostIdentitySource(SystemCalls& calls) : calls_(calls) {}
  std::string hostname() override;
  std::string default_ip() override;
  std::string manufacturer() override { return ""; }
  std::string model() override { return ""; }
  std::string serial() override { return ""; }
  json serials_dict() override { return json::object(); }

 protected:
  SystemCalls& calls_;
};

// What the request loop needs of the way to the server: the session manager
// in service, a scripted stand-in in tests.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  virtual std::string active_url() const = 0;
  // Sends one request on a new session, closed afterwards whatever happens.
  // Throws HttpConnectionError (or a kind of it) when no answer came back.
  virtual HttpResponse send(const HttpRequest& request) = 0;
  virtual void find_next_proxy_apiserver() = 0;
  virtual bool is_reachable() = 0;
  virtual bool is_active_url_safe() const = 0;
  // Whether the sessions check the server's certificate.
  virtual bool verifies_certificates() const = 0;
  // The manager behind the connection, when there is one (downloads and the
  // https scope use it directly).
  virtual HttpSessionManager* http_session_manager() { return nullptr; }
};

class SessionManagerConnection final : public ServerConnection {
 public:
  explicit SessionManagerConnection(std::unique_ptr<HttpSessionManager> manager) : manager_(std::move(manager)) {}
  std::string active_url() const override { return manager_->active_url(); }
  HttpResponse send(const HttpRequest& request) override;
  void find_next_proxy_apiserver() override { manager_->find_next_proxy_apiserver(); }
  bool is_reachable() override { return manager_->is_reachable(); }
  bool is_active_url_safe() const override { return manager_->is_active_url_safe(); }
  bool verifies_certificates() const override { return manager_->verify(); }
  HttpSessionManager* http_session_manager() override { return manager_.get(); }

 private:
  std::unique_ptr<HttpSessionManager> manager_;
};

// What a client is built with besides its server settings. Empty members take
// the process's own: the executable's directory, the real clock, a key store
// over the installation directory, the host's identity.
struct HoldraApiEnvironment {
  std::filesystem::path app_path;
  Clock* clock = nullptr;
  std::shared_ptr<KeyStore> key_store;
  std::shared_ptr<IdentitySource> identity;
  SessionEnvironment sessions;
};

// The result of one request loop. `challenge` is false only when a
// key-delivery answer failed its validation.
struct ReponseWithChallenge {
  HttpResponse response;
  bool challenge = true;
};

// The arguments of one request besides method and path.
struct ApiRequestOptions {
  json extra_headers = nullptr;  // a map laid over the identification headers
  // false: neither the identity headers (host name, address, firmware values,
  // report time, version) nor the request token, only Accept, Ostrel-Client,
  // Type and `extra_headers`.
  bool identify = true;
  bool can_update_keys = false;
  int wait_between_retries = 30;  // seconds between failovers after a send error
  std::vector<long> must_not_retry_status_codes_list;
  HttpFields params;
  std::optional<json> json_body;
  std::optional<std::string> data;
  HttpFields form;
  HttpFields multipart_fields;
  std::vector<MultipartFile> files;
  std::optional<std::chrono::milliseconds> timeout;  // none: TIMEOUT
};

// The answer of the update query and how it came: an offer can be trusted no
// more than the connection that delivered it.
struct UpdatesAnswer {
  json answer;
  std::string url;        // the URL that answered, after redirects
  bool verified = false;  // the server's certificate was checked

  // Over HTTPS with the certificate checked, all the way to the answer.
  bool secure_route() const { return verified && HttpSessionManager::is_url_safe(url); }
};

// The answer of an endpoint that delivers keys (the inventory upload, the
// resynchronisation): the answer object and whether its challenge held. The
// caller applies nothing of an answer whose challenge failed.
struct CheckedAnswer {
  json answer;
  bool challenge = true;
};

class HoldraAPI {
 public:
  static constexpr int MAX_TRIES = 1;
  static constexpr int WAIT_BETWEEN_TRIES_IN_SECONDS = 30;
  static constexpr int SHORT_WAIT_BETWEEN_TRIES_IN_SECONDS = 5;
  static constexpr int TIMEOUT = 30;
  static constexpr int TEST_SERVER_TIMEOUT = 3;
  // The longest one exchange may take, and so hold the client's lock, however
  // slowly the server answers: five minutes (an answer of MAX_JSON_ANSWER_BYTES
  // at 14 KB/s), plus the time the request's own upload takes at
  // UPLOAD_FLOOR_BYTES_PER_SECOND (an inventory with its zipped logs can weigh
  // megabytes).
  static constexpr std::chrono::seconds REQUEST_DEADLINE{300};
  static constexpr std::uint64_t UPLOAD_FLOOR_BYTES_PER_SECOND = 16 * 1024;
  static std::chrono::milliseconds request_deadline(std::uint64_t upload_bytes);

  // Builds the session manager over [url_base] + alternative_urls, which
  // probes them at once.
  HoldraAPI(std::string url_base, bool proxy_discovery_enabled, std::string proxy_pac_file_url,
            std::vector<std::string> alternative_urls = {}, bool verify_certs = true,
            bool must_find_next_proxy_apiserver = true, bool on_premise_agent = false,
            HoldraApiEnvironment environment = {});
  // Over a given connection (tests, or a connection made elsewhere).
  HoldraAPI(std::unique_ptr<ServerConnection> connection, bool must_find_next_proxy_apiserver,
            bool on_premise_agent, HoldraApiEnvironment environment = {});
  HoldraAPI(const HoldraAPI&) = delete;
  HoldraAPI& operator=(const HoldraAPI&) = delete;

  // From the configuration: holdra_url, proxy settings, alternative URLs and
  // certificate verification; not the on-premise flag.
  static std::unique_ptr<HoldraAPI> create_from_config(const HoldraConfig& config,
                                                       HoldraApiEnvironment environment = {});

  ReponseWithChallenge _request(const std::string& method, const std::string& path, ApiRequestOptions options = {});
  json get_headers(const json& extra_headers = nullptr, bool add_default_headers = true);

  std::string active_url() const { return connection_->active_url(); }
  HttpSessionManager* http_session_manager() { return connection_->http_session_manager(); }
  std::recursive_mutex& lock() { return lock_; }
  bool is_reachable();
  // Whether what the server sends may be run here (deployment actions, remote
  // tasks): the active URL is HTTPS and the server's certificate is checked, or
  // the configuration's `unsafe_deployment` allows any route.
  bool safe_route_for_deployment();
  // The configuration's `unsafe_deployment`, read afresh; false (and a
  // warning) when the configuration cannot be read.
  bool unsafe_deployment_allowed();
  bool is_installed_with_secret_key();

  bool proxy_discovery_enabled() const { return proxy_discovery_enabled_; }
  const std::string& proxy_pac_file_url() const { return proxy_pac_file_url_; }
  std::vector<std::string> alternative_urls() const;
  void set_alternative_urls(std::vector<std::string> urls);
  bool on_premise_agent() const { return on_premise_agent_; }
  bool must_find_next_proxy_apiserver() const { return must_find_next_proxy_apiserver_; }

  // Endpoints.
  // {"uuid", "report_counter"}; one attempt, a failure comes as RetryExhaustedError.
  json create_invid();
  json get_tasks(const std::string& invid);
  bool notify(const json& task_id, const json& status, const json& stdout_text = nullptr,
              const json& stderr_text = nullptr);
  json get_deploys(const std::string& invid);
  HttpResponse notify_deploy_action(const json& action_id, const json& status, const json& agent_uuid,
                                    const json& return_code, const json& stdout_text, const json& stderr_text,
                                    const json& message = nullptr, const json& start_date = nullptr,
                                    const json& finish_date = nullptr, const json& external_fail_code = nullptr);
  // A 429 answer comes back with its Retry-After under "retry_after".
  UpdatesAnswer get_updates(const std::string& platform, const std::string& version);
  // The answer whatever its status; nothing when no answer came back. Sent
  // without identity headers and request token: the server is not validated yet.
  std::optional<HttpResponse> get_validate_server();
  // The answer object, or false.
  json get_agent_status();
  CheckedAnswer send_inventory(const std::optional<std::filesystem::path>& inventory_path, const json& agent_uuid,
                               const json& agent_report_counter, const json& error_code, const json& error_msg,
                               const std::optional<std::filesystem::path>& logfile_path, const json& user,
                               const json& hostname, const json& platform, const json& created_at,
                               const json& hash_info, bool encrypted = false);
  CheckedAnswer resync_agent(const json& agent_uuid, bool reinstall = false);
  json notify_error(const json& agent_uuid, int level, const std::string& message);
  json report_agent_uninstall(const json& agent_uuid);

  KeyStore& key_store() { return *key_store_; }
  Clock& clock() { return *clock_; }

 private:
  HttpResponse send_once(const std::string& method, const std::string& url, const json& headers,
                         const ApiRequestOptions& options);
  std::optional<std::string> invid() const;
  std::string agent_version() const;
  json get_deploys_once(const std::string& invid);

  std::filesystem::path app_path_;
  Clock* clock_;
  std::shared_ptr<KeyStore> key_store_;
  std::shared_ptr<IdentitySource> identity_;
  std::unique_ptr<ServerConnection> connection_;
  std::shared_ptr<Logger> log_;

  std::recursive_mutex lock_;
  Clock::mono_time last_find_next_proxy_execution_;
  bool proxy_discovery_enabled_ = false;
  std::string proxy_pac_file_url_;
  mutable std::mutex urls_mutex_;
  std::vector<std::string> alternative_urls_;
  bool on_premise_agent_ = false;
  bool must_find_next_proxy_apiserver_ = true;
};

// "/api/..." resolved against a base URL: scheme and authority kept, the
// base's own path, query and fragment replaced.
std::string join_url(std::string_view base, std::string_view path);

// JSON text with ", " and ": " separators and every character outside ASCII
// escaped: the form the server parses request tokens and error bodies in.
// Throws JsonDepthError for a value nested deeper than MAX_JSON_DEPTH.
std::string spaced_json_text(const json& value);

// Downloads `url` on a new session of the client's manager, without the
// client's lock (a download does not hold up the other requests). When no
// answer comes back, `on_retry` is told the address about to be tried, and the
// same path (with its query) is asked once more of the active base URL; a
// second failure propagates. The answer's status is the caller's to judge.
// Throws HoldraError when the client has no session manager.
HttpResponse download_with_active_url_retry(HoldraAPI& api, const std::string& url, const HttpRequest& request,
                                            const std::function<void(const std::string& retry_url)>& on_retry);

// The path and query of a URL ("/" when it has none).
std::string url_path_and_query(const std::string& url);

}  // namespace holdra
