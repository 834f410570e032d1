#include <cstdio>
#include <cstring>

// Until the command line lands, the program only knows its version.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("kestrin-cli 0.11.4");
    return 0;
  }
  std::fputs("kestrin-cli: this build knows only --version\n", stderr);
  return 2;
}
