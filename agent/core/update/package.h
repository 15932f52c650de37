#pragma once
// The folder an update package is unpacked into, and the unpacking. The
// installer script then runs as the agent's user (root in service), so nobody
// else may have placed anything in that folder, and nothing but what the
// maker signed is unpacked into it.
//
// A package is a gzip-compressed tar archive that carries, at its top, the
// list of its files and the maker's signature of that list:
//   SHA256SUMS      one line per file, as sha256sum writes it:
//                   "<64 lower-case hex digits>  <path>\n" (paths relative,
//                   "/"-separated, without "." or ".." parts)
//   SHA256SUMS.sig  RSA-PSS signature of SHA256SUMS's bytes by the maker's
//                   key (SHA-256, MGF1-SHA-256, the largest salt the key allows)
// Every other member is a folder or a plain file that SHA256SUMS lists with
// its hash; every listed file is there once; VERSION must be listed (its
// first line is the package's version).

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace holdra {

inline constexpr std::string_view PACKAGE_MANIFEST_NAME = "SHA256SUMS";
inline constexpr std::string_view PACKAGE_SIGNATURE_NAME = "SHA256SUMS.sig";
inline constexpr std::size_t MAX_PACKAGE_MANIFEST_BYTES = 65536;

// Makes `dir` anew: whatever is there (a folder, a file, a link) is removed
// without following links, then the folder is created with owner-only
// permissions. Throws UpdateError when it cannot be removed or created, or
// when what was created is not a folder of ours.
void make_private_dir(const std::filesystem::path& dir);

// The files SHA256SUMS lists (path -> lower-case hex SHA-256). Throws
// UpdateError for anything but the form above: a malformed line, a path that
// is not in its plain relative form, a path listed twice, the list or the
// signature listing themselves, a missing final line end.
std::map<std::string, std::string> parse_package_manifest(std::string_view text);

// Checks the package against the maker's public key (PEM) without writing
// anything: the signature of SHA256SUMS, then every member as above. A link,
// a device, an absolute path or one that climbs out with ".." is refused as
// well. Returns the package's version. Throws UpdateError naming the fault.
std::string verify_package(const std::filesystem::path& archive, std::string_view maker_public_pem);

// The same checks, unpacking into `dir` (which must exist) as it goes. Files
// keep their owner permissions; set-id bits and write permission for others
// are dropped. SHA256SUMS and its signature are not unpacked. On failure what
// was unpacked stays for the caller to remove.
std::string extract_package(const std::filesystem::path& archive, const std::filesystem::path& dir,
                            std::string_view maker_public_pem);

}  // namespace holdra
