// The strict JSON record reader used for the records other programs send us: the strict parse,
// the parse keeping every top-level key, and typed members under alternative spellings.
#include "fuzz_support.hpp"
#include "models/json_reader.hpp"

namespace jr = corvalen::models::json_reader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  (void)jr::parse_keeping_duplicates(text);
  auto strict = jr::parse_strict(text);
  if (!strict) return 0;
  (void)jr::dump_compact(*strict);
  (void)jr::describe(*strict);
  auto record = jr::Record::of(*strict, "struct FuzzRecord");
  if (!record) return 0;
  for (const auto& [key, value] : strict->items()) {
    (void)record->text({key, "alias"});
    (void)record->optional_text({key});
    (void)record->int64({key});
    (void)record->optional_int64({"alias", key});
    (void)record->boolean({key});
    (void)record->optional<std::vector<std::string>>({key});
  }
  return 0;
}
