// Failures are decided on their kind or reason code, never on the words of their message: no new
// `starts_with` / `find` / `contains` on an error's message in src/, and no new `includes` /
// `startsWith` / `indexOf` on a failure's message text in the page (web/src, tests left out).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace corvalen::test {
namespace {

namespace fs = std::filesystem;

// The uses that stand, each with the reason it is not a decision on an error's words.
const std::map<std::string, int> kKnown = {
    // `message` is a chat message object of the model's reply, not an error.
    {"src/commands/ai/match_analysis.cpp", 1},
    // The cloud's answer to an e-mail binding that already happened; the cloud sends no code for it.
    {"web/src/pages/settings/SecuritySection.vue", 1},
};

const std::regex kCore(R"((\.error\(\)(\.to_string\(\)|\.message\(\)|\.message)?|\.message\(\)|\bmessage)\s*\.(starts_with|ends_with|find|rfind|contains)\()");
const std::regex kPage(R"((getErrorMessage\([^)]*\)|failureText\([^)]*\)|\.message|\bmessage)\??\.(includes|startsWith|endsWith|indexOf)\()");

struct Use {
  std::string file;
  int line;
  std::string text;
};

std::vector<Use> uses_under(const fs::path& root, const fs::path& folder, const std::regex& pattern,
                            const std::vector<std::string>& extensions) {
  std::vector<Use> out;
  for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.find(".test.") != std::string::npos) continue;
    if (std::find(extensions.begin(), extensions.end(), entry.path().extension().string()) == extensions.end()) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (std::regex_search(line, pattern)) out.push_back({fs::relative(entry.path(), root).generic_string(), n, line});
    }
  }
  return out;
}

TEST(ErrorText, NoFailureIsDecidedOnTheWordsOfItsMessage) {
  const fs::path root = source_dir();
  auto uses = uses_under(root, "src", kCore, {".cpp", ".hpp"});
  auto page = uses_under(root, "web/src", kPage, {".js", ".vue"});
  uses.insert(uses.end(), page.begin(), page.end());
  std::map<std::string, std::vector<Use>> by_file;
  for (auto& u : uses) by_file[u.file].push_back(u);
  for (const auto& [file, found] : by_file) {
    auto known = kKnown.find(file);
    const int allowed = known == kKnown.end() ? 0 : known->second;
    if (static_cast<int>(found.size()) <= allowed) continue;
    std::string lines;
    for (const auto& u : found) lines += "\n  " + u.file + ":" + std::to_string(u.line) + ": " + u.text;
    ADD_FAILURE() << "a failure decided on its message text; branch on its kind or reason code instead:" << lines;
  }
}

TEST(ErrorText, ThePatternsSeeTheFormsTheyForbid) {
  for (const char* line : {"bool c = plain.error().starts_with(\"初始化解密器失败\");",
                           "if (e.message.find(\"Additional properties\") != npos)",
                           "if (r.error().to_string().find(\"x\") != npos)", "if (err.message().contains(\"y\"))"}) {
    EXPECT_TRUE(std::regex_search(std::string(line), kCore)) << line;
  }
  for (const char* line : {"if (getErrorMessage(e).includes('无效的用户 ID'))", "if (e.message?.startsWith('x'))",
                           "failureText(e, '').indexOf('[X]')"}) {
    EXPECT_TRUE(std::regex_search(std::string(line), kPage)) << line;
  }
  for (const char* line : {"if (e.kind == OpenError::Kind::Damaged)", "if (parseAppError(e).reason === 'x')",
                           "name.find('/')"}) {
    EXPECT_FALSE(std::regex_search(std::string(line), kCore) || std::regex_search(std::string(line), kPage)) << line;
  }
}

}  // namespace
}  // namespace corvalen::test
