// A build without a tar reader (HOLDRA_LIBARCHIVE off: the Windows build,
// whose updates are installer packages): a tar package is refused with a
// clear error instead of being half-handled.
#include "core/update/package.h"

#include "core/update/update.h"

namespace holdra {

namespace {

[[noreturn]] void refuse(const std::filesystem::path& path) {
  throw UpdateError("Update packages in tar form cannot be unpacked by this build (" + path.string() + ")");
}

}  // namespace

void make_private_dir(const std::filesystem::path& dir) { refuse(dir); }

std::string verify_package(const std::filesystem::path& archive, std::string_view) { refuse(archive); }

std::string extract_package(const std::filesystem::path& archive, const std::filesystem::path&, std::string_view) {
  refuse(archive);
}

}  // namespace holdra
