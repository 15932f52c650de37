#include "core/inventory/collector.h"

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/config.h"
#include "core/base/logger.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using testing::TempDir;

// Minimal platform collectors: each probe stores its own name, and remembers
// the order in which probes ran.
std::vector<std::string> g_ran;

class FakeHardware : public HardwareCollector {
 public:
  FakeHardware() {
    for (const auto& n : required_probes())
      provide(n, [this, n] {
        g_ran.push_back(n);
        data_[n] = true;
      });
  }
};

class FakeSoftware : public SoftwareCollector {
 public:
  FakeSoftware(std::string platform, std::filesystem::path app, json programs, bool with_suites = true)
      : SoftwareCollector(std::move(platform), std::move(app)), programs_(std::move(programs)) {
    if (with_suites) provide("inv_suites", [this] { data_["suites"] = json::array(); });
  }

 protected:
  void _inv_programs() override { data_["programs"] = programs_; }

 private:
  json programs_;
};

class FakeStatus : public StatusCollector {
 public:
  FakeStatus()
      : StatusCollector(nullptr, true,
                        StatusSources{[] { return json("203.0.113.7"); },
                                      [] { return std::pair<std::string, std::string>{"-0300", "America/Sao_Paulo"}; }}) {
    for (const auto& n : required_probes())
      if (n != "inv_public_ip" && n != "inv_timezone") provide(n, [this, n] { data_[n] = 1; });
  }
};

class FakeOS : public OSCollector {
 public:
  FakeOS() {
    for (const auto& n : required_probes()) provide(n, [this, n] { data_[n] = "x"; });
  }
};

json agent_entry(const std::string& version, const std::string& name = "Tavrin Ostrel Agent") {
  return json{{"name", name}, {"version", version}};
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ran.clear();
    dir.write("VERSION", "3.1.4\n");
  }
  TempDir dir;
  ManualClock clock;
};

TEST_F(CollectorTest, ProbesRunInAscendingNameOrder) {
  FakeHardware hw;
  auto map = hw.all();
  std::vector<std::string> sorted = g_ran;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(g_ran, sorted);
  EXPECT_EQ(g_ran.front(), "inv_audio");
  EXPECT_EQ(g_ran.back(), "inv_virtual");
  EXPECT_EQ(map.size(), 13u);
}

TEST_F(CollectorTest, MissingRequiredProbeCannotProduceADocument) {
  FakeSoftware sw("linux", dir.path(), json::array(), /*with_suites=*/false);
  DataCollector doc(nullptr, true, "linux", "3.1.4", dir / "var", clock);
  EXPECT_THROW(doc.add_collector(sw), MissingProbeError);
}

TEST_F(CollectorTest, StandAloneDocumentHasHeaderAndCategoriesInOrder) {
  FakeHardware hw;
  FakeSoftware sw("linux", dir.path(), json::array({json{{"name", "bash"}, {"version", "5.2"}}}));
  FakeOS os;
  FakeStatus st;
  DataCollector doc(nullptr, true, "linux", "3.1.4", dir / "var", clock);
  for (Collector* c : std::initializer_list<Collector*>{&hw, &sw, &os, &st}) doc.add_collector(*c);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.document().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "platform", "hardware", "software", "operating_system",
                                            "status"}));
  EXPECT_EQ(doc.document()["created_at"], "20231114-221320");
  EXPECT_EQ(doc.document()["status"]["utc_offset"], "-0300");
  EXPECT_EQ(doc.document()["status"]["timezone"], "America/Sao_Paulo");
  EXPECT_EQ(doc.document()["status"]["public_ip"], "203.0.113.7");
  // four-space indentation, insertion order, non-ASCII escaped
  auto text = doc.json_text();
  EXPECT_TRUE(text.starts_with("{\n    \"created_at\": \"20231114-221320\",\n    \"platform\": \"linux\",\n"));
}

TEST_F(CollectorTest, UploadDocumentCarriesAgentInfo) {
  dir.write("etc/config", R"({"server_proto": "https", "server_url": "h", "server_port": "443"})");
  dir.write("etc/invid.conf", R"({"invid": "u-9"})");
  dir.write("etc/inventory.conf",
            R"({"alternative_urls": [], "report_counter": 4, "query_interval": 3600, "inventory_interval": 7200})");
  dir.write("etc/data.json", R"({"installed_with_secret_key": true})");
  HoldraConfig config(dir.path(), "3.1.4");
  DataCollector doc(&config, false, "linux", "3.1.4", dir / "var", clock);
  EXPECT_EQ(doc.document()["agent_info"], json::parse(R"({"id": "u-9", "report_counter": 4, "version": "3.1.4",
      "config": {"holdra_url": "https://h:443", "query_interval": 3600, "inventory_interval": 7200},
      "installed_with_secret_key": true})"));
  EXPECT_THROW(DataCollector(nullptr, false, "linux", "3.1.4", dir / "var", clock), HoldraError);
}

struct ProgramsCase {
  const char* name;
  std::string platform;
  json programs;
  json expected_agent_versions;  // versions of agent entries left, in order
};

class Programs : public CollectorTest, public ::testing::WithParamInterface<ProgramsCase> {};

TEST_P(Programs, KeepsHighestAgentEntryAndAppendsOwnOnUnix) {
  const auto& p = GetParam();
  FakeSoftware sw(p.platform, dir.path(), p.programs);
  auto map = sw.all();
  json versions = json::array();
  for (const auto& e : map["programs"])
    if (e["name"] == "Tavrin Ostrel Agent" || e["name"] == "Tavrin Kiv Holdra Agent") versions.push_back(e["version"]);
  EXPECT_EQ(versions, p.expected_agent_versions);
  // non-agent entries are kept
  EXPECT_EQ(map["programs"][0]["name"], "bash");
}

const json kBash = json{{"name", "bash"}, {"version", "5.2"}};

INSTANTIATE_TEST_SUITE_P(
    Cases, Programs,
    ::testing::Values(
        ProgramsCase{"highest_of_two", "linux", json::array({kBash, agent_entry("2.0.1"), agent_entry("2.0.10")}),
                     json::array({"2.0.10"})},
        ProgramsCase{"both_names", "darwin",
                     json::array({kBash, agent_entry("1.9.2", "Tavrin Kiv Holdra Agent"), agent_entry("1.10.0")}),
                     json::array({"1.10.0"})},
        ProgramsCase{"none_on_linux_appends_own", "linux", json::array({kBash}), json::array({"3.1.4"})},
        ProgramsCase{"none_on_windows_appends_nothing", "windows", json::array({kBash}), json::array()},
        ProgramsCase{"unparsable_alone_kept", "linux", json::array({kBash, agent_entry("abc")}),
                     json::array({"abc"})},
        ProgramsCase{"unparsable_with_other_keeps_both_and_appends", "linux",
                     json::array({kBash, agent_entry("abc"), agent_entry("2.0.0")}),
                     json::array({"abc", "2.0.0", "3.1.4"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CollectorTest, OwnAgentEntryFields) {
  FakeSoftware sw("linux", dir.path(), json::array());
  auto entry = sw.all()["programs"].back();
  EXPECT_EQ(entry["manufacturer"], "Tavrin");
  EXPECT_EQ(entry["user_sid"], "SYSTEM");
  EXPECT_EQ(entry["registry_path"], "");
  EXPECT_TRUE(entry["install_path"].is_null());
  EXPECT_TRUE(entry["install_date"].is_string());
}

TEST_F(CollectorTest, VersionComparison) {
  EXPECT_EQ(compare_versions("1.10.0", "1.9.2"), 1);
  EXPECT_EQ(compare_versions("2.0.1", "2.0.10"), -1);
  EXPECT_EQ(compare_versions("2.0", "2.0"), 0);
  EXPECT_EQ(compare_versions("2.0", "2.0.0"), -1);
  EXPECT_FALSE(compare_versions("abc", "1"));
  EXPECT_FALSE(compare_versions("1..2", "1"));
  EXPECT_FALSE(compare_versions("", "1"));
}

TEST_F(CollectorTest, InvalidUtf8IsSentUnescaped) {
  DataCollector doc(nullptr, true, "linux", "3.1.4", dir / "var", clock);
  FakeOS os;
  doc.add_collector(os);
  const_cast<json&>(doc.document())["operating_system"]["inv_name"] = std::string("caf\xc3\xa9 \xff");
  auto text = doc.json_text();
  EXPECT_NE(text.find("caf\xc3\xa9 \xef\xbf\xbd"), std::string::npos);
}

TEST_F(CollectorTest, EmergencyDumpIsBinaryAndNeverClearWhenEncrypting) {
  json document = {{"created_at", "20231114-221320"}, {"secret", "top"}};
  Logger log("test");
  EXPECT_FALSE(write_inventory_dump(document, dir / "var", true, clock, log));
  EXPECT_FALSE(std::filesystem::exists(dir / "var"));
  auto path = write_inventory_dump(document, dir / "var", false, clock, log);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "inventory_20231114-221320.cbor");
  auto bytes = TempDir::read_file(*path);
  EXPECT_EQ(json::from_cbor(bytes), document);
}

}  // namespace
}  // namespace holdra
