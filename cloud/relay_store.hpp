// The relay's storage: the public-key directory (one entry per account) and the envelopes waiting
// for their receivers. An envelope is kept exactly as it came — its id, sender, receiver, the
// sealed payload and signature in hex, the time it was stored — plus its processed mark; the relay
// holds nothing it could read. Every function takes the state's lock for one statement or a few.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "state.hpp"

namespace cloud {

struct PublishedKeys {
  std::string identity_public_key;   // lower-case hex
  std::string ephemeral_public_key;  // lower-case hex
  std::string key_fingerprint;
  std::string ephemeral_key_created_at;  // RFC 3339 UTC; renewed whenever the ephemeral key changes
};

// Stores the account's keys; the creation time is kept while the ephemeral key stays the same.
std::expected<PublishedKeys, std::string> publish_keys(CloudState& state, std::int64_t account_id,
                                                       const std::string& identity_hex,
                                                       const std::string& ephemeral_hex,
                                                       const std::string& fingerprint);
std::expected<std::optional<PublishedKeys>, std::string> published_keys(CloudState& state, std::int64_t account_id);
// Forgets the account's entry (the directory then answers 404 for it).
std::expected<void, std::string> forget_keys(CloudState& state, std::int64_t account_id);
// Sets the recorded creation time of the account's ephemeral key; fails when it has no entry.
std::expected<void, std::string> set_key_created_at(CloudState& state, std::int64_t account_id,
                                                    const std::string& created_at);

struct StoredEnvelope {
  std::string event_id;
  std::int64_t sender_id = 0;
  std::int64_t receiver_id = 0;
  std::string encrypted_payload;
  std::string signature;
  std::string created_at;

  nlohmann::ordered_json to_json() const;
};

enum class StoreOutcome { Stored, Duplicate };
std::expected<StoreOutcome, std::string> store_envelope(CloudState& state, StoredEnvelope envelope);

struct EnvelopePage {
  std::vector<StoredEnvelope> events;
  bool has_more = false;
};
// The receiver's envelopes in the order they were stored, `limit` per page from page 1; `processed`
// filters by the mark when given.
std::expected<EnvelopePage, std::string> envelopes_for(CloudState& state, std::int64_t receiver_id,
                                                       std::optional<bool> processed, std::int64_t limit,
                                                       std::int64_t page);
// Marks the receiver's own envelopes among `event_ids` processed; returns how many changed.
std::expected<std::int64_t, std::string> mark_processed(CloudState& state, std::int64_t receiver_id,
                                                        const std::vector<std::string>& event_ids);

}  // namespace cloud
