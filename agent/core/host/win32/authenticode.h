#pragma once
// The code-signature check of the installers the agent runs: its self-update
// and lifeline use this one routine. It depends on nothing but the Windows
// headers and the standard library, so that lifeline compiles it as it is.

#include <string>
#include <string_view>

namespace holdra {

struct SignatureVerdict {
  bool trusted = false;
  // Why the file is refused; for a trusted one, what the check could not do
  // (the revocation status that could not be obtained), else empty.
  std::string detail;
};

// Whether `path` carries an Authenticode signature that the system trusts
// (WinVerifyTrust, no user interface) and whose signer certificate names
// exactly `organization` as its subject's organizationName. Revocation is
// checked over the whole chain but its root: a certificate found revoked is
// refused, a status the system cannot obtain (no network) is not a refusal
// and is told in the verdict's detail. The signer is read from the same
// verification's state, so that the file checked is the file whose signer is
// compared.
SignatureVerdict check_installer_signature(const std::wstring& path, std::string_view organization);

}  // namespace holdra
