/*
 * Writes nested boxes with big-endian fields into one file. An append to an Atom is handed to its
 * parent and on up to the TMPAtomContainer, which writes at the end of the file; every writer on
 * the way adds the size to its own length. Size patches take the same route, with each Atom adding
 * its own offset. A parent must therefore outlive its boxes, and nothing may be appended inside a
 * box once its size has been patched.
 */
#include "export/mux/MP4AtomWriter.h"

#include "foundation/log/LogClient.h"
#include "platform/win32/Win32Api.h"

HRESULT AtomWriter::AppendU8(uint8_t v) { return Append(&v, 1); }

HRESULT AtomWriter::AppendU16(uint16_t v) {
  uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  return Append(b, 2);
}

HRESULT AtomWriter::AppendU24(uint32_t v) {
  uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return Append(b, 3);
}

HRESULT AtomWriter::AppendU32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  return Append(b, 4);
}

HRESULT AtomWriter::AppendU64(uint64_t v) {
  // The low half goes out even when the high half failed, so lengths still grow by the full 8
  // bytes.
  HRESULT hr = AppendU32(uint32_t(v >> 32));
  HRESULT hr2 = AppendU32(uint32_t(v));
  return FAILED(hr) ? hr : hr2;
}

HRESULT AtomWriter::AppendZeros(uint32_t count) {
  static const uint8_t kZeros[64] = {};
  HRESULT first = S_OK;
  // A count of 150 goes out as pieces of 64, 64 and 22 bytes. A failed piece does not end the
  // loop, because lengths must still advance by the whole count.
  while (count > 0) {
    uint32_t n = count < sizeof(kZeros) ? count : uint32_t(sizeof(kZeros));
    HRESULT hr = Append(kZeros, n);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
    count -= n;
  }
  return first;
}

Atom::Atom(AtomWriter* parent, uint64_t offset, uint32_t type) : pParent(parent), ui64Offset(offset) {
  uint8_t header[8] = {0, 0, 0, 8, uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type)};
  // The header goes straight to the parent, bypassing this box's own Append, so its 8 bytes are
  // counted here by hand.
  ui64Length = 8;
  Note(pParent->Append(header, 8));
}

Atom::~Atom() {
  if (!bClosed) Close();
}

uint64_t Atom::Position() const { return pParent->Position() + ui64Offset; }

HRESULT Atom::Replace(uint64_t offset, const void* data, uint32_t size) {
  HRESULT hr = pParent->Replace(ui64Offset + offset, data, size);
  Note(hr);
  return hr;
}

HRESULT Atom::Append(const void* data, uint32_t size) {
  ui64Length += size;
  HRESULT hr = pParent->Append(data, size);
  Note(hr);
  return hr;
}

HRESULT Atom::Close() {
  // A repeated call patches nothing and gives the earlier result again.
  if (bClosed) return FAILED(hrClose) ? hrClose : hrFirstFailure;
  bClosed = true;
  if (ui64Length >= (uint64_t(1) << 32)) {
    hrClose = E_INVALIDARG;
    return hrClose;
  }
  uint32_t n = uint32_t(ui64Length);
  uint8_t size[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  hrClose = Replace(0, size, 4);
  return FAILED(hrClose) ? hrClose : hrFirstFailure;
}

TMPAtomContainer::TMPAtomContainer(TMP4Muxer* owner, const std::u16string& fileName) : pOwner(owner) {
  _hFile = CreateFileW(fileName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  if (_hFile == INVALID_HANDLE_VALUE) {
    LogErrorW(u"%S CreateFileW error %d '%s'", "TMPAtomContainer::TMPAtomContainer", int(GetLastError()),
              fileName.c_str());
    hrFirstFailure = E_FAIL;
  }
}

TMPAtomContainer::~TMPAtomContainer() { Finish(); }

bool TMPAtomContainer::IsOpen() const { return _hFile != INVALID_HANDLE_VALUE; }

HRESULT TMPAtomContainer::Replace(uint64_t offset, const void* data, uint32_t size) {
  HRESULT hr = S_OK;
  LONGLONG pos = 0;
  // Seeking before every write lets a size patch in the middle of the file leave the next append
  // unharmed. The API takes a signed offset, hence the range check.
  if (offset > uint64_t(INT64_MAX) || !SetFilePointerEx(_hFile, LONGLONG(offset), &pos, FILE_BEGIN)) {
    hr = E_FAIL;
  } else {
    DWORD written = 0;
    if (!WriteFile(_hFile, data, size, &written, nullptr) || written != size) {
      LogError("%s WriteFile _hFile error %d", "TMPAtomContainer::Replace", int(GetLastError()));
      hr = E_FAIL;
    }
  }
  if (FAILED(hr) && SUCCEEDED(hrFirstFailure)) hrFirstFailure = hr;
  return hr;
}

HRESULT TMPAtomContainer::Append(const void* data, uint32_t size) {
  HRESULT hr = Replace(ui64Length, data, size);
  // Lengths advance even over a failed write, so later offsets and sizes stay as meant.
  ui64Length += size;
  return hr;
}

HRESULT TMPAtomContainer::Finish() {
  if (_hFile != INVALID_HANDLE_VALUE) {
    // Write-back errors that the writes themselves did not report surface here.
    if (!FlushFileBuffers(_hFile)) {
      LogError("%s FlushFileBuffers _hFile error %d", "TMPAtomContainer::Finish", int(GetLastError()));
      if (SUCCEEDED(hrFirstFailure)) hrFirstFailure = E_FAIL;
    }
    CloseHandle(_hFile);
    // Clearing the handle makes a second Finish, such as the destructor's, skip the flush and
    // close.
    _hFile = INVALID_HANDLE_VALUE;
  }
  (void)pOwner;
  return hrFirstFailure;
}
