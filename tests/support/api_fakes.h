#pragma once
// Stand-ins for the API client tests: a scripted server connection, a fixed
// identity, and RS256 tokens made with the test keys.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <deque>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/keys/crypto.h"
#include "core/base/time_utils.h"
#include "core/keys/key_store.h"
#include "core/keys/key_text.h"
#include "core/server/holdraapi.h"
#include "support/test_rsa.h"

namespace holdra::testing {

// One scripted outcome: an answer, or an error thrown instead of one.
struct Outcome {
  long status = 200;
  std::string body = "{}";
  HttpFields headers;
  std::function<void()> fail;  // when set, called instead of answering (it throws)
  std::string answered_from;   // the URL that answered after redirects; empty: the request's

  static Outcome answer(long status, json body = json::object(), HttpFields headers = {}) {
    return Outcome{status, body.dump(), std::move(headers), {}, {}};
  }
  static Outcome raw(long status, std::string body) { return Outcome{status, std::move(body), {}, {}, {}}; }
  template <class Error>
  static Outcome error(std::string message) {
    return Outcome{0, "", {}, [message] { throw Error(message, 7); }, {}};
  }
};

// Answers each request to a path with the next scripted outcome for that path
// (the last one repeats); unscripted paths answer 200 {}. Failing over moves
// to the next base URL of the list, round and round.
class FakeConnection final : public ServerConnection {
 public:
  explicit FakeConnection(std::vector<std::string> urls = {"http://main.test:8000", "http://alt.test:8000"})
      : urls_(std::move(urls)) {}

  void script(const std::string& path, std::vector<Outcome> outcomes) {
    scripts_[path] = std::deque<Outcome>(outcomes.begin(), outcomes.end());
  }

  std::string active_url() const override { return urls_[active_ % urls_.size()]; }
  HttpResponse send(const HttpRequest& request) override {
    requests.push_back(request);
    const std::string path = request.url.substr(request.url.find('/', request.url.find("://") + 3));
    Outcome outcome = Outcome::answer(200);
    auto it = scripts_.find(path);
    if (it != scripts_.end() && !it->second.empty()) {
      outcome = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
    if (outcome.fail) outcome.fail();
    HttpResponse response;
    response.status = outcome.status;
    response.body = outcome.body;
    response.headers = outcome.headers;
    response.url = outcome.answered_from.empty() ? request.url : outcome.answered_from;
    return response;
  }
  void find_next_proxy_apiserver() override {
    ++failovers;
    ++active_;
  }
  bool is_reachable() override { return reachable; }
  bool is_active_url_safe() const override { return active_url().rfind("https", 0) == 0; }
  bool verifies_certificates() const override { return verify; }

  std::vector<HttpRequest> requests;
  bool verify = true;
  int failovers = 0;
  bool reachable = true;

  std::vector<HttpRequest> requests_to(const std::string& path) const {
    std::vector<HttpRequest> out;
    for (const auto& r : requests) {
      if (r.url.find(path) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  std::vector<std::string> urls_;
  std::size_t active_ = 0;
  std::map<std::string, std::deque<Outcome>> scripts_;
};

class FixedIdentity final : public IdentitySource {
 public:
  std::string hostname() override { return host; }
  std::string default_ip() override { return ip; }
  std::string manufacturer() override {
    if (fail_manufacturer) throw HoldraError("no firmware table");
    return "Maker Inc";
  }
  std::string model() override { return ""; }
  std::string serial() override { return "SN-1"; }
  json serials_dict() override { return serials; }

  std::string host = "host-1";
  std::string ip = "10.0.0.5";
  bool fail_manufacturer = false;
  json serials = json::object();
};

inline std::string header_value(const HttpFields& headers, const std::string& name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return "<absent>";
}

inline std::string b64url(std::string_view bytes) {
  std::string s = urlsafe_base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// RSASSA-PKCS1-v1_5 with SHA-256 by the key's private half.
inline std::string rs256_sign(const TestRsaKey& key, std::string_view message) {
  const std::string pem = key.private_pem();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!pkey || EVP_DigestSignInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, pkey.get(), nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
    throw std::runtime_error("RS256 set-up failed");
  }
  std::size_t len = 0;
  auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  if (EVP_DigestSign(md.get(), nullptr, &len, msg, message.size()) != 1) throw std::runtime_error("RS256 failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, msg, message.size()) != 1) {
    throw std::runtime_error("RS256 failed");
  }
  sig.resize(len);
  return sig;
}

inline std::string hs256_sign(std::string_view secret, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A compact token: header and payload as given; the signature by `sign` over
// "header.payload" (none: an empty signature).
inline std::string make_jwt(const json& header, const json& payload,
                            const std::function<std::string(std::string_view)>& sign = {}) {
  const std::string input = b64url(header.dump()) + "." + b64url(payload.dump());
  return input + "." + (sign ? b64url(sign(input)) : std::string());
}

inline std::string rs256_jwt(const TestRsaKey& key, const json& payload) {
  return make_jwt({{"typ", "JWT"}, {"alg", "RS256"}}, payload,
                  [&](std::string_view input) { return rs256_sign(key, input); });
}

// `answer` with the key-delivery fields a server sends to the agent `uuid`:
// the secret `secret`, the test server key, an expiry an hour after the clock's
// time, and "challenge_response_public" signed by the test server key over the
// canonical text (garbage when `good_signature` is false). An agent that holds
// both keys checks it with the server key.
inline json key_delivery(json answer, const Clock& clock, const std::string& uuid, const std::string& secret,
                         bool good_signature) {
  answer["re_sync"] = base64_encode(secret);
  answer["public_key"] = base64_encode(server_test_key().public_pem());
  answer["uuid"] = uuid;
  answer["expired_at"] = get_fmt_datetime(clock.now() + std::chrono::hours{1});
  answer["challenge_response_tavrin"] = base64_encode("unused");
  answer["challenge_response_public"] =
      base64_encode(good_signature ? server_test_key().sign(canonical_text(answer)) : std::string("garbage"));
  return answer;
}

// A client over a scripted connection for an installation directory.
struct ScriptedServer {
  ScriptedServer(const std::filesystem::path& app_path, Clock& clock,
                 std::vector<std::string> urls = {"http://main.test:8000", "http://alt.test:8000"}) {
    auto fake = std::make_unique<FakeConnection>(std::move(urls));
    connection = fake.get();
    HoldraApiEnvironment env;
    env.app_path = app_path;
    env.clock = &clock;
    env.key_store = std::make_shared<KeyStore>(app_path, clock);
    env.identity = std::make_shared<FixedIdentity>();
    api = std::make_unique<HoldraAPI>(std::move(fake), true, false, env);
  }

  FakeConnection* connection = nullptr;  // owned by the client
  std::unique_ptr<HoldraAPI> api;
};

}  // namespace holdra::testing
