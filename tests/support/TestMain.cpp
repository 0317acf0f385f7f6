// The main of every test program. Each test process gets a namespace of its own for the
// named objects (log registry and rings), so parallel tests never see each other's logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "foundation/log/LogClient.h"
#include "platform/named/NamedObjects.h"

int main(int argc, char** argv) {
  const char* ns = std::getenv("QEL_NAMED_NAMESPACE");
  if (ns == nullptr || *ns == 0) {
    std::string pid = std::to_string(getpid());
    setenv("QEL_NAMED_NAMESPACE", ("qelt" + pid).c_str(), 1);
    setenv("QEL_NAMED_NAMESPACE_OWNER", pid.c_str(), 1);
    // Start again with the namespace set, so that libraries which start their own log client
    // while loading (the engine library) use it too. On failure we go on as we are.
    execv("/proc/self/exe", argv);
  }
  const char* owner = std::getenv("QEL_NAMED_NAMESPACE_OWNER");
  const bool ownsNamespace = owner != nullptr && std::to_string(getpid()) == owner;
  const std::string myNamespace = std::getenv("QEL_NAMED_NAMESPACE");

  LogClientShutdown();
  LogClientInit();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  LogClientShutdown();
  if (ownsNamespace) NamedObjectUnlinkNamespace(myNamespace);
  return rc;
}
