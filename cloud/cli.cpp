/*
 * Turns command-line arguments into a map from option name to the list of its values, in the order
 * given. parse fills the map once; get and all read it, and required and integer build on get to
 * add their own errors.
 */
#include "cli.hpp"

#include <charconv>

namespace cloud {

std::expected<Options, std::string> Options::parse(int argc, char** argv, int first) {
  Options o;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || arg.size() == 2) return std::unexpected("unexpected argument: " + arg);
    std::string name = arg.substr(2);
    std::string value;
    // Only a leading "--" marks the next option, so "--offset -5" gives offset the value "-5".
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) value = argv[++i];
    o.values_[name].push_back(value);
  }
  return o;
}

std::optional<std::string> Options::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  // The last occurrence wins. The list is never empty, since parse creates an entry only while
  // adding a value.
  return it->second.back();
}

std::vector<std::string> Options::all(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::expected<std::string, std::string> Options::required(const std::string& name) const {
  auto v = get(name);
  if (!v || v->empty()) return std::unexpected("missing --" + name);
  return *v;
}

std::expected<std::int64_t, std::string> Options::integer(const std::string& name, std::int64_t fallback) const {
  auto v = get(name);
  if (!v) return fallback;
  std::int64_t n = 0;
  // The whole text must be consumed: "12x" stops early and is refused, as is the empty value of a
  // bare flag.
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::unexpected("--" + name + " needs a number");
  return n;
}

}  // namespace cloud
