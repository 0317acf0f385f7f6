// Full-disk tests run their writes in a child: this program started again for the current test
// alone (the threadsafe death-test style), so that a lowered file-size limit and the editor's
// threads are the child's own.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/Fixtures.h"

namespace qeltest {

// The parent makes a fresh folder, lets prepare fill it and names it to the child in the environment
// variable env; child returns what it found wrong, one line each, and the test passes when that is
// empty. Returns the folder, still there, for checks after the child.
inline std::unique_ptr<TempDir> ExpectChildFindsNothingWrong(
    const char* env, const std::function<void(const std::string& root)>& prepare,
    const std::function<std::string(const std::string& root)>& child) {
  std::unique_ptr<TempDir> own;
  if (getenv(env) == nullptr) {
    own = std::make_unique<TempDir>();
    prepare(own->Path());
    setenv(env, own->Path().c_str(), 1);
  }
  const std::string root = getenv(env);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = child(root);
        std::fputs(wrong.c_str(), stderr);
        std::fflush(stderr);
        _exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv(env);
  return own;
}

}  // namespace qeltest
