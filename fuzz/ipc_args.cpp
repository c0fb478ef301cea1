// An IPC body as the HTTP bridge reads it (the parse that notes members given twice, then the
// argument object), and the dispatcher's argument reader taking each member as every type a
// handler asks for. Readers fail with ArgsError only.
#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "fuzz_support.hpp"
#include "utils/json_text.hpp"

namespace {

template <typename T>
void read_as(const corvalen::Args& args, std::string_view key) {
  try {
    (void)args.optional<T>(key);
  } catch (const corvalen::ArgsError&) {
  }
  try {
    (void)args.required<T>(key);
  } catch (const corvalen::ArgsError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<corvalen::json_text::DuplicateMember> duplicates;
  auto parsed = corvalen::json_text::parse(corvalen::fuzz::as_text(data, size),
                                           corvalen::json_text::ParseOptions{.duplicates = &duplicates});
  if (!parsed || !parsed->is_object()) return 0;
  auto repeated = corvalen::repeated_arguments(duplicates);
  corvalen::Args args("fuzz_command", *parsed, false, &repeated);
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->items()) keys.push_back(k);
  for (const auto& [k, v] : repeated) keys.push_back(k);
  keys.push_back("absent");
  for (const auto& key : keys) {
    read_as<bool>(args, key);
    read_as<std::int64_t>(args, key);
    read_as<std::int32_t>(args, key);
    read_as<std::uint64_t>(args, key);
    read_as<double>(args, key);
    read_as<std::string>(args, key);
    read_as<std::vector<std::string>>(args, key);
    read_as<std::vector<std::int64_t>>(args, key);
    read_as<nlohmann::json>(args, key);
    try {
      (void)args.required_path(key);
    } catch (const corvalen::ArgsError&) {
    }
  }
  return 0;
}
