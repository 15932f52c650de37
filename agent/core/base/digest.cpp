#include "core/base/digest.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

#include "core/base/errors.h"

namespace holdra {

namespace {

std::atomic<bool> g_md5_not_for_security{false};

struct MdFree {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdFree>;

MdPtr fetch_md5() {
  // "-fips" drops the FIPS requirement: MD5 used for identification, not security.
  return MdPtr(EVP_MD_fetch(nullptr, "MD5", g_md5_not_for_security ? "-fips" : nullptr));
}

using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

CtxPtr start_digest(const EVP_MD* md) {
  CtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw HoldraError("digest failed");
  return ctx;
}

std::string finish_hex(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw HoldraError("digest failed");
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(digits[out[i] >> 4]);
    hex.push_back(digits[out[i] & 0xf]);
  }
  return hex;
}

std::string hex_digest(const EVP_MD* md, std::string_view data) {
  CtxPtr ctx = start_digest(md);
  if (EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) throw HoldraError("digest failed");
  return finish_hex(ctx.get());
}

}  // namespace

bool probe_md5() {
  if (fetch_md5()) return true;
  std::fputs("MD5 is not allowed, changing to md5 not used for security (for FIPS compliance)\n", stdout);
  g_md5_not_for_security = true;
  return false;
}

std::string md5_hex(std::string_view data) {
  auto md = fetch_md5();
  if (!md) throw HoldraError("MD5 digest is not available");
  return hex_digest(md.get(), data);
}

std::string sha256_hex(std::string_view data) { return hex_digest(EVP_sha256(), data); }

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot open " + path.string());
  Sha256 digest;
  char buffer[65536];
  while (in) {
    in.read(buffer, sizeof buffer);
    const auto n = in.gcount();
    if (n > 0) digest.update(buffer, static_cast<std::size_t>(n));
  }
  if (in.bad()) throw FileError("cannot read " + path.string());
  return digest.hex();
}

void Sha256::Free::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

Sha256::Sha256() : ctx_(start_digest(EVP_sha256()).release()) {}

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0 && EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw HoldraError("digest failed");
}

std::string Sha256::hex() { return finish_hex(ctx_.get()); }

}  // namespace holdra
