#include "core/base/constants.h"

#ifndef HOLDRA_TESTING_TARGET_HOST
#error "HOLDRA_TESTING_TARGET_HOST is a build setting (agent/CMakeLists.txt)"
#endif

namespace holdra {

const std::string_view TESTING_TARGET_HOST = HOLDRA_TESTING_TARGET_HOST;

}  // namespace holdra
