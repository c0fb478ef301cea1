// Failures are decided on their kind or reason code, never on the words of their message, in the
// core (src/) and in the page (web/src, tests left out). Four ways a decision on words shows in the
// sources, each found on its own:
// - a search on a text named as a failure's message (`error.find(...)`, `msg.includes(...)`), also
//   once that text is bound to another name (`const lower = msg.toLowerCase(); lower.includes(...)`);
// - any text search inside a `catch` block: what a catch block searches is the caught failure;
// - a search for words of the user's language or for an HTTP status (`includes('过期')`,
//   `includes('429')`): such words are a message's, not a code's;
// - a bracketed code inside a text ("[RATE_LIMITED]恢复请求…"): a code written into the words for a
//   reader to find there again; a code goes beside the message (`AppError::with_reason`, a field);
// - a comparison (`==`, `===`, `!=`, `!==`) of a failure's message with words, or of anything with an
//   English sentence (`msg === '网络错误'`, `event.message !== 'Script error.'`);
// - a lookup table keyed by message texts: an entry whose key is an English sentence or words of the
//   user's language with a sentence's punctuation (`{'No account found with this email': …}`,
//   `{{"database is locked", Kind::Busy}}`), or a table indexed by a failure's message
//   (`TEXTS[e.message]`, `kinds.find(error.message())`).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace corvalen::test {
namespace {

namespace fs = std::filesystem;

enum class Language { Core, Page };

enum class Rule { MessageSearch, BoundMessageSearch, SearchInCatch, WordsSearched, CodeInText, MessageCompared, MessageKeyed };

std::string rule_name(Rule r) {
  switch (r) {
    case Rule::MessageSearch: return "a search on a failure's message";
    case Rule::BoundMessageSearch: return "a search on a failure's message bound to another name";
    case Rule::SearchInCatch: return "a text search inside a catch block";
    case Rule::WordsSearched: return "a search for words of the user's language or an HTTP status";
    case Rule::CodeInText: return "a bracketed code inside a text";
    case Rule::MessageCompared: return "a comparison with a failure's message or an English sentence";
    case Rule::MessageKeyed: return "a lookup table keyed by message texts";
  }
  return "";
}

// The uses that stand, by file and rule, each with the reason it is no decision on a failure's words.
const std::map<std::pair<std::string, Rule>, int> kKnown = {
    // `message` is a chat message object of the model's reply, not an error.
    {{"src/commands/ai/match_analysis.cpp", Rule::MessageSearch}, 1},
    // A termination reason that an older row or peer stored as its label is read back into its code.
    {{"src/models/enums.cpp", Rule::WordsSearched}, 3},
    // The cells of an imported sheet, in the words agencies write (学历, 婚史, monthly incomes).
    {{"web/src/utils/excelImport.js", Rule::WordsSearched}, 13},
    // The corner brackets around the other client's name in a deep-analysis entry's content.
    {{"web/src/utils/attachments.js", Rule::WordsSearched}, 2},
    // The key layer's text of a lost master key; callers decide on `MasterKeyError::Kind` and the page
    // on the event "master-key-needs-recovery", never on this mark.
    {{"src/keys/master_key.hpp", Rule::CodeInText}, 1},
    // The browser's own words for an error of a script from another origin, which carries nothing else
    // to tell it by: such a report is named by where it happened instead.
    {{"web/src/services/errorSentinel.js", Rule::MessageCompared}, 1},
    // A cloud that names two login failures only in words: read into their codes where the reply comes
    // in, and the login page decides on codes alone.
    {{"web/src/api/auth.js", Rule::MessageKeyed}, 2},
};

const std::regex kCoreMessageSearch(
    R"((\.error\(\)(\.to_string\(\)|\.message\(\)|\.message|\.text)?|\.message\(\)|\.what\(\)|\b(error|err|message|msg|failure)\b)\s*\.(starts_with|ends_with|find|rfind|contains)\()");
const std::regex kPageMessageSearch(
    R"((getErrorMessage\([^)]*\)|failureText\([^)]*\)|\.message|\b(message|msg|errMsg|errorMessage|error|err)\b)\??\.(includes|startsWith|endsWith|indexOf|lastIndexOf|match|search)\()");
const std::regex kCoreSearch(R"(\.(starts_with|ends_with|find|rfind|contains)\()");
const std::regex kPageSearch(R"(\.(includes|startsWith|endsWith|indexOf|lastIndexOf|match|search)\(|\.test\()");
const std::regex kBracketedCode(R"(\[[A-Z][A-Z0-9]*(_[A-Z0-9]+)+\])");
const std::regex kHttpStatus(R"((^|[^0-9])[1-5][0-9][0-9]([^0-9]|$))");
// A failure's message as the operand that ends the text before a comparison, or begins the one after.
const std::regex kCoreMessageBefore(
    R"((\.what\(\)|\.message\(\)|\.message|\.error\(\)(\.to_string\(\)|\.message\(\)|\.message|\.text)?|\b(error|err|message|msg|failure))\s*$)");
const std::regex kCoreMessageAfter(
    R"(^\s*(([A-Za-z_][A-Za-z0-9_]*(\.|->))*[A-Za-z_][A-Za-z0-9_]*(\.what\(\)|\.message\(\)|\.message|\.error\(\)(\.to_string\(\)|\.message\(\)|\.message|\.text)?)|(error|err|message|msg|failure))\s*($|[^A-Za-z0-9_.(\[-]))");
const std::regex kPageMessageBefore(
    R"((getErrorMessage\([^)]*\)|failureText\([^)]*\)|\.message|\b(message|msg|errMsg|errorMessage|error|err))\s*$)");
const std::regex kPageMessageAfter(
    R"(^\s*(getErrorMessage\([^)]*\)|failureText\([^)]*\)|([A-Za-z_$][A-Za-z0-9_$]*\??\.)*(message|msg|errMsg|errorMessage|error|err))\s*($|[^A-Za-z0-9_$.?(\[]))");
// A name bound to a failure's message: the declared name, then the value, which begins with the
// message (perhaps turned into text first), and goes on only to change its case or blanks.
const std::regex kCoreMessageBinding(
    R"(\b(?:auto|std::string(?:_view)?)\s*&?\s+([A-Za-z_][A-Za-z0-9_]*)\s*(?:=|\{)\s*(?:[A-Za-z_:]+\(\s*)*(?:[A-Za-z_][A-Za-z0-9_]*(?:\.|->))*(?:[A-Za-z_][A-Za-z0-9_]*(?:\.what\(\)|\.message\(\)|\.message\b|\.error\(\)(?:\.to_string\(\)|\.message\(\)|\.message\b|\.text\b)?)(?![.(\[]|->)|(?:error|err|message|msg|failure)\b(?![.(\[-])))");
const std::regex kPageMessageBinding(
    R"(\b(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=\s*(?:String\(\s*)?(?:getErrorMessage\(|failureText\(|(?:[A-Za-z_$][A-Za-z0-9_$]*\??\.)*(?:message|msg|errMsg|errorMessage)\b(?!\s*\??\.(?!(?:toLowerCase|toUpperCase|toLocaleLowerCase|trim|normalize)\())(?![(\[])|(?:error|err)\b(?!\s*[.?(\[])))");
// A table indexed by a failure's message.
const std::regex kCoreMessageIndex(
    R"(\.(find|at|count|contains)\(\s*[A-Za-z_][A-Za-z0-9_.()>-]*(\.what\(\)|\.message\(\)|\.message)\s*\)|\[\s*[A-Za-z_][A-Za-z0-9_.()>-]*(\.what\(\)|\.message\(\)|\.message)\s*\])");
const std::regex kPageMessageIndex(
    R"((\[|\.(get|has)\()\s*(getErrorMessage\([^)]*\)|failureText\([^)]*\)|([A-Za-z_$][A-Za-z0-9_$]*\??\.)*(message|msg|errMsg|errorMessage))\s*[\])])");
// An English sentence: two words or more, one of them in lower case (a code has neither).
const std::regex kSentence(R"(^[A-Za-z][A-Za-z']*( +[A-Za-z0-9'.,:;!?-]+)+$)");
const std::regex kLowerWord(R"((^|[^A-Za-z])[a-z]{2,})");
// The punctuation of a sentence in the user's language (a label has none), searched as text: a
// bracket of these in a regex would stand for their single bytes.
constexpr std::array<std::string_view, 5> kSentencePunctuation = {"，", "。", "！", "？", "；"};

struct Finding {
  Rule rule;
  int line;
  std::string text;
};

// One line read outside comments: its code with each literal's content blanked, the literals, and
// whether a block comment goes on past its end.
struct Lexed {
  std::string code;         // literals kept as their two quotes
  std::string uncommented;  // literals kept whole
  std::vector<std::string> literals;
  std::vector<std::size_t> literal_at;  // where each literal's two quotes stand in `code`
};

Lexed lex(const std::string& line, bool& in_block_comment) {
  Lexed out;
  for (std::size_t i = 0; i < line.size();) {
    if (in_block_comment) {
      auto end = line.find("*/", i);
      if (end == std::string::npos) return out;
      in_block_comment = false;
      i = end + 2;
      continue;
    }
    char c = line[i];
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '/') break;
    if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
      in_block_comment = true;
      i += 2;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      std::string literal;
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != c; ++j) {
        if (line[j] == '\\' && j + 1 < line.size()) ++j;
        literal += line[j];
      }
      out.literal_at.push_back(out.code.size());
      out.code += c;
      out.code += c;
      out.uncommented += line.substr(i, std::min(j + 1, line.size()) - i);
      out.literals.push_back(std::move(literal));
      i = j + 1;
      continue;
    }
    out.code += c;
    out.uncommented += c;
    ++i;
  }
  return out;
}

// The literal that a search call at `at` (the position after its opening parenthesis) is given, if
// its first argument is one.
std::optional<std::string> searched_literal(const std::string& line, std::size_t at) {
  while (at < line.size() && line[at] == ' ') ++at;
  if (line.compare(at, 2, "u8") == 0) at += 2;
  if (at >= line.size() || (line[at] != '"' && line[at] != '\'' && line[at] != '`')) return std::nullopt;
  bool block = false;
  auto lexed = lex(line.substr(at), block);
  if (lexed.literals.empty()) return std::nullopt;
  return lexed.literals.front();
}

bool words_or_status(const std::string& literal) {
  if (std::any_of(literal.begin(), literal.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return true;
  return std::regex_search(literal, kHttpStatus);
}

bool sentence(const std::string& literal) {
  return std::regex_search(literal, kSentence) && std::regex_search(literal, kLowerWord);
}

// Words a message is made of, as a table's key: an English sentence, or the user's language with a
// sentence's punctuation.
bool message_text(const std::string& literal) {
  return sentence(literal) || std::any_of(kSentencePunctuation.begin(), kSentencePunctuation.end(),
                                          [&](std::string_view p) { return literal.find(p) != std::string::npos; });
}

std::string trimmed_right(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

std::string trimmed_left(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Whether the literal whose quotes stand at `at` in `code` is compared, and with a failure's message.
struct Comparison {
  bool compared = false;
  bool with_message = false;
};

Comparison comparison_at(const std::string& code, std::size_t at, Language language) {
  static const std::regex op_before(R"((==|!=)=?$)");
  static const std::regex op_after(R"(^(==|!=)=?)");
  const std::regex& message_before = language == Language::Core ? kCoreMessageBefore : kPageMessageBefore;
  const std::regex& message_after = language == Language::Core ? kCoreMessageAfter : kPageMessageAfter;
  Comparison out;
  std::smatch m;
  const std::string before = trimmed_right(code.substr(0, at));
  if (std::regex_search(before, m, op_before)) {
    out.compared = true;
    out.with_message = std::regex_search(trimmed_right(before.substr(0, before.size() - m.length(0))), message_before);
  }
  const std::string after = trimmed_left(code.substr(at + 2));
  if (std::regex_search(after, m, op_after)) {
    out.compared = true;
    out.with_message = out.with_message || std::regex_search(after.substr(m.length(0)), message_after);
  }
  return out;
}

// Whether the literal whose quotes stand at `at` in `code` is the key of a table's entry: an object
// key (`{ 'k': v`, `, 'k': v`, `case 'k':`) on the page, a pair's first element (`{{"k", v}`,
// `[['k', v]`) in both languages.
bool table_key_at(const std::string& code, std::size_t at, Language language) {
  const std::string before = trimmed_right(code.substr(0, at));
  const std::string after = trimmed_left(code.substr(at + 2));
  if (language == Language::Page && after.starts_with(":") &&
      (before.empty() || before.ends_with("{") || before.ends_with(",") || before.ends_with("case")))
    return true;
  if (!after.starts_with(",") || before.empty() || (before.back() != '{' && before.back() != '[')) return false;
  const std::string outer = trimmed_right(before.substr(0, before.size() - 1));
  return outer.empty() || std::string_view("{[(,=").find(outer.back()) != std::string_view::npos;
}

// A search on `name` (a text search called on it; on the page also a pattern tested on it).
std::regex bound_search(const std::string& name, Language language) {
  const std::string escaped = std::regex_replace(name, std::regex(R"(\$)"), R"(\$&)");
  if (language == Language::Core)
    return std::regex(R"((^|[^A-Za-z0-9_.>]))" + escaped + R"(\s*\.(starts_with|ends_with|find|rfind|contains)\()");
  return std::regex(R"((^|[^A-Za-z0-9_$.]))" + escaped +
                    R"(\??\.(includes|startsWith|endsWith|indexOf|lastIndexOf|match|search)\(|\.test\(\s*)" + escaped +
                    R"(\s*\))");
}

std::vector<Finding> findings_in(const std::string& source, Language language) {
  const std::regex& message_search = language == Language::Core ? kCoreMessageSearch : kPageMessageSearch;
  const std::regex& search = language == Language::Core ? kCoreSearch : kPageSearch;
  static const std::regex catch_opens(R"(\bcatch\b\s*(\([^)]*\))?\s*\{)");
  std::vector<Finding> out;
  std::istringstream in(source);
  std::string line;
  bool in_block_comment = false;
  int depth = 0;
  std::vector<int> catch_depths;  // the depth inside each open catch block
  // Each name a failure's message was bound to in this file, with the search on it.
  std::map<std::string, std::regex> bound;
  for (int n = 1; std::getline(in, line); ++n) {
    Lexed lexed = lex(line, in_block_comment);
    const std::string& code = lexed.code;
    auto add = [&](Rule r) { out.push_back({r, n, line}); };
    const std::regex& binding = language == Language::Core ? kCoreMessageBinding : kPageMessageBinding;
    for (auto it = std::sregex_iterator(code.begin(), code.end(), binding); it != std::sregex_iterator(); ++it)
      bound.try_emplace((*it)[1].str(), bound_search((*it)[1].str(), language));
    const bool searched = std::regex_search(code, message_search);
    if (searched) add(Rule::MessageSearch);
    if (!searched && std::any_of(bound.begin(), bound.end(),
                                 [&](const auto& b) { return std::regex_search(code, b.second); }))
      add(Rule::BoundMessageSearch);
    if (!catch_depths.empty() && std::regex_search(code, search)) add(Rule::SearchInCatch);
    const std::string& kept = lexed.uncommented;
    for (auto it = std::sregex_iterator(kept.begin(), kept.end(), search); it != std::sregex_iterator(); ++it) {
      auto literal = searched_literal(kept, static_cast<std::size_t>(it->position(0) + it->length(0)));
      if (literal && words_or_status(*literal)) {
        add(Rule::WordsSearched);
        break;
      }
    }
    if (std::any_of(lexed.literals.begin(), lexed.literals.end(),
                    [](const std::string& l) { return std::regex_search(l, kBracketedCode); }))
      add(Rule::CodeInText);
    bool compared = false, keyed = false;
    for (std::size_t k = 0; k < lexed.literals.size(); ++k) {
      const std::string& literal = lexed.literals[k];
      auto c = comparison_at(code, lexed.literal_at[k], language);
      if (c.compared && ((c.with_message && words_or_status(literal)) || sentence(literal) ||
                         (c.with_message && literal.find(' ') != std::string::npos)))
        compared = true;
      if (message_text(literal) && table_key_at(code, lexed.literal_at[k], language)) keyed = true;
    }
    if (std::regex_search(code, language == Language::Core ? kCoreMessageIndex : kPageMessageIndex)) keyed = true;
    if (compared) add(Rule::MessageCompared);
    if (keyed) add(Rule::MessageKeyed);
    // Braces outside literals and comments; a catch block ends where its depth is left.
    std::smatch opened;
    std::size_t catch_brace = std::string::npos;
    if (std::regex_search(code, opened, catch_opens))
      catch_brace = static_cast<std::size_t>(opened.position(0) + opened.length(0) - 1);
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (code[i] == '{') {
        ++depth;
        if (i == catch_brace) catch_depths.push_back(depth);
      } else if (code[i] == '}') {
        while (!catch_depths.empty() && catch_depths.back() >= depth) catch_depths.pop_back();
        --depth;
      }
    }
  }
  return out;
}

struct Use {
  std::string file;
  Finding finding;
};

std::vector<Use> uses_under(const fs::path& root, const fs::path& folder, Language language,
                            const std::vector<std::string>& extensions) {
  std::vector<Use> out;
  for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.find(".test.") != std::string::npos) continue;
    if (std::find(extensions.begin(), extensions.end(), entry.path().extension().string()) == extensions.end()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    for (auto& f : findings_in(text.str(), language))
      out.push_back({fs::relative(entry.path(), root).generic_string(), std::move(f)});
  }
  return out;
}

std::vector<Rule> rules_of(const std::string& source, Language language) {
  std::vector<Rule> out;
  for (const auto& f : findings_in(source, language)) out.push_back(f.rule);
  return out;
}

TEST(ErrorText, NoFailureIsDecidedOnTheWordsOfItsMessage) {
  const fs::path root = source_dir();
  auto uses = uses_under(root, "src", Language::Core, {".cpp", ".hpp"});
  auto page = uses_under(root, "web/src", Language::Page, {".js", ".vue"});
  uses.insert(uses.end(), page.begin(), page.end());
  std::map<std::pair<std::string, Rule>, std::vector<Use>> by_file;
  for (auto& u : uses) by_file[{u.file, u.finding.rule}].push_back(u);
  for (const auto& [key, found] : by_file) {
    auto known = kKnown.find(key);
    const int allowed = known == kKnown.end() ? 0 : known->second;
    if (static_cast<int>(found.size()) <= allowed) continue;
    std::string lines;
    for (const auto& u : found) lines += "\n  " + u.file + ":" + std::to_string(u.finding.line) + ": " + u.finding.text;
    ADD_FAILURE() << rule_name(key.second) << ": decide on the failure's kind or reason code instead:" << lines;
  }
}

TEST(ErrorText, TheRulesSeeTheFormsTheyForbid) {
  using enum Rule;
  struct Case {
    const char* source;
    Language language;
    std::vector<Rule> rules;
  };
  for (const Case& c : std::vector<Case>{
           {"bool c = plain.error().starts_with(\"初始化解密器失败\");", Language::Core, {MessageSearch, WordsSearched}},
           {"if (error.find(marker) != std::string_view::npos) {", Language::Core, {MessageSearch}},
           {"if (r.error().to_string().find(\"x\") != npos)", Language::Core, {MessageSearch}},
           {"constexpr std::string_view kLimited = \"[RATE_LIMITED]恢复请求过于频繁\";", Language::Core, {CodeInText}},
           {"try {\n  run();\n} catch (const std::exception& e) {\n  if (std::string(e.what()).find(\"busy\")) {}\n}",
            Language::Core,
            {SearchInCatch}},
           {"if (getErrorMessage(e).includes('无效的用户 ID'))", Language::Page, {MessageSearch, WordsSearched}},
           {"failureText(e, '').indexOf('x')", Language::Page, {MessageSearch}},
           {"if (msg.includes('404') || msg.includes('过期')) {", Language::Page, {MessageSearch, WordsSearched}},
           {"if (problem.startsWith('加密密码')) ElMessage.warning(problem)", Language::Page, {WordsSearched}},
           {"} catch (e) {\n  const text = failureText(e, '恢复失败')\n  rateLimited.value = text.includes('[RATE_LIMITED]')\n}",
            Language::Page,
            {BoundMessageSearch, SearchInCatch, CodeInText}},
           {"} catch (e) {\n  if (/timeout/i.test(String(e))) retry()\n}", Language::Page, {SearchInCatch}},
           {"const LOGIN_ERRORS = {\n  INVALID_CODE: '验证码错误',\n  'No account found with this email': '该邮箱未注册',\n}",
            Language::Page,
            {MessageKeyed}},
           {"  case 'Invalid or expired verification code':", Language::Page, {MessageKeyed}},
           {"const kinds = new Map([['Invalid or expired verification code', 'X']])", Language::Page, {MessageKeyed}},
           {"return { '数据库未初始化，请先登录': 'open' }", Language::Page, {MessageKeyed}},
           {"const text = TEXTS[e?.message] || '失败'", Language::Page, {MessageKeyed}},
           {"if (msg === '网络错误') retry()", Language::Page, {MessageCompared}},
           {"if ('数据库未初始化' == getErrorMessage(e)) open()", Language::Page, {MessageCompared}},
           {"failure = event.message !== 'Script error.' ? a : b", Language::Page, {MessageCompared}},
           {"if (reply.detail === 'Request failed') retry()", Language::Page, {MessageCompared}},
           {"if (r.error() == \"database is locked\") retry();", Language::Core, {MessageCompared}},
           {"if (\"未找到\" != e.message) return;", Language::Core, {MessageCompared}},
           {"const std::map<std::string, Kind> kKinds = {{\"database is locked\", Kind::Busy}};", Language::Core, {MessageKeyed}},
           {"auto it = kKinds.find(e.message);", Language::Core, {MessageKeyed}},
           {"Kind k = kKinds.at(r.error().message());", Language::Core, {MessageKeyed}},
           // A message bound to another name first, then searched there.
           {"const lower = String(message ?? '').toLowerCase()\nif (lower.includes('network')) return x\n"
            "if (lower.includes('timeout')) return y",
            Language::Page,
            {BoundMessageSearch, BoundMessageSearch}},
           {"const text = getErrorMessage(e).trim(); if (/busy/.test(text)) retry()", Language::Page, {BoundMessageSearch}},
           {"let why = err\nreturn why?.startsWith('x')", Language::Page, {BoundMessageSearch}},
           {"const std::string text = to_lower(r.error().message);\nif (text.find(\"locked\") != npos) retry();",
            Language::Core,
            {BoundMessageSearch}},
           {"auto what = std::string(e.what());\nbool busy = what.contains(\"busy\");", Language::Core, {BoundMessageSearch}},
       }) {
    EXPECT_EQ(rules_of(c.source, c.language), c.rules) << c.source;
  }
  // What reads a kind, a reason or a path, and searches after a catch block has closed, is none of them.
  for (const Case& c : std::vector<Case>{
           {"if (e.kind == OpenError::Kind::Damaged)", Language::Core, {}},
           {"if (auto slash = name.find('/'); slash != npos)", Language::Core, {}},
           {"log::info(kLog, \"[CVDB] 数据库已加密: {}\", path);  // [NOT_A_CODE]", Language::Core, {}},
           {"if (parseAppError(e).reason === FAILURE_REASONS.RATE_LIMITED) return", Language::Page, {}},
           {"try {\n  a()\n} catch {\n  b()\n}\nif (url.startsWith('/local-file/')) c()", Language::Page, {}},
           {"const f = filters: [BACKUP_FILTER], title: '选择 [QVX] 文件'", Language::Page, {}},
           // Codes, stored display texts and labels are compared and keyed as they are.
           {"if (body?.code === 'ACCOUNT_DISABLED' || err.code !== 'ECONNRESET') stop()", Language::Page, {}},
           {"if (row.role === '管理员' && message === '') tag()", Language::Page, {}},
           {"const FUNNEL = { 已建工单: 'x', '名下客户': 'y', 'Content-Type': 'z' }", Language::Page, {}},
           {"const hint = wide ? 'Some words to read' : 'x'", Language::Page, {}},
           {"const n = TEXTS[e.code] ?? counts.get(message.length)", Language::Page, {}},
           {"if (st->get_text(0) == \"管理员\" || kind == \"busy\") return;", Language::Core, {}},
           {"first_too_long({{\"文字内容\", text, kChars}, {\"当前档案\", current, kChars}})", Language::Core, {}},
           {"return std::unexpected(TransportError{\"request stopped before it was sent\", false});", Language::Core, {}},
           // A name bound to something else than the message itself, or to the message and never searched.
           {"const text = msg.content\nif (text.includes('x')) a()", Language::Page, {}},
           {"const n = message.length\nconst lower = message.toLowerCase()\nshow(lower)", Language::Page, {}},
           {"const name = row.name\nif (name.startsWith('x')) a()", Language::Page, {}},
           {"auto text = e.message();\nauto slash = path.find('/');", Language::Core, {}},
           {"auto kind = r.error().kind;\nif (kind.find(x)) a();", Language::Core, {}},
       }) {
    EXPECT_EQ(rules_of(c.source, c.language), c.rules) << c.source;
  }
}

}  // namespace
}  // namespace corvalen::test
