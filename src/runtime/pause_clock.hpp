// The clock that every pause between tries is waited on: runtime::pause (and so every retry of a
// request and every paced read) and the file system's retry sleeps ask pause_clock() to wait.
// real_pause_clock() waits each length as asked. A test makes a clock of its own the one in use
// (PauseClockScope) to record the lengths asked for and wait less, so that a retry's schedule is
// checked as a table of lengths and its test does not wait the schedule out; the lengths the code
// asks for never change. Thread-safe: any number of pauses may wait at once, and the clock in use
// may be swapped meanwhile (a pause already waiting goes on with the clock it started on).
#pragma once

#include <chrono>
#include <stop_token>

namespace corvalen::runtime {

class PauseClock {
 public:
  virtual ~PauseClock() = default;
  // Waits `length` on the calling thread, or less when `stop` is requested first; true when the
  // whole length passed (false at once when `stop` is already requested).
  virtual bool wait(std::chrono::steady_clock::duration length, std::stop_token stop) = 0;
};

// The clock of the running program: waits the whole length, unless the stop comes first.
PauseClock& real_pause_clock();

// The clock in use: real_pause_clock() unless a PauseClockScope installed another.
PauseClock& pause_clock();

// Makes `clock` the one in use while the scope lives, and restores the one before it at its end.
// `clock` must outlive the scope and every pause that started on it.
class PauseClockScope {
 public:
  explicit PauseClockScope(PauseClock& clock);
  ~PauseClockScope();
  PauseClockScope(const PauseClockScope&) = delete;
  PauseClockScope& operator=(const PauseClockScope&) = delete;

 private:
  PauseClock* previous_;
};

}  // namespace corvalen::runtime
