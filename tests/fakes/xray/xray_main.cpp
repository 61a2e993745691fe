// Double of xray.exe: to be grown by the tests that use it.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts("Xray 1.8.24 (Xray, Penetrates Everything.) 4a3bd3e (go1.22.4 windows/amd64)");
    return 0;
  }
  return 0;
}
