// Feeds arbitrary bytes to the movie-object reader; an object it accepts must write a stream that
// reads back into the very same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "editing/objects/QelMovieObject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);
  auto first = std::make_unique<TQelMovieObject>();
  if (!first->Deserialize(u"/f/", input)) return 0;

  std::vector<uint8_t> written;
  first->Serialize(written);
  auto second = std::make_unique<TQelMovieObject>();
  if (!second->Deserialize(u"/f/", written)) std::abort();
  if (std::memcmp(first.get(), second.get(), sizeof(TQelMovieObject)) != 0) std::abort();
  return 0;
}
