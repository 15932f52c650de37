// The Windows install step's host: the Authenticode check of the installers
// and the system folder.
#include "core/update/update.h"

#include <windows.h>

#include "core/base/constants.h"
#include "core/host/win32/authenticode.h"

namespace holdra {

namespace {

class AuthenticodeCheck final : public InstallerSignatureCheck {
 public:
  void verify(const std::filesystem::path& installer) override {
    const SignatureVerdict verdict = check_installer_signature(installer.wstring(), INSTALLER_SIGNER_ORGANIZATION);
    if (!verdict.trusted) throw UpdateError(verdict.detail);
    if (!verdict.detail.empty()) {
      get_logger("update")->warning("The installer's signature is accepted, but {}", verdict.detail);
    }
  }
};

std::filesystem::path system_folder() {
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n == 0) return {};
    if (n < dir.size()) return std::filesystem::path(dir.substr(0, n));
    dir.resize(n);  // n is the size needed, with the final null
  }
}

}  // namespace

WindowsInstallerHost host_windows_installer() { return {std::make_shared<AuthenticodeCheck>(), system_folder()}; }

}  // namespace holdra
