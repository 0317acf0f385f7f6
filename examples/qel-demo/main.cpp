// Example driver of the engine's public classes.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("qel-demo %s\n", argc > 1 ? argv[1] : "(no recording)");
  return 0;
}
