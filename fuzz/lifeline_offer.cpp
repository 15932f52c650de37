// lifeline's reading of the server's update answer, through its own JSON file
// reader: the first record (URL and hash) and the hash it requires of the
// record to install. Its configuration files go through the same reader, so
// the same text is read as etc\config and etc\inventory.conf too.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "recovery/recovery_errors.h"
#include "recovery/recovery_logic.h"
#include "recovery/recovery_run.h"

using namespace holdra;
using namespace holdra::recovery;

namespace {

// Serves the input as every file; nothing else is asked of it here.
class InputHost final : public RecoveryHost {
 public:
  explicit InputHost(std::string text) : text_(std::move(text)) {}
  DirStatus create_directory(const std::string&) override { return DirStatus::failed; }
  std::shared_ptr<spdlog::logger> create_logger(const std::string&) override { return nullptr; }
  std::optional<std::string> read_file(const std::string&) override { return text_; }
  int download(const std::string&, const std::string&, bool) override { return -1; }
  std::string file_sha256(const std::string&) override { return {}; }
  bool verify_signature(const std::string&) override { return false; }
  std::string system_directory() override { return {}; }
  int run_installer(const std::string&) override { return -1; }
  bool remove_file(const std::string&) override { return false; }

 private:
  std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz"));  // no sink
    return true;
  }();
  (void)quiet;
  InputHost host{std::string(fuzz::text_of(data, size))};
  nlohmann::ordered_json document;
  if (!read_json_file(host, "answer.json", document)) return 0;
  if (const auto offer = first_update_offer(document)) {
    try {
      require_hash(*offer);
    } catch (const RecoveryError&) {
    }
    url_is_secure(offer->url);
  }
  try {
    main_server_url(document);
    main_url_is_secure(document);
  } catch (const RecoveryError&) {
  }
  try {
    for (const auto& url : alternative_urls(document)) url_is_secure(url);
  } catch (const RecoveryError&) {
  }
  return 0;
}
