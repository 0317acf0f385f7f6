/*
 * Refuses a bad export target with a log line, using stat on the UTF-8 form of the path, and
 * compares two paths by the file they reach rather than by their text.
 */
#include "export/driver/ExportPaths.h"

#include <sys/stat.h>

#include "foundation/log/LogClient.h"
#include "platform/win32/Win32Api.h"

bool CheckExportDestination(const char* fn, const char16_t* pPath, std::string& utf8) {
  utf8.clear();
  if (pPath == nullptr || *pPath == 0) {
    LogError("%s no destination file name", fn);
    return false;
  }
  if (!Utf16ToUtf8Strict(pPath, utf8)) {
    LogError("%s the destination file name is not valid UTF-16", fn);
    return false;
  }
  struct stat st {};
  if (stat(utf8.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    LogError("%s the destination %s is a folder", fn, utf8.c_str());
    return false;
  }
  const size_t slash = utf8.find_last_of('/');
  // The name clip.mp4 is checked against the current folder, /clip.mp4 against the root and
  // /a/clip.mp4 against /a.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : utf8.substr(0, slash);
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LogError("%s the destination folder %s does not exist", fn, folder.c_str());
    return false;
  }
  return true;
}

// A path that stat can't reach counts as different, so a destination not yet created matches
// nothing.
bool IsSameExistingFile(const std::u16string& a, const std::u16string& b) {
  std::string ua, ub;
  if (a.empty() || b.empty() || !Utf16ToUtf8Strict(a, ua) || !Utf16ToUtf8Strict(b, ub)) return false;
  struct stat sa {}, sb {};
  if (stat(ua.c_str(), &sa) != 0 || stat(ub.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
