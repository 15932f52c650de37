// The trust sources of the system the agent is built for. On Windows the
// function lives beside the certificate-store reader, in the Windows-only
// sources.
#include "core/server/trust_store.h"

namespace holdra {

#if defined(__APPLE__)
TrustSources host_trust_sources() { return unix_trust_sources(); }
#elif !defined(_WIN32)
TrustSources host_trust_sources() { return linux_trust_sources(); }
#endif

}  // namespace holdra
