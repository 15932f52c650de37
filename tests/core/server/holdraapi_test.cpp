#include "core/server/holdraapi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/api_fakes.h"
#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/json_text.h"
#include "core/base/time_utils.h"
#include "core/base/value_guard.h"
#include "core/keys/crypto.h"
#include "core/keys/key_store.h"
#include "core/keys/key_text.h"
#include "core/server/jwt.h"
#include "support/temp_dir.h"
#include "support/test_rsa.h"
#include "test_servers.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;
using testing::FakeConnection;
using testing::FixedIdentity;
using testing::header_value;
using testing::Outcome;
using testing::server_test_key;

class HoldraApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("VERSION", "1.2.3\n");
    dir.write("etc/invid.conf", R"({"invid": "u-1", "report_counter": 3})");
    keys = std::make_shared<KeyStore>(dir.path(), clock);
    make_api(true);
  }

  void make_api(bool must_find_next_proxy_apiserver) {
    auto fake = std::make_unique<FakeConnection>();
    connection = fake.get();
    HoldraApiEnvironment env;
    env.app_path = dir.path();
    env.clock = &clock;
    env.key_store = keys;
    env.identity = identity;
    api = std::make_unique<HoldraAPI>(std::move(fake), must_find_next_proxy_apiserver, false, env);
    clock.advance(1s);  // the first failure may fail over at once
  }

  void store_server_key() { keys->set_server_public_key(server_test_key().public_pem(), false, false); }

  testing::TempDir dir;
  ManualClock clock;
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<FixedIdentity> identity = std::make_shared<FixedIdentity>();
  FakeConnection* connection = nullptr;
  std::unique_ptr<HoldraAPI> api;
};

// --- the request loop ----------------------------------------------------------

struct LoopCase {
  std::string name;
  std::vector<Outcome> outcomes;
  bool must_find_next_proxy_apiserver;
  std::vector<long> no_retry;
  std::size_t sends;
  int failovers;
  long status;  // 0: the send error passes through
};

TEST_F(HoldraApiTest, RequestLoopFailoverTable) {
  const std::vector<LoopCase> cases = {
      {"500, failover, one more attempt", {Outcome::answer(500), Outcome::answer(200)}, true, {}, 2, 1, 200},
      {"second 500 within 30 s is returned", {Outcome::answer(500), Outcome::answer(503), Outcome::answer(200)},
       true, {}, 2, 1, 503},
      {"a no-retry status is returned at once", {Outcome::answer(429)}, true, {429}, 1, 0, 429},
      {"400 is retried like 500", {Outcome::answer(400), Outcome::answer(201)}, true, {}, 2, 1, 201},
      {"status retry happens without must_find", {Outcome::answer(500), Outcome::answer(200)}, false, {}, 2, 1,
       200},
      {"send error fails over and passes through", {Outcome::error<HttpTimeoutError>("slow")}, true, {}, 1, 1, 0},
      {"send error without must_find: no failover", {Outcome::error<HttpConnectionError>("refused")}, false, {}, 1,
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_api(c.must_find_next_proxy_apiserver);
    connection->script("/api/x/", c.outcomes);
    ApiRequestOptions options;
    options.must_not_retry_status_codes_list = c.no_retry;
    if (c.status == 0) {
      EXPECT_THROW(api->_request("GET", "/api/x/", options), HttpConnectionError);
    } else {
      EXPECT_EQ(api->_request("GET", "/api/x/", options).response.status, c.status);
    }
    EXPECT_EQ(connection->requests.size(), c.sends);
    EXPECT_EQ(connection->failovers, c.failovers);
    if (c.sends == 2) {
      EXPECT_EQ(connection->requests[1].url, "http://alt.test:8000/api/x/");
    }
  }
}

TEST_F(HoldraApiTest, SendErrorTypeIsUnchanged) {
  connection->script("/api/x/", {Outcome::error<HttpTlsError>("bad certificate")});
  try {
    api->_request("GET", "/api/x/");
    ADD_FAILURE() << "no error";
  } catch (const HttpTlsError& e) {
    EXPECT_EQ(e.curl_code(), 7);
  }
}

TEST_F(HoldraApiTest, FailoverWindowReopensAfter30Seconds) {
  connection->script("/api/x/", {Outcome::answer(500)});
  EXPECT_EQ(api->_request("GET", "/api/x/").response.status, 500);
  EXPECT_EQ(connection->failovers, 1);
  clock.advance(29s);
  api->_request("GET", "/api/x/");
  EXPECT_EQ(connection->failovers, 1);
  clock.advance(2s);
  api->_request("GET", "/api/x/");
  EXPECT_EQ(connection->failovers, 2);
  EXPECT_EQ(connection->requests.size(), 5u);

  // After a send error the window is the caller's (5 s for the deployment query).
  connection->script("/api/y/", {Outcome::error<HttpConnectionError>("refused")});
  clock.advance(31s);
  ApiRequestOptions short_window;
  short_window.wait_between_retries = 5;
  EXPECT_THROW(api->_request("GET", "/api/y/", short_window), HttpConnectionError);
  EXPECT_EQ(connection->failovers, 3);
  clock.advance(4s);
  EXPECT_THROW(api->_request("GET", "/api/y/", short_window), HttpConnectionError);
  EXPECT_EQ(connection->failovers, 3);
  clock.advance(2s);
  EXPECT_THROW(api->_request("GET", "/api/y/", short_window), HttpConnectionError);
  EXPECT_EQ(connection->failovers, 4);
}

TEST_F(HoldraApiTest, MethodsAndHeadIsBare) {
  EXPECT_THROW(api->_request("DELETE", "/api/x/"), HoldraAPIException);
  EXPECT_TRUE(connection->requests.empty());
  api->_request("HEAD", "/api/x/");
  ASSERT_EQ(connection->requests.size(), 1u);
  EXPECT_TRUE(connection->requests[0].headers.empty());
  EXPECT_FALSE(connection->requests[0].timeout.has_value());
  api->_request("PUT", "/api/x/");
  EXPECT_EQ(connection->requests[1].timeout, std::chrono::milliseconds(30s));
}

TEST_F(HoldraApiTest, EveryRequestHasItsCapsAndDeadline) {
  dir.write("inv/big.zip", std::string(16 * 1024 * 100, 'z'));  // 100 s of upload at the floor rate
  struct Case {
    std::string name;
    std::function<void()> call;
    std::chrono::milliseconds deadline;
  };
  const std::vector<Case> cases = {
      {"task list", [&] { api->get_tasks("u-1"); }, 300s},
      {"validation", [&] { api->get_validate_server(); }, 300s},
      {"bare HEAD", [&] { api->_request("HEAD", "/api/x/"); }, 300s},
      {"upload", [&] {
         api->send_inventory(dir / "inv/big.zip", "u-1", 3, nullptr, nullptr, std::nullopt, nullptr, nullptr,
                             "linux", "20240102-030405", nullptr);
       }, 400s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_api(true);
    c.call();
    const HttpRequest& sent = connection->requests.at(0);
    EXPECT_EQ(sent.deadline, c.deadline);
    EXPECT_EQ(sent.max_body_bytes, MAX_JSON_ANSWER_BYTES);
    EXPECT_EQ(sent.follow_redirects, false);
  }
}

TEST_F(HoldraApiTest, RedirectAnswerIsNeitherFollowedNorAKeyDelivery) {
  testing::LogCapture log("holdra_api");
  connection->script("/api/inventory/",
                     {Outcome::answer(307, json::object(), {{"Location", "http://elsewhere.test/api/inventory/?t=1"}})});
  EXPECT_THROW(api->send_inventory(std::nullopt, "u-1", 3, nullptr, nullptr, std::nullopt, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
               HoldraAPIException);
  EXPECT_EQ(connection->requests.size(), 1u);
  EXPECT_TRUE(connection->requests_to("/api/agent-error/").empty());
  EXPECT_TRUE(log.contains("the server answered 307 with a redirect to http://elsewhere.test/api/inventory/; API "
                           "calls do not follow redirects"));
}

TEST(JoinUrl, PathReplacesTheBasePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:8000", "http://h:8000/api/x/"},
      {"https://h/base/path/", "https://h/api/x/"},
      {"http://[::1]:80?q=1", "http://[::1]:80/api/x/"},
  };
  for (const auto& [base, expected] : cases) EXPECT_EQ(join_url(base, "/api/x/"), expected) << base;
}

// --- headers ----------------------------------------------------------------------

TEST_F(HoldraApiTest, HeadersWithoutKeysCarryNoToken) {
  identity->serials = json{{"system", "S-1"}};
  const json headers = api->get_headers(json{{"Type", "other"}, {"User-Agent", "x"}});
  std::vector<std::string> names;
  for (const auto& [name, _] : headers.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Ostrel-Client", "Type", "Hostname", "Ip", "Manufacturer",
                                             "Report-Time", "Serial", "Serials-Dict", "Version", "User-Agent"}));
  EXPECT_EQ(headers["Type"], "other");
  EXPECT_EQ(headers["Report-Time"], get_fmt_datetime(clock.now()));
  EXPECT_EQ(headers["Version"], "1.2.3");
  EXPECT_EQ(base64_decode(headers["Serials-Dict"].get<std::string>()), R"({"system": "S-1"})");

  api->_request("GET", "/api/x/");
  const auto& sent = connection->requests.at(0).headers;
  EXPECT_EQ(header_value(sent, "Token"), "<absent>");
  EXPECT_EQ(header_value(sent, "Token-Type"), "<absent>");
}

TEST_F(HoldraApiTest, FailedLookupLeavesTheHeaderOut) {
  testing::LogCapture log("holdra_api");
  identity->fail_manufacturer = true;
  identity->host = "";
  const json headers = api->get_headers();
  EXPECT_FALSE(headers.contains("Manufacturer"));
  EXPECT_FALSE(headers.contains("Hostname"));
  EXPECT_EQ(headers["Ip"], "10.0.0.5");
  EXPECT_TRUE(log.contains("ERROR - Exception adding headers[Manufacturer]"));
  EXPECT_TRUE(log.contains("ERROR - ####"));
}

TEST_F(HoldraApiTest, RequestTokenCarriesTheExactMessage) {
  store_server_key();
  const json headers = api->get_headers();
  EXPECT_EQ(headers["Token-Type"], "public");
  const std::string message = server_test_key().decrypt(base64_decode(headers["Token"].get<std::string>()));
  EXPECT_EQ(message, R"({"uuid": "u-1", "hostname": "host-1", "report_time": ")" + get_fmt_datetime(clock.now()) +
                         "\"}");

  identity->host = "";
  const json without_host = api->get_headers();
  EXPECT_EQ(server_test_key().decrypt(base64_decode(without_host["Token"].get<std::string>())),
            R"({"uuid": "u-1", "hostname": null, "report_time": ")" + get_fmt_datetime(clock.now()) + "\"}");
}

// --- key delivery -------------------------------------------------------------------

json key_delivery_answer(const Clock& clock, bool good_signature) {
  return testing::key_delivery({{"data", {{"agent_uuid", "u-1"}, {"agent_report_counter", 4}}}}, clock, "u-1",
                               "shared-secret", good_signature);
}

TEST_F(HoldraApiTest, KeyDeliveryChallenge) {
  ASSERT_TRUE(keys->set_secret_key("shared-secret", false, false));
  store_server_key();
  struct Case {
    std::string name;
    bool good_signature;
    Outcome error_endpoint;
    bool challenge;
    std::size_t error_posts;
  };
  const std::vector<Case> cases = {
      {"good signature", true, Outcome::answer(201), true, 0},
      {"bad signature: one error report", false, Outcome::answer(201, {{"level", 40}}), false, 1},
      // The server took the inventory: a failing report must not turn that into a failure.
      {"error report fails: still answered", false, Outcome::answer(500), false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_api(true);
    connection->script("/api/inventory/", {Outcome::answer(201, key_delivery_answer(clock, c.good_signature))});
    connection->script("/api/agent-error/", {c.error_endpoint});
    const CheckedAnswer result = api->send_inventory(std::nullopt, "u-1", 3, nullptr, nullptr, std::nullopt,
                                                       "user", "host-1", "linux", "20240102-030405", nullptr);
    EXPECT_EQ(result.challenge, c.challenge);
    EXPECT_EQ(result.answer["data"]["agent_report_counter"], 4);
    const auto posts = connection->requests_to("/api/agent-error/");
    // A failing endpoint is also retried once by the loop within each attempt's window.
    EXPECT_GE(posts.size(), c.error_posts);
    if (c.error_posts == 1) {
      EXPECT_EQ(posts.size(), 1u);
    }
    if (!posts.empty()) {
      const json body = json::parse(*posts[0].data);
      EXPECT_EQ(body["level"], 40);
      EXPECT_EQ(body["agent_uuid"], "u-1");
      EXPECT_EQ(posts[0].method, "POST");
      EXPECT_EQ(header_value(posts[0].headers, "Content-Type"), "application/json");
    }
  }
}

// --- answers nested too deep ------------------------------------------------------------

TEST_F(HoldraApiTest, DeeplyNestedAnswersAreRefusedBeforeAnyKeyCheck) {
  ASSERT_TRUE(keys->set_secret_key("shared-secret", false, false));
  store_server_key();
  const std::string deep = R"({"data": )" + std::string(60000, '[') + std::string(60000, ']') + "}";
  struct Case {
    std::string name;
    std::string path;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"upload", "/api/inventory/",
       [&] {
         api->send_inventory(std::nullopt, "u-1", 3, nullptr, nullptr, std::nullopt, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
       }},
      {"resynchronisation", "/api/agent-resync/", [&] { api->resync_agent("u-1"); }},
      {"task list", "/api/task-execution/", [&] { api->get_tasks("u-1"); }},
  };
  const std::string secret_file = dir.read("etc/secret_key");
  const std::string public_file = dir.read("etc/server_public_key");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_api(true);
    connection->script(c.path, {Outcome::raw(200, deep)});
    try {
      c.call();
      ADD_FAILURE() << "a deep answer was accepted";
    } catch (const HttpBodyError& e) {
      EXPECT_NE(std::string(e.what()).find("deeper than 64 levels"), std::string::npos) << e.what();
    } catch (const RetryExhaustedError& e) {
      EXPECT_NE(std::string(e.what()).find("deeper than 64 levels"), std::string::npos) << e.what();
    }
    EXPECT_EQ(dir.read("etc/secret_key"), secret_file);
    EXPECT_EQ(dir.read("etc/server_public_key"), public_file);
  }
  HttpResponse response;
  response.status = 200;
  response.body = deep;
  EXPECT_THROW(response.json_body(), HttpBodyError);
}

TEST(SpacedJsonText, DeepValueIsAnErrorNotACrash) {
  json value = "x";
  for (int i = 0; i < MAX_JSON_DEPTH; ++i) value = json::array({std::move(value)});
  EXPECT_EQ(spaced_json_text(value).size(), 3u + 2 * MAX_JSON_DEPTH);
  value = json::array({std::move(value)});
  EXPECT_THROW(spaced_json_text(value), JsonDepthError);
  for (int i = 0; i < 100000; ++i) value = json::object({{"k", std::move(value)}});
  EXPECT_THROW(spaced_json_text(value), JsonDepthError);
}

TEST_F(HoldraApiTest, ResyncAnswerCarriesItsChallenge) {
  ASSERT_TRUE(keys->set_secret_key("shared-secret", false, false));
  store_server_key();
  for (bool good : {true, false}) {
    SCOPED_TRACE(good ? "good signature" : "bad signature");
    make_api(true);
    const json answer = testing::key_delivery({{"data", {{"current_uuid", "u-2"}, {"current_report_counter", 9}}}},
                                              clock, "u-1", "shared-secret", good);
    connection->script("/api/agent-resync/", {Outcome::answer(200, answer)});
    const CheckedAnswer result = api->resync_agent("u-1", true);
    EXPECT_EQ(result.challenge, good);
    EXPECT_EQ(result.answer["data"]["current_uuid"], "u-2");
    EXPECT_EQ(connection->requests_to("/api/agent-error/").size(), good ? 0u : 1u);
  }
}

// --- endpoints ------------------------------------------------------------------------

TEST_F(HoldraApiTest, UpdatesAnswered429ReturnAtOnceWithRetryAfter) {
  connection->script("/api/updates/", {Outcome::answer(429, {{"detail", "slow down"}}, {{"Retry-After", "60"}})});
  const UpdatesAnswer reply = api->get_updates("linux", "1.2.3");
  EXPECT_EQ(reply.answer, (json{{"detail", "slow down"}, {"retry_after", "60"}}));
  EXPECT_EQ(connection->requests.size(), 1u);
  EXPECT_EQ(connection->failovers, 0);
  EXPECT_EQ(connection->requests[0].params, (HttpFields{{"platform", "linux"}, {"version", "1.2.3"}}));

  connection->script("/api/updates/", {Outcome::answer(403)});
  EXPECT_THROW(api->get_updates("linux", "1.2.3"), HoldraAPIException);
}

TEST_F(HoldraApiTest, DeployActionConflictIsSuccess) {
  connection->script("/api/software-deployment/agent-actions/11/", {Outcome::answer(409)});
  EXPECT_EQ(api->notify_deploy_action(11, 4, "u-1", 0, "out", "", nullptr, "20240102-030405").status, 409);
  const json body = *connection->requests[0].json_body;
  EXPECT_EQ(body, (json{{"agent_status", 4},
                        {"return_code", 0},
                        {"stdout", "out"},
                        {"stderr", ""},
                        {"message", nullptr},
                        {"agent_uuid", "u-1"},
                        {"start_date", "20240102-030405"}}));
  EXPECT_EQ(connection->requests[0].method, "PATCH");

  connection->script("/api/software-deployment/agent-actions/12/", {Outcome::answer(400)});
  EXPECT_THROW(api->notify_deploy_action(12, 4, "u-1", 0, "", ""), HoldraAPIException);
}

TEST_F(HoldraApiTest, InventoryRefusalMessages) {
  struct Case {
    Outcome outcome;
    std::string logged_line;
  };
  const std::vector<Case> cases = {
      {Outcome::answer(400, json::array()),
       "WARNING - Server message returned: Agent could not retrieve a proper error message"},
      {Outcome::answer(400, {{"message", "bad zip"}}), "WARNING - Server message returned: \"bad zip\""},
      {Outcome::answer(400, json::array({{{"detail", "too old"}}})),
       "WARNING - Server message returned: \"too old\""},
      {Outcome::raw(400, "<html>"), "WARNING - Server message returned: Agent could not retrieve a proper error message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged_line);
    testing::LogCapture log("holdra_api");
    make_api(true);
    connection->script("/api/inventory/", {c.outcome});
    EXPECT_THROW(api->send_inventory(std::nullopt, "u-1", 3, nullptr, nullptr, std::nullopt, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
                 HoldraAPIException);
    EXPECT_TRUE(log.contains("WARNING - Failed to send the inventory"));
    EXPECT_TRUE(log.contains(c.logged_line));
  }
}

TEST_F(HoldraApiTest, InventoryFieldsAndParts) {
  dir.write("inv/inventory_20240102-030405.zip", "zip");
  dir.write("inv/log.zip", "zip");
  api->send_inventory(dir / "inv/inventory_20240102-030405.zip", "u-1", 3, nullptr, "", dir / "inv/log.zip", "me",
                      "host-1", nullptr, nullptr, "h", true);
  const auto& request = connection->requests.at(0);
  std::vector<std::string> names;
  for (const auto& [name, _] : request.multipart_fields) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"agent_version", "encrypted", "compressed", "agent_uuid",
                                             "agent_report_counter", "error_msg", "user", "hostname", "platform",
                                             "created_at", "hash_info", "installed_with_secret_key"}));
  EXPECT_EQ(header_value(request.multipart_fields, "encrypted"), "true");
  EXPECT_EQ(header_value(request.multipart_fields, "agent_report_counter"), "3");
  EXPECT_EQ(header_value(request.multipart_fields, "platform"), "linux");
  EXPECT_EQ(header_value(request.multipart_fields, "created_at"), get_fmt_datetime(clock.now()));
  EXPECT_EQ(header_value(request.multipart_fields, "installed_with_secret_key"), "False");
  ASSERT_EQ(request.files.size(), 2u);
  EXPECT_EQ(request.files[0].field, "content");
  EXPECT_EQ(request.files[0].filename, "inventory_20240102-030405.zip");
  EXPECT_EQ(request.files[0].content_type, "zip");
  EXPECT_EQ(request.files[1].filename, "logfile.zip");
}

TEST_F(HoldraApiTest, SmallEndpoints) {
  connection->script("/api/agent/", {Outcome::answer(201, {{"uuid", "new-uuid"}})});
  EXPECT_EQ(api->create_invid(), (json{{"uuid", "new-uuid"}, {"report_counter", 0}}));
  EXPECT_EQ(*connection->requests.back().data, R"({"version": "1.2.3", "installed_with_secret_key": false})");

  testing::LogCapture log("holdra_api");
  connection->script("/api/agent/", {Outcome::answer(400, {{"errors", {{{"detail", "version too old"}}}}})});
  EXPECT_THROW(api->create_invid(), RetryExhaustedError);
  EXPECT_TRUE(log.contains("ERROR -     version too old"));

  connection->script("/api/task-execution/", {Outcome::answer(200, {{"results", {{{"pk", 1}}}}})});
  EXPECT_EQ(api->get_tasks("u-1"), json::array({{{"pk", 1}}}));
  EXPECT_EQ(connection->requests.back().params, (HttpFields{{"agent__uuid", "u-1"}, {"status", "0"}}));

  EXPECT_TRUE(api->notify(7, 2, "password=hunter2", "token abc"));
  EXPECT_NE(connection->requests.back().url.find("/api/task-execution/7/"), std::string::npos);
  EXPECT_EQ((*connection->requests.back().json_body)["agent_uuid"], "u-1");
  EXPECT_EQ((*connection->requests.back().json_body)["stdout"], "password=hunter2");
  // The log gives the output's size only: a script may print anything.
  EXPECT_TRUE(log.contains(R"x(Sending task status. {"status": 2, "stdout": "(16 bytes)", "stderr": "(9 bytes)", "agent_uuid": "u-1"})x"));
  EXPECT_FALSE(log.contains("hunter2"));

  connection->script("/api/agent/u-1/status/", {Outcome::answer(404)});
  EXPECT_EQ(api->get_agent_status(), json(false));

  // An id that would change the path is never sent, whatever the report.
  const std::size_t sent = connection->requests.size();
  for (const json& id : {json("../agent-uninstall"), json("a/b"), json("%2e%2e"), json(""), json(nullptr)}) {
    EXPECT_THROW(api->notify(id, 3), HoldraAPIException) << id.dump();
    EXPECT_THROW(api->notify_deploy_action(id, 3, "u-1", nullptr, nullptr, nullptr), HoldraAPIException) << id.dump();
  }
  EXPECT_EQ(connection->requests.size(), sent);

  const std::size_t before = connection->requests.size();
  connection->script("/api/agent-uninstall/", {Outcome::answer(200, {{"agent_uuid", "u-1"}})});
  EXPECT_EQ(api->report_agent_uninstall("u-1")["agent_uuid"], "u-1");
  EXPECT_EQ(connection->requests.back().form, (HttpFields{{"agent_uuid", "u-1"}}));
  connection->script("/api/agent-uninstall/", {Outcome::answer(403)});
  try {
    api->report_agent_uninstall("u-1");
    ADD_FAILURE() << "accepted";
  } catch (const HoldraAPIException& e) {
    EXPECT_STREQ(e.what(), "/api/agent-uninstall/ response != ok");
  }
  EXPECT_GT(connection->requests.size(), before);

  connection->script("/api/agent-resync/", {Outcome::answer(200, {{"data", {{"current_uuid", "u-2"}}}})});
  EXPECT_EQ(api->resync_agent("u-1").answer["data"]["current_uuid"], "u-2");
  EXPECT_EQ(connection->requests_to("/api/agent-resync/").back().form,
            (HttpFields{{"agent_uuid", "u-1"}, {"reinstall", "False"}}));
}

TEST_F(HoldraApiTest, RetriedEndpointsBackOff) {
  connection->script("/api/agent-error/", {Outcome::answer(500)});
  EXPECT_THROW(api->notify_error("u-1", 50, "boom"), RetryExhaustedError);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{30s, 60s}));
  EXPECT_EQ(*connection->requests.front().data, R"({"agent_uuid": "u-1", "message": "boom", "level": 50})");
}

TEST_F(HoldraApiTest, ValidateServer) {
  store_server_key();  // the agent could sign a request token, and does not here
  identity->serials = json{{"system", "S-1"}};
  connection->script("/api/validate-server/", {Outcome::answer(404)});
  const auto response = api->get_validate_server();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 404);
  // Nothing that identifies this computer goes to a server not yet validated.
  EXPECT_EQ(connection->requests.back().headers, (HttpFields{{"Accept", "application/json"},
                                                             {"Ostrel-Client", "agent"},
                                                             {"Type", "computer"},
                                                             {"User-Agent", "Agent-Server-Validation"}}));
  EXPECT_EQ(connection->requests.back().timeout, std::chrono::milliseconds(5s));

  connection->script("/api/validate-server/", {Outcome::error<HttpConnectionError>("refused")});
  EXPECT_FALSE(api->get_validate_server().has_value());
}

// --- the deployment query ------------------------------------------------------------

enum class DeployExpect { Payload, TooMany, NotFound, WrongUuid, Expired, NoExp, BadSignature, Exhausted };

TEST_F(HoldraApiTest, DeploymentQueryTable) {
  const long now = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count() + 3600;
  auto jwt_answer = [](const testing::TestRsaKey& key, json claims) {
    return Outcome::answer(200, {{"results", testing::rs256_jwt(key, claims)}});
  };
  struct Case {
    std::string name;
    Outcome outcome;
    DeployExpect expect;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"good", jwt_answer(server_test_key(), {{"exp", now}, {"agent_uuid", "u-1"}, {"results", json::array()}}),
       DeployExpect::Payload, 1},
      // A 429 is not retried (its Retry-After is the schedule); a 404 gets one failover retry first.
      {"429", Outcome::answer(429, json::object(), {{"Retry-After", "120"}}), DeployExpect::TooMany, 1},
      {"404", Outcome::answer(404), DeployExpect::NotFound, 2},
      {"another uuid", jwt_answer(server_test_key(), {{"exp", now}, {"agent_uuid", "u-2"}}),
       DeployExpect::WrongUuid, 1},
      {"expired", jwt_answer(server_test_key(), {{"exp", now - 7200}, {"agent_uuid", "u-1"}}),
       DeployExpect::Expired, 1},
      {"no exp", jwt_answer(server_test_key(), {{"agent_uuid", "u-1"}}), DeployExpect::NoExp, 1},
      {"signed by another key", jwt_answer(testing::other_test_key(), {{"exp", now}, {"agent_uuid", "u-1"}}),
       DeployExpect::BadSignature, 1},
      {"not JSON: retried", Outcome::raw(200, "oops"), DeployExpect::Exhausted, 3},
  };
  store_server_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_api(true);
    connection->script("/api/software-deployment/agent-actions/", {c.outcome});
    auto call = [&] { return api->get_deploys("u-1"); };
    switch (c.expect) {
      case DeployExpect::Payload: {
        const json payload = call();
        EXPECT_EQ(payload["server_response_code"], 200);
        EXPECT_EQ(payload["results"], json::array());
        break;
      }
      case DeployExpect::TooMany:
        EXPECT_EQ(call(), (json{{"server_response_code", 429}, {"retry-after", "120"}}));
        break;
      case DeployExpect::NotFound:
        EXPECT_EQ(call(), (json{{"server_response_code", 404}}));
        break;
      case DeployExpect::WrongUuid:
        EXPECT_THROW(call(), WrongUUIDException);
        break;
      case DeployExpect::Expired:
        EXPECT_THROW(call(), ExpiredTokenException);
        break;
      case DeployExpect::NoExp:
        EXPECT_THROW(call(), NoExpirationDateException);
        break;
      case DeployExpect::BadSignature:
        EXPECT_THROW(call(), JwtInvalidSignatureError);
        break;
      case DeployExpect::Exhausted:
        EXPECT_THROW(call(), RetryExhaustedError);
        break;
    }
    EXPECT_EQ(connection->requests.size(), c.requests);
  }

  const auto& params = connection->requests.back().params;
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0], (std::pair<std::string, std::string>{"agent_uuid", "u-1"}));
  EXPECT_EQ(params[2].first, "current_agent_time");
  EXPECT_NE(params[2].second.find("%3A"), std::string::npos);
  EXPECT_EQ(params[2].second.find(':'), std::string::npos);
  EXPECT_EQ(params[2].second.find('+'), std::string::npos);
  EXPECT_EQ(params[3], (std::pair<std::string, std::string>{"safe_route", "False"}));
}

TEST_F(HoldraApiTest, DeploymentQueryWithoutKeySendsNothing) {
  EXPECT_THROW(api->get_deploys("u-1"), NoPublicKeyException);
  EXPECT_TRUE(connection->requests.empty());
}

}  // namespace
}  // namespace holdra

namespace holdra {
namespace {

// The real way to the server: a client built from the configuration, its
// session manager, libcurl and a server on 127.0.0.1.
TEST(HoldraApiWiring, ClientFromConfigurationReachesTheServer) {
  testing::NoProxyEnvironment no_proxy;
  testing::TestServer server;
  testing::TempDir dir;
  dir.write("VERSION", "2.0.0\n");
  dir.write("etc/config", R"({"server_proto": "http", "server_url": "127.0.0.1", "server_port": ")" +
                              std::to_string(server.port()) + "\"}");
  dir.write("etc/invid.conf", R"({"invid": "u-9", "report_counter": 1})");
  HoldraConfig config(dir.path(), "2.0.0");
  HoldraApiEnvironment env;
  env.identity = std::make_shared<FixedIdentity>();
  auto api = HoldraAPI::create_from_config(config, env);
  EXPECT_EQ(api->active_url(), server.url());
  EXPECT_FALSE(api->on_premise_agent());

  const auto response = api->get_validate_server();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  const json echo = response->json_body();
  EXPECT_EQ(echo["path"], "/api/validate-server/");
  EXPECT_EQ(echo["headers"]["User-Agent"], "Agent-Server-Validation");
  EXPECT_EQ(echo["headers"]["Type"], "computer");
  EXPECT_FALSE(echo["headers"].contains("Version"));
  EXPECT_FALSE(echo["headers"].contains("Hostname"));

  const json answer = api->report_agent_uninstall("u-9");
  EXPECT_EQ(answer["method"], "POST");
  EXPECT_EQ(answer["body"], "agent_uuid=u-9");
  EXPECT_EQ(answer["headers"]["Version"], "2.0.0");
  EXPECT_EQ(answer["headers"]["Hostname"], "host-1");

  // A redirect reaches the caller as it is: the token and the body stay here.
  const auto redirected = api->_request("POST", "/redirect/307?to=" + server.url("/landed"));
  EXPECT_EQ(redirected.response.status, 307);
  for (const auto& seen : server.requests()) EXPECT_NE(seen["path"], "/landed");
}

// What may be run from the server: a list that came over HTTPS with the
// certificate checked, or any list when unsafe_deployment is set.
TEST(SafeRoute, VerifiedHttpsOrUnsafeDeployment) {
  struct Case {
    std::string url;
    bool verify;
    bool unsafe_deployment;
    bool safe;
  };
  const Case cases[] = {
      {"https://inv.test:443", true, false, true},  {"https://inv.test:443", false, false, false},
      {"http://inv.test:80", true, false, false},   {"http://inv.test:80", false, false, false},
      {"https://inv.test:443", false, true, true},  {"http://inv.test:80", true, true, true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    dir.write("VERSION", "1.2.3\n");
    dir.write("etc/config", std::string(R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443", )") +
                                R"("unsafe_deployment": )" + (c.unsafe_deployment ? "true" : "false") + "}");
    ManualClock clock;
    testing::ScriptedServer server(dir.path(), clock, {c.url});
    server.connection->verify = c.verify;
    EXPECT_EQ(server.api->safe_route_for_deployment(), c.safe) << c.url << " verify=" << c.verify;
  }
}

}  // namespace
}  // namespace holdra
