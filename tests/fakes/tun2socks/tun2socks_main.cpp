// Double of tun2socks.exe: to be grown by the tests that use it.
#include <windows.h>

int main() {
  for (;;) Sleep(1000);
}
