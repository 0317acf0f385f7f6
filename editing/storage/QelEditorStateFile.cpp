/*
 * Writes and reads a flat binary file that carries no tags or types. Create opens the file and
 * handles the version word, after which the loader has to ask for values in the same order and
 * sizes as the saver wrote them. Strings and single values go through SaveBinaryData and
 * LoadBinaryData, which count a short transfer as a failure.
 */
#include "editing/storage/QelEditorStateFile.h"

#include "foundation/log/LogClient.h"

TQelEditorStateSaver::~TQelEditorStateSaver() {
  LogInfo("%s", "TQelEditorStateSaver::~TQelEditorStateSaver");
  // Reached with an open handle when Close was not called; nothing is flushed or reported here, so
  // Close is the way to learn whether the file was completed.
  if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
}

bool TQelEditorStateSaver::Create(const std::u16string& strPath) {
  static const char* fn = "TQelEditorStateSaver::Create";
  LogInfo("%s", fn);
  // CREATE_ALWAYS empties a file that exists, and share mode 0 keeps others from opening it during
  // the write.
  hFile = CreateFileW(strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    LogError("%s unable to create a state file '%S' error %d", fn, reinterpret_cast<const char*>(strPath.c_str()),
             int(GetLastError()));
    LogInfo("%s exit false", fn);
    return false;
  }
  if (!SaveUINT32(QEL_EDITOR_STATE_VERSION)) {
    LogInfo("%s exit false", fn);
    return false;
  }
  LogInfo("%s exit true", fn);
  return true;
}

bool TQelEditorStateSaver::Close() {
  static const char* fn = "TQelEditorStateSaver::Close";
  if (hFile == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(hFile) != 0;
  if (!ok) LogError("%s FlushFileBuffers error %d", fn, int(GetLastError()));
  // Tried even when the flush failed; the handle is given up in either case, so a second Close
  // returns false.
  if (!CloseHandle(hFile)) {
    LogError("%s CloseHandle error %d", fn, int(GetLastError()));
    ok = false;
  }
  hFile = INVALID_HANDLE_VALUE;
  return ok;
}

bool TQelEditorStateSaver::SaveUINT32(uint32_t v) { return SaveBinaryData(&v, sizeof v); }

bool TQelEditorStateSaver::SaveBinaryData(const void* p, uint32_t n) {
  static const char* fn = "TQelEditorStateSaver::SaveBinaryData";
  DWORD written = 0;
  if (!WriteFile(hFile, p, n, &written, nullptr)) {
    LogError("%s WriteFile error %d", fn, int(GetLastError()));
    return false;
  }
  if (written != n) {
    LogError("%s written %d but tried to write %d", fn, int(written), int(n));
    return false;
  }
  return true;
}

bool TQelEditorStateSaver::SaveString(const std::u16string& s) {
  if (!SaveUINT32(uint32_t(s.size()))) {
    LogError("%s unable to write string length", "TQelEditorStateSaver::SaveString");
    return false;
  }
  // "abc" takes 10 bytes: four for the count 3, then six for the units. An empty string is just
  // its count.
  return s.empty() || SaveBinaryData(s.data(), uint32_t(s.size() * 2));
}

TQelEditorStateLoader::~TQelEditorStateLoader() {
  LogInfo("%s", "TQelEditorStateLoader::~TQelEditorStateLoader");
  if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
}

bool TQelEditorStateLoader::Create(const std::u16string& strPath) {
  static const char* fn = "TQelEditorStateLoader::Create";
  LogInfo("%s", fn);
  hFile = CreateFileW(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    LogErrorW(u"%ls unable to open a state file '%ls' error %d", u"TQelEditorStateLoader::Create", strPath.c_str(),
              int(GetLastError()));
    LogInfo("%s exit false", fn);
    return false;
  }
  // The version is kept but not judged here; callers get it from GetVersion.
  if (!LoadUINT32(ui32Version)) {
    LogInfo("%s exit false", fn);
    return false;
  }
  LogInfo("%s version %d, true", fn, int(ui32Version));
  return true;
}

bool TQelEditorStateLoader::LoadUINT32(uint32_t& v) { return LoadBinaryData(&v, sizeof v); }

bool TQelEditorStateLoader::LoadBinaryData(void* p, uint32_t n) {
  static const char* fn = "TQelEditorStateLoader::LoadBinaryData";
  DWORD got = 0;
  if (!ReadFile(hFile, p, n, &got, nullptr)) {
    LogError("%s ReadFile error %d", fn, int(GetLastError()));
    return false;
  }
  // At the end of the file ReadFile succeeds with fewer bytes, even 0, so this comparison is what
  // finds a file cut short.
  if (got != n) {
    LogError("%s read %d but tried to read %d", fn, int(got), int(n));
    return false;
  }
  return true;
}

uint64_t TQelEditorStateLoader::BytesLeft() const {
  LONGLONG pos = 0, size = 0;
  if (hFile == INVALID_HANDLE_VALUE || !SetFilePointerEx(hFile, 0, &pos, FILE_CURRENT) || !GetFileSizeEx(hFile, &size) ||
      size < pos)
    return 0;
  return uint64_t(size - pos);
}

bool TQelEditorStateLoader::LoadStringW(std::u16string& s) {
  static const char* fn = "TQelEditorStateLoader::LoadStringW";
  uint32_t count = 0;
  if (!LoadUINT32(count)) {
    LogError("%s unable to read string length", fn);
    return false;
  }
  // The count is doubled in 64 bits for the test below: in 32 bits 0x80000000 would double to 0
  // and pass.
  LONGLONG pos = 0, size = 0;
  if (!SetFilePointerEx(hFile, 0, &pos, FILE_CURRENT) || !GetFileSizeEx(hFile, &size) ||
      uint64_t(count) * 2 > uint64_t(size - pos)) {
    LogError("%s string of %u units does not fit the file", fn, count);
    return false;
  }
  // Filled apart from s, so s keeps its value when the read fails.
  std::u16string tmp(count, u'\0');
  if (count != 0 && !LoadBinaryData(tmp.data(), count * 2)) return false;
  s = std::move(tmp);
  return true;
}
