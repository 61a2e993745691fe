// Dotted IPv4 text check used by the restore side; one definition serves the
// whole engine (network commands own it).
#pragma once

#include "engine/net/net_commands.h"
