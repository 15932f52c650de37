#pragma once
// The agent's self-update.
//
// The task manager asks `do_check()` before each inventory report (and again
// once `recheck_for_updates_after()` has passed, when the server asked it to
// come back later). When it answers true, `update()` downloads the offered
// installer into `var`, checks its SHA-256 against the offer, leaves the marker
// "{running version}_{offered version}.update" and runs the platform's install
// step. An installer is never started without a matching hash.
//
//   HoldraAPI& api = ...;                     // the process's one client
//   auto updater = make_update(current_platform(), api, app_path, clock, runner);
//   if (updater->do_check() && updater->update()) { /* the report is skipped */ }
//
// `update()` is true only when the installer ran and reported success; a
// failed download, hash, extraction or installer leaves the agent as it is and
// the report goes out as usual.
//
// At each start of the service, before the launcher, `is_update_failed` reads
// the marker left by the previous update and `delete_old_installers` removes
// stale installers.
//
// An offer names the installer and its hash in the same answer, so the hash
// proves nothing unless the answer itself is trusted. Linux and macOS take an
// offer only when it came over HTTPS with the server's certificate checked,
// or when the configuration's `unsafe_deployment` allows any route (a warning
// says so). Whatever the route, an installer runs only when the maker vouches
// for it: Windows installers by their code signature, Linux and macOS
// packages by the maker's signature of their file list (core/update/package.h),
// checked with the maker public key of the key store. A refused installer is
// deleted and its offer (version and hash, in etc/data.json) is not downloaded
// again. An offer of a version that is not newer than the running one is
// refused before anything is downloaded.
//
// Everything runs on the task-manager thread; the download takes a session
// from the client's session manager and not the client's lock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/clock.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/process.h"

namespace holdra {

using json = nlohmann::ordered_json;

class HoldraAPI;
struct UpdatesAnswer;

inline constexpr int TIMEOUT_INSTALLER = 1000;                      // seconds
inline constexpr int AGENT_UPDATE_RETRY_DELAY_FROM_SERVER = 3600;   // floor of a server-asked recheck, seconds
inline constexpr std::string_view UPDATE_INSTALL_LOG_NAME = "update-agent.log";
inline constexpr std::string_view UPDATE_MARKER_SUFFIX = ".update";
// The folder of `var` where the Linux and macOS packages are unpacked.
inline constexpr std::string_view UPDATE_PACKAGE_DIR_NAME = "update_package";
// The key of etc/data.json that holds the offer whose installer was refused.
inline constexpr std::string_view REFUSED_UPDATE_KEY = "refused_update";
// The longest offered version taken; it becomes part of a file name.
inline constexpr std::size_t MAX_OFFERED_VERSION_LENGTH = 32;

// The offered installer could not be fetched, checked or unpacked.
class UpdateError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

// The installer's file name: the last "/" segment of `url`, without query or
// fragment. Throws UpdateError for an empty name, one holding a path
// separator ("\\" included) or "..", and one whose extension (compared without
// case) is not in `extensions`.
std::string installer_file_name(std::string_view url, const std::vector<std::string_view>& extensions);

// An offered version fit for the update marker's name: numbers separated by
// single dots ("6.2.1"), at most MAX_OFFERED_VERSION_LENGTH characters.
bool is_offered_version(std::string_view version);

// Checks a downloaded Windows installer before it is started: its code
// signature must be trusted and made for the maker's organisation. The
// Windows build supplies the check; without one no Windows installer runs.
class InstallerSignatureCheck {
 public:
  virtual ~InstallerSignatureCheck() = default;
  // Throws UpdateError, naming the reason, when `installer` must not run.
  virtual void verify(const std::filesystem::path& installer) = 0;
};

// A downloaded installer that must not run (its signature was refused).
// Its offer is remembered as refused.
class InstallerRefusedError : public UpdateError {
 public:
  using UpdateError::UpdateError;
};

// What the Windows install step takes from the system it runs on.
struct WindowsInstallerHost {
  // Accepts or refuses each downloaded installer; none: no installer runs.
  std::shared_ptr<InstallerSignatureCheck> signature_check;
  // The folder of the system's own programs: msiexec.exe is started from
  // there by its full path, never found by a search that would also look in
  // the agent's own folder. Empty: no ".msi" installer runs.
  std::filesystem::path system_folder;
  // Whether the agent was asked to stop: the installer stops the agent's
  // service, and the agent then stops waiting for it and lets it go on.
  std::function<bool()> stop_requested;
};

// The Windows build's check (Authenticode, revocation checked where the
// system can, the signer's organisation INSTALLER_SIGNER_ORGANIZATION) and
// system folder. Defined in the Windows build only.
WindowsInstallerHost host_windows_installer();

class Update {
 public:
  // `app_path` is the installation directory (the marker and the installer go
  // to its `var`); the running version is read from its VERSION now. The
  // client, clock and runner must outlive the updater.
  Update(HoldraAPI& api, std::filesystem::path app_path, Clock& clock, CommandRunner& runner);
  virtual ~Update() = default;
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  // Asks the server for a newer build; true when an offer was taken. A refusal
  // by the server (HoldraAPIException) gives false; network errors pass to the
  // caller. A 429 answer sets recheck_for_updates_after (at least an hour away).
  // An offer whose version is not a version number or not newer than the
  // running one, or that came by a route this platform does not trust, is
  // refused (logged, false): nothing is downloaded or run.
  bool do_check();
  // Prepares and installs the offer of the last successful do_check; true when
  // the installer ran and reported success. Never throws.
  bool update();

  std::optional<Clock::wall_time> recheck_for_updates_after() const { return recheck_for_updates_after_; }
  const json& offer() const { return offer_; }
  const std::filesystem::path& installer_path() const { return installer_path_; }
  const std::string& version() const { return version_; }
  std::filesystem::path var_path() const;

  // "windows", "linux" or "darwin": what the server is asked for.
  virtual std::string_view platform() const = 0;
  // The installer kinds the install step knows (lower case, with the dot).
  virtual std::vector<std::string_view> installer_extensions() const = 0;
  // Whether only an offer that came over verified HTTPS is taken (unless
  // `unsafe_deployment` allows any route): true where nothing else vouches
  // for the installer.
  virtual bool offer_needs_secure_route() const { return true; }

 protected:
  // Download, hash check and marker. Throws on any failure; the installer is
  // deleted when its hash is missing or wrong.
  void _prepare_update();
  // The platform's install step: true when the installer reported success.
  // Installer failures are logged and give false; a failed extraction throws.
  virtual bool _update() = 0;
  void remove_installer(LogLevel level, std::string_view message_prefix);
  // Called once the installer's hash matched, before the marker is written:
  // throws (naming the reason) when the maker does not vouch for the
  // installer. The preparation then deletes it, remembers the offer as
  // refused and throws InstallerRefusedError.
  virtual void verify_installer() = 0;

  HoldraAPI& api_;
  std::filesystem::path app_path_;
  Clock& clock_;
  CommandRunner& runner_;
  std::shared_ptr<Logger> log_;
  std::string version_;
  json offer_ = nullptr;
  std::filesystem::path installer_path_;
  std::optional<Clock::wall_time> recheck_for_updates_after_;

 private:
  bool accept_offer(const json& offer, const UpdatesAnswer& reply);

  void remember_refused_offer(const std::string& version, const std::string& hash);

  // The version and hash of the last offer whose installer was refused (kept
  // in etc/data.json, so that a restarted agent knows it too): the same offer
  // is not downloaded again, another one is.
  struct RefusedOffer {
    std::string version;
    std::string hash;
  };
  std::optional<RefusedOffer> refused_offer_;
  void download_installer(const std::string& url);
  void notify_hash_error(const std::string& message);
};

// Windows: the installer (".msi" through the system folder's msiexec.exe,
// ".exe" with "/S") started with an argument vector, never through a shell,
// once the host's signature check accepted it (none: no installer is kept,
// no marker is written, nothing runs). An offer whose installer was refused
// is not downloaded again until the server offers another version or hash.
// Exit codes 0, 3010 and 1641 (the last two: done, a restart is required)
// count as success.
class WindowsUpdate : public Update {
 public:
  WindowsUpdate(HoldraAPI& api, std::filesystem::path app_path, Clock& clock, CommandRunner& runner,
                WindowsInstallerHost host = {});
  std::string_view platform() const override { return "windows"; }
  std::vector<std::string_view> installer_extensions() const override { return {".msi", ".exe"}; }
  // The signature vouches for the installer whatever route the offer took.
  bool offer_needs_secure_route() const override { return false; }

  // The command that installs `installer`: the system folder's msiexec.exe
  // with a verbose log at `install_log` for ".msi", the installer with "/S"
  // otherwise. Throws UpdateError for an ".msi" without a system folder.
  std::vector<std::string> get_update_command(const std::filesystem::path& installer,
                                              const std::filesystem::path& install_log) const;

 protected:
  bool _update() override;
  void verify_installer() override;

 private:
  WindowsInstallerHost host_;
};

// Linux and macOS: a gzip-compressed tar, signed by the maker
// (core/update/package.h), of the offered version (its VERSION), whose
// "install.sh" is run with /bin/bash, given the installation directory as its
// one argument (scripts that take none ignore it). The package is unpacked
// into var/update_package, made anew and owner-only for each update (a folder
// left by a crash is removed first) and removed once the script ended; the
// archive may hold only plain files and folders inside it.
class PackageUpdate : public Update {
 public:
  PackageUpdate(HoldraAPI& api, std::filesystem::path app_path, Clock& clock, CommandRunner& runner);
  std::vector<std::string_view> installer_extensions() const override { return {".tar.gz", ".tgz"}; }
  const std::filesystem::path& package_dir() const { return package_dir_; }

 protected:
  bool _update() override;
  void verify_installer() override;
  // Runs the extracted script; true when it reported success.
  virtual bool run_install_script(const std::filesystem::path& script) = 0;

  std::filesystem::path package_dir_;

 private:
  // The maker key the package was verified with, to unpack it with.
  std::string maker_public_pem_;
};

class LinuxUpdate : public PackageUpdate {
 public:
  using PackageUpdate::PackageUpdate;
  std::string_view platform() const override { return "linux"; }

 protected:
  bool run_install_script(const std::filesystem::path& script) override;
};

// As Linux, with /usr/sbin and /sbin first on PATH, TERM "xterm" and the
// script's output logged; ending by SIGTERM counts as success.
class OSXUpdate : public PackageUpdate {
 public:
  using PackageUpdate::PackageUpdate;
  std::string_view platform() const override { return "darwin"; }

 protected:
  bool run_install_script(const std::filesystem::path& script) override;
};

// The updater of a platform ("windows", "linux", "darwin"); the Windows one
// checks and starts installers with `windows_host`. Throws UsageError for any
// other name.
std::unique_ptr<Update> make_update(std::string_view platform, HoldraAPI& api, std::filesystem::path app_path,
                                    Clock& clock, CommandRunner& runner, WindowsInstallerHost windows_host = {});

// The marker of the previous update: true when the running version is not the
// one it expected, false when it is, nothing without exactly one readable
// marker. Every marker found is deleted.
std::optional<bool> is_update_failed(const std::filesystem::path& app_path, const std::string& running_version);
std::optional<bool> is_update_failed(const std::filesystem::path& app_path);

// Deletes every `var` entry matching `pattern` but the one modified last.
void delete_old_installers(const std::filesystem::path& app_path, std::string_view pattern = "*.msi");

}  // namespace holdra
