// Process entry of the tunnel service program.
#include "service/service_lifecycle.h"

int wmain(int argc, wchar_t** argv) { return RunServiceProgram(argc, argv); }
