// Checks of written media files shared by the wrapper's export tests.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/support/Fixtures.h"

namespace managedtest {

// The path quoted for a shell command.
inline std::string Q(const std::string& s) { return "'" + s + "'"; }

// ffprobe reads the file and ffmpeg decodes every stream of it, both without a word.
inline testing::AssertionResult DecodesCleanly(const std::string& path) {
  std::string probe, decode;
  const int p =
      qeltest::RunCommand("ffprobe -v error -show_format -show_streams " + Q(path) + " 2>&1 >/dev/null", &probe);
  const int d = qeltest::RunCommand("ffmpeg -v error -xerror -i " + Q(path) + " -f null - 2>&1", &decode);
  if (p == 0 && d == 0 && probe.empty() && decode.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << path << ": ffprobe " << p << " '" << probe << "', ffmpeg " << d << " '"
                                     << decode << "'";
}

}  // namespace managedtest
