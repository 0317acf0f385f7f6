/*
 * Thin wrappers over POSIX and the standard library: failed commands and writes come back as
 * return values, while a failed mkdtemp aborts the process.
 */
#include "tests/support/Fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/win32/Win32Api.h"

namespace qeltest {

std::string FixturePath(const std::string& name) {
  const char* dir = std::getenv("QEL_FIXTURES_DIR");
  std::string base = dir ? dir : QEL_DEFAULT_FIXTURES_DIR;
  return base + "/" + name;
}

std::u16string FixturePathW(const std::string& name) { return Utf8ToUtf16(FixturePath(name)); }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qeltest-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name only after this call.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With ec passed, filesystem errors are reported there instead of being thrown out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::u16string TempDir::FileW(const std::string& name) const { return Utf8ToUtf16(File(name)); }

int RunCommand(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int st = pclose(p);
  if (out) *out = std::move(text);
  // Exit status 3 returns 3; a command killed by a signal returns -1, like a failed popen.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  // A file that cannot be opened yields an empty vector, just as an empty file does.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), std::streamsize(size));
  return bool(f);
}

}  // namespace qeltest
