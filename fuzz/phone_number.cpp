// The phone reader (what a form, an import row or a received record holds as a phone): any text is
// read without a crash, a number is given in E.164 form ("+" and at most fifteen digits), a
// spreadsheet's shortened number is never taken for a number, and the earlier comparison forms
// are there exactly for values that hold a number.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "utils/phone_number.hpp"

namespace {

bool is_e164(const std::string& text) {
  if (text.size() < 2 || text.size() > 16 || text[0] != '+') return false;
  for (std::size_t i = 1; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvalen::phone::PhoneKind;
  auto text = corvalen::fuzz::as_text(data, size);
  const auto reading = corvalen::phone::read_phone(text);
  if (corvalen::phone::is_shortened_number(text) && reading.kind != PhoneKind::Shortened) std::abort();
  if (reading.kind == PhoneKind::Number && !is_e164(reading.canonical)) std::abort();
  // What a cell reads as is always some number of it, and the earlier forms exist only for those.
  const auto earlier = corvalen::phone::earlier_comparison_forms(text);
  const bool no_number = reading.kind == PhoneKind::NoNumber || reading.kind == PhoneKind::Shortened;
  if (no_number != earlier.empty()) std::abort();
  return 0;
}
