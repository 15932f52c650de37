#include "recovery/file_hash.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>
#include <sstream>

#include "recovery/recovery_logic.h"

namespace holdra::recovery {
namespace {

class OpenSslSha256 : public Sha256Sink {
 public:
  OpenSslSha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~OpenSslSha256() override { EVP_MD_CTX_free(ctx_); }
  void update(const unsigned char* data, std::size_t size) override {
    EVP_DigestUpdate(ctx_, data, size);
    ++updates;
  }
  std::array<unsigned char, 32> finish() override {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &n);
    return out;
  }
  int updates = 0;

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha256_hex(const std::string& data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return to_hex(out, n);
}

TEST(HashStream, MarksEveryFullMebibyteAndHashesEverything) {
  constexpr std::size_t MiB = 1048576;
  struct Case {
    std::size_t size;
    const char* marks;
  };
  const Case cases[] = {
      {0, ""}, {1000, ""}, {MiB - 1, ""}, {MiB, "#"}, {MiB + 1, "#"}, {3 * MiB, "###"}, {3 * MiB + 7, "###"},
  };
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 7);
    std::istringstream in(data);
    std::ostringstream marks;
    OpenSslSha256 sink;
    EXPECT_EQ(hash_stream(in, sink, marks), sha256_hex(data)) << c.size;
    EXPECT_EQ(marks.str(), c.marks) << c.size;
  }
}

TEST(HashStream, GivesTheKnownDigestInLowerCaseHex) {
  std::istringstream in("abc");
  std::ostringstream marks;
  OpenSslSha256 sink;
  EXPECT_EQ(hash_stream(in, sink, marks), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace holdra::recovery
