// Test helpers: where the generated fixtures are, temporary folders, running tools.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qeltest {

// Absolute path of a generated fixture (tests/fixtures/make_fixtures.sh), e.g. "basic.mp4".
std::string FixturePath(const std::string& name);
std::u16string FixturePathW(const std::string& name);

// A fresh folder under the system temp dir, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::u16string FileW(const std::string& name) const;

 private:
  std::string path_;
};

// Runs a shell command; returns its exit status and fills out with its standard output.
int RunCommand(const std::string& cmd, std::string* out = nullptr);
std::vector<uint8_t> ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const void* data, size_t size);

}  // namespace qeltest
