// Wall time the engine spends inside calls that run a child program.
//
// Every place that creates a child, runs a short command to its end, reads a
// captured run or waits for a child to exit reports the span of that call to
// one process-wide observer. No observer is set in the shipped programs; a
// benchmark sets one to tell the time spent in child programs apart from the
// engine's own.
#pragma once

#include <chrono>

enum class ChildCallKind {
  kCommand,  // a hidden command (cmd.exe /C ...) or a captured console run, to its end
  kXrayRun,  // a short Xray run: configuration test, API query
  kLaunch,   // creation of a long-running child, up to the return of CreateProcess
  kWait,     // waiting for a child to end, or to be ready (listening, its adapter up)
};

using ChildCallObserver = void (*)(ChildCallKind kind, std::chrono::steady_clock::time_point begin,
                                   std::chrono::steady_clock::time_point end);

// Sets the observer for the whole process; nullptr removes it. The observer
// runs on the engine's threads and must be quick and must not throw.
void SetChildCallObserverForTesting(ChildCallObserver observer);

// Reports its own lifetime to the observer, when one is set at construction.
class ChildCallTimer {
 public:
  explicit ChildCallTimer(ChildCallKind kind);
  ~ChildCallTimer();
  ChildCallTimer(const ChildCallTimer&) = delete;
  ChildCallTimer& operator=(const ChildCallTimer&) = delete;

 private:
  ChildCallObserver observer_;
  ChildCallKind kind_;
  std::chrono::steady_clock::time_point begin_;
};
