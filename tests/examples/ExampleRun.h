// Running an example program from its tests: its exit status, what it printed on stdout and stderr,
// and the printed lines by key.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Fixtures.h"

namespace qeltest {

struct TExampleRun {
  int iStatus = -1;
  std::string sOut;
  std::string sErr;
  std::vector<std::string> Lines;  // of sOut
};

// Runs program with arguments (shell words), without the X display unless withDisplay asks for it
// and there is one; environment: NAME=value words for env.
inline TExampleRun RunExample(const std::string& program, const std::string& arguments, bool withDisplay,
                              const std::string& environment = "") {
  TempDir dir;
  const char* display = std::getenv("DISPLAY");
  const bool keepDisplay = withDisplay && display != nullptr && display[0] != 0;
  const std::string cmd = std::string("env ") + (keepDisplay ? "" : "-u DISPLAY ") + environment + " '" + program +
                          "' " + arguments + " 2>'" + dir.File("stderr") + "'";
  TExampleRun r;
  r.iStatus = RunCommand(cmd, &r.sOut);
  const std::vector<uint8_t> err = ReadWholeFile(dir.File("stderr"));
  r.sErr.assign(err.begin(), err.end());
  std::istringstream in(r.sOut);
  for (std::string line; std::getline(in, line);) r.Lines.push_back(line);
  return r;
}

// The value after "<key>: " of the first line that starts so; empty when there is none.
inline std::string Field(const TExampleRun& r, const std::string& key) {
  for (const std::string& l : r.Lines)
    if (l.rfind(key + ": ", 0) == 0) return l.substr(key.size() + 2);
  return {};
}

}  // namespace qeltest
