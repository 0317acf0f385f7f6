#include <dirent.h>
#include <sys/stat.h>

#include <ctime>

#include "foundation/helpers/QelHelpers.h"

namespace {

// The two wildcards of a file search: * any run of characters, ? exactly one.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The first entry the path names: the path itself, or with wildcards in its last component the
// matching entry that sorts first (directory order is not stable here). Names that are not
// well-formed UTF-16 name no file.
bool FindFirst(LPCWSTR path, struct stat& st) {
  std::string p;
  if (path == nullptr || path[0] == 0 || !Utf16ToUtf8Strict(std::u16string_view(path), p)) return false;
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : p.substr(0, slash));
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last.find_first_of("*?") == std::string::npos) return ::stat(p.c_str(), &st) == 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  std::string best;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (WildcardMatch(last, name) && (!found || name < best)) {
      best = name;
      found = true;
    }
  }
  ::closedir(d);
  if (!found) return false;
  std::string full = (dir == "/" ? std::string() : dir) + "/" + best;
  return ::stat(full.c_str(), &st) == 0;
}

}  // namespace

bool UnixTimeToDosDateTime(int64_t unixSeconds, uint16_t& dosDate, uint16_t& dosTime) {
  time_t t = time_t(unixSeconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return false;
  int year = local.tm_year + 1900;
  if (year < 1980 || year > 2107) return false;
  dosDate = uint16_t(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  dosTime = uint16_t((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  return true;
}

int32_t GetFileDosDateTime(LPCWSTR path) {
  struct stat st {};
  if (!FindFirst(path, st) || S_ISDIR(st.st_mode)) return -1;
  uint16_t date = 0, time = 0;
  if (!UnixTimeToDosDateTime(int64_t(st.st_mtim.tv_sec), date, time)) return -1;
  return int32_t((uint32_t(date) << 16) | time);
}

bool FileExists(LPCWSTR path) {
  // Not through the DOS time: files dated before 1980 exist as well.
  struct stat st {};
  return FindFirst(path, st) && !S_ISDIR(st.st_mode);
}
