#pragma once
// lifeline links no agent code; it shares only the agent's error base, which is
// header-only, so that its failures follow the one error style.

#include "core/base/errors.h"

namespace holdra {

// A value read by lifeline (its configuration, the server's update answer) that
// it cannot safely go on with. The run logs it and exits with -1.
class RecoveryError : public HoldraError {
 public:
  using HoldraError::HoldraError;
};

}  // namespace holdra
