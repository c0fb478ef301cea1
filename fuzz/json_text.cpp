// The one JSON reader of outside text, at depth and size: whatever it accepts is what nlohmann's
// own parser reads, at most kMaxDepth deep; whatever it refuses nlohmann's parser refuses too, or
// nests past the limit. Members written twice are noted at most once per object.
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "utils/json_text.hpp"

namespace jt = corvalen::json_text;

namespace {

// The nesting depth of a value, without recursion (the root container is 1, a scalar 0).
template <typename J>
std::size_t depth_of(const J& root) {
  std::size_t deepest = 0;
  std::vector<std::pair<const J*, std::size_t>> open{{&root, 0}};
  while (!open.empty()) {
    auto [v, d] = open.back();
    open.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) open.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  std::vector<jt::DuplicateMember> notes;
  auto ours = jt::parse(text, jt::ParseOptions{.duplicates = &notes});
  auto theirs = nlohmann::json::parse(text, nullptr, false);
  if (ours) {
    if (theirs.is_discarded() || depth_of(*ours) > jt::kMaxDepth || *ours != theirs) std::abort();
    auto ordered = jt::parse_ordered(text);
    if (!ordered || ordered->dump() != nlohmann::ordered_json::parse(text).dump()) std::abort();
    auto entries = jt::parse_top_level_entries(text);
    if (!entries || entries->root_is_object != ours->is_object()) std::abort();
    for (const auto& n : notes) {
      if (n.depth == 0 || n.depth > jt::kMaxDepth || n.path.size() > jt::DuplicateMember::kNotedSteps ||
          n.positions.size() > jt::DuplicateMember::kNotedSteps)
        std::abort();
    }
    return 0;
  }
  if (ours.error().kind == jt::ParseFailure::TooDeep) {
    if (!theirs.is_discarded() && depth_of(theirs) <= jt::kMaxDepth) std::abort();
  } else if (!theirs.is_discarded()) {
    std::abort();
  }
  if (!jt::parse_or_discarded(text).is_discarded()) std::abort();
  return 0;
}
