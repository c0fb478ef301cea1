/*
 * Keeps the innermost listener of each thread in a thread-local pointer; a listener remembers the
 * one before it and puts it back when destroyed, so nested ones must end in reverse order.
 */
#include "utils/step_timing.hpp"

namespace corvalen::step_timing {
namespace {

thread_local StepListener* listening = nullptr;

}  // namespace

StepListener::StepListener() : outer_(listening), last_(std::chrono::steady_clock::now()) { listening = this; }

StepListener::~StepListener() { listening = outer_; }

void StepListener::restart() {
  steps_.clear();
  last_ = std::chrono::steady_clock::now();
}

void mark(std::string_view label) {
  StepListener* l = listening;
  if (!l) return;
  // One clock reading both ends this step and starts the next, so no time is lost between them.
  auto now = std::chrono::steady_clock::now();
  l->steps_.push_back({std::string(label), std::chrono::duration<double, std::milli>(now - l->last_).count()});
  l->last_ = now;
}

}  // namespace corvalen::step_timing
