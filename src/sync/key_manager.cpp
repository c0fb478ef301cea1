/*
 * Keeps an account's private keys and related notes in the system credential store, as text under
 * a service name and a user name made from the account id. Private keys pass through
 * load_private_key and store_private_key in hex; the key-pair loaders check the length and compute
 * the public half from the private one. read_note and write_note carry the unpublished-key note
 * and the JSON list of peers' ephemeral public keys. The readers keep an absent entry apart from a
 * failing store, so that a store that is briefly unavailable is not taken for a missing key.
 */
#include "sync/key_manager.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/credential_store.hpp"
#include "utils/json_text.hpp"

namespace corvalen::sync {
namespace {

// These names are part of the address of stored entries. Changing one would leave the entries
// already written under it out of reach.
constexpr std::string_view kKeyMetaService = "qvx_ai_match_key_meta";
constexpr std::string_view kUnpublishedService = "qvx_ai_match_sync_unpublished";
constexpr std::string_view kPeerKeysService = "qvx_ai_match_sync_peer_keys";

std::string account_user(std::int64_t account_id) { return fmt::format("matchmaker_{}", account_id); }

// The key name becomes part of the service name: "identity" for account 7 is stored under
// qvx_ai_match_sync_identity with the user matchmaker_7. "unpublished" and "peer_keys" must not be
// used as key names, because they would lead to the two note entries above.
platform::CredentialResult<platform::CredentialEntry> key_entry(std::string_view key_name, std::int64_t account_id) {
  return platform::credential_store().entry(fmt::format("qvx_ai_match_sync_{}", key_name), account_user(account_id));
}

// A note entry of this module: its text, none when absent, or the store's failure.
std::expected<std::optional<std::string>, std::string> read_note(std::string_view service, std::int64_t account_id) {
  auto entry = platform::credential_store().entry(service, account_user(account_id));
  if (!entry) return std::unexpected("Failed to create keyring entry: " + entry.error().message);
  auto text = entry->get_password();
  if (!text) {
    // An absent entry is a normal answer and gives an empty optional; other store errors are
    // failures.
    if (text.error().no_entry()) return std::optional<std::string>{};
    return std::unexpected("系统密钥链临时不可用: " + text.error().message);
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> write_note(std::string_view service, std::int64_t account_id, std::string_view text) {
  auto entry = platform::credential_store().entry(service, account_user(account_id));
  if (!entry) return std::unexpected("Failed to create keyring entry: " + entry.error().message);
  if (auto written = entry->set_password(text); !written)
    return std::unexpected("Failed to store key in keychain: " + written.error().message);
  return {};
}

// Serialises the read-modify-write of the peer-key note within the process.
std::mutex& peer_keys_mutex() {
  // One lock serves all accounts. It is built on the first call, which C++ guarantees happens once
  // even with several threads.
  static std::mutex m;
  return m;
}

}  // namespace

std::expected<std::optional<crypto::SecretBytes>, std::string> load_private_key(std::string_view key_name,
                                                                                 std::int64_t account_id) {
  auto entry = key_entry(key_name, account_id);
  if (!entry) return std::unexpected("Failed to create keyring entry: " + entry.error().message);
  auto text = entry->get_password();
  if (!text) {
    if (text.error().no_entry()) return std::optional<crypto::SecretBytes>{};
    return std::unexpected("系统密钥链临时不可用，无法读取私钥: " + text.error().message);
  }
  auto bytes = crypto::hex_decode(*text);
  // The hex text is the private key in another form, so it is wiped as soon as it is decoded and
  // before the error check, which covers both ways out.
  crypto::wipe(*text);
  if (!bytes) return std::unexpected("Failed to decode key from hex: " + bytes.error());
  return std::optional<crypto::SecretBytes>(crypto::SecretBytes(std::move(*bytes)));
}

std::expected<void, std::string> store_private_key(std::string_view key_name, std::int64_t account_id,
                                                   crypto::ByteView key) {
  std::string hex = crypto::hex_encode(key);
  auto entry = key_entry(key_name, account_id);
  if (!entry) {
    // This early return needs its own wipe, since the key was already encoded before the entry was
    // opened.
    crypto::wipe(hex);
    return std::unexpected("Failed to create keyring entry: " + entry.error().message);
  }
  auto written = entry->set_password(hex);
  // Wiped before the result is examined, so a failed write clears the buffer as well.
  crypto::wipe(hex);
  if (!written) return std::unexpected("Failed to store key in keychain: " + written.error().message);
  return {};
}

std::expected<IdentityKeyPair, std::string> load_identity_keypair(std::int64_t account_id) {
  auto stored = load_private_key("identity", account_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(std::string(kMissingKeyText));
  // The length is checked before Key32 is built from the view; an Ed25519 seed has 32 bytes.
  if ((*stored)->view().size() != 32) return std::unexpected(std::string("Invalid private key length"));
  crypto::Key32 seed((*stored)->view());
  auto public_key = crypto::ed25519_public_of(seed);
  if (!public_key) return std::unexpected(public_key.error());
  return IdentityKeyPair{seed, *public_key};
}

// Returns the public half only, computed from the stored X25519 private key. The private key
// itself is not handed out.
std::expected<std::array<std::uint8_t, 32>, std::string> load_ephemeral_keypair(std::int64_t account_id) {
  auto stored = load_private_key("ephemeral", account_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(std::string(kMissingKeyText));
  if ((*stored)->view().size() != 32) return std::unexpected(std::string("Invalid ephemeral private key length"));
  return crypto::x25519_public_of(crypto::Key32((*stored)->view()));
}

// key_name selects the entry, so the function is not tied to "identity". Unlike the two loaders
// above it does not check the length; the caller has to.
std::expected<crypto::SecretBytes, std::string> load_identity_private_key(std::string_view key_name,
                                                                          std::int64_t account_id) {
  auto stored = load_private_key(key_name, account_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(std::string(kMissingKeyText));
  return std::move(**stored);
}

// Copies the current ephemeral key to "ephemeral_prev", replacing what was there, so one earlier
// key is kept. The current entry stays as it is. During a rotation this has to run before the new
// key is stored, or the new key would be archived and the old one lost.
std::expected<bool, std::string> archive_ephemeral_key(std::int64_t account_id) {
  auto current = load_private_key("ephemeral", account_id);
  // False covers an absent key and a failed read alike; an error is returned only when the copy
  // cannot be written.
  if (!current || !*current) return false;
  if (auto stored = store_private_key("ephemeral_prev", account_id, (*current)->view()); !stored)
    return std::unexpected(stored.error());
  return true;
}

// Makes an X25519 pair, the type of the ephemeral key; the identity key is Ed25519. Nothing is
// stored here.
crypto::RawKeyPair generate_key_pair() { return crypto::x25519_generate(); }

// The value is stored as given, without a check of its form, and read_key_metadata returns it
// uninterpreted.
std::expected<void, std::string> write_key_metadata(std::int64_t account_id, std::string_view value) {
  auto entry = platform::credential_store().entry(kKeyMetaService, account_user(account_id));
  if (!entry) return std::unexpected("Failed to create key metadata entry: " + entry.error().message);
  if (auto written = entry->set_password(value); !written)
    return std::unexpected("系统密钥链写入失败，无法存储密钥元数据: " + written.error().message);
  return {};
}

std::expected<std::optional<std::string>, std::string> read_key_metadata(std::int64_t account_id) {
  auto entry = platform::credential_store().entry(kKeyMetaService, account_user(account_id));
  if (!entry) return std::unexpected("Failed to create key metadata entry: " + entry.error().message);
  auto text = entry->get_password();
  if (!text) {
    if (text.error().no_entry()) return std::optional<std::string>{};
    return std::unexpected("系统密钥链临时不可用，无法读取密钥元数据: " + text.error().message);
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> note_unpublished_ephemeral_key(std::int64_t account_id,
                                                                std::string_view public_key_hex) {
  // There is one such note per account, so a second call replaces the first key.
  return write_note(kUnpublishedService, account_id, public_key_hex);
}

std::expected<std::optional<std::string>, std::string> read_unpublished_ephemeral_key(std::int64_t account_id) {
  return read_note(kUnpublishedService, account_id);
}

std::expected<void, std::string> clear_unpublished_ephemeral_key(std::int64_t account_id) {
  auto entry = platform::credential_store().entry(kUnpublishedService, account_user(account_id));
  if (!entry) return std::unexpected("Failed to create keyring entry: " + entry.error().message);
  auto removed = entry->delete_credential();
  // An entry that is already gone counts as cleared, so the call can be repeated.
  if (!removed && !removed.error().no_entry())
    return std::unexpected("Failed to delete keychain entry: " + removed.error().message);
  return {};
}

namespace {

// The note as {"peer id": ["hex", ...]} with the newest key first; an unreadable note reads as empty
// (it only ever holds public keys, which the directory and later rotations give again).
nlohmann::json peer_key_note(const std::optional<std::string>& text) {
  if (!text) return nlohmann::json::object();
  auto value = json_text::parse_or_discarded(*text);
  // The test catches text that does not parse as well as valid JSON of another shape, such as an
  // array.
  return value.is_object() ? value : nlohmann::json::object();
}

// The valid keys (64 hex digits) of a peer's list in the note, in its order.
std::vector<std::array<std::uint8_t, 32>> listed_keys(const nlohmann::json& list) {
  std::vector<std::array<std::uint8_t, 32>> keys;
  if (!list.is_array()) return keys;
  for (const auto& item : list) {
    // Items that are no string, no hex or not 32 bytes long are passed over, so one bad item does
    // not hide the rest.
    if (!item.is_string()) continue;
    auto bytes = crypto::hex_decode(item.get<std::string>());
    if (!bytes || bytes->size() != 32) continue;
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

// Takes no lock, since it writes nothing back. A peer without a list gives an empty vector, not an
// error.
std::expected<std::vector<std::array<std::uint8_t, 32>>, std::string> remembered_peer_ephemeral_keys(
    std::int64_t account_id, std::int64_t peer_id) {
  auto text = read_note(kPeerKeysService, account_id);
  if (!text) return std::unexpected(text.error());
  nlohmann::json note = peer_key_note(*text);
  auto list = note.find(std::to_string(peer_id));
  if (list == note.end()) return std::vector<std::array<std::uint8_t, 32>>{};
  return listed_keys(*list);
}

// Puts the key at the front of the peer's list and returns the list as kept. Remembering A when
// the list is [B, A] gives [A, B], so a known key moves up and is not entered twice.
std::expected<std::vector<std::array<std::uint8_t, 32>>, std::string> remember_peer_ephemeral_key_listing(
    std::int64_t account_id, std::int64_t peer_id, crypto::ByteView public_key) {
  if (public_key.size() != 32) return std::unexpected(std::string("Invalid peer ephemeral public key length"));
  // Held from the read to the write. All peers of an account share one note, so without the lock
  // two threads could start from the same text and the later write would drop the other's key,
  // even for a different peer.
  std::lock_guard lock(peer_keys_mutex());
  auto text = read_note(kPeerKeysService, account_id);
  if (!text) return std::unexpected(text.error());
  nlohmann::json note = peer_key_note(*text);
  std::string hex = crypto::hex_encode(public_key);
  // For a new peer operator[] adds a null member, which the is_array test below passes over. The
  // reference points into note, so assigning to it changes what is dumped.
  nlohmann::json& list = note[std::to_string(peer_id)];
  nlohmann::json kept = nlohmann::json::array({hex});
  if (list.is_array()) {
    for (const auto& item : list) {
      // The count includes the new key, so once the limit is reached the oldest keys at the end
      // fall away.
      if (kept.size() >= kRememberedPeerKeys) break;
      if (item.is_string() && item.get<std::string>() != hex) kept.push_back(item);
    }
  }
  // Read before kept is moved into the note.
  auto keys = listed_keys(kept);
  // When the key already heads an unchanged list, the write to the credential store is skipped.
  if (list == kept) return keys;
  list = std::move(kept);
  // The note is written whole, with the lists of all peers. If that fails the caller gets the
  // error and not the keys.
  if (auto written = write_note(kPeerKeysService, account_id, note.dump()); !written)
    return std::unexpected(written.error());
  return keys;
}

// For callers that need only success or failure; the returned list is dropped.
std::expected<void, std::string> remember_peer_ephemeral_key(std::int64_t account_id, std::int64_t peer_id,
                                                             crypto::ByteView public_key) {
  auto kept = remember_peer_ephemeral_key_listing(account_id, peer_id, public_key);
  if (!kept) return std::unexpected(kept.error());
  return {};
}

}  // namespace corvalen::sync
