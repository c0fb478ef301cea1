// The entry of every test program: runs the tests, then stops what a login or a test left running in
// the background (owned tasks, the worker pool) and ends by normal destruction, so that a thread that
// outlives its test shows up (LeakSanitizer, a crash at exit) instead of being cut off.
#include <gtest/gtest.h>

#include "runtime/task_owner.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  corvalen::runtime::shut_down_background_work();
  return code;
}
