#pragma once
// The agent's own CA bundle, var/cacert.pem: a base bundle (the system's, or
// the HTTP client's own) followed by the certificates the operating system
// trusts, so that servers whose chains end in a company root installed on the
// machine are accepted.
//
// A TrustStore holds the bundle that verifying sessions use. The process makes
// one at start-up and calls set_local_certs() before its first server request
// (sessions made earlier keep libcurl's own bundle); the session managers read
// it each time they make a session.

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/install_paths.h"

namespace holdra {

class Logger;

inline constexpr std::array<std::string_view, 6> LINUX_PEM_PATHS = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};

inline constexpr std::string_view PEM_MARKER_LINE = "# ========== Certificates besides original .pem ========== \n";

inline constexpr std::array<std::string_view, 3> WINDOWS_CERT_STORES = {"CA", "ROOT", "MY"};

// The purpose a store entry must be trusted for to join the bundle (or for all).
inline constexpr std::string_view SERVER_AUTH_OID = "1.3.6.1.5.5.7.3.1";

// On Windows the HTTP client's own CA bundle is a file delivered beside the
// executable (libcurl there has no bundle of its own).
inline constexpr std::string_view WINDOWS_CLIENT_CA_BUNDLE = "curl-ca-bundle.crt";

// var/cacert.pem beneath the installation directory.
std::filesystem::path pem_path(const InstallPaths& paths);

// The first of `candidates` that exists.
std::optional<std::filesystem::path> linux_pem(const std::vector<std::filesystem::path>& candidates);
std::vector<std::filesystem::path> linux_pem_paths();

// The CA bundle libcurl was built to use; FileError when it has none.
std::filesystem::path client_ca_bundle_pem();

// The CA certificates a default TLS client context loads, each in PEM form.
std::vector<std::string> get_all_certs();

// One entry of a Windows system certificate store as the store gives it.
struct WindowsStoreEntry {
  std::string der;            // the encoded certificate (or whatever the store holds)
  std::string encoding_type;  // "x509_asn", "pkcs_7_asn", ...
  // The purposes (OIDs) the entry is trusted for; none: trusted for all.
  std::optional<std::vector<std::string>> trust;
};

class WindowsCertStore {
 public:
  virtual ~WindowsCertStore() = default;
  virtual std::vector<WindowsStoreEntry> entries(std::string_view store_name) = 0;
};

// Every entry of the stores "CA", "ROOT" and "MY", in that order.
std::vector<WindowsStoreEntry> get_windows_certs(WindowsCertStore& store);

// For each entry that is trusted for server authentication (or for all
// purposes) and is a DER X.509 certificate: the comment lines
// "# Issuer: ", "# Subject: " (RFC 4514), "# Serial: " (decimal), "# Encoding: ",
// "# Trust: " ("True" or the OIDs), then the PEM text. Other entries are logged
// and skipped: a certificate the system trusts only for other purposes (code
// signing, e-mail) must not vouch for the server.
std::vector<std::string> windows_cert_lines(const std::vector<WindowsStoreEntry>& entries, Logger& log);

// Appends the marker line and then each text to `pem`; a text that cannot be
// written is logged and skipped.
void append_to_pem(const std::filesystem::path& pem, const std::vector<std::string>& lines, Logger& log);

// Where the pieces of the bundle come from on one kind of system.
struct TrustSources {
  std::vector<std::filesystem::path> system_bundles;      // probed in order; empty: none to probe
  std::function<std::filesystem::path()> client_bundle;   // fallback base bundle
  std::function<std::vector<std::string>(Logger&)> extra_certs;  // the texts after the marker line
};

// Linux: LINUX_PEM_PATHS, libcurl's bundle, the default-context CA certificates.
TrustSources linux_trust_sources();
// macOS: no system bundle probed, libcurl's bundle, the default-context CA certificates.
TrustSources unix_trust_sources();
// Windows: libcurl's bundle and the entries of the system stores.
TrustSources windows_trust_sources(std::shared_ptr<WindowsCertStore> store);
// The sources of the system this agent was built for.
TrustSources host_trust_sources();

class TrustStore {
 public:
  explicit TrustStore(std::filesystem::path pem_path, TrustSources sources = host_trust_sources());

  // Rebuilds the bundle file from the sources and installs it. Throws
  // FileError when the base bundle is missing or the file cannot be written;
  // certificates of the system that cannot be read only cost themselves.
  void set_local_certs();

  // Installs an existing bundle as it is.
  void install(std::filesystem::path bundle);

  // The bundle verifying sessions use; none until one is installed.
  std::optional<std::filesystem::path> bundle() const;
  const std::filesystem::path& pem_path() const { return pem_path_; }

 private:
  std::filesystem::path pem_path_;
  TrustSources sources_;
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> installed_;
};

}  // namespace holdra
