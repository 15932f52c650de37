// Cost of the key operations on the request path.
//
// generate_token_from_keys reads the stored server public key, whose file key
// is derived from the agent identifier with 100000 PBKDF2 rounds. The first
// call of a key store pays for that derivation; later calls find the derived
// key in the store's cache.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/logger.h"
#include "core/keys/crypto.h"
#include "core/keys/key_store.h"

namespace holdra {
namespace {

namespace fs = std::filesystem;

// A scratch installation directory with an identifier and both keys stored.
class Installation {
 public:
  Installation() {
    std::string pattern = (fs::temp_directory_path() / "holdra-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    fs::create_directories(path_ / "etc");
    std::ofstream(path_ / "etc/invid.conf") << R"({"invid": "7c9e6679-7425-40de-944b-e07fc1f90ae7"})";
    // The log lines are written (their cost is part of the figures), out of sight.
    set_console_stream(std::fopen("/dev/null", "w"));
    KeyStore keys(path_, real_clock());
    keys.set_secret_key("bench secret");
    keys.set_server_public_key(server_public_pem());
  }
  ~Installation() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  static std::string server_public_pem() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{4096});
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
  }

  fs::path path_;
};

Installation& installation() {
  static Installation inst;
  return inst;
}

// A new key store for every call: each pays the derivation.
void BM_TokenFromKeys_FirstCall(benchmark::State& state) {
  const auto& app = installation().path();
  for (auto _ : state) {
    KeyStore keys(app, real_clock());
    benchmark::DoNotOptimize(keys.generate_token_from_keys("20231114-221320"));
  }
}
BENCHMARK(BM_TokenFromKeys_FirstCall)->Unit(benchmark::kMillisecond);

// One key store, as the agent keeps it: later calls.
void BM_TokenFromKeys_LaterCalls(benchmark::State& state) {
  KeyStore keys(installation().path(), real_clock());
  keys.generate_token_from_keys("warm-up");
  for (auto _ : state) benchmark::DoNotOptimize(keys.generate_token_from_keys("20231114-221320"));
}
BENCHMARK(BM_TokenFromKeys_LaterCalls)->Unit(benchmark::kMillisecond);

// One derivation, for scale.
void BM_DeriveFernetKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(derive_fernet_key("7c9e6679-7425-40de-944b-e07fc1f90ae7", "salt"));
}
BENCHMARK(BM_DeriveFernetKey)->Unit(benchmark::kMillisecond);

void BM_FernetEncrypt_1MiB(benchmark::State& state) {
  const auto key = derive_fernet_key("bench", "salt");
  const std::string document(1 << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(fernet_encrypt(key, document, real_clock()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(document.size()));
}
BENCHMARK(BM_FernetEncrypt_1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace holdra
