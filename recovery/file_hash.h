#pragma once
// Hashing a file in 1 MiB chunks with a progress mark per full chunk. The digest
// itself comes from the platform (the Windows CNG API in lifeline), behind Sha256Sink.

#include <array>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace holdra::recovery {

class Sha256Sink {
 public:
  virtual ~Sha256Sink() = default;
  virtual void update(const unsigned char* data, std::size_t size) = 0;
  virtual std::array<unsigned char, 32> finish() = 0;
};

// Feeds the whole stream to the sink, writes "#" (flushed) to `marks` after every
// full chunk, and returns the digest as 64 lower-case hex digits.
std::string hash_stream(std::istream& in, Sha256Sink& sink, std::ostream& marks);

}  // namespace holdra::recovery
