// A fixed-capacity byte buffer; a write that does not fit throws and writes nothing.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

// Writes append one after another. The memory starts uninitialised, so just the first Used() bytes
// of Data() hold meaningful content.
class TMemoryWriteBuffer {
 public:
  explicit TMemoryWriteBuffer(uint32_t capacity) : pData(new uint8_t[capacity]), ui32Capacity(capacity) {}

  void Write(const void* data, uint32_t n) {
    // Summing in 64 bits keeps a huge n from wrapping past the check.
    if (uint64_t(ui32Position) + n > ui32Capacity)
      throw std::runtime_error("An attempt to write after the end of the allocated buffer.");
    // An empty write may come with a null pointer, which memcpy must not get.
    if (n) std::memcpy(pData.get() + ui32Position, data, n);
    ui32Position += n;
    if (ui32Position > ui32Used) ui32Used = ui32Position;
  }
  const uint8_t* Data() const { return pData.get(); }
  uint32_t Used() const { return ui32Used; }
  uint32_t Capacity() const { return ui32Capacity; }

 private:
  std::unique_ptr<uint8_t[]> pData;
  uint32_t ui32Capacity;
  uint32_t ui32Used = 0;
  uint32_t ui32Position = 0;
};
