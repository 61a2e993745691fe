// Dotted IPv4 text check shared by the restore side.
#pragma once

#include <string>

// Four decimal parts of 0 to 255 joined by three dots (leading zeros allowed).
bool IsDottedIPv4(const std::string& text);
