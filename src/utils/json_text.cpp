#include "utils/json_text.hpp"

#include <optional>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

namespace corvalen::json_text {
namespace {

// Builds the value as the parser reports it. nlohmann's own callback parser looks over the
// enclosing container again at the end of every object (to drop discarded members), which makes an
// array of n objects cost n²; this builder only appends, so every event costs the same whatever
// came before. Containers are counted as they open, so the limit holds before anything deeper
// exists.
template <typename J>
class Builder : public nlohmann::json_sax<J> {
  using Sax = nlohmann::json_sax<J>;
  static constexpr bool kOrdered = std::is_same_v<J, nlohmann::ordered_json>;

 public:
  using typename Sax::binary_t;
  using typename Sax::number_float_t;
  using typename Sax::number_integer_t;
  using typename Sax::number_unsigned_t;
  using typename Sax::string_t;
  using Entries = std::vector<std::pair<std::string, J>>;

  Builder(J& root, const ParseOptions& options, Entries* root_entries)
      : root_(root), options_(options), root_entries_(root_entries) {}

  bool null() override { return put(J(nullptr)); }
  bool boolean(bool v) override { return put(J(v)); }
  bool number_integer(number_integer_t v) override { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(J(v)); }
  bool string(string_t& v) override { return skipping_ ? true : put(J(std::move(v))); }
  bool binary(binary_t& v) override { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(J::object()); }
  bool start_array(std::size_t) override { return open(J::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (skipping_) return true;
    Frame& f = frames_.back();
    if (root_entries_ && frames_.size() == 1) {
      root_entries_->emplace_back(k, J());
      pending_ = &root_entries_->back().second;
      f.last_key = std::move(k);
      return true;
    }
    bool repeated = false;
    if constexpr (kOrdered) {
      // ordered_map finds a key by looking at every member; a side index keeps this linear.
      auto& members = static_cast<std::vector<std::pair<const std::string, J>>&>(
          *f.value->template get_ptr<typename J::object_t*>());
      auto [at, fresh] = f.index.try_emplace(k, members.size());
      if (fresh) {
        members.emplace_back(k, J());
        pending_ = &members.back().second;
      } else {
        repeated = true;
        pending_ = &members[at->second].second;
      }
    } else {
      auto& members = *f.value->template get_ptr<typename J::object_t*>();
      auto [at, fresh] = members.try_emplace(k);
      repeated = !fresh;
      pending_ = &at->second;
    }
    if (repeated && options_.duplicates && !f.noted) {
      f.noted = true;
      note_duplicate(k);
    }
    f.last_key = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    J* value;
    bool object;
    std::size_t elements = 0;  // arrays: elements so far
    std::string last_key;      // objects: the key whose value comes next
    bool noted = false;        // objects: a repeated key already noted
    std::conditional_t<kOrdered, std::unordered_map<std::string, std::size_t>, std::monostate> index;
  };

  // Where the next value goes: after a key, the slot of that key; inside an array, a new element;
  // at the top, the root.
  J* slot() {
    if (pending_) return std::exchange(pending_, nullptr);
    if (!frames_.empty()) {
      Frame& f = frames_.back();
      ++f.elements;
      auto& items = *f.value->template get_ptr<typename J::array_t*>();
      items.emplace_back();
      return &items.back();
    }
    return &root_;
  }

  bool put(J v) {
    if (skipping_) return true;
    *slot() = std::move(v);
    return true;
  }

  bool open(J container) {
    if (skipping_) {
      ++skipping_;
      return true;
    }
    if (frames_.size() >= options_.max_depth) {
      if (!options_.prune_too_deep) {
        too_deep_ = true;
        return false;
      }
      // The container takes its place as null; what it holds is passed over up to its end.
      *slot() = J(nullptr);
      skipping_ = 1;
      return true;
    }
    J* s = slot();
    const bool object = container.is_object();
    *s = std::move(container);
    frames_.push_back(Frame{s, object, 0, {}, false, {}});
    return true;
  }

  bool close() {
    if (skipping_) {
      --skipping_;
      return true;
    }
    frames_.pop_back();
    return true;
  }

  void note_duplicate(const std::string& key) {
    DuplicateMember d;
    d.depth = frames_.size();
    d.key = key;
    // Each open container below the root lies under its parent's last key or at its last position.
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& parent = frames_[i];
      if (parent.object) {
        if (d.path.size() < DuplicateMember::kNotedSteps) d.path.push_back(parent.last_key);
      } else if (d.positions.size() < DuplicateMember::kNotedSteps) {
        d.positions.push_back(parent.elements - 1);
      }
    }
    options_.duplicates->push_back(std::move(d));
  }

  J& root_;
  const ParseOptions& options_;
  Entries* root_entries_;
  std::vector<Frame> frames_;
  J* pending_ = nullptr;
  std::size_t skipping_ = 0;  // containers open inside a pruned one
  bool too_deep_ = false;
  std::string error_;
};

template <typename J>
std::expected<J, ParseError> parse_with(std::string_view text, const ParseOptions& options,
                                        typename Builder<J>::Entries* root_entries = nullptr) {
  J root;
  Builder<J> builder(root, options, root_entries);
  if (J::sax_parse(text.begin(), text.end(), &builder)) return root;
  if (builder.too_deep()) return std::unexpected(ParseError{ParseFailure::TooDeep, too_deep_message(options.max_depth)});
  return std::unexpected(
      ParseError{ParseFailure::Syntax, builder.error().empty() ? std::string("invalid JSON") : builder.error()});
}

}  // namespace

std::string too_deep_message(std::size_t max_depth) { return fmt::format("nested deeper than {} levels", max_depth); }

std::expected<nlohmann::json, ParseError> parse(std::string_view text, const ParseOptions& options) {
  return parse_with<nlohmann::json>(text, options);
}

std::expected<nlohmann::ordered_json, ParseError> parse_ordered(std::string_view text, const ParseOptions& options) {
  return parse_with<nlohmann::ordered_json>(text, options);
}

nlohmann::json parse_or_discarded(std::string_view text) {
  auto v = parse(text);
  return v ? std::move(*v) : nlohmann::json(nlohmann::json::value_t::discarded);
}

nlohmann::ordered_json parse_ordered_or_discarded(std::string_view text) {
  auto v = parse_ordered(text);
  return v ? std::move(*v) : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
}

nlohmann::json parse_stored_or_discarded(std::string_view text) {
  auto v = parse(text, ParseOptions{.prune_too_deep = true});
  return v ? std::move(*v) : nlohmann::json(nlohmann::json::value_t::discarded);
}

std::expected<TopLevelEntries, ParseError> parse_top_level_entries(std::string_view text) {
  TopLevelEntries out;
  auto root = parse_with<nlohmann::json>(text, ParseOptions{}, &out.entries);
  if (!root) return std::unexpected(std::move(root.error()));
  out.root_is_object = root->is_object();
  if (!out.root_is_object) out.root = std::move(*root);
  return out;
}

}  // namespace corvalen::json_text
