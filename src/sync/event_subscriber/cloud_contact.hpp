// Whether the last pull round of an account reached the cloud relay: what the status panel shows as
// the connection while polling runs. Kept in memory for the process (a new process has not tried
// yet); the round of the polling loop and of the manual sync write it. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace corvalen::sync {

// Records the outcome of a round's fetch for `account_id`: `reached` when the relay answered at
// all (an error answer included), false when it could not be reached.
void record_cloud_contact(std::int64_t account_id, bool reached);

// The last recorded outcome for `account_id`; none before its first round in this process.
std::optional<bool> last_cloud_contact(std::int64_t account_id);

}  // namespace corvalen::sync
