#include "sync/sync_hooks/outbound.hpp"

#include "sync/key_age.hpp"
#include "sync/key_directory.hpp"
#include "sync/key_manager.hpp"
#include "sync/sync_hooks/rotation.hpp"
#include "utils/log.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kLogTarget = "corvalen::sync::sync_hooks::outbound";

std::unexpected<SealError> failed(std::string message) {
  return std::unexpected(SealError{SealError::Kind::Failed, std::move(message)});
}

}  // namespace

std::expected<SealedPayload, SealError> encrypt_and_sign_event(const db::PoolHandle& pool, std::string_view plaintext,
                                                               ReceiverKeyCache& receiver_keys, std::int64_t sender_id,
                                                               std::int64_t receiver_id) {
  if (auto checked = check_own_key_before_publish(pool, sender_id, receiver_id); !checked)
    return failed(checked.error());
  auto own = load_private_key("ephemeral", sender_id);
  if (!own) return failed(own.error());
  if (!*own) return failed(std::string(kMissingKeyText));

  auto cached = receiver_keys.find(receiver_id);
  if (cached == receiver_keys.end()) {
    auto fetched = fetch_receiver_public_keys(receiver_id);
    if (!fetched) {
      bool missing = fetched.error().starts_with(kReceiverPublicKeysMissing);
      return std::unexpected(SealError{missing ? SealError::Kind::ReceiverPublicKeysMissing : SealError::Kind::Failed,
                                       fetched.error()});
    }
    // Kept per peer as well: envelopes this receiver sealed with this key before a rotation of its
    // own can then still be opened here.
    if (fetched->ephemeral_public_key.size() == 32) {
      if (auto kept = remember_peer_ephemeral_key(sender_id, receiver_id, fetched->ephemeral_public_key); !kept)
        log::warn(kLogTarget, "[Sync] 记住 matchmaker {} 的临时公钥失败: {}", receiver_id, kept.error());
    }
    // Cached before the age check, so a refused receiver costs no further request in this run.
    cached = receiver_keys
                 .insert_or_assign(receiver_id, CachedReceiverKey{std::move(fetched->ephemeral_public_key),
                                                                  std::move(fetched->ephemeral_key_created_at)})
                 .first;
  }
  const CachedReceiverKey& receiver = cached->second;
  if (!receiver.created_at.empty()) {
    auto age = classify_key_age(receiver.created_at);
    if (!age) {
      log::warn(kLogTarget, "[Sync] 无法解析收件人 {} 的公钥创建时间（{}），按有效处理: {}", receiver_id, receiver.created_at,
                age.error());
    } else if (*age != KeyAgeState::Valid) {
      return std::unexpected(SealError{
          SealError::Kind::ReceiverKeyRotationPending,
          fmt::format("{}: 收件人 {} 的公钥状态为 {}，推迟下发以免事件永久不可解", kReceiverKeyRotationPending, receiver_id,
                      key_age_name(*age))});
    }
  }

  auto shared = compute_shared_secret((*own)->view(), receiver.ephemeral_public_key);
  if (!shared) return failed(shared.error());
  auto key = derive_envelope_key(shared->view());
  if (!key) return failed(key.error());
  auto blob = encrypt_payload(crypto::as_bytes(plaintext), key->view());
  if (!blob) return failed(blob.error());
  auto identity = load_identity_private_key("identity", sender_id);
  if (!identity) return failed(identity.error());
  auto signature = sign_envelope(*blob, identity->view());
  if (!signature) return failed(signature.error());
  return SealedPayload{std::move(*blob), *signature};
}

}  // namespace corvalen::sync
