// The layer rule of docs/ARCHITECTURE.md, checked on the sources: every `#include "..."` of a file
// under src/ names a file of a layer its own layer may include, every file belongs to a layer, and
// the command table names, for every registered command, the file that registers it. The page's
// bottom (web/src/utils and web/src/constants) imports nothing of the page above it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace corvalen::test {
namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string name;
  std::vector<std::string> modules;  // "commands/" (a folder) or "lib" (a module), relative to src/
  std::optional<std::set<std::string>> may_include;  // none: every layer
};

std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::stringstream in(row);
  std::string cell;
  std::getline(in, cell, '|');  // before the first bar
  while (std::getline(in, cell, '|')) out.push_back(trim(cell));
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The rows of the first table under the heading `heading` ("## Layers"), header and rule left out.
std::vector<std::vector<std::string>> table_under(const std::string& doc, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  std::stringstream in(doc);
  std::string line;
  bool in_section = false, in_table = false, past_rule = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      if (in_table) break;
      in_section = line == heading;
      continue;
    }
    if (!in_section) continue;
    if (!line.starts_with("|")) {
      if (in_table) break;
      continue;
    }
    in_table = true;
    if (line.starts_with("|---")) {
      past_rule = true;
      continue;
    }
    if (past_rule) rows.push_back(cells(line));
  }
  return rows;
}

std::vector<std::string> backticked(const std::string& text) {
  std::vector<std::string> out;
  static const std::regex tick("`([^`]+)`");
  for (std::sregex_iterator it(text.begin(), text.end(), tick), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

std::vector<Layer> parse_layers(const std::string& doc) {
  std::vector<Layer> layers;
  for (const auto& row : table_under(doc, "## Layers")) {
    if (row.size() < 3) continue;
    Layer layer{row[0], {}, std::nullopt};
    for (auto m : backticked(row[1])) layer.modules.push_back(m.starts_with("src/") ? m.substr(4) : m);
    if (row[2] != "every layer") {
      std::set<std::string> names;
      std::stringstream in(row[2]);
      std::string name;
      while (std::getline(in, name, ',')) names.insert(trim(name));
      layer.may_include = std::move(names);
    }
    layers.push_back(std::move(layer));
  }
  return layers;
}

// The layer of a path relative to src/: the longest module that names it.
const Layer* layer_of(const std::vector<Layer>& layers, const fs::path& rel) {
  const std::string file = rel.generic_string();
  const std::string stem = (rel.parent_path() / rel.stem()).generic_string();
  const Layer* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& layer : layers) {
    for (const auto& m : layer.modules) {
      bool names = m.ends_with("/") ? file.starts_with(m) : stem == m;
      if (names && m.size() > best_length) {
        best = &layer;
        best_length = m.size();
      }
    }
  }
  return best;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> source_files(const fs::path& src) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".hpp" || ext == ".h")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// "file:line: layer X includes path (layer Y)" for every include that breaks the table, and
// "file: in no layer" for files the table does not name.
std::vector<std::string> layer_violations(const std::vector<Layer>& layers, const fs::path& src) {
  std::vector<std::string> out;
  static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  for (const auto& path : source_files(src)) {
    const fs::path rel = fs::relative(path, src);
    const Layer* own = layer_of(layers, rel);
    if (!own) {
      out.push_back(rel.generic_string() + ": in no layer");
      continue;
    }
    std::ifstream in(path);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const fs::path target = m[1].str();
      if (!fs::exists(src / target)) continue;  // not one of ours (a library header)
      const Layer* theirs = layer_of(layers, target);
      if (!theirs) continue;  // reported as a file of its own
      if (own->may_include && !own->may_include->contains(theirs->name)) {
        out.push_back(rel.generic_string() + ":" + std::to_string(n) + ": layer " + own->name + " includes " +
                      target.generic_string() + " (layer " + theirs->name + ")");
      }
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

struct LayersTest : ::testing::Test {
  std::string doc = read_all(source_dir() / "docs/ARCHITECTURE.md");
  std::vector<Layer> layers = parse_layers(doc);
  fs::path src = source_dir() / "src";
};

TEST_F(LayersTest, TheTableNamesTheLayersTopToBottom) {
  std::vector<std::string> names;
  for (const auto& l : layers) names.push_back(l.name);
  EXPECT_EQ(names, (std::vector<std::string>{"shell", "dispatcher", "commands", "sync", "domain", "models", "keys",
                                              "db", "platform", "utils"}));
  std::set<std::string> known(names.begin(), names.end());
  for (const auto& l : layers) {
    ASSERT_FALSE(l.modules.empty()) << l.name;
    if (!l.may_include) continue;
    EXPECT_TRUE(l.may_include->contains(l.name)) << l.name << " may not include itself";
    for (const auto& n : *l.may_include) EXPECT_TRUE(known.contains(n)) << l.name << " names an unknown layer " << n;
    // Nothing may include a layer above it: the rows run top to bottom.
    auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    for (const auto& n : *l.may_include) EXPECT_GE(at(n), at(l.name)) << l.name << " may include " << n << " above it";
  }
}

TEST_F(LayersTest, EveryIncludeOfTheSourcesPointsDownTheLayers) {
  ASSERT_FALSE(layers.empty()) << "no layer table under \"## Layers\" in docs/ARCHITECTURE.md";
  auto violations = layer_violations(layers, src);
  EXPECT_TRUE(violations.empty()) << joined(violations);
}

// The check itself, on a small tree: an include that points up is found with its line, one that
// points down or stays in its layer is not, and a file outside every layer is named.
TEST_F(LayersTest, TheCheckFindsAnUpwardIncludeAndAFileOutsideTheLayers) {
  TempDir tmp;
  fs::path tree = tmp.path() / "src";
  write_file(tree / "utils/text.hpp", "#pragma once\n");
  write_file(tree / "keys/sealed_file.hpp", "#pragma once\n#include \"utils/text.hpp\"\n#include <vector>\n");
  write_file(tree / "commands/thing.cpp", "#include \"keys/sealed_file.hpp\"\n");
  write_file(tree / "utils/log.cpp", "#include \"utils/text.hpp\"\n\n  #  include \"commands/thing.cpp\"\n");
  write_file(tree / "loose.cpp", "\n");
  auto violations = layer_violations(layers, tree);
  EXPECT_EQ(violations, (std::vector<std::string>{"loose.cpp: in no layer",
                                                  "utils/log.cpp:3: layer utils includes commands/thing.cpp (layer commands)"}));
}

// The sync folder (its command modules included) and the cloud stand-in reach no command area
// (a folder src/commands/<area>/): what they share with the commands lives in domain or models.
std::vector<std::string> command_area_includes(const fs::path& root, const std::vector<fs::path>& folders) {
  std::vector<std::string> out;
  static const std::regex include(R"re(^\s*#\s*include\s+"(commands/[^"/]+/[^"]+)")re");
  for (const auto& folder : folders) {
    for (const auto& path : source_files(root / folder)) {
      std::ifstream in(path);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        std::smatch m;
        if (std::regex_search(line, m, include))
          out.push_back(fs::relative(path, root).generic_string() + ":" + std::to_string(n) + ": " + m[1].str());
      }
    }
  }
  return out;
}

TEST_F(LayersTest, SyncAndTheStandInIncludeNoCommandArea) {
  auto found = command_area_includes(source_dir(), {"src/sync", "cloud"});
  EXPECT_TRUE(found.empty()) << joined(found);

  TempDir tmp;
  write_file(tmp.path() / "src/sync/a.cpp", "#include \"commands/catalogue.hpp\"\n#include \"commands/crm/x.hpp\"\n");
  write_file(tmp.path() / "cloud/b.cpp", "\n  # include \"commands/ai_common/y.hpp\"\n#include \"models/z.hpp\"\n");
  EXPECT_EQ(command_area_includes(tmp.path(), {"src/sync", "cloud"}),
            (std::vector<std::string>{"src/sync/a.cpp:2: commands/crm/x.hpp", "cloud/b.cpp:2: commands/ai_common/y.hpp"}));
}

// The page's bottom folders: they import one another and packages, nothing of the page above them
// (api, shell, core, services, stores, composables, components, pages, router). "generated" holds
// the data the build writes from the core's tables.
const std::set<std::string> kPageBottom = {"utils", "constants", "generated"};

// "file:line: imports target" for every relative import (`import … from`, `export … from`, a bare
// `import '…'`, a lazy `import('…')`) of a page module under a bottom folder of `web` (the page's
// src folder) that names a file outside the bottom folders. Tests are left out.
std::vector<std::string> upward_page_imports(const fs::path& web) {
  static const std::regex import(
      R"re(\bfrom\s+['"](\.{1,2}/[^'"]+)['"]|\bimport\s+['"](\.{1,2}/[^'"]+)['"]|\bimport\(\s*['"](\.{1,2}/[^'"]+)['"]\s*\))re");
  std::vector<std::string> out;
  for (const auto& folder : kPageBottom) {
    if (!fs::exists(web / folder)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(web / folder)) {
      const std::string name = e.path().filename().string();
      const auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".js" || ext == ".vue") && !name.ends_with(".test.js")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      std::ifstream in(path);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        for (std::sregex_iterator it(line.begin(), line.end(), import), end; it != end; ++it) {
          std::string specifier = (*it)[1].matched ? (*it)[1].str() : (*it)[2].matched ? (*it)[2].str() : (*it)[3].str();
          const fs::path target = fs::relative((path.parent_path() / specifier).lexically_normal(), web);
          const std::string top = target.begin() == target.end() ? "" : target.begin()->string();
          if (kPageBottom.contains(top)) continue;
          out.push_back(fs::relative(path, web).generic_string() + ":" + std::to_string(n) + ": imports " +
                        target.generic_string());
        }
      }
    }
  }
  return out;
}

TEST_F(LayersTest, ThePagesUtilsImportNothingAboveThem) {
  auto found = upward_page_imports(source_dir() / "web/src");
  EXPECT_TRUE(found.empty()) << joined(found);

  TempDir tmp;
  const fs::path web = tmp.path() / "src";
  write_file(web / "utils/a.js",
             "import { b } from './b.js'\nimport { c } from '../constants/c.js'\nimport { ref } from 'vue'\n"
             "import { s } from '../stores/auth.js'\n");
  write_file(web / "utils/deep/d.js", "export { x } from '../../api/client.js'\nconst m = await import('../e.js')\n");
  write_file(web / "utils/e.js", "import '../shell/index.js'\nconst p = import('../pages/Login.vue')\n");
  write_file(web / "utils/a.test.js", "import { s } from '../stores/auth.js'\n");
  write_file(web / "constants/c.js", "import { parse } from '../core/commands.js'\n");
  write_file(web / "stores/auth.js", "import { a } from '../utils/a.js'\n");
  EXPECT_EQ(upward_page_imports(web), (std::vector<std::string>{"constants/c.js:1: imports core/commands.js",
                                                                "utils/a.js:4: imports stores/auth.js",
                                                                "utils/deep/d.js:1: imports api/client.js",
                                                                "utils/e.js:1: imports shell/index.js",
                                                                "utils/e.js:2: imports pages/Login.vue"}));
}

TEST_F(LayersTest, EveryRegisteredCommandIsListedWithTheFileThatRegistersIt) {
  std::map<std::string, std::string> listed;
  for (const auto& row : table_under(doc, "## Commands")) {
    ASSERT_GE(row.size(), 2u);
    auto name = backticked(row[0]), file = backticked(row[1]);
    ASSERT_EQ(name.size(), 1u) << row[0];
    ASSERT_EQ(file.size(), 1u) << row[1];
    EXPECT_TRUE(listed.emplace(name[0], file[0]).second) << name[0] << " listed twice";
  }
  std::map<std::string, std::string> registered;
  static const std::regex add(R"re(catalogue\.add\(\s*"([a-z0-9_]+)")re");
  for (const auto& path : source_files(src)) {
    const std::string text = read_all(path);
    const fs::path rel = fs::relative(path, src);
    for (std::sregex_iterator it(text.begin(), text.end(), add), end; it != end; ++it) {
      registered[(*it)[1]] = "src/" + rel.generic_string();
      const Layer* layer = layer_of(layers, rel);
      EXPECT_TRUE(layer && layer->name == "commands") << rel << " registers " << (*it)[1] << " outside the commands layer";
    }
  }
  EXPECT_GT(registered.size(), 50u);
  EXPECT_EQ(listed, registered);
}

}  // namespace
}  // namespace corvalen::test
