// Background work waits on its owner: outside src/runtime and src/platform (where a retry pause or
// the runtime's own pause is the job) no file of src/ puts its thread to sleep for a fixed time.
// A pause there is a wait on the owner's stop token or a condition (runtime::pause, a condition
// variable), so that a logout or the exit ends it instead of waiting it out. The tests and the
// cloud stand-in sleep for no fixed time either: they wait on a condition or an event.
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

// Every line of the .cpp and .hpp files under `folder` (a folder of the source tree) that sleeps,
// as "\n  folder/file:line: text", leaving out the files `spared` says to.
template <typename Spared>
std::string sleeps_under(const std::string& folder, Spared&& spared) {
  const fs::path root = source_dir() / folder;
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (spared(rel)) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (std::regex_search(code_of(line), kSleep))
        found += "\n  " + folder + "/" + rel + ":" + std::to_string(n) + ": " + line;
    }
  }
  return found;
}

TEST(Waits, NothingInSrcSleepsOutsideTheRuntimeAndThePlatform) {
  const std::string found = sleeps_under(
      "src", [](const std::string& rel) { return rel.starts_with("runtime/") || rel.starts_with("platform/"); });
  EXPECT_TRUE(found.empty()) << "a fixed sleep outside src/runtime and src/platform; wait on the owner's stop token "
                                "(runtime::pause) or a condition instead:"
                             << found;
}

// The tests wait on a condition (test::eventually, the one poll of the suite) or an event, never
// for a fixed time, and the stand-in's waits inside a request end when it stops. The one sleep
// spared is the trickling client of the bridge's test, whose pace of one byte every 250 ms is the
// behaviour under test, not a wait for anything. (The file-system double declares a sleep that
// only records its length, and this file names the forms it looks for.)
TEST(Waits, NoTestAndNoPartOfTheStandInSleepsBesideTheOneWait) {
  std::string found = sleeps_under("tests", [](const std::string& rel) {
    return rel == "support/eventually.hpp" || rel == "shell/bridge_test.cpp" || rel == "architecture/waits_test.cpp" ||
           rel == "support/faulty_file_system.hpp";
  });
  found += sleeps_under("cloud", [](const std::string&) { return false; });
  EXPECT_TRUE(found.empty()) << "a fixed sleep in a test or the stand-in; wait with test::eventually or on an event:"
                             << found;

  // The trickling client is the one sleep of the bridge's test.
  std::ifstream bridge_test(source_dir() / "tests" / "shell" / "bridge_test.cpp");
  int sleeps = 0;
  for (std::string line; std::getline(bridge_test, line);) sleeps += std::regex_search(code_of(line), kSleep) ? 1 : 0;
  EXPECT_EQ(sleeps, 1);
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
