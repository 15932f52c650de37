#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace holdra {

// Tries to create an MD5 digest. Where the crypto library refuses MD5 (FIPS
// mode), prints the notice and switches every later MD5 digest to the
// non-security mode. Returns whether plain MD5 was allowed.
bool probe_md5();

std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// Lower-case hex SHA-256 of a file's content, read in blocks. Throws FileError.
std::string sha256_file_hex(const std::filesystem::path& path);

}  // namespace holdra
