// Loads the engine library as a host would and checks what its load entry set up.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "foundation/diag/QelDiagnostics.h"
#include "tests/support/LogServerFixture.h"

namespace {

std::string EngineLibraryPath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  std::string exe(buf, n > 0 ? size_t(n) : 0);
  return exe.substr(0, exe.rfind('/') + 1) + "libQelPlayerBase.so";
}

}  // namespace

TEST(EngineModuleEntry, LoadStartsTheLibrarysOwnLogClient) {
  qeltest::LogServerFixture logs;
  ASSERT_TRUE(logs.Register());  // the program's folder, with the engine library as module 2
  logs.Clear();
  void* lib = dlopen(EngineLibraryPath().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto logText = reinterpret_cast<void (*)(const char*)>(dlsym(lib, "QelLogText"));
  auto memory = reinterpret_cast<BOOL (*)(TQelMemoryFigures*)>(dlsym(lib, "QelGetMemoryFigures"));
  ASSERT_NE(logText, nullptr);
  ASSERT_NE(memory, nullptr);
  logText("from the engine library %d%s");
  TQelMemoryFigures f{};
  EXPECT_TRUE(memory(&f));
  EXPECT_GT(f.ui64WorkingSet, 0u);
  const TLogServerRecord* rec = nullptr;
  for (const auto& r : logs.Records())
    if (r.sText.find("from the engine library") != std::string::npos) rec = &r;
  ASSERT_NE(rec, nullptr) << logs.Dump();
  EXPECT_EQ(rec->sText, "from the engine library %d%s");  // a text, not a format
  EXPECT_EQ(rec->dwModuleId, 2u);  // written by the library's client, which found its own path
  EXPECT_EQ(rec->dwType, 0u);
  dlclose(lib);
}
