// The sync keys in the credential store (file backend in a private home).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/credential_store.hpp"
#include "support/isolated_home.hpp"
#include "sync/key_manager.hpp"

namespace corvalen::sync {
namespace {

std::string stored_text(std::string_view service, std::int64_t account) {
  auto entry = platform::credential_store().entry(service, fmt::format("matchmaker_{}", account));
  return entry->get_password().value_or("<none>");
}
// Bypasses the key functions, so a test can plant text they would not write themselves, such as
// upper case or an odd number of digits.
void put_text(std::string_view service, std::int64_t account, std::string_view text) {
  ASSERT_TRUE(platform::credential_store().entry(service, fmt::format("matchmaker_{}", account))->set_password(text));
}

TEST(KeyStore, KeysRoundTripAsLowercaseHexPerAccount) {
  test::IsolatedHome home;
  crypto::Bytes a(32), b(32);
  // The first key runs from a0 to af twice, so its hex is full of letters and would show a wrong
  // case. The second is 0 to 31, which tells the two accounts apart.
  for (int i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(0xa0 + i % 16), b[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(store_private_key("identity", 7, a));
  ASSERT_TRUE(store_private_key("identity", 8, b));
  EXPECT_EQ(stored_text("qvx_ai_match_sync_identity", 7), crypto::hex_encode(a));
  EXPECT_EQ((*load_private_key("identity", 7))->bytes(), a);
  EXPECT_EQ((*load_private_key("identity", 8))->bytes(), b);
  // The call succeeds with an empty optional, so callers can tell a missing key from a store or
  // decoding error.
  EXPECT_FALSE(*load_private_key("ephemeral", 7));  // absent is no error

  put_text("qvx_ai_match_sync_ephemeral", 7, "ABCDEF");
  // Reading accepts upper case and does not check the length: three bytes come back as they are.
  // The key pair loaders are the ones that insist on a size.
  EXPECT_EQ((*load_private_key("ephemeral", 7))->bytes(), (crypto::Bytes{0xab, 0xcd, 0xef}));
  put_text("qvx_ai_match_sync_ephemeral", 7, "abc");
  EXPECT_TRUE(load_private_key("ephemeral", 7).error().starts_with("Failed to decode key from hex: "));
}

TEST(KeyStore, KeyPairsCheckTheirLengths) {
  test::IsolatedHome home;
  EXPECT_EQ(load_identity_keypair(7).error(), kMissingKeyText);
  EXPECT_EQ(load_ephemeral_keypair(7).error(), kMissingKeyText);
  EXPECT_EQ(load_identity_private_key("identity", 7).error(), kMissingKeyText);

  crypto::Bytes short_key(31, 5);
  ASSERT_TRUE(store_private_key("identity", 7, short_key));
  ASSERT_TRUE(store_private_key("ephemeral", 7, short_key));
  EXPECT_EQ(load_identity_keypair(7).error(), "Invalid private key length");
  EXPECT_EQ(load_ephemeral_keypair(7).error(), "Invalid ephemeral private key length");
  // This loader returns the 31 bytes that load_identity_keypair has just refused, so a caller has
  // to check the length itself.
  EXPECT_EQ(load_identity_private_key("identity", 7)->bytes(), short_key);

  auto identity = crypto::ed25519_generate();
  auto ephemeral = generate_key_pair();
  ASSERT_TRUE(store_private_key("identity", 7, identity.private_key.view()));
  ASSERT_TRUE(store_private_key("ephemeral", 7, ephemeral.private_key.view()));
  // Only private keys were stored, so a matching public key shows that it is derived again on
  // loading.
  EXPECT_EQ(load_identity_keypair(7)->public_key, identity.public_key);
  EXPECT_EQ(*load_ephemeral_keypair(7), ephemeral.public_key);
}

TEST(KeyStore, ArchiveCopiesTheCurrentEphemeralKeyOnlyWhenThereIsOne) {
  test::IsolatedHome home;
  put_text("qvx_ai_match_sync_ephemeral_prev", 7, "0102");
  // With no current key the answer is false and the earlier archive stays. Overwriting it would
  // lose the key that opens older envelopes.
  EXPECT_EQ(archive_ephemeral_key(7), false);
  EXPECT_EQ(stored_text("qvx_ai_match_sync_ephemeral_prev", 7), "0102");
  auto key = generate_key_pair();
  ASSERT_TRUE(store_private_key("ephemeral", 7, key.private_key.view()));
  EXPECT_EQ(archive_ephemeral_key(7), true);
  EXPECT_EQ(stored_text("qvx_ai_match_sync_ephemeral_prev", 7), crypto::hex_encode(key.private_key.view()));
}

TEST(KeyStore, KeyMetadataAndDeviceNotes) {
  test::IsolatedHome home;
  EXPECT_EQ(*read_key_metadata(7), std::nullopt);
  ASSERT_TRUE(write_key_metadata(7, "2026-01-02T03:04:05+00:00"));
  EXPECT_EQ(*read_key_metadata(7), "2026-01-02T03:04:05+00:00");
  EXPECT_EQ(stored_text("qvx_ai_match_key_meta", 7), "2026-01-02T03:04:05+00:00");

  EXPECT_EQ(*read_unpublished_ephemeral_key(7), std::nullopt);
  ASSERT_TRUE(note_unpublished_ephemeral_key(7, "ab"));
  EXPECT_EQ(*read_unpublished_ephemeral_key(7), "ab");
  ASSERT_TRUE(clear_unpublished_ephemeral_key(7));
  // Clearing a note that is already gone succeeds too, so the call can be repeated.
  ASSERT_TRUE(clear_unpublished_ephemeral_key(7));
  EXPECT_EQ(*read_unpublished_ephemeral_key(7), std::nullopt);

  // Peer keys: newest first, a repeat moves to the front, only the newest few are kept.
  std::vector<std::array<std::uint8_t, 32>> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(generate_key_pair().public_key);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(remember_peer_ephemeral_key(7, 12, keys[i]));
  // The three adds give 2, 1, 0. Repeating key 0 moves it to the front without a second entry: 0,
  // 2, 1.
  ASSERT_TRUE(remember_peer_ephemeral_key(7, 12, keys[0]));
  EXPECT_EQ(*remembered_peer_ephemeral_keys(7, 12), (std::vector{keys[0], keys[2], keys[1]}));
  for (int i = 3; i < 6; ++i) ASSERT_TRUE(remember_peer_ephemeral_key(7, 12, keys[i]));
  // Four keys are kept. Adding 3 gives 3, 0, 2, 1; adding 4 drops key 1, and adding 5 drops key 2.
  EXPECT_EQ(*remembered_peer_ephemeral_keys(7, 12), (std::vector{keys[5], keys[4], keys[3], keys[0]}));
  // The list belongs to the pair of own account and peer, so changing either one finds it empty.
  EXPECT_TRUE(remembered_peer_ephemeral_keys(7, 13)->empty());
  EXPECT_TRUE(remembered_peer_ephemeral_keys(8, 12)->empty());
  // Remembering with the listing answers what a later read gives, the write skipped or not.
  for (const auto& key : {keys[4], keys[1], keys[1]}) {
    auto listed = remember_peer_ephemeral_key_listing(7, 12, key);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(*listed, *remembered_peer_ephemeral_keys(7, 12));
  }
  // From 5, 4, 3, 0 the loop moves key 4 to the front, then adds key 1, which pushes out key 0.
  // The second key 1 is already first and changes nothing.
  EXPECT_EQ(*remembered_peer_ephemeral_keys(7, 12), (std::vector{keys[1], keys[4], keys[5], keys[3]}));
  // A peer key must have 32 bytes; a shorter one is refused.
  EXPECT_FALSE(remember_peer_ephemeral_key_listing(7, 12, crypto::Bytes(31, 1)));
}

}  // namespace
}  // namespace corvalen::sync
