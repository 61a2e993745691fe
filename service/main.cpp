// Process entry of the tunnel service program.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  (void)argc;
  (void)argv;
  std::fputs("tunnel_service: not yet able to run\n", stderr);
  return 1;
}
