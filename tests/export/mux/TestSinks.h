// Output sinks for driving the box writer and the movie writer without a real file, and a
// file-size limit that makes writes fail as on a full disk.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "export/mux/MP4AtomWriter.h"
#include "tests/support/FileSizeLimit.h"

namespace muxtest {

// Keeps every byte in memory and the size of every append.
class TMemWriter : public AtomWriter {
 public:
  uint64_t Length() const override { return bytes.size(); }
  uint64_t Position() const override { return 0; }
  HRESULT Replace(uint64_t offset, const void* data, uint32_t size) override {
    if (offset + size > bytes.size()) return E_FAIL;
    std::memcpy(bytes.data() + offset, data, size);
    return S_OK;
  }
  HRESULT Append(const void* data, uint32_t size) override {
    appends.push_back(size);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
    return S_OK;
  }
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> appends;
};

// Counts bytes without keeping them; the size patches are kept by offset.
class TCountingWriter : public AtomWriter {
 public:
  uint64_t Length() const override { return length; }
  uint64_t Position() const override { return 0; }
  HRESULT Replace(uint64_t offset, const void* data, uint32_t size) override {
    lastReplaceOffset = offset;
    lastReplace.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    return S_OK;
  }
  HRESULT Append(const void*, uint32_t size) override {
    length += size;
    return S_OK;
  }
  uint64_t length = 0;
  uint64_t lastReplaceOffset = 0;
  std::vector<uint8_t> lastReplace;
};

// Writes a real file, but leaves appends of at least holeFrom bytes as holes (sample payloads
// that the test fills with zeros), so a file of several GiB takes almost no disk.
class TSparseFileWriter : public AtomWriter {
 public:
  TSparseFileWriter(const std::string& path, uint32_t holeFrom) : minHole(holeFrom) {
    fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
  }
  ~TSparseFileWriter() override {
    if (fd >= 0) ::close(fd);
  }
  bool Ok() const { return fd >= 0 && !failed; }
  uint64_t Length() const override { return length; }
  uint64_t Position() const override { return 0; }
  HRESULT Replace(uint64_t offset, const void* data, uint32_t size) override {
    if (::pwrite(fd, data, size, off_t(offset)) != ssize_t(size)) failed = true;
    return failed ? E_FAIL : S_OK;
  }
  HRESULT Append(const void* data, uint32_t size) override {
    HRESULT hr = S_OK;
    if (size < minHole) hr = Replace(length, data, size);
    length += size;
    return hr;
  }

 private:
  int fd = -1;
  uint32_t minHole;
  uint64_t length = 0;
  bool failed = false;
};

// Files of this process cannot grow past the limit while it lives.
using qeltest::TFileSizeLimit;

}  // namespace muxtest
