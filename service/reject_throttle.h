// The slow-down after rejected callers: a fixed window of 5000 ms from its
// first rejection; from the seventh rejection in a window on, the pipe thread
// pauses 40 ms more for each, at most 2000 ms. The pipe's one instance is
// held, disconnected, during the pause, so every client finds it busy and
// waits.
#pragma once

#include <cstdint>

inline constexpr uint32_t kRejectWindowMs = 5000;
inline constexpr uint32_t kRejectMaxDelayMs = 2000;

// Counts one rejection at tick `now` and returns the pause it earns.
// `windowStart`: GetTickCount at the window's first rejection, 0 for no
// window; `count`: the rejections in the window.
uint32_t CountRejection(uint32_t* windowStart, int32_t* count, uint32_t now);

// The process-wide window: counts a rejection now, logs the pause it earns
// ("IPC reject: pipe paused <ms>ms after refusal <n> within 5000ms") and
// sleeps for it.
void ApplyRejectThrottle();
