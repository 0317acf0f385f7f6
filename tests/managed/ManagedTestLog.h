// The wrapper logs through a log client of its own, whose module is the wrapper library: a test program
// registers it beside its own module and the engine's before the first line is written. Including this
// header does that once per program (QEL_CORE_LIBRARY names the library's file).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "foundation/log/LogClient.h"
#include "outside/logserver/LogServer.h"
#include "tests/support/LogServerFixture.h"

namespace qeltest {

class TWrapperLogRegistration : public ::testing::Environment {
 public:
  void SetUp() override {
    TLogServer server;
    ASSERT_TRUE(server.OpenRegistry());
    const std::u16string program = LogClientModulePath();
    const std::u16string folder = program.substr(0, program.rfind(u'/') + 1);
    const std::string core = QEL_CORE_LIBRARY;
    if (!server.HasFolder(folder, LogServerFixture::kChannel)) {
      ASSERT_TRUE(server.AddFolder(
          folder, LogServerFixture::kChannel,
          {{1, program}, {2, folder + u"libQelPlayerBase.so"}, {3, std::u16string(core.begin(), core.end())}}));
    }
    LogClientShutdown();
    LogClientInit();
  }
};

inline ::testing::Environment* const gWrapperLogRegistration =
    ::testing::AddGlobalTestEnvironment(new TWrapperLogRegistration);

}  // namespace qeltest
