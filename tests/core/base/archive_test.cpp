#include "core/base/archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>
#include <fstream>
#include <functional>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

struct Entry {
  std::string name;
  std::string data;
  zip_uint16_t method = 0;
  bool operator==(const Entry& o) const { return name == o.name && data == o.data; }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.name << " (" << e.data.size() << " bytes)";
}

// Reads an archive back with libzip, entries in their stored order.
std::vector<Entry> read_zip(const fs::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) throw std::runtime_error("cannot open " + path.string());
  std::vector<Entry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    if (st.size > 0 && zip_fread(f, e.data.data(), st.size) != static_cast<zip_int64_t>(st.size))
      throw std::runtime_error("short read in " + path.string());
    zip_fclose(f);
    entries.push_back(std::move(e));
  }
  zip_discard(archive);
  return entries;
}

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// The last n lines of `text`, each with its line end, split the simple way.
std::string last_lines(const std::string& text, std::size_t n) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    auto end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  std::string out;
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += lines[i];
  return out;
}

std::string numbered_lines(int from, int to, const std::string& end = "\n") {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + std::string(i % 7, 'x') + end;
  return out;
}

std::string local_stamp(Clock::wall_time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &tm);
  return buffer;
}

// Runs the test from another working directory, restored at the end.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// A file of `size` bytes whose end is `tail_text`; the rest is a hole, so it
// costs neither time nor disk.
void make_sparse_file(const fs::path& path, std::uintmax_t size, const std::string& tail_text) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary); }
  fs::resize_file(path, size - tail_text.size());
  std::ofstream(path, std::ios::binary | std::ios::app) << tail_text;
}

TEST(Tail, LastLinesWithTheirLineEnds) {
  struct Case {
    std::string name;
    std::string content;
    int lines;
  };
  std::string long_line(5000, 'L');
  const Case cases[] = {
      {"short file", "a\nb\nc\n", 2},
      {"no final line end", "a\nb\nc", 2},
      {"more lines wanted than present", "a\nb\n", 10},
      {"zero lines", "a\nb\n", 0},
      {"empty file", "", 3},
      {"crlf lines", "one\r\ntwo\r\nthree\r\n", 2},
      {"lines across many blocks", numbered_lines(1, 3000), 100},
      {"exactly the block size", std::string(1023, 'x') + "\n", 1},
      {"line longer than several blocks", "first\n" + long_line + "\nlast\n", 2},
      {"whole file", numbered_lines(1, 400), 400},
  };
  TempDir dir;
  for (const auto& c : cases) {
    dir.write("f.log", c.content);
    auto lines = tail(dir / "f.log", c.lines);
    std::string joined;
    for (const auto& l : lines) joined += l;
    EXPECT_EQ(joined, last_lines(c.content, static_cast<std::size_t>(c.lines))) << c.name;
    EXPECT_LE(lines.size(), static_cast<std::size_t>(c.lines)) << c.name;
  }
  dir.write("f.log", numbered_lines(1, 30));
  auto ten = tail(dir / "f.log");
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front(), "line 21\n");
  EXPECT_EQ(ten.back(), "line 30xx\n");
}

TEST(Tail, Failures) {
  TempDir dir;
  dir.write("f.log", "a\n");
  try {
    tail(dir / "f.log", -1);
    FAIL() << "a negative count must fail";
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "line must be greater than zero");
  }
  EXPECT_THROW(tail(dir / "missing.log", 3), FileError);
}

TEST(IsEmptyFile, SizeZeroOrMissing) {
  TempDir dir;
  dir.write("empty", "");
  dir.write("full", "x");
  fs::create_directories(dir / "folder");
  struct Case {
    std::string rel;
    bool expected;
  };
  const Case cases[] = {{"empty", true}, {"missing", true}, {"full", false}, {"folder", false}};
  for (const auto& c : cases) EXPECT_EQ(is_empty_file(dir / c.rel), c.expected) << c.rel;
}

TEST(WildcardMatch, ShellRules) {
  struct Case {
    std::string pattern;
    std::string name;
    bool expected;
  };
  const Case cases[] = {
      {"log*", "log_MainThread", true},     {"log*", "log", true},
      {"log*", "catalog", false},           {"inventory_*.json", "inventory_20240101.json", true},
      {"inventory_*.json", "inventory_1.zip", false},
      {"agent*recovery.log", "agent_recovery.log", true},
      {"agent*recovery.log", "agent-x-recovery.log", true},
      {"daemon.log*", "daemon.log.1", true}, {"*", ".hidden", false},
      {".*", ".hidden", true},               {"*.log", "a.log.1", false},
      {"a?c", "abc", true},                  {"a?c", "ac", false},
      {"[ab]x", "bx", true},                 {"[!ab]x", "bx", false},
      {"[!ab]x", "cx", true},                {"[a-c]1", "b1", true},
      {"[a-c]1", "d1", false},               {"[]]", "]", true},
      {"[x", "[x", true},                    {"*a*b*", "xxaYYbZZ", true},
      {"*a*b", "xxaYYbZZ", false},           {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.name), c.expected) << c.pattern << " " << c.name;
}

TEST(ExpandWildcards, MatchesInAnyComponentSorted) {
  TempDir dir;
  for (auto rel : {"var/log_b", "var/log_a", "var/other", "var/.log_hidden", "x1/data.json", "x2/data.json",
                   "x3/other.txt"})
    dir.write(rel, "x");
  auto rel = [&](const std::vector<fs::path>& found) {
    std::vector<std::string> out;
    for (const auto& p : found) out.push_back(p.lexically_relative(dir.path()).generic_string());
    return out;
  };
  EXPECT_EQ(rel(expand_wildcards(dir / "var/log*")), (std::vector<std::string>{"var/log_a", "var/log_b"}));
  EXPECT_EQ(rel(expand_wildcards(dir / "x*/data.json")), (std::vector<std::string>{"x1/data.json", "x2/data.json"}));
  EXPECT_EQ(rel(expand_wildcards(dir / "var/other")), (std::vector<std::string>{"var/other"}));
  EXPECT_TRUE(expand_wildcards(dir / "var/missing").empty());
  EXPECT_TRUE(expand_wildcards(dir / "nowhere/*").empty());
  // Absolute patterns give absolute paths.
  for (const auto& p : expand_wildcards(dir / "var/log*")) EXPECT_TRUE(p.is_absolute());
}

TEST(ClearFilesFromPath, DeletesFilesLinksAndTrees) {
  TempDir dir;
  dir.write("work/a.tmp", "a");
  dir.write("work/b.tmp", "b");
  dir.write("work/keep.txt", "k");
  dir.write("work/.hidden.tmp", "h");
  dir.write("work/tree.tmp/inner/deep.txt", "d");
  dir.write("outside/target.txt", "t");
  fs::create_symlink(dir / "outside/target.txt", dir / "work/link.tmp");
  fs::create_symlink(dir / "outside", dir / "work/dirlink.tmp");

  clear_files_from_path(dir / "work/*.tmp");

  EXPECT_FALSE(dir.exists("work/a.tmp"));
  EXPECT_FALSE(dir.exists("work/b.tmp"));
  EXPECT_FALSE(dir.exists("work/tree.tmp"));
  EXPECT_FALSE(fs::is_symlink(dir / "work/link.tmp"));
  EXPECT_FALSE(fs::is_symlink(dir / "work/dirlink.tmp"));
  EXPECT_TRUE(dir.exists("work/keep.txt"));
  EXPECT_TRUE(dir.exists("work/.hidden.tmp"));
  // A link is removed, never what it points to.
  EXPECT_TRUE(dir.exists("outside/target.txt"));
}

TEST(ClearFilesFromPath, FailuresAreLoggedAndTheRestGoOn) {
  // Entries of /proc cannot be deleted, not even by root.
  LogCapture logs;
  clear_files_from_path("/proc/self/stat*");
  for (auto name : {"/proc/self/stat", "/proc/self/statm", "/proc/self/status"})
    EXPECT_NE(logs.text().find(std::string("Failed to delete ") + name + "\n"), std::string::npos)
        << name << "\n" << logs.text();
}

TEST(ZipEntryName, NormalisedWithoutRoot) {
  struct Case {
    fs::path path;
    std::string expected;
  };
  const Case cases[] = {
      {"var/log_MainThread", "var/log_MainThread"},
      {"./var/../etc/config", "etc/config"},
      {"/var/log/tavrin-ostrel-agent-install.log", "var/log/tavrin-ostrel-agent-install.log"},
      {"data.json", "data.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(zip_entry_name(c.path), c.expected) << c.path;
}

TEST(AddFileToZipfile, BigFilesAsTailsFirstThenWholeFiles) {
  struct Case {
    std::string name;
    bool add_empty_files;
    std::vector<std::string> expected_names;
  };
  const Case cases[] = {
      {"empty files added", true, {"in/big.log", "in/small.txt", "in/empty.log", "in/second.txt"}},
      {"empty files skipped", false, {"in/big.log", "in/small.txt", "in/second.txt"}},
  };
  const std::string big = numbered_lines(1, 120000);  // a little over 1 MiB
  ASSERT_GT(big.size(), 1024u * 1024u);
  for (const auto& c : cases) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    dir.write("in/small.txt", "small content\n");
    dir.write("in/empty.log", "");
    dir.write("in/big.log", big);
    dir.write("in/second.txt", std::string(300000, 's'));

    add_file_to_zipfile({"in/small.txt", "in/empty.log", "in/big.log", "in/second.txt"}, 1, 50, "out.zip", nullptr,
                        c.add_empty_files);

    auto entries = read_zip(dir / "out.zip");
    EXPECT_EQ(names_of(entries), c.expected_names) << c.name;
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].data, last_lines(big, 50)) << c.name;
    EXPECT_EQ(entries[1].data, "small content\n") << c.name;
    EXPECT_EQ(entries.back().data, std::string(300000, 's')) << c.name;
    EXPECT_EQ(entries.back().method, ZIP_CM_DEFLATE) << c.name;
  }
}

TEST(AddFileToZipfile, AbsolutePathsAreStoredWithoutRoot) {
  TempDir dir;
  dir.write("a.txt", "A");
  add_file_to_zipfile({dir / "a.txt"}, 120, 1000, dir / "out.zip");
  auto entries = read_zip(dir / "out.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (Entry{(dir.path().relative_path() / "a.txt").generic_string(), "A"}));
}

TEST(AddFileToZipfile, OpenArchiveKeptOpenOrClosedOnRequest) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  dir.write("one.txt", "1");
  dir.write("two.txt", "2");
  {
    ZipArchive archive(dir / "out.zip");
    add_file_to_zipfile({"one.txt"}, 120, 1000, {}, &archive, true, /*close_instance=*/false);
    EXPECT_TRUE(archive.is_open());
    add_data_to_zipfile({"da", "ta"}, "data.txt", {}, &archive, ManualClock{});
    EXPECT_TRUE(archive.is_open());
    add_file_to_zipfile({"two.txt"}, 120, 1000, {}, &archive);
    EXPECT_FALSE(archive.is_open());
  }
  EXPECT_EQ(read_zip(dir / "out.zip"),
            (std::vector<Entry>{{"one.txt", "1"}, {"data.txt", "data"}, {"two.txt", "2"}}));
}

TEST(AddFileToZipfile, AppendsToAnExistingArchiveAndReplacesSameNames) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  dir.write("a.txt", "first");
  add_file_to_zipfile({"a.txt"}, 120, 1000, "out.zip");
  add_data_to_zipfile({"extra"}, "b.txt", "out.zip", nullptr, ManualClock{});
  dir.write("a.txt", "second");
  add_file_to_zipfile({"a.txt"}, 120, 1000, "out.zip");
  auto entries = read_zip(dir / "out.zip");
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
  EXPECT_EQ(entries, (std::vector<Entry>{{"a.txt", "second"}, {"b.txt", "extra"}}));
}

TEST(AddDataToZipfile, DefaultNameIsTheLocalTime) {
  TempDir dir;
  ManualClock clock(Clock::wall_time{std::chrono::seconds{1718000000}});
  add_data_to_zipfile({"a\n", "b\n"}, "", dir / "out.zip", nullptr, clock);
  EXPECT_EQ(read_zip(dir / "out.zip"), (std::vector<Entry>{{"data_" + local_stamp(clock.now()), "a\nb\n"}}));
}

TEST(ZipHelpers, NeitherArchiveNorPathIsRefused) {
  auto expect_refused = [](const std::function<void()>& call) {
    try {
      call();
      FAIL() << "must be refused";
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), "instance and zip_filepath cannot be null");
    }
  };
  expect_refused([] { add_file_to_zipfile({"x"}); });
  expect_refused([] { add_data_to_zipfile({"x"}, "name", {}, nullptr, ManualClock{}); });
}

TEST(ZipHelpers, MissingFileFailsAndArchiveWithoutEntriesIsStillWritten) {
  TempDir dir;
  EXPECT_THROW(add_file_to_zipfile({dir / "missing.txt"}, 120, 1000, dir / "out.zip"), FileError);
  { ZipArchive(dir / "empty.zip").close(); }
  EXPECT_TRUE(read_zip(dir / "empty.zip").empty());
  dir.write("not-a-zip.zip", "plain text");
  EXPECT_THROW(ZipArchive(dir / "not-a-zip.zip"), FileError);
}

class TroubleshootingArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [rel, content] : std::initializer_list<std::pair<const char*, const char*>>{
             {"etc/config", "{\"server_url\": \"s\"}"},
             {"etc/invid.conf", "invid"},
             {"etc/data.json", "{}"},
             {"etc/inventory.conf", "not collected"},
             {"etc/secret_key", "SECRET-KEY"},
             {"etc/server_public_key", "SERVER-KEY"},
             {"etc/debug_public_key", "DEBUG-KEY"},
             {"var/agent_recovery.log", "recovery"},
             {"var/agent-daily-recovery.log", "recovery 2"},
             {"var/inventory_20240101.json", "{\"inventory\": 1}"},
             {"var/inventory_20240101.zip", "not collected"},
             {"var/log_MainThread", "main log\n"},
             {"var/log_MainThread.1", ""},
             {"var/logs/inside.txt", "a directory is not collected"},
             {"var/update-agent.log", "update"},
             {"var/troubleshooting.json", "{\"doctor\": true}"},
             {"var/other.log", "not collected"},
             {"VERSION", "1.2.3"},
             {"daemon.log", "daemon"},
             {"daemon.log.1", "daemon old"},
         })
      app_.write(rel, content);
    // Links that would smuggle key files in under collected names.
    fs::create_symlink(app_ / "etc/secret_key", app_ / "var/log_secret");
    fs::create_hard_link(app_ / "etc/server_public_key", app_ / "var/log_hardlinked");
    elsewhere_.write("install.log", "installed\n");
  }

  TempDir app_;
  TempDir elsewhere_;
  ManualClock clock_{Clock::wall_time{std::chrono::seconds{1718000000}}};
};

TEST_F(TroubleshootingArchive, CollectsTheListedFilesInOrderAndNoKeys) {
  LogCapture logs;
  auto path = create_zip_for_troubleshooting(app_.path(), 120, 1000, clock_, elsewhere_ / "install.log");

  EXPECT_EQ(path, app_ / ("logs_" + local_stamp(clock_.now()) + ".zip"));
  auto entries = read_zip(path);
  const std::vector<std::string> expected{
      "etc/config",        "etc/invid.conf",           "etc/data.json",
      "var/agent-daily-recovery.log", "var/agent_recovery.log", "var/inventory_20240101.json",
      "var/log_MainThread", "var/log_MainThread.1",    "var/update-agent.log",
      "var/troubleshooting.json",      "VERSION",      "daemon.log",
      "daemon.log.1",      zip_entry_name(elsewhere_ / "install.log")};
  EXPECT_EQ(names_of(entries), expected);
  for (const auto& e : entries) {
    for (auto key : {"SECRET-KEY", "SERVER-KEY", "DEBUG-KEY"}) EXPECT_EQ(e.data.find(key), std::string::npos) << e.name;
    if (e.name == "etc/config") {
      EXPECT_EQ(e.data, "{\"server_url\": \"s\"}");
    }
    if (e.name == "var/log_MainThread") {
      EXPECT_EQ(e.data, "main log\n");
    }
  }
  EXPECT_NE(logs.text().find("Zip file " + path.string() + " has been generated with log files"), std::string::npos)
      << logs.text();
}

// A link under the installation could point at any file of the computer:
// linked files are left out (and logged), linked folders are not entered.
TEST_F(TroubleshootingArchive, LinksAreNeitherCollectedNorFollowed) {
  elsewhere_.write("shadow", "root:$6$hash:19000::::::\n");
  elsewhere_.write("linked_var/log_MainThread", "someone else's log\n");
  elsewhere_.write("linked_etc/config", "someone else's config");
  const struct {
    const char* name;
    std::function<void(const TempDir&)> lay_out;
    std::vector<std::string> expected;
    std::string logged;  // relative to the installation
  } cases[] = {
      {"a collected name linked to a system file",
       [&](const TempDir& app) {
         app.write("var/log_MainThread", "main log\n");
         fs::create_symlink(elsewhere_ / "shadow", app / "var/log_shadow");
       },
       {"var/log_MainThread"}, "var/log_shadow"},
      {"a linked var folder",
       [&](const TempDir& app) { fs::create_symlink(elsewhere_ / "linked_var", app / "var"); }, {}, "var"},
      {"a linked etc folder",
       [&](const TempDir& app) {
         fs::create_symlink(elsewhere_ / "linked_etc", app / "etc");
         app.write("VERSION", "1.2.3");
       },
       {"VERSION"}, "etc"},
      {"a linked top-level log", [&](const TempDir& app) { fs::create_symlink(elsewhere_ / "shadow", app / "daemon.log"); },
       {}, "daemon.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir app;
    c.lay_out(app);
    LogCapture logs;

    auto entries = read_zip(create_zip_for_troubleshooting(app.path(), 120, 1000, clock_, elsewhere_ / "missing.log"));

    EXPECT_EQ(names_of(entries), c.expected);
    for (const auto& e : entries) {
      EXPECT_EQ(e.data.find("someone else's"), std::string::npos) << e.name;
      EXPECT_EQ(e.data.find("root:"), std::string::npos) << e.name;
    }
    EXPECT_NE(logs.text().find("WARNING - Not collected into the troubleshooting archive: " + (app / c.logged).string() +
                               " is a symbolic link"),
              std::string::npos)
        << logs.text();
  }
}

TEST_F(TroubleshootingArchive, BigLogIsStoredAsItsLastLinesUnderItsOwnPath) {
  const std::uintmax_t size = 200ull * 1024 * 1024;
  const std::string end = numbered_lines(1, 1500);
  make_sparse_file(app_ / "var/log_Big", size, end);
  ASSERT_EQ(fs::file_size(app_ / "var/log_Big"), size);

  auto path = create_zip_for_troubleshooting(app_.path(), 120, 1000, clock_, elsewhere_ / "missing.log");

  auto entries = read_zip(path);
  ASSERT_FALSE(entries.empty());
  // Tails of big files come first.
  EXPECT_EQ(entries[0].name, "var/log_Big");
  EXPECT_EQ(entries[0].data, last_lines(end, 1000));
  EXPECT_EQ(entries[0].data.substr(0, entries[0].data.find('\n') + 1), "line 501xxxx\n");
  EXPECT_EQ(std::count(entries.begin(), entries.end(), Entry{"var/log_Big", entries[0].data}), 1);
  fs::remove(app_ / "var/log_Big");
}

TEST_F(TroubleshootingArchive, EmptyInstallationStillGivesAnArchive) {
  TempDir empty;
  auto path = create_zip_for_troubleshooting(empty.path(), 120, 1000, clock_, empty / "no-install.log");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(read_zip(path).empty());
}

}  // namespace
}  // namespace holdra
