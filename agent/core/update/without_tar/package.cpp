// A build without a tar reader (HOLDRA_LIBARCHIVE off: the Windows build,
// whose updates are installer packages): a tar package is refused with a
// clear error instead of being half-handled.
#include "core/update/package.h"

#include "core/update/update.h"

namespace holdra {

void make_private_dir(const std::filesystem::path& dir) {
  throw UpdateError("Update packages in tar form cannot be unpacked by this build (" + dir.string() + ")");
}

void extract_package(const std::filesystem::path& archive, const std::filesystem::path&) {
  throw UpdateError("Update packages in tar form cannot be unpacked by this build (" + archive.string() + ")");
}

}  // namespace holdra
