// The cloud identity reply that the quota-drift scan reads for each staff member
// (GET /api/v1/matchmakers/{id}/identity): the first byte picks the status (200, 404, 401, 500, or
// no reply at all), the second the local quota (-1, 0, 100 or the byte itself) with the local
// "configured" flag in its lowest bit, the rest is the body. The verdict carries the cloud's values
// exactly when it read them, an in-sync verdict only for equal quotas, and the entry writes out as
// the page receives it.
#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands/matchmaker/quota_drift.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr long kStatuses[] = {200, 404, 401, 500, 0};
constexpr std::int64_t kLocal[] = {-1, 0, 100};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvalen::QuotaDriftVerdict;
  if (size < 2) return 0;
  const long status = kStatuses[data[0] % std::size(kStatuses)];
  const std::int64_t local = data[1] >> 1 < 3 ? kLocal[data[1] >> 1] : data[1] >> 1;
  const bool configured = data[1] & 1;
  std::optional<corvalen::http::Response> reply;
  if (status != 0) reply = corvalen::http::Response{status, std::string(corvalen::fuzz::as_text(data + 2, size - 2)), {}};

  auto reading = corvalen::classify_identity_reply(reply, local, configured);
  const bool read = reading.verdict != QuotaDriftVerdict::ReadFailed && reading.verdict != QuotaDriftVerdict::NotRegistered;
  if (read != reading.cloud_energy.has_value() || read != reading.cloud_configured.has_value()) std::abort();
  if (read && (!reply || !reply->ok())) std::abort();
  if (reading.verdict == QuotaDriftVerdict::InSync && (!configured || *reading.cloud_energy != local)) std::abort();

  corvalen::QuotaDriftEntry entry{7, "李红娘", local, configured ? 1 : 0, reading.cloud_energy, reading.cloud_configured,
                                  reading.verdict};
  nlohmann::ordered_json out = entry;
  (void)out.dump();
  return 0;
}
