// One installation's sync identity for in-process tests against the stand-in relay: its own
// folders and credential store (switched by environment, as two installations would have them) and
// the account logged in on it, with the steps a device takes: make and publish keys, rotate, seal
// and upload an event for a receiver, pull, open and acknowledge its own envelopes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "db_pool/db_pool.hpp"
#include "support/cloud_stand_in.hpp"
#include "support/test_support.hpp"
#include "sync/envelope.hpp"
#include "sync/sync_event.hpp"

namespace corvalen::test {

class SyncDevice {
 public:
  explicit SyncDevice(CloudAccount account) : account_(std::move(account)) {}

  struct InUse {
    ScopedEnv data, config, store, token;
  };
  // Makes this device's folders, credential store and token the current ones until the scope ends.
  std::unique_ptr<InUse> use() const;
  std::int64_t id() const { return account_.matcher_db_id; }
  const CloudAccount& account() const { return account_; }

  // New identity and ephemeral keys in this device's store, published in the directory.
  void make_keys() const;
  // Publishes the keys already in the store again (after the directory forgot them).
  void publish_keys() const;
  // A new ephemeral key, the old one kept as the previous generation, the new public key published.
  void rotate() const;

  // Stamps the next clock value, seals for `receiver` with the receiver's published keys and
  // uploads; the envelope sent.
  sync::EncryptedSyncEvent send(sync::SyncEvent event, std::int64_t receiver) const;
  sync::EncryptedSyncEvent send_plaintext(const std::string& event_id, const std::string& plaintext,
                                          std::int64_t receiver) const;
  // Seals without uploading, as a scripted peer hands an envelope on by hand.
  sync::EncryptedSyncEvent seal_plaintext(const std::string& event_id, const std::string& plaintext,
                                          std::int64_t receiver) const;
  void upload(const sync::EncryptedSyncEvent& envelope) const;

  // The pending envelopes addressed to this device's account, oldest first (one page of 50).
  std::vector<sync::EncryptedSyncEvent> pull() const;
  // Verifies, opens and parses an envelope with the sender's keys as the directory gives them now.
  std::expected<sync::SyncEvent, sync::OpenError> open(const sync::EncryptedSyncEvent& envelope) const;
  void acknowledge(const std::vector<std::string>& ids) const;

 private:
  TempDir home_;
  CloudAccount account_;
  mutable std::int64_t clock_ = 0;
};

// One drain of `account`'s outbound queue on `pool`, as the polling task runs it but without its
// time budget: how many rows reached the relay. A failed drain fails the test.
std::uint64_t drain_queue(const db::PoolHandle& pool, std::int64_t account);
// One pull-and-apply round of `account` on `pool`: how many events it applied. A failed round, or a
// failed or rejected event, fails the test.
std::uint64_t pull_and_apply(const db::PoolHandle& pool, std::int64_t account);

}  // namespace corvalen::test
