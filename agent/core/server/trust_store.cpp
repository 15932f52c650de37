#include "core/server/trust_store.h"

#include <curl/curl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/base/constants.h"
#include "core/base/errors.h"
#include "core/base/logger.h"
#include "core/base/host_files.h"

namespace holdra {

namespace {

struct SslDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(BIGNUM* n) const { BN_free(n); }
  void operator()(char* text) const { OPENSSL_free(text); }
};

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::optional<std::string> pem_of(X509* cert) {
  std::unique_ptr<BIO, SslDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
  return bio_text(bio.get());
}

std::string rfc4514(const X509_NAME* name) {
  std::unique_ptr<BIO, SslDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  return bio_text(bio.get());
}

std::string decimal_serial(const X509* cert) {
  std::unique_ptr<BIGNUM, SslDeleter> number(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!number) return {};
  std::unique_ptr<char, SslDeleter> text(BN_bn2dec(number.get()));
  return text ? std::string(text.get()) : std::string();
}

std::string trust_text(const std::optional<std::vector<std::string>>& trust) {
  if (!trust) return "True";
  return fmt::format("{}", fmt::join(*trust, ", "));
}

std::shared_ptr<Logger> trust_log() { return get_logger("trust_store"); }

}  // namespace

std::filesystem::path pem_path(const InstallPaths& paths) { return paths.var() / CACERT_FILE_NAME; }

std::vector<std::filesystem::path> linux_pem_paths() { return {LINUX_PEM_PATHS.begin(), LINUX_PEM_PATHS.end()}; }

std::optional<std::filesystem::path> linux_pem(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path client_ca_bundle_pem() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->cainfo == nullptr || *info->cainfo == '\0') {
    throw FileError("the HTTP client was built without a CA bundle");
  }
  return info->cainfo;
}

std::vector<std::string> get_all_certs() {
  std::unique_ptr<X509_STORE, SslDeleter> store(X509_STORE_new());
  if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
    throw HoldraError("cannot load the default CA certificates of the TLS library");
  }
  std::vector<std::string> certs;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    if (X509_OBJECT_get_type(object) != X509_LU_X509) continue;
    X509* cert = X509_OBJECT_get0_X509(object);
    if (X509_check_ca(cert) == 0) continue;
    if (auto pem = pem_of(cert)) certs.push_back(std::move(*pem));
  }
  return certs;
}

std::vector<WindowsStoreEntry> get_windows_certs(WindowsCertStore& store) {
  std::vector<WindowsStoreEntry> all;
  for (std::string_view name : WINDOWS_CERT_STORES) {
    auto entries = store.entries(name);
    all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return all;
}

std::vector<std::string> windows_cert_lines(const std::vector<WindowsStoreEntry>& entries, Logger& log) {
  std::vector<std::string> lines;
  for (const WindowsStoreEntry& entry : entries) {
    if (entry.trust && std::find(entry.trust->begin(), entry.trust->end(), SERVER_AUTH_OID) == entry.trust->end()) {
      log.debug("Store entry ({} bytes) left out: not trusted for server authentication", entry.der.size());
      continue;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(entry.der.data());
    const unsigned char* end = data;
    std::unique_ptr<X509, SslDeleter> cert(d2i_X509(nullptr, &end, static_cast<long>(entry.der.size())));
    if (!cert || end != data + entry.der.size()) {
      log.log(LogLevel::ERROR, "Error when getting cert extra data",
              HoldraError(fmt::format("store entry ({}, {} bytes) is not a DER X.509 certificate",
                                      entry.encoding_type, entry.der.size())));
      continue;
    }
    const std::string issuer = rfc4514(X509_get_issuer_name(cert.get()));
    log.info("cert: {}", issuer);
    auto pem = pem_of(cert.get());
    if (!pem) {
      log.log(LogLevel::ERROR, "Error when writing cert", HoldraError(fmt::format("no PEM text for {}", issuer)));
      continue;
    }
    lines.push_back(fmt::format("# Issuer: {}\n", issuer));
    lines.push_back(fmt::format("# Subject: {}\n", rfc4514(X509_get_subject_name(cert.get()))));
    lines.push_back(fmt::format("# Serial: {}\n", decimal_serial(cert.get())));
    lines.push_back(fmt::format("# Encoding: {}\n", entry.encoding_type));
    lines.push_back(fmt::format("# Trust: {}\n", trust_text(entry.trust)));
    lines.push_back(std::move(*pem));
  }
  return lines;
}

void append_to_pem(const std::filesystem::path& pem, const std::vector<std::string>& lines, Logger& log) {
  std::ofstream out(pem, std::ios::binary | std::ios::app);
  if (!out) throw FileError(fmt::format("cannot append to {}", pem.string()));
  out << PEM_MARKER_LINE;
  out.flush();
  if (!out) throw FileError(fmt::format("cannot append to {}", pem.string()));
  for (const std::string& line : lines) {
    out << line;
    out.flush();
    if (!out) {
      log.error("Error when writing {} to pem", line);
      out.clear();
    }
  }
}

TrustSources linux_trust_sources() {
  TrustSources sources = unix_trust_sources();
  sources.system_bundles = linux_pem_paths();
  return sources;
}

TrustSources unix_trust_sources() {
  return TrustSources{{}, client_ca_bundle_pem, [](Logger&) { return get_all_certs(); }};
}

TrustSources windows_trust_sources(std::shared_ptr<WindowsCertStore> store) {
  return TrustSources{{}, client_ca_bundle_pem, [store](Logger& log) {
                        return windows_cert_lines(get_windows_certs(*store), log);
                      }};
}

TrustStore::TrustStore(std::filesystem::path pem_path, TrustSources sources)
    : pem_path_(std::move(pem_path)), sources_(std::move(sources)) {}

void TrustStore::set_local_certs() {
  auto log = trust_log();
  std::error_code ec;
  std::filesystem::create_directories(pem_path_.parent_path(), ec);
  if (ec) throw FileError(fmt::format("cannot create {}: {}", pem_path_.parent_path().string(), ec.message()));

  std::optional<std::filesystem::path> base;
  if (!sources_.system_bundles.empty()) {
    log->debug("Searching the pem file in Linux known directories");
    base = linux_pem(sources_.system_bundles);
    if (base) log->debug("Found the system pem file {}", base->string());
  }
  if (!base) {
    base = sources_.client_bundle();
    log->debug("Using the HTTP client's pem file {}", base->string());
  }

  log->debug("Creating new cacert.pem file at {}", pem_path_.string());
  copy_file_replacing(*base, pem_path_, ec);
  if (ec) throw FileError(fmt::format("cannot copy {} to {}: {}", base->string(), pem_path_.string(), ec.message()));
  {
    // The marker must start a line of its own even after a bundle without a final line feed.
    std::ifstream in(pem_path_, std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::streamoff>(in.tellg());
    char last = '\n';
    if (size > 0) {
      in.seekg(size - 1);
      in.get(last);
    }
    in.close();
    if (last != '\n') std::ofstream(pem_path_, std::ios::binary | std::ios::app) << '\n';
  }

  try {
    append_to_pem(pem_path_, sources_.extra_certs(*log), *log);
  } catch (const std::exception& e) {
    log->log(LogLevel::ERROR, "Couldn't write some certs for these file. We may continue without some certs", e);
  }
  install(pem_path_);
}

void TrustStore::install(std::filesystem::path bundle) {
  std::lock_guard lock(mutex_);
  if (installed_ && *installed_ != bundle) {
    trust_log()->warning("The CA bundle of HTTP sessions was {} and is now {}", installed_->string(), bundle.string());
  }
  installed_ = std::move(bundle);
}

std::optional<std::filesystem::path> TrustStore::bundle() const {
  std::lock_guard lock(mutex_);
  return installed_;
}

}  // namespace holdra
