#pragma once
// Helpers of the update tests: a command runner that records what it is asked
// and answers as told, tar.gz packages made on the spot, and the reference
// server (tests/server/server.py) on 127.0.0.1, stopped with its owner.

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/digest.h"
#include "core/base/process.h"
#include "core/keys/key_store.h"
#include "support/api_fakes.h"
#include "core/server/http_session.h"
#include "core/server/test_servers.h"
#include "core/update/package.h"
#include "core/update/update.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "support/test_rsa.h"

namespace holdra::testing {

class RecordingRunner final : public CommandRunner {
 public:
  struct Call {
    std::vector<std::string> args;
    CommandOptions options;
  };

  CommandResult run(const std::vector<std::string>& args) override { return run_with(args, {}); }
  CommandResult run_shell(const std::string& command_line) override { return run_with({"sh", "-c", command_line}, {}); }
  CommandResult run_with(const std::vector<std::string>& args, const CommandOptions& options) override {
    calls.push_back({args, options});
    if (fail) throw HoldraError("cannot start " + args.front());
    return result;
  }

  std::vector<Call> calls;
  CommandResult result{0, "", "", false, 0};
  bool fail = false;  // throw as a program that cannot start
};

// Stands in for the Windows signature check: accepts every installer, or
// refuses each with `refusal` when that is set; remembers what it was shown.
class FakeSignatureCheck final : public InstallerSignatureCheck {
 public:
  void verify(const std::filesystem::path& installer) override {
    checked.push_back(installer);
    if (!refusal.empty()) throw UpdateError(refusal);
  }

  std::vector<std::filesystem::path> checked;
  std::string refusal;
};

// One member of a package made by make_tar_gz.
struct TarMember {
  enum Kind { file, directory, symlink, hardlink, fifo };
  TarMember(std::string name, std::string content = "", unsigned mode = 0644, Kind kind = file,
            std::string link_target = "")
      : name(std::move(name)), content(std::move(content)), mode(mode), kind(kind), link_target(std::move(link_target)) {}

  std::string name;
  std::string content;
  unsigned mode;
  Kind kind;
  std::string link_target;
};

// A gzip-compressed tar archive (pax format) holding `members`, in order.
inline std::string make_tar_gz(const std::vector<TarMember>& members) {
  std::string out;
  std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  archive_write_open(
      writer.get(), &out, nullptr,
      [](struct archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& m : members) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                              archive_entry_free);
    archive_entry_set_pathname(entry.get(), m.name.c_str());
    archive_entry_set_perm(entry.get(), m.mode);
    switch (m.kind) {
      case TarMember::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.content.size()));
        break;
      case TarMember::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarMember::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), m.link_target.c_str());
        break;
      case TarMember::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), m.link_target.c_str());
        break;
      case TarMember::fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error(std::string("tar header: ") + archive_error_string(writer.get()));
    }
    if (m.kind == TarMember::file && !m.content.empty()) {
      archive_write_data(writer.get(), m.content.data(), m.content.size());
    }
  }
  archive_write_close(writer.get());
  return out;
}

// SHA256SUMS of the plain files among `members`, in their order.
inline std::string manifest_of(const std::vector<TarMember>& members) {
  std::string manifest;
  for (const auto& m : members) {
    if (m.kind == TarMember::file && m.link_target.empty()) manifest += sha256_hex(m.content) + "  " + m.name + "\n";
  }
  return manifest;
}

// `members` as the release script packs them: SHA256SUMS first, then its
// signature by `key`, then the members.
inline std::vector<TarMember> signed_members(std::vector<TarMember> members, const TestRsaKey& key = maker_test_key()) {
  const std::string manifest = manifest_of(members);
  members.insert(members.begin(), {{std::string(PACKAGE_MANIFEST_NAME), manifest},
                                   {std::string(PACKAGE_SIGNATURE_NAME), key.sign(manifest)}});
  return members;
}

// A signed package of `version` whose install.sh is `script`.
inline std::string signed_package(const std::string& version, const std::string& script = "exit 0\n") {
  return make_tar_gz(signed_members({{"install.sh", script, 0755}, {"VERSION", version + "\n"}}));
}

// Makes the installation at `app_path` trust maker_test_key() in place of the
// built-in maker key (etc/debug_public_key, owner-only).
inline void trust_test_maker(const std::filesystem::path& app_path) {
  const auto path = app_path / "etc" / "debug_public_key";
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << maker_test_key().public_pem();
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The reference server with throwaway keys. `control` posts to /_control/.
class ReferenceServer {
 public:
  ReferenceServer() {
    dir_.write("server.pem", server_key_.private_pem());
    dir_.write("maker.pem", maker_key_.private_pem());
    process_.emplace(std::vector<std::string>{
        "/usr/bin/python3", (testing::source_dir() / "tests/server/server.py").string(), "--port", "0", "--quiet", "--server-key",
        (dir_ / "server.pem").string(), "--maker-key", (dir_ / "maker.pem").string()});
    const std::string line = process_->read_line(std::chrono::seconds{60});
    const std::string prefix = "LISTENING 127.0.0.1 ";
    if (line.rfind(prefix, 0) != 0) throw std::runtime_error("reference server said " + line);
    url_ = "http://127.0.0.1:" + line.substr(prefix.size());
  }

  const std::string& url() const { return url_; }

  nlohmann::json control(const std::string& command, const nlohmann::json& body = nullptr) const {
    HttpSession session(HttpSessionSettings{});
    HttpRequest request;
    request.method = body.is_null() ? "GET" : "POST";
    request.url = url_ + "/_control/" + command;
    if (!body.is_null()) request.json_body = nlohmann::ordered_json::parse(body.dump());
    const HttpResponse response = session.request(request);
    if (response.status != 200) throw std::runtime_error("control " + command + ": " + response.body);
    return nlohmann::json::parse(response.body);
  }

  // Recorded requests to `path` (all when empty).
  std::vector<nlohmann::json> requests(const std::string& path = "") const {
    std::vector<nlohmann::json> out;
    for (const auto& r : control("requests")) {
      if (path.empty() || r["path"] == path) out.push_back(r);
    }
    return out;
  }

 private:
  TempDir dir_;
  TestRsaKey server_key_;
  TestRsaKey maker_key_;
  std::optional<ChildProcess> process_;
  std::string url_;
};

}  // namespace holdra::testing
