// Where the time of a long operation goes, for whoever asks (the login benchmark): the operation
// marks the end of each of its steps by name, and a StepListener installed on the calling thread
// receives each step with the time since the previous mark (or since it began listening). Without
// a listener a mark costs one thread-local read. Listeners nest: one installed inside another's
// life hears the marks until it ends, then the outer one hears them again. One thread per listener.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen::step_timing {

struct Step {
  std::string label;
  double ms = 0;
};

class StepListener {
 public:
  StepListener();
  ~StepListener();
  StepListener(const StepListener&) = delete;
  StepListener& operator=(const StepListener&) = delete;

  // The steps heard so far, in the order they were marked.
  const std::vector<Step>& steps() const { return steps_; }
  // Forgets the steps heard; the next one counts from now.
  void restart();

 private:
  friend void mark(std::string_view label);
  StepListener* outer_;
  std::chrono::steady_clock::time_point last_;
  std::vector<Step> steps_;
};

// Ends the step `label` of the calling thread's operation.
void mark(std::string_view label);

}  // namespace corvalen::step_timing
