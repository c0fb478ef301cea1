// The command line of corvalen-cloud: "--name value" options after a command word, with repeatable
// options kept in order. Parsing fails with a one-line message for the usage text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cloud {

class Options {
 public:
  // Reads argv[first..argc) as "--name value" pairs; a bare "--flag" (followed by another option
  // or nothing) has the value "".
  static std::expected<Options, std::string> parse(int argc, char** argv, int first);

  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
  bool has(const std::string& name) const { return values_.count(name) > 0; }
  // A required option; the error names it.
  std::expected<std::string, std::string> required(const std::string& name) const;
  // An integer option, or `fallback` when absent; the error names a malformed value.
  std::expected<std::int64_t, std::string> integer(const std::string& name, std::int64_t fallback) const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

}  // namespace cloud
