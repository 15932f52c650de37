// The trust sources of a Windows host: the system certificate stores, and the
// HTTP client's own CA bundle delivered beside the executable.
#include <windows.h>
#include <wincrypt.h>

#include <set>

#include <fmt/format.h>

#include "core/base/errors.h"
#include "core/base/install_paths.h"
#include "core/host/win32/wide_text.h"
#include "core/server/trust_store.h"

namespace holdra {

namespace {

std::string encoding_name(DWORD type) {
  if (type == X509_ASN_ENCODING) return "x509_asn";
  if (type == PKCS_7_ASN_ENCODING) return "pkcs_7_asn";
  return std::to_string(type);
}

// What the entry is trusted for: every purpose (nothing), or the listed
// purposes (possibly none), from its extension and its store properties alike.
std::optional<std::vector<std::string>> trust_of(PCCERT_CONTEXT cert) {
  DWORD size = 0;
  if (!::CertGetEnhancedKeyUsage(cert, 0, nullptr, &size)) {
    if (::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND)) return std::nullopt;
    return std::vector<std::string>{};
  }
  std::vector<unsigned char> buffer(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  ::SetLastError(0);
  if (!::CertGetEnhancedKeyUsage(cert, 0, usage, &size)) return std::vector<std::string>{};
  if (usage->cUsageIdentifier == 0)
    return ::GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND) ? std::nullopt
                                                                   : std::optional(std::vector<std::string>{});
  std::vector<std::string> purposes;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) purposes.emplace_back(usage->rgpszUsageIdentifier[i]);
  return purposes;
}

// A system store of the computer and of the agent's user, read-only.
class SystemCertStore final : public WindowsCertStore {
 public:
  std::vector<WindowsStoreEntry> entries(std::string_view store_name) override {
    std::vector<WindowsStoreEntry> out;
    std::set<std::string> seen;
    const std::wstring name = widen(store_name);
    for (DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER}) {
      HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG,
                                         name.c_str());
      if (store == nullptr) continue;
      for (PCCERT_CONTEXT cert = ::CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
           cert = ::CertEnumCertificatesInStore(store, cert)) {
        std::string der(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
        if (!seen.insert(der).second) continue;  // the user's view of a store repeats the computer's
        out.push_back(WindowsStoreEntry{std::move(der), encoding_name(cert->dwCertEncodingType), trust_of(cert)});
      }
      ::CertCloseStore(store, 0);
    }
    return out;
  }
};

}  // namespace

TrustSources host_trust_sources() {
  TrustSources sources = windows_trust_sources(std::make_shared<SystemCertStore>());
  sources.client_bundle = [] {
    const auto bundle = executable_directory() / WINDOWS_CLIENT_CA_BUNDLE;
    if (!std::filesystem::is_regular_file(bundle))
      throw FileError(fmt::format("the HTTP client's CA bundle {} is missing", narrow(bundle.native())));
    return bundle;
  };
  return sources;
}

}  // namespace holdra
