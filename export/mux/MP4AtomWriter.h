// Front-to-back box writer: a box is opened at the end of its parent, filled, and its size is
// patched when it is closed. Bytes appended to an inner box pass through every enclosing box.
#pragma once
#include <cstdint>
#include <string>

#include "platform/win32/Win32Types.h"

class TMP4Muxer;

// A box type from its four characters, first character in the high byte (file order).
constexpr uint32_t MP4BoxType(const char (&t)[5]) {
  return (uint32_t(uint8_t(t[0])) << 24) | (uint32_t(uint8_t(t[1])) << 16) | (uint32_t(uint8_t(t[2])) << 8) |
         uint32_t(uint8_t(t[3]));
}

class AtomWriter {
 public:
  virtual ~AtomWriter() = default;
  // Bytes written into this writer so far (a box counts its 8-byte header).
  virtual uint64_t Length() const = 0;
  // Absolute file offset of this writer's first byte.
  virtual uint64_t Position() const = 0;
  // Overwrites size bytes at offset, relative to this writer's first byte.
  virtual HRESULT Replace(uint64_t offset, const void* data, uint32_t size) = 0;
  virtual HRESULT Append(const void* data, uint32_t size) = 0;

  // Big-endian field helpers over Append.
  HRESULT AppendU8(uint8_t v);
  HRESULT AppendU16(uint16_t v);
  HRESULT AppendU24(uint32_t v);
  HRESULT AppendU32(uint32_t v);
  HRESULT AppendU64(uint64_t v);
  HRESULT AppendZeros(uint32_t count);
};

class Atom final : public AtomWriter {
 public:
  // Opens a box at offset inside parent (callers pass parent->Length()) and appends its header.
  Atom(AtomWriter* parent, uint64_t offset, uint32_t type);
  ~Atom() override;
  Atom(const Atom&) = delete;
  Atom& operator=(const Atom&) = delete;

  uint64_t Length() const override { return ui64Length; }
  uint64_t Position() const override;
  HRESULT Replace(uint64_t offset, const void* data, uint32_t size) override;
  HRESULT Append(const void* data, uint32_t size) override;

  // Patches the size field. E_INVALIDARG when the box reached 4 GiB (the size stays 8); otherwise
  // the first failure met while the box was written, so a box never closes clean over lost bytes.
  HRESULT Close();
  bool IsClosed() const { return bClosed; }
  // First failure of any write through this box so far (0 when none).
  HRESULT Status() const { return hrFirstFailure; }

 private:
  void Note(HRESULT hr) {
    if (FAILED(hr) && SUCCEEDED(hrFirstFailure)) hrFirstFailure = hr;
  }

  AtomWriter* pParent;
  bool bClosed = false;
  uint64_t ui64Offset;
  uint64_t ui64Length = 0;
  HRESULT hrFirstFailure = S_OK;
  HRESULT hrClose = S_OK;
};

// The output file, written front to back; size fields are patched in place.
class TMPAtomContainer final : public AtomWriter {
 public:
  TMPAtomContainer(TMP4Muxer* owner, const std::u16string& fileName);
  ~TMPAtomContainer() override;
  TMPAtomContainer(const TMPAtomContainer&) = delete;
  TMPAtomContainer& operator=(const TMPAtomContainer&) = delete;

  uint64_t Length() const override { return ui64Length; }
  uint64_t Position() const override { return 0; }
  HRESULT Replace(uint64_t offset, const void* data, uint32_t size) override;
  HRESULT Append(const void* data, uint32_t size) override;

  bool IsOpen() const;
  // First failed write (0 when none); E_FAIL when the file could not be created.
  HRESULT Status() const { return hrFirstFailure; }
  // Flushes and closes the file; the result covers every write since creation.
  HRESULT Finish();

 private:
  TMP4Muxer* pOwner;
  uint64_t ui64Length = 0;
  HANDLE _hFile;
  HRESULT hrFirstFailure = S_OK;
};
