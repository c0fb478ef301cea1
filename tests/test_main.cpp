// The entry of every test program: runs the tests, then ends the process the way the application
// does (src/main.cpp), without destroying statics under background tasks that a login left running
// (the key warm-up, the escrow upload); destroying the log and the key custody under them would
// crash the exit after every test passed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(code);
}
