// Build tool: writes the core's table of a client record's fields (src/models/member_fields.hpp)
// as the JSON the page reads its field words from (web/src/generated/memberFields.json):
//   member_fields_table OUT.json
// Each entry of "fields" has the form's key, the stored field name, the form's word, the detail
// page's word and the bound ("short", "free" or "" for a value that is no text); "aliases" maps the
// import's other names of a key to it; "sheetHeaders" lists the column titles that name each
// import field (src/models/sheet_headers.hpp), in the table's order; "placeholderIds" the words of a
// WeChat cell that hold no id (src/models/contact_words.hpp). The file is replaced only when its text changes, by a rename, so
// that two builds of one tree never leave half a file and an unchanged table rebuilds nothing.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "models/contact_words.hpp"
#include "models/member_fields.hpp"
#include "models/sheet_headers.hpp"

namespace fs = std::filesystem;
using corvalen::models::MemberFieldBound;

namespace {

std::string bound_text(MemberFieldBound bound) {
  switch (bound) {
    case MemberFieldBound::Short: return "short";
    case MemberFieldBound::Free: return "free";
    case MemberFieldBound::None: break;
  }
  return "";
}

std::string table_text() {
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const auto& f : corvalen::models::member_field_names()) {
    nlohmann::ordered_json entry;
    entry["key"] = f.key;
    entry["field"] = f.field;
    entry["label"] = f.label;
    entry["detail"] = f.detail_label;
    entry["bound"] = bound_text(f.bound);
    fields.push_back(std::move(entry));
  }
  nlohmann::ordered_json table;
  table["fields"] = std::move(fields);
  table["aliases"] = {{corvalen::models::kImportEducationKey, "highestEducation"}};
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& h : corvalen::models::sheet_headers()) headers[std::string(h.field)].push_back(h.header);
  table["sheetHeaders"] = std::move(headers);
  nlohmann::ordered_json words = nlohmann::ordered_json::array();
  for (std::string_view w : corvalen::models::placeholder_id_words()) words.push_back(w);
  table["placeholderIds"] = std::move(words);
  return table.dump(1) + "\n";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: member_fields_table OUT.json\n";
    return 2;
  }
  const fs::path out = argv[1];
  const std::string text = table_text();
  std::error_code ec;
  if (fs::exists(out, ec) && read_file(out) == text) return 0;
  fs::create_directories(out.parent_path(), ec);
  const fs::path tmp = out.string() + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
      std::cerr << "member_fields_table: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "member_fields_table: cannot replace " << out << ": " << ec.message() << "\n";
    fs::remove(tmp, ec);
    return 1;
  }
  return 0;
}
