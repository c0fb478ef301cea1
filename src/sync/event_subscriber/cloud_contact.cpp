/*
 * Keeps the latest reported outcome per account in one process-wide map under one mutex; an
 * account without an entry reads as nullopt, which stays distinct from a recorded false.
 */
#include "sync/event_subscriber/cloud_contact.hpp"

#include <mutex>
#include <unordered_map>

namespace corvalen::sync {
namespace {

std::mutex contact_mutex;
std::unordered_map<std::int64_t, bool> contacts;

}  // namespace

void record_cloud_contact(std::int64_t account_id, bool reached) {
  std::lock_guard lock(contact_mutex);
  contacts.insert_or_assign(account_id, reached);
}

std::optional<bool> last_cloud_contact(std::int64_t account_id) {
  std::lock_guard lock(contact_mutex);
  auto it = contacts.find(account_id);
  if (it == contacts.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvalen::sync
