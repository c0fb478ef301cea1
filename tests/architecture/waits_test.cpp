// Background work waits on its owner: outside src/runtime and src/platform (where a retry pause or
// the runtime's own pause is the job) no file of src/ puts its thread to sleep for a fixed time.
// A pause there is a wait on the owner's stop token or a condition (runtime::pause, a condition
// variable), so that a logout or the exit ends it instead of waiting it out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace corvalen::test {
namespace {

namespace fs = std::filesystem;

// std::this_thread::sleep_for / sleep_until (qualified or not), and the C library's sleep, usleep
// and nanosleep; a member such as FileSystem::sleep (a platform retry pause) is not one of them.
const std::regex kSleep(R"(\bsleep_(for|until)\s*\(|(^|[^\w.>:])(::)?(u|nano)?sleep\s*\()");

// The line without its trailing // comment.
std::string code_of(const std::string& line) {
  auto at = line.find("//");
  return at == std::string::npos ? line : line.substr(0, at);
}

TEST(Waits, NothingInSrcSleepsOutsideTheRuntimeAndThePlatform) {
  const fs::path src = source_dir() / "src";
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string rel = fs::relative(entry.path(), src).generic_string();
    if (rel.starts_with("runtime/") || rel.starts_with("platform/")) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (std::regex_search(code_of(line), kSleep)) found += "\n  src/" + rel + ":" + std::to_string(n) + ": " + line;
    }
  }
  EXPECT_TRUE(found.empty()) << "a fixed sleep outside src/runtime and src/platform; wait on the owner's stop token "
                                "(runtime::pause) or a condition instead:"
                             << found;
}

TEST(Waits, ThePatternSeesTheFormsItForbids) {
  for (const char* line : {"if (pause.count() > 0) std::this_thread::sleep_for(pause);",
                           "std::this_thread::sleep_until(deadline);", "sleep_for(std::chrono::seconds(1));",
                           "usleep(1000);", "  ::sleep(2);", "sleep(1);", "(void)nanosleep(&ts, nullptr);"}) {
    EXPECT_TRUE(std::regex_search(code_of(line), kSleep)) << line;
  }
  for (const char* line : {"fs.sleep(std::chrono::milliseconds(d));", "runtime::pause(std::chrono::seconds(1));",
                           "cv.wait_for(lock, stop, pause, [] { return false; });", "bool asleep(int);",
                           "void FileSystem::sleep(Duration d) {", "x = 1;  // then sleep(1) before the retry"}) {
    EXPECT_FALSE(std::regex_search(code_of(line), kSleep)) << line;
  }
}

}  // namespace
}  // namespace corvalen::test
