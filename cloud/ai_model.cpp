/*
 * Answers a chat-completions request by fixed rules: the opening of the system prompt selects a
 * kind, and the routine for that kind builds the reply text from pattern and keyword matches on
 * the prompts. Control enters at builtin_model_reply, which extracts both texts, classifies them
 * and hands over to answer_for. The pair kinds share one path: the text is cut into two blocks,
 * each block is read into a Party, and the score and the phrases are computed from the two.
 * Nothing is carried from one call to the next; the statics are compiled patterns and constant
 * tables.
 */
#include "ai_model.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "models/client_profile_schema.hpp"
#include "models/sheet_headers.hpp"
#include "utils/crypto.hpp"
#include "utils/image.hpp"
#include "utils/text.hpp"
#include "utils/json_text.hpp"

namespace cloud {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace text = corvalen::text;

enum class Kind { Profile, HeaderMapping, Avatar, DeepMatch, DeepAnalysis, BatchScore, Commentary, Progress, Other };

// Each prompt kind by the opening of its system prompt.
struct KindOpening {
  std::string_view opening;
  Kind kind;
};
// No opening here is a prefix of another, so the order of the rows does not matter. A new row that
// begins like an existing one must come before it if it is the longer, because the first match
// wins.
constexpr KindOpening kKinds[] = {
    {"你是一个经验丰富的线下婚介所（红娘）专业档案录入专家", Kind::Profile},
    {"Excel列名映射专家", Kind::HeaderMapping},
    {"专业婚介红娘审核头像", Kind::Avatar},
    {"专业婚介红娘。返回JSON：{\"score\"", Kind::DeepMatch},
    {"你是一位资深的线下金牌红娘", Kind::DeepAnalysis},
    {"你是一个顶级的资深红娘。请根据发起方的个人资料与择偶要求", Kind::BatchScore},
    {"资深红娘。根据双方资料撰写约200字匹配精析", Kind::Commentary},
    {"你是一位顶级的资深情感导师", Kind::Progress},
};

// The match is on exact bytes from the very start of the prompt, so even a leading space makes it
// Other, which gets the generic reply at the end of answer_for.
Kind kind_of(std::string_view system) {
  for (const auto& k : kKinds)
    if (system.starts_with(k.opening)) return k.kind;
  return Kind::Other;
}

// The returned pointer refers into `request`, which must outlive it. It is null when "messages" is
// missing, is not an array, or holds no object with that role.
const json* first_message(const json& request, std::string_view role) {
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return nullptr;
  for (const auto& m : *messages) {
    if (!m.is_object()) continue;
    auto r = m.find("role");
    if (r != m.end() && r->is_string() && *r == role) return &m;
  }
  return nullptr;
}

// Takes the null that first_message may return, so callers can chain the two without a check.
// Plain string content is returned as it is; for an array the text parts are joined and other
// parts, such as images, are passed over.
std::string content_text(const json* message) {
  if (!message) return "";
  auto content = message->find("content");
  if (content == message->end()) return "";
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (content->is_array()) {
    for (const auto& part : *content) {
      if (!part.is_object() || part.value("type", "") != "text") continue;
      auto t = part.find("text");
      if (t == part.end() || !t->is_string()) continue;
      // The newline goes in only once something has been collected, so an empty first part leaves
      // no blank line at the start.
      if (!out.empty()) out += "\n";
      out += t->get<std::string>();
    }
  }
  return out;
}

// The image addresses of the request's user messages, in order.
std::vector<std::string> image_urls(const json& request) {
  std::vector<std::string> urls;
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return urls;
  for (const auto& m : *messages) {
    // For a non-object message the iterator is only a placeholder; the next line tests is_object()
    // first and skips the message before `content` is dereferenced.
    auto content = m.is_object() ? m.find("content") : m.end();
    if (!m.is_object() || content == m.end() || !content->is_array()) continue;
    for (const auto& part : *content) {
      if (!part.is_object() || part.value("type", "") != "image_url") continue;
      auto image = part.find("image_url");
      if (image == part.end() || !image->is_object()) continue;
      auto url = image->find("url");
      if (url != image->end() && url->is_string()) urls.push_back(url->get<std::string>());
    }
  }
  return urls;
}

// 32-bit FNV-1a. Unlike std::hash its result is fixed by the algorithm, so the same seed gives the
// same score in every run and build. Bytes are read as unsigned so that UTF-8 bytes above 127 are
// not sign-extended.
std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

int current_year() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// `re` needs at least one capturing group, and the match may start anywhere in the text. An empty
// capture still counts as found: "城市：，" gives "" rather than nullopt, which is why party_in passes
// its results through known().
std::optional<std::string> capture(std::string_view text, const RE2& re) {
  std::string out;
  if (RE2::PartialMatch(text, re, &out)) return out;
  return std::nullopt;
}

// ---- profile extraction ----

std::optional<std::string> name_in(std::string_view t) {
  // RE2 reads the text as UTF-8, so the limit of 10 counts characters, not bytes. "姓名：王芳，女" stops
  // at the comma and gives 王芳.
  static const RE2 kLabel(R"((?:姓名|名字|称呼)\s*[：:]\s*([^\s，,。；;：:、]{1,10}))");
  static const RE2 kIntro(R"(我叫([^\s，,。；;、]{2,4}))");
  // Accepts an unlabelled name only at the start of the text and only with the gender right after
  // it: "张伟，男，30岁" gives 张伟, while other opening words are not taken for a name.
  static const RE2 kLead(R"(^\s*(\p{Han}{2,4})[，,、\s]+(?:男|女))");
  for (const RE2* re : {&kLabel, &kIntro, &kLead})
    if (auto v = capture(t, *re)) return v;
  return std::nullopt;
}

// Tries the clues from the most to the least explicit: a labelled gender, a lone 男 or 女, a form of
// address, then a pronoun. In the last two steps the female words are tested first, so a text with
// both 她 and 他 reads as female.
std::optional<std::string> gender_in(std::string_view t) {
  static const RE2 kLabel(R"(性别\s*[：:]?\s*(男|女))");
  // The character must stand between separators or at an edge of the text, so "李娜，女，28岁" matches
  // while the 男 in 男朋友 does not.
  static const RE2 kWord(R"((?:^|[\s，,。；;、（(])(男|女)(?:[\s，,。；;、）)]|$))");
  auto word = capture(t, kLabel);
  if (!word) word = capture(t, kWord);
  if (word) return *word == "女" ? "female" : "male";
  for (std::string_view w : {"女士", "女生", "女孩"})
    if (t.find(w) != std::string_view::npos) return "female";
  for (std::string_view w : {"先生", "男士", "男生", "男孩"})
    if (t.find(w) != std::string_view::npos) return "male";
  // Last, how the text refers to the client.
  if (t.find("她") != std::string_view::npos) return "female";
  if (t.find("他") != std::string_view::npos) return "male";
  return std::nullopt;
}

// Tries a full date, then a birth year, then an age, and fills the unknown month and day with 01.
// "1992年3月5日" gives 1992-03-05 and "1990年生" gives 1990-01-01.
std::optional<std::string> birth_date_in(std::string_view t) {
  static const RE2 kFull(R"(((?:19|20)\d{2})\s*[-年/.]\s*(\d{1,2})\s*[-月/.]\s*(\d{1,2}))");
  static const RE2 kYear(R"(((?:19|20)\d{2})\s*年(?:生|出生))");
  static const RE2 kAge(R"((\d{2})\s*岁)");
  std::string y, m, d;
  if (RE2::PartialMatch(t, kFull, &y, &m, &d)) {
    int month = std::stoi(m), day = std::stoi(d);
    // An out-of-range month or day does not end the search; the text goes on to the year and age
    // patterns.
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31) return fmt::format("{}-{:02}-{:02}", y, month, day);
  }
  // An age of 30 read in 2024 gives 1994-01-01, so the result for the same text moves on with the
  // calendar year.
  if (RE2::PartialMatch(t, kYear, &y)) return y + "-01-01";
  // Only an age: the year it gives, as the extraction prompt asks.
  if (RE2::PartialMatch(t, kAge, &y)) return fmt::format("{}-01-01", current_year() - std::stoi(y));
  return std::nullopt;
}

// The result is in centimetres. The first two patterns accept 100 to 249; the metre forms cover 1
// metre and a fraction only.
std::optional<int> height_in(std::string_view t) {
  static const RE2 kLabel(R"(身高\s*[：:]?\s*(1\d{2}|2[0-4]\d))");
  static const RE2 kUnit(R"((1\d{2}|2[0-4]\d)\s*(?:cm|CM|厘米|公分))");
  static const RE2 kMeters(R"(1[.．](\d{1,2})\s*(?:米|m|M))");
  static const RE2 kChinese(R"(1米(\d{1,2}))");
  if (auto v = capture(t, kLabel)) return std::stoi(*v);
  if (auto v = capture(t, kUnit)) return std::stoi(*v);
  for (const RE2* re : {&kMeters, &kChinese}) {
    // One digit after the metre means tenths, two mean centimetres: "1.7米" gives 170 and "1.75米"
    // gives 175. The test is on the length of the text, not its value, so "1.05米" gives 105 and
    // not 150.
    if (auto v = capture(t, *re)) return 100 + (v->size() == 1 ? std::stoi(*v) * 10 : std::stoi(*v));
  }
  return std::nullopt;
}

std::optional<std::string> city_in(std::string_view t) {
  static const RE2 kLabel(R"((?:现居|居住地|所在城市|城市|现住|常住|坐标|工作地)\s*[：:]?\s*(\p{Han}{2,10}))");
  if (auto v = capture(t, kLabel)) {
    // Cuts a district off after the city: "现居杭州市西湖区" captures 杭州市西湖区 and keeps 杭州. The offset is
    // in bytes but falls on the start of a character, so the string stays valid UTF-8. With no 市
    // the whole run of characters is returned.
    std::size_t shi = v->find("市");
    if (shi != std::string::npos && shi > 0) v->resize(shi);
    return v;
  }
  static constexpr std::string_view kCities[] = {
      "北京", "上海", "广州", "深圳", "杭州", "南京", "苏州", "成都", "重庆", "武汉", "西安", "天津",
      "长沙", "郑州", "青岛", "厦门", "宁波", "合肥", "济南", "福州", "昆明", "大连", "沈阳", "哈尔滨",
      "长春", "石家庄", "太原", "南昌", "南宁", "贵阳", "兰州", "海口", "无锡", "佛山", "东莞", "珠海"};
  // Without a label, the city named earliest in the text wins, not the first in the table:
  // "在成都工作，常去上海" gives 成都. `at` starts at npos, the largest value, so a city that is absent (also
  // npos) never passes the comparison.
  std::optional<std::string> first;
  std::size_t at = std::string_view::npos;
  for (auto c : kCities) {
    std::size_t p = t.find(c);
    if (p < at) {
      at = p;
      first = std::string(c);
    }
  }
  return first;
}

std::optional<std::string> phone_in(std::string_view t) {
  // A non-digit or an edge of the text is required on both sides, so eleven digits inside a longer
  // number are not taken for a phone.
  static const RE2 kPhone(R"((?:^|[^0-9])(1[3-9]\d{9})(?:[^0-9]|$))");
  return capture(t, kPhone);
}

// An explicit ID (a letter followed by 5 to 19 more characters) comes first. Otherwise a remark
// that the WeChat is the same as the mobile number gives `phone`, so the caller has to run
// phone_in beforehand.
std::optional<std::string> wechat_in(std::string_view t, const std::optional<std::string>& phone) {
  static const RE2 kWechat(R"((?:微信号?|[Vv][Xx]|[Ww][Xx])\s*[：:]?\s*([A-Za-z][-_A-Za-z0-9]{5,19}))");
  if (auto v = capture(t, kWechat)) return v;
  if (phone && (t.find("微信同手机") != std::string_view::npos || t.find("微信同号") != std::string_view::npos))
    return phone;
  return std::nullopt;
}

ordered_json extract_profile(std::string_view t, bool incremental) {
  ordered_json found = ordered_json::object();
  if (auto v = name_in(t)) found["name"] = *v;
  if (auto v = gender_in(t)) found["gender"] = *v;
  if (auto v = birth_date_in(t)) found["birthDate"] = *v;
  if (auto v = height_in(t)) found["height"] = *v;
  if (auto v = city_in(t)) found["currentResidence"] = *v;
  auto phone = phone_in(t);
  if (phone) found["phone"] = *phone;
  if (auto v = wechat_in(t, phone)) found["wechat"] = *v;
  // An incremental update names only what the text tells; a new profile names every field.
  if (incremental) return found;
  // Walks the schema's properties, so the reply has exactly its fields in its order, with null for
  // those the text does not tell. A key in `found` that the schema lacks would be dropped here
  // without notice.
  ordered_json all = ordered_json::object();
  auto schema = ordered_json::parse(corvalen::models::client_profile_schema_text());
  for (const auto& [name, unused] : schema.at("properties").items())
    all[name] = found.contains(name) ? found[name] : ordered_json(nullptr);
  return all;
}

// ---- header mapping ----

std::vector<std::string> split(std::string_view s, std::string_view separator) {
  // Empty pieces are kept: "a,,b" gives three entries and an empty input gives one empty entry, so
  // callers must skip blanks themselves. `separator` must not be empty, since the loop advances by
  // what it finds.
  std::vector<std::string> out;
  for (;;) {
    std::size_t p = s.find(separator);
    out.emplace_back(text::trim(s.substr(0, p)));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + separator.size());
  }
}

// Returns the rest of the label's own line, so a list that continues on the next line is not read.
// A missing label gives "", which split turns into one blank entry.
std::string line_after(std::string_view t, std::string_view label) {
  std::size_t p = t.find(label);
  if (p == std::string_view::npos) return "";
  std::string_view rest = t.substr(p + label.size());
  return std::string(rest.substr(0, rest.find('\n')));
}

// Changes only A to Z and does not depend on the locale, so the bytes of Chinese titles pass
// through untouched.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Reads the allowed fields from the system prompt and the column titles from the user prompt, then
// tries each title three ways: as a field name ignoring case, by the shared header table, and by
// the word list. A title that fits none is left out of the mapping.
ordered_json map_headers(std::string_view system, std::string_view user) {
  std::vector<std::string> fields = split(line_after(system, "系统字段："), ",");
  // Column titles that name a field, by the words such titles usually hold; the more specific
  // words come first so that "择偶身高" is not read as "身高".
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"择偶年龄下限", "mateAgeMin"}, {"最小年龄", "mateAgeMin"},   {"年龄下限", "mateAgeMin"},
      {"择偶年龄上限", "mateAgeMax"}, {"最大年龄", "mateAgeMax"},   {"年龄上限", "mateAgeMax"},
      {"择偶身高", "mateHeightMin"},  {"身高要求", "mateHeightMin"}, {"择偶学历", "mateEducation"},
      {"学历要求", "mateEducation"},  {"择偶要求", "coreRequirements"}, {"要求", "coreRequirements"},
      {"姓名", "name"},               {"名字", "name"},             {"称呼", "name"},
      {"性别", "gender"},             {"出生", "birthDate"},        {"生日", "birthDate"},
      {"身高", "height"},             {"体重", "weight"},           {"籍贯", "nativePlace"},
      {"老家", "nativePlace"},        {"户籍", "nativePlace"},      {"现居", "currentResidence"},
      {"居住", "currentResidence"},   {"城市", "currentResidence"}, {"学历", "highestEducation"},
      {"职业", "occupation"},         {"工作", "occupation"},       {"收入", "annualIncome"},
      {"年薪", "annualIncome"},       {"婚姻", "maritalStatus"},    {"婚史", "maritalStatus"},
      {"子女", "hasChildren"},        {"孩子", "hasChildren"},      {"房", "hasHouse"},
      {"车", "hasCar"},               {"在编", "isStateEmployee"},  {"编制", "isStateEmployee"},
      {"体制", "isStateEmployee"},    {"手机", "phone"},            {"电话", "phone"},
      {"微信", "wechat"},             {"介绍", "selfIntro"},        {"简介", "selfIntro"},
      // The same words in Traditional characters, where they differ.
      {"擇偶年齡下限", "mateAgeMin"}, {"擇偶年齡上限", "mateAgeMax"}, {"擇偶身高", "mateHeightMin"},
      {"擇偶學歷", "mateEducation"},  {"擇偶要求", "coreRequirements"}, {"性別", "gender"},
      {"體重", "weight"},             {"籍貫", "nativePlace"},      {"戶籍", "nativePlace"},
      {"現居", "currentResidence"},   {"學歷", "highestEducation"}, {"職業", "occupation"},
      {"車", "hasCar"},               {"在編", "isStateEmployee"},  {"編制", "isStateEmployee"},
      {"體制", "isStateEmployee"},    {"手機", "phone"},            {"電話", "phone"},
      {"介紹", "selfIntro"},          {"簡介", "selfIntro"},
  };
  // The import calls the highest education "education"; the prompt offers it by its schema name.
  auto system_field = [](std::string_view f) { return f == "education" ? std::string_view("highestEducation") : f; };
  // Checked on every path that does not take the field straight from `fields`, so the mapping
  // never names a field the prompt did not list.
  auto offered = [&](std::string_view f) { return std::find(fields.begin(), fields.end(), f) != fields.end(); };
  ordered_json mapping = ordered_json::object();
  for (const auto& title : split(line_after(user, "列名："), "、")) {
    if (title.empty()) continue;
    std::optional<std::string> field;
    for (const auto& f : fields)
      if (!f.empty() && ascii_lower(f) == ascii_lower(title)) field = f;
    // A title the page's own table knows (Simplified, Traditional or English) maps as the page's
    // fallback maps it, where the prompt offers that field.
    if (auto known = corvalen::models::sheet_header_field(title); !field && known && offered(system_field(*known)))
      field = std::string(system_field(*known));
    // The first word in table order that occurs in the title and whose field is offered wins. If
    // the earlier steps found nothing, "择偶身高要求" gives mateHeightMin; where the prompt does not
    // offer that field, the search goes on to 要求 and coreRequirements.
    for (const auto& [word, f] : kWords) {
      if (field) break;
      if (title.find(word) != std::string::npos && offered(f)) field = std::string(f);
    }
    if (field) mapping[title] = *field;
  }
  return mapping;
}

// ---- avatar ----

ordered_json judge_avatar(const json& request) {
  static constexpr std::string_view kLooks[] = {
      "正面半身照，面部清晰，笑容自然亲和，着装整洁得体，整体形象干净大方，给人踏实可靠的印象。",
      "光线柔和的生活照，五官端正，神态放松，穿搭简约有品位，气质温和，容易让人产生亲近感。",
      "构图端正的证件风格照片，精神饱满，发型利落，衣着正式，显得稳重自信、积极向上。",
      "户外自然光下的照片，表情开朗，眼神明亮，衣着休闲清爽，整体给人阳光活泼、热爱生活的感觉。",
  };
  // Only the first image is judged.
  auto urls = image_urls(request);
  std::optional<PictureFacts> picture;
  if (!urls.empty()) picture = data_url_picture(urls.front());
  // Covers a request without an image, an address that is not a data address, and data that does
  // not decode. These get a null description, whereas a picture that is merely too small gets an
  // explanation.
  if (!picture || !picture->width) return {{"isRealPerson", false}, {"appearanceDescription", nullptr}};
  // The height may be dereferenced after a check of the width alone because data_url_picture sets
  // both or neither. The shorter side decides: 600x63 is refused, 64x64 passes.
  if (std::min(*picture->width, *picture->height) < 64)
    return {{"isRealPerson", false}, {"appearanceDescription", "图片尺寸过小，无法辨认人物面貌，建议上传清晰的正面照片。"}};
  // The text depends only on the size, so the same picture always gets the same one: 500x333 gives
  // 15833, and 15833 % 4 = 1 picks the second.
  std::size_t pick = static_cast<std::size_t>(*picture->width * 31 + *picture->height) % std::size(kLooks);
  return {{"isRealPerson", true}, {"appearanceDescription", kLooks[pick]}};
}

// ---- pairs ----

struct Party {
  std::string title;  // the masked form of address
  std::string gender;
  std::optional<int> age;
  std::string city;
  std::string education;
};

// Turns the placeholders 未知 and 无 into an empty string, which pair_score and the phrases treat as
// missing. Otherwise two clients of unknown city would count as living in the same one.
std::string known(std::optional<std::string> v) {
  if (!v) return "";
  std::string s(text::trim(*v));
  return s == "未知" || s == "无" ? "" : s;
}

Party party_in(std::string_view block) {
  static const RE2 kTitle(R"(称谓：([^，,\n]*))");
  static const RE2 kGender(R"(性别：([^，,\n]*))");
  static const RE2 kAge(R"(年龄：(\d+))");
  static const RE2 kCity(R"(城市：([^，,\n]*))");
  static const RE2 kEducation(R"(学历：([^，,\n]*))");
  Party p;
  p.title = known(capture(block, kTitle));
  if (p.title.empty()) p.title = "这位客户";
  p.gender = known(capture(block, kGender));
  // At most three digits are kept, so std::stoi cannot overflow on a long run of digits.
  if (auto a = capture(block, kAge)) p.age = std::stoi(a->substr(0, 3));
  p.city = known(capture(block, kCity));
  p.education = known(capture(block, kEducation));
  return p;
}

// The two parties of a pair text: the block after `first` up to `second`, and the block after it.
std::pair<Party, Party> parties_in(std::string_view t, std::string_view first, std::string_view second) {
  // Each block starts at its own heading. A heading that is not found gives an empty block, and
  // party_in turns that into a Party with no facts rather than an error.
  std::size_t a = t.find(first);
  // The search starts from the first heading, so an earlier mention of the second one is not taken
  // for the start of its block.
  std::size_t b = t.find(second, a == std::string_view::npos ? 0 : a);
  std::string_view one = a == std::string_view::npos ? std::string_view() : t.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a);
  std::string_view two = b == std::string_view::npos ? std::string_view() : t.substr(b);
  return {party_in(one), party_in(two)};
}

// The jitter seed of a pair's match score: the two parties' own facts, so that the batch score, the
// deep match and the deep analysis of one pair agree whatever the prompt around them says.
std::string pair_seed(const Party& a, const Party& b) {
  // An unknown age counts as 0 and the title is left out, so a different form of address does not
  // change the score. The order of the parties does matter: swapping them gives another seed and
  // may shift the score by a few points.
  return fmt::format("{}|{}|{}|{}~{}|{}|{}|{}", a.gender, a.age.value_or(0), a.city, a.education, b.gender,
                     b.age.value_or(0), b.city, b.education);
}

// Starts at 62 and adjusts only for facts known on both sides. Opposite genders (+6), the same
// city (+12), ages 30 and 28 (+10) and equal education (+4) give 94 before the jitter. The lowest
// possible sum is 62 - 12 - 4 - 8 = 38.
int pair_score(const Party& a, const Party& b, std::string_view seed) {
  int s = 62;
  if (!a.gender.empty() && !b.gender.empty()) s += a.gender != b.gender ? 6 : -12;
  if (!a.city.empty() && !b.city.empty()) s += a.city == b.city ? 12 : -4;
  if (a.age && b.age) {
    int gap = std::abs(*a.age - *b.age);
    // A gap of 7 to 10 years neither adds nor takes away.
    s += gap <= 3 ? 10 : gap <= 6 ? 5 : gap > 10 ? -8 : 0;
  }
  if (!a.education.empty() && a.education == b.education) s += 4;
  // Adds 0 to 8 points, so the best pair could reach 102; the clamp below brings that back to 100.
  s += static_cast<int>(fnv1a(seed) % 9);
  return std::clamp(s, 0, 100);
}

std::string city_phrase(const Party& a, const Party& b) {
  if (!a.city.empty() && a.city == b.city) return fmt::format("双方同在{}，见面和日常相处的成本都很低", a.city);
  if (!a.city.empty() && !b.city.empty())
    return fmt::format("双方分别在{}和{}，需要尽早沟通将来在哪座城市安家", a.city, b.city);
  return "双方所在城市信息不全，建议先确认彼此的生活半径";
}

// The limits of 3 and 6 years are those of pair_score; change them together, or the wording will
// no longer fit the score.
std::string age_phrase(const Party& a, const Party& b) {
  if (!a.age || !b.age) return "年龄信息不全，可在初次沟通时自然了解";
  int gap = std::abs(*a.age - *b.age);
  if (gap <= 3) return fmt::format("年龄相差{}岁，人生阶段相近", gap);
  if (gap <= 6) return fmt::format("年龄相差{}岁，差距在常见范围内", gap);
  return fmt::format("年龄相差{}岁，需要留意彼此对家庭节奏的期待", gap);
}

// Brings its own leading "；" and is empty when either education is unknown, so callers append it
// directly after the age phrase.
std::string education_phrase(const Party& a, const Party& b) {
  if (!a.education.empty() && a.education == b.education) return fmt::format("；学历同为{}，交流话题容易契合", a.education);
  if (!a.education.empty() && !b.education.empty())
    return fmt::format("；学历分别为{}和{}，可以多聊彼此的工作与兴趣", a.education, b.education);
  return "";
}

// A pair with no known facts scores 62 to 70, so it falls into one of the two lower verdicts and
// never into the top one.
std::string verdict(int score) {
  if (score >= 80) return "属于值得优先推进的组合";
  if (score >= 65) return "有较好的发展基础";
  return "建议先线上了解再决定是否见面";
}

std::string pair_analysis(const Party& a, const Party& b, int score) {
  return fmt::format(
      "{}与{}：{}；{}{}。综合来看契合度为{}分，{}。潜在隐患在于双方的消费观与家庭分工尚未明确，建议首次见面时多聊日常安排与长期规划，"
      "观察彼此是否愿意为对方调整节奏。",
      a.title, b.title, city_phrase(a, b), age_phrase(a, b), education_phrase(a, b), score, verdict(score));
}

std::string short_city(const Party& b) { return b.city.empty() ? "为人踏实靠谱" : fmt::format("现居{}", b.city); }

std::string pitch_script(const Party& a, const Party& b) {
  return fmt::format(
      "{}您好！今天给您精心挑选了一位{}，{}。我接触下来觉得对方为人真诚、沟通顺畅，和您的择偶期待很贴合。"
      "机会难得，我先帮你们约个时间线上聊一聊，感觉合适再安排见面，您看这周哪天方便？",
      a.title, b.title, short_city(b));
}

// Returns plain prose and no score, unlike the other pair kinds, whose replies are JSON.
std::string commentary(const Party& a, const Party& b) {
  std::string topic = !a.city.empty() && a.city == b.city ? a.city + "本地的好去处" : "旅行和周末安排";
  return fmt::format(
      "核心契合点：{}，{}{}。潜在磨合点：双方对婚后生活节奏、消费习惯和家庭分工的期待尚未对齐，需要在相处中慢慢磨合。"
      "沟通切入点：可以从{}聊起，例如“最近周末一般怎么安排？有没有特别想去的地方？”，用轻松的话题拉近距离，再自然过渡到对未来生活的设想。",
      city_phrase(a, b), age_phrase(a, b), education_phrase(a, b), topic);
}

ordered_json batch_scores(std::string_view user) {
  // Only the initiator is described in labelled text; the candidates follow as a JSON array and
  // are read below, so the second Party goes unused.
  auto [initiator, unused] = parties_in(user, "【发起方信息】", "【候选人列表");
  ordered_json scores = ordered_json::array();
  std::size_t heading = user.find("【候选人列表");
  if (heading == std::string_view::npos) return scores;
  std::string_view rest = user.substr(heading);
  // Takes everything from the first "[" after the heading to the last "]". The heading's own 【 is
  // a different character and does not count as the opening bracket.
  std::size_t open = rest.find('[');
  std::size_t close = rest.rfind(']');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return scores;
  auto candidates = corvalen::json_text::parse_or_discarded(rest.substr(open, close - open + 1));
  // Text that does not yield an array gives an empty score list, not an error.
  if (!candidates.is_array()) return scores;
  for (const auto& c : candidates) {
    if (!c.is_object()) continue;
    auto id = c.find("candidateId");
    if (id == c.end() || !id->is_number_integer()) continue;
    Party p;
    auto str = [&](const char* k) { return c.contains(k) && c[k].is_string() ? known(c[k].get<std::string>()) : ""; };
    p.gender = str("gender");
    // The initiator's gender is 男 or 女 and pair_score compares the strings, so an untranslated
    // "male" would differ from 男 and earn the bonus for opposite genders.
    if (p.gender == "male") p.gender = "男";
    if (p.gender == "female") p.gender = "女";
    p.city = str("currentResidence");
    p.education = str("education").empty() ? str("highestEducation") : str("education");
    // The age may be a positive integer or a string of one to three digits: "32" is read, "32岁" is
    // ignored. The length limit also keeps std::stoi within range.
    if (c.contains("age") && c["age"].is_number_integer() && c["age"].get<int>() > 0) p.age = c["age"].get<int>();
    else if (auto a = str("age"); !a.empty() && a.size() < 4 && std::all_of(a.begin(), a.end(), [](unsigned char ch) { return ch >= '0' && ch <= '9'; })) p.age = std::stoi(a);
    // The ID is returned as it came. The seed is the one the deep match uses, so equal facts give
    // equal scores in both.
    scores.push_back({{"candidateId", *id}, {"score", pair_score(initiator, p, pair_seed(initiator, p))}});
  }
  return scores;
}

// The questions the progress analysis asks when the user typed nothing: no news of the pair.
constexpr std::string_view kProgressDefaultQuestions[] = {
    "请根据双方档案和历史进展给出当前感情阶段诊断。",
    "请分析以上聊天截图中的互动进展，结合双方档案给出感情诊断。",
};

ordered_json progress_reading(std::string_view system, std::string_view user, std::size_t screenshots) {
  // A canned question is cleared so that it is not quoted back as the pair's latest progress. Only
  // an exact match counts; a question with words added to it is kept.
  for (std::string_view question : kProgressDefaultQuestions)
    if (user == question) user = {};
  auto [a, b] = parties_in(system, "【发起方档案】", "【目标方档案】");
  // The seed ends before the timeline, so new history entries do not move the base score; without
  // that heading the whole prompt is used. As this is not pair_seed, the jitter may differ from
  // that in the pair's match score.
  int base = pair_score(a, b, system.substr(0, system.find("【历史交往时间线】")));
  // Each word counts once however often it occurs: "主动约我见面" holds 见面, 约 and 主动 and gives +9, and a
  // 没回 in the same text would bring it down to +5.
  int warmth = 0;
  for (std::string_view w : {"见面", "约", "喜欢", "开心", "好感", "同意", "聊得来", "期待", "主动"})
    if (user.find(w) != std::string_view::npos) warmth += 3;
  for (std::string_view w : {"忙", "算了", "不合适", "冷淡", "拉黑", "拒绝", "没回", "不回"})
    if (user.find(w) != std::string_view::npos) warmth -= 4;
  // Limits one message to moving the new score by 15 points either way.
  warmth = std::clamp(warmth, -15, 15);
  std::string said(text::trim(user));
  std::replace(said.begin(), said.end(), '\n', ' ');
  // Shortened by characters and not by bytes: half a UTF-8 character would make dump() throw when
  // the reply is serialised.
  if (text::char_count(said) > 40) said = std::string(text::first_chars(said, 40)) + "……";
  std::string advice =
      warmth > 0 ? "互动温度正在上升，双方都愿意投入时间。建议趁热打铁，安排一次轻松的线下见面，地点选在安静、方便聊天的地方，"
                   "见面时多倾听对方的想法，避免过早谈论彩礼、房产等敏感话题，让好感自然积累。"
      : warmth < 0 ? "互动出现降温信号，可能是节奏过快或沟通方式不合拍。建议暂缓频繁联系，先了解对方近期的工作与心情，"
                     "换成对方感兴趣的轻松话题重新破冰，必要时由红娘从中沟通双方的真实顾虑。"
                   : "互动处于平稳期，双方保持着礼貌的联系。建议找一个共同兴趣作为突破口，例如美食或周末活动，"
                     "适当增加语音或视频交流，让了解从文字走向更立体的相处。";
  // There are only two scripts, so neutral warmth shares the friendly one, although the advice
  // above has a text of its own for it.
  std::string script = warmth < 0 ? "最近是不是挺忙的？不着急回我哈。前几天看到一家很有意思的小店，想着等你有空了一起去坐坐，放松一下～"
                                  : "和你聊天真的很开心！这周末天气不错，要不要一起去吃个饭、散散步？你定地方，我来安排时间～";
  // The typed text comes first, then the number of screenshots, then a neutral sentence, so the
  // field is never empty.
  std::string progress = !said.empty()    ? "本次进展：" + said
                         : screenshots > 0 ? fmt::format("收到{}张聊天截图，双方保持互动", screenshots)
                                           : "双方保持联系，暂无新的明确进展";
  return {{"extracted_progress", progress},
          {"ai_advice", advice},
          {"ai_script", script},
          {"new_score", std::clamp(base + warmth, 0, 100)}};
}

std::string answer_for(Kind kind, const json& request, const std::string& system, const std::string& user) {
  switch (kind) {
    case Kind::Profile:
      // The marker in the system prompt decides whether the reply holds only the fields found or
      // every schema field.
      return extract_profile(user, system.find("【增量更新模式】") != std::string::npos).dump();
    case Kind::HeaderMapping:
      return map_headers(system, user).dump();
    case Kind::Avatar:
      return judge_avatar(request).dump();
    case Kind::DeepMatch: {
      // The second heading is deliberately short: 【候选 matches any heading that begins this way,
      // whatever follows.
      auto [a, b] = parties_in(user, "【发起方】", "【候选");
      int score = pair_score(a, b, pair_seed(a, b));
      return ordered_json{{"score", score},
                          {"analysis", pair_analysis(a, b, score)},
                          {"match_script", fmt::format("{}您好，为您推荐{}，{}，性格真诚，和您很合拍，先帮你们约个时间聊聊？",
                                                       a.title, b.title, short_city(b))}}
          .dump();
    }
    case Kind::DeepAnalysis: {
      auto [a, b] = parties_in(user, "【发起方】", "【候选");
      int score = pair_score(a, b, pair_seed(a, b));
      // Score and analysis are computed as for DeepMatch; what differs is the longer script and
      // its key, "pitch_script" in place of "match_script".
      return ordered_json{{"score", score}, {"analysis", pair_analysis(a, b, score)}, {"pitch_script", pitch_script(a, b)}}
          .dump();
    }
    case Kind::BatchScore:
      return batch_scores(user).dump();
    case Kind::Commentary: {
      auto [a, b] = parties_in(user, "【发起方】", "【候选");
      return commentary(a, b);
    }
    case Kind::Progress:
      return progress_reading(system, user, image_urls(request).size()).dump();
    case Kind::Other:
      break;
  }
  // Reached only for Other. A caller that asked for a JSON object gets an empty one it can parse,
  // and any other gets a short sentence.
  auto format = request.find("response_format");
  bool wants_json = format != request.end() && format->is_object() && format->value("type", "") == "json_object";
  return wants_json ? "{}" : "好的，已收到。";
}

}  // namespace

std::string system_prompt_of(const json& request) { return content_text(first_message(request, "system")); }
std::string user_text_of(const json& request) { return content_text(first_message(request, "user")); }

// Data that cannot be decoded still gives a result, with the media type but no size; nullopt is
// kept for addresses that are not data addresses or have no comma.
std::optional<PictureFacts> data_url_picture(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // Skips the five characters of "data:" and stops before the comma: "data:image/png;base64,..."
  // leaves "image/png;base64", and the part before the first ";" is the media type.
  std::string_view meta = url.substr(5, comma - 5);
  PictureFacts facts;
  facts.media_type = std::string(meta.substr(0, meta.find(';')));
  if (meta.ends_with(";base64")) {
    if (auto bytes = corvalen::crypto::base64_decode(url.substr(comma + 1))) {
      if (auto picture = corvalen::image::decode(*bytes)) {
        facts.width = picture->width;
        facts.height = picture->height;
      }
    }
  }
  return facts;
}

ModelReply builtin_model_reply(const json& request) {
  std::string system = system_prompt_of(request);
  std::string user = user_text_of(request);
  Kind kind = kind_of(system);
  auto stream = request.find("stream");
  // Only a JSON true counts; a string or a number under "stream" is read as not asked.
  bool asked = stream != request.end() && stream->is_boolean() && stream->get<bool>();
  // The match commentary is read by its command only as event lines, so it always streams.
  return {answer_for(kind, request, system, user), asked || kind == Kind::Commentary};
}

}  // namespace cloud
