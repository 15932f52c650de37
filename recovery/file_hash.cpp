#include "file_hash.h"

#include <vector>

#include "recovery_logic.h"

namespace holdra::recovery {

std::string hash_stream(std::istream& in, Sha256Sink& sink, std::ostream& marks) {
  std::vector<char> chunk(HASH_CHUNK_SIZE);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
    sink.update(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
    marks << '#' << std::flush;
  }
  auto last = static_cast<std::size_t>(in.gcount());
  if (last > 0) sink.update(reinterpret_cast<const unsigned char*>(chunk.data()), last);
  auto digest = sink.finish();
  return to_hex(digest.data(), digest.size());
}

}  // namespace holdra::recovery
