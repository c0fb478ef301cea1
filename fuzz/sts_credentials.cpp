// The cloud's temporary object-store credentials and the upload address built from them: an address
// that is built names exactly "{bucket}.{region}.{domain}" as its host, whatever the reply held.
// The endpoint reader runs on the input too.
#include <cstdlib>
#include <string>

#include "commands/files/oss_upload.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = corvalen::fuzz::as_text(data, size);
  (void)corvalen::parse_object_store_endpoint(text);
  auto credentials = corvalen::parse_sts_credentials(text);
  if (!credentials) return 0;
  static const auto endpoint = corvalen::parse_object_store_endpoint(corvalen::kDefaultObjectStoreEndpoint);
  if (!endpoint) std::abort();
  auto url = corvalen::object_upload_url(*endpoint, *credentials);
  if (!url) return 0;
  const std::string prefix = endpoint->scheme + "://" + credentials->bucket + "." + credentials->region + "." +
                             endpoint->domain + "/";
  if (!url->starts_with(prefix)) std::abort();
  if (url->find_first_of("?#@\\ ", prefix.size()) != std::string::npos) std::abort();  // the key stays a path
  return 0;
}
