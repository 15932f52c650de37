#include "authenticode.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <cstdio>
#include <memory>
#include <vector>

namespace holdra {

namespace {

std::string hex_code(LONG code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
  return text;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The revocation status could not be obtained (no network, no answer from
// the issuer's servers), as opposed to a certificate found revoked.
bool revocation_unknown(LONG code) {
  return code == static_cast<LONG>(CERT_E_REVOCATION_FAILURE) ||
         code == static_cast<LONG>(CRYPT_E_REVOCATION_OFFLINE) ||
         code == static_cast<LONG>(CRYPT_E_NO_REVOCATION_CHECK);
}

// One WinVerifyTrust verification whose state is kept until it is closed, so
// that the signer can be read from it.
class Verification {
 public:
  Verification(const std::wstring& path, bool check_revocation) {
    file_.cbStruct = sizeof file_;
    file_.pcwszFilePath = path.c_str();
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    if (check_revocation) {
      data_.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
      data_.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    } else {
      data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    }
    result_ = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  ~Verification() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  Verification(const Verification&) = delete;
  Verification& operator=(const Verification&) = delete;

  LONG result() const { return result_; }

  // The signer's certificate, owned by the verification's state; null when
  // the state holds none.
  PCCERT_CONTEXT signer_certificate() const {
    if (data_.hWVTStateData == nullptr) return nullptr;
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data_.hWVTStateData);
    if (provider == nullptr) return nullptr;
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr) return nullptr;
    CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
    return cert != nullptr ? cert->pCert : nullptr;
  }

 private:
  GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file_{};
  WINTRUST_DATA data_{};
  LONG result_ = 0;
};

// The subject's organizationName, whole (no buffer cuts it short).
std::wstring organization_of(PCCERT_CONTEXT cert) {
  char* oid = const_cast<char*>(szOID_ORGANIZATION_NAME);
  const DWORD size = CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
  if (size <= 1) return {};
  std::vector<wchar_t> name(size);
  CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, name.data(), size);
  return std::wstring(name.data());
}

}  // namespace

SignatureVerdict check_installer_signature(const std::wstring& path, std::string_view organization) {
  SignatureVerdict verdict;
  auto checked = std::make_unique<Verification>(path, true);
  if (revocation_unknown(checked->result())) {
    verdict.detail = "the revocation status of its certificates could not be obtained (" +
                     hex_code(checked->result()) + ")";
    checked.reset();
    checked = std::make_unique<Verification>(path, false);
  }
  if (checked->result() != 0) {
    verdict.detail = "its signature is not trusted (WinVerifyTrust " + hex_code(checked->result()) + ")";
    return verdict;
  }
  const PCCERT_CONTEXT cert = checked->signer_certificate();
  if (cert == nullptr) {
    verdict.detail = "its signer certificate cannot be read";
    return verdict;
  }
  const std::wstring signer = organization_of(cert);
  if (signer != wide(organization)) {
    verdict.detail = "it is signed by \"" + utf8(signer) + "\", not by \"" + std::string(organization) + "\"";
    return verdict;
  }
  verdict.trusted = true;
  return verdict;
}

}  // namespace holdra
