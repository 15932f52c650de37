#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace holdra {

// Tries to create an MD5 digest. Where the crypto library refuses MD5 (FIPS
// mode), prints the notice and switches every later MD5 digest to the
// non-security mode. Returns whether plain MD5 was allowed.
bool probe_md5();

std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
// Lower-case hex SHA-256 of a file's content, read in blocks. Throws FileError.
std::string sha256_file_hex(const std::filesystem::path& path);

// A SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  // Lower-case hex of what was fed; the object is spent afterwards.
  std::string hex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const;
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

}  // namespace holdra
