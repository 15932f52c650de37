// The report cycle over a scripted server connection and a document builder
// that succeeds or fails on demand.

#include "core/inventory/inventory.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/value_guard.h"
#include "core/keys/key_store.h"
#include "core/server/holdraapi.h"
#include "support/api_fakes.h"
#include "support/report_fixture.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using testing::FakeConnection;
using testing::Outcome;

std::vector<std::filesystem::path> files_named(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  return out;
}

const MultipartFile* part(const HttpRequest& request, const std::string& field) {
  for (const auto& file : request.files)
    if (file.field == field) return &file;
  return nullptr;
}

std::string field(const HttpRequest& request, const std::string& name) {
  for (const auto& [n, v] : request.multipart_fields)
    if (n == name) return v;
  return "<absent>";
}

class ReportCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write("VERSION", "1.2.3\n");
    home.write("etc/config", R"({"server_proto": "https", "server_url": "inv.test", "server_port": "443"})");
    home.write("etc/invid.conf", R"({"invid": "agent-7", "report_counter": 3})");
    home.write("etc/inventory.conf",
               R"({"alternative_urls": [], "report_counter": 3, "query_interval": 3600, "inventory_interval": 7200})");
    config = std::make_unique<HoldraConfig>(home.path(), "1.2.3");
    server = std::make_unique<testing::ScriptedServer>(home.path(), clock);
    connection = server->connection;
    inventory = std::make_unique<testing::HeaderOnlyInventory>(
        testing::cycle_settings(home.path(), "1.2.3", *config, clock, *server->api));
  }

  testing::TempDir home;
  ManualClock clock;
  std::unique_ptr<HoldraConfig> config;
  std::unique_ptr<testing::ScriptedServer> server;
  FakeConnection* connection = nullptr;
  std::unique_ptr<testing::HeaderOnlyInventory> inventory;
};

TEST_F(ReportCycle, FailedGenerationUploadsAnErrorReportAndItsArchiveOnce) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"generic", [] { throw HoldraError("dpkg went away"); }, GENERIC_ERROR_CODE, "dpkg went away"},
      {"WMI down", [] { throw WMIexception("WMI is not working."); }, WMI_ERROR_CODE, "WMI is not working."},
  };
  home.write("logs_2020-01-01_00-00-00.zip", "an archive made by -zl");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connection->requests.clear();
    inventory->fail = c.fail;
    EXPECT_TRUE(inventory->send());

    const auto uploads = connection->requests_to("/api/inventory/");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(part(uploads[0], "content"), nullptr);  // no inventory archive
    const MultipartFile* logfile = part(uploads[0], "logfile");
    ASSERT_NE(logfile, nullptr);
    EXPECT_EQ(field(uploads[0], "error_code"), std::to_string(c.code));
    EXPECT_EQ(field(uploads[0], "error_msg"), c.message);
    EXPECT_EQ(field(uploads[0], "user"), "<absent>");  // no fields of an earlier document

    // One notification of the failure (the answer's missing key fields make another).
    std::vector<std::string> notified;
    for (const auto& r : connection->requests_to("/api/agent-error/"))
      if (r.data.value_or("").find(c.message) != std::string::npos) notified.push_back(*r.data);
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_NE(notified[0].find("\"level\": 40"), std::string::npos);

    // The archive went with the upload and is gone; the -zl archive stays.
    EXPECT_FALSE(std::filesystem::exists(logfile->path));
    EXPECT_EQ(files_named(home.path(), "logs_").size(), 1u);
    EXPECT_TRUE(files_named(home / "var", "inventory_").empty());
  }
}

TEST_F(ReportCycle, AnArchiveIsRemovedAlsoWhenTheUploadIsRefused) {
  inventory->fail = [] { throw HoldraError("broken"); };
  connection->script("/api/inventory/", {Outcome::answer(500, json::array())});
  EXPECT_FALSE(inventory->send());
  EXPECT_TRUE(files_named(home.path(), "logs_").empty());
  // A refused upload keeps the flag, so that the next cycle resynchronises.
  EXPECT_TRUE(HoldraConfig(home.path(), "1.2.3").sending_inventory_in_process());
}

TEST_F(ReportCycle, AResyncAnswerIsTakenOnlyWhenItsChallengeHeld) {
  for (bool good : {true, false}) {
    SCOPED_TRACE(good ? "challenge held" : "challenge failed");
    home.write("etc/invid.conf", R"({"invid": "agent-7", "report_counter": 3})");
    home.write("etc/inventory.conf", R"({"alternative_urls": [], "report_counter": 3, "query_interval": 3600, )"
                                     R"("inventory_interval": 7200, "sending_inventory_in_process": true})");
    for (const char* name : {"etc/inventory.conf.bkp", "etc/invid.conf.bkp", "etc/secret_key", "etc/server_public_key"})
      std::filesystem::remove(home / name);
    config = std::make_unique<HoldraConfig>(home.path(), "1.2.3");
    ASSERT_TRUE(config->sending_inventory_in_process());
    server = std::make_unique<testing::ScriptedServer>(home.path(), clock);
    connection = server->connection;
    inventory = std::make_unique<testing::HeaderOnlyInventory>(
        testing::cycle_settings(home.path(), "1.2.3", *config, clock, *server->api));
    KeyStore& keys = server->api->key_store();
    ASSERT_TRUE(keys.set_secret_key("shared-secret", false, true));
    keys.set_server_public_key(testing::server_test_key().public_pem(), false, true);
    const std::string secret_file = home.read("etc/secret_key");
    connection->script("/api/agent-resync/",
                       {Outcome::answer(200, testing::key_delivery({{"data", {{"current_uuid", "agent-8"},
                                                                              {"current_report_counter", 9}}}},
                                                                   clock, "agent-7", "shared-secret", good))});
    connection->script("/api/inventory/", {Outcome::answer(200, json::object())});
    EXPECT_TRUE(inventory->send());

    // The identifier itself is taken only from the upload's answer (the upload flag is on);
    // the resync's counter goes with the upload when the resync's challenge held.
    ASSERT_EQ(connection->requests_to("/api/agent-resync/").size(), 1u);
    const auto uploads = connection->requests_to("/api/inventory/");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(field(uploads[0], "agent_uuid"), "agent-7");
    EXPECT_EQ(field(uploads[0], "agent_report_counter"), good ? "9" : "3");
    EXPECT_EQ(home.read("etc/secret_key"), secret_file);
  }
}

TEST_F(ReportCycle, AnUnreachableServerChangesNothing) {
  connection->reachable = false;
  EXPECT_FALSE(inventory->send());
  EXPECT_TRUE(connection->requests.empty());
  EXPECT_FALSE(std::filesystem::exists(home / "var"));
  EXPECT_FALSE(HoldraConfig(home.path(), "1.2.3").sending_inventory_in_process());
}

TEST_F(ReportCycle, DataMeteringWarningsTravelOnlyWithResourceMetering) {
  for (bool metering : {false, true}) {
    SCOPED_TRACE(metering);
    config->set_metering(json(), metering, json());
    home.write("var/data_metering_error.log", "WARNING sample\n");
    connection->requests.clear();
    connection->script("/api/inventory/", {Outcome::answer(200, json::object())});
    EXPECT_TRUE(inventory->send());
    EXPECT_EQ(std::filesystem::exists(home / "var/data_metering_error.log"), !metering);
    EXPECT_EQ(files_named(home / "var", "inventory_").size(), 2u);  // one .json and its .zip
  }
}

TEST_F(ReportCycle, AdditionalDataToleratesMissingKeys) {
  const json document = {{"platform", "linux"},
                         {"created_at", "20240101-000000"},
                         {"operating_system", {{"current_user", "ana"}, {"hostname", "pc-1"}}},
                         {"hardware", {{"serials", nullptr}}}};
  const json extra = inventory->get_additional_data(document);
  EXPECT_EQ(extra["user"], "ana");
  EXPECT_EQ(extra["hostname"], "pc-1");
  EXPECT_EQ(extra["hash_info"],
            R"({"os_serial": null, "os_product_key": null, "chassis_serial": null, "bios_serial": null, )"
            R"("product_serial": null})");
}

}  // namespace
}  // namespace holdra
