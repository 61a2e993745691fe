// A second process for the leak-protection tests: it does one step of a
// session and exits (or waits to be killed) without undoing anything, as a
// crashed client would.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/leak/smhnr_policy.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  try {
    if (cmd == "smhnr-disable") {
      DisableSmhnrForSession();
      return 0;
    }
  } catch (...) {
    return 3;
  }
  return 2;
}
