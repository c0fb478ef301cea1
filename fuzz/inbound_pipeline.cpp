// The inbound sync pipeline (process_pulled_events, then retry_held_envelopes) on envelopes this
// harness signs and seals itself, so that the opening, the event parser, the clock bound, the
// ownership gate, the conflict check and the appliers see fuzzed payloads. The input is up to eight
// envelopes separated by the byte 0xFF (which no UTF-8 text holds); each starts with two bytes:
//   first:  bits 0-3 the event type (the eight the relay carries, then one it does not), bits 4-5
//           the sender (1 above the account, 20 below it, 99 a stranger the key directory does not
//           know, 10 the account itself), bit 6 the rest is the whole plaintext rather than the
//           event's "data", bit 7 the envelope id differs from the event id (a replay);
//   second: the Lamport clock (0, the byte itself, or far beyond the account's clock).
// The keys come from a key directory answered in memory (through the relay requests' in-process
// answerer: no HTTP per input) that knows every sender but 99, and every acknowledgement is taken.
// The account database (account 10 under 1, with the child account 20 and two clients) is the
// pool's one connection, over which the pages of those rows that an input wrote are copied back
// before the next input; the
// credential file is put back after an input that wrote to it (a key rotation remembers the sender's
// new key), and PBKDF2 runs one round (the appliers derive the field keys of every owner an input
// names). The two ephemeral keys' agreement is made once and the sender's identity key loaded once
// (Ed25519Signer); each envelope is encrypted and signed as seal_payload does it. The receiving
// side agrees each pair of ephemeral keys once per session too (agreed_envelope_keys), so after the
// first input an opening's agreement runs only for a key a fuzzed key_rotation brought. Every
// envelope is counted once, and the call never fails as a whole (the own keys and the database are
// there). ./scripts/fuzz runs it with the edges alone as features (-use_counters=0).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/migrations.hpp"
#include "domain/identity.hpp"
#include "fuzz_support.hpp"
#include "sync/envelope.hpp"
#include "sync/event_subscriber/processing.hpp"
#include "sync/key_manager.hpp"
#include "sync/sync_event.hpp"
#include "utils/ed25519_signer.hpp"
#include "utils/json_text.hpp"

namespace crypto = corvalen::crypto;
namespace db = corvalen::db;
namespace fuzz = corvalen::fuzz;
namespace csync = corvalen::sync;

namespace {

constexpr std::int64_t kMe = 10;
constexpr std::int64_t kSenders[] = {1, 20, 99, kMe};
constexpr std::int64_t kUnknownSender = 99;
constexpr std::size_t kMaxEnvelopes = 8;

constexpr const char* kRows =
    "INSERT INTO matchmakers (id, name, role, status, parent_matchmaker_id) VALUES "
    "(1, '王主管', '管理员', '在职', NULL), (10, '李红娘', '红娘', '在职', 1), (20, '赵红娘', '红娘', '在职', 10);"
    "INSERT INTO members (matchmaker_id, client_uid, name, updated_at) VALUES "
    "(10, 'c-1', '张三', '2026-01-01 10:00:00'), (20, 'c-2', '李四', '2026-01-01 10:00:00');"
    "INSERT INTO sync_metadata (matchmaker_id, lamport_clock, last_sync_at) VALUES (10, 100, datetime('now'));";

crypto::Key32 key_from(std::uint8_t first) {
  std::uint8_t b[32];
  for (int i = 0; i < 32; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return crypto::Key32(crypto::ByteView(b, 32));
}

struct Harness {
  // Every sender signs with one identity key and seals with one ephemeral key; the account's own
  // ephemeral key is a third.
  crypto::Key32 sender_identity = key_from(0x01);
  crypto::Key32 sender_ephemeral = key_from(0x41);
  crypto::Key32 own_ephemeral = key_from(0x81);
  std::array<std::uint8_t, 32> own_ephemeral_public{};
  std::string directory_entry;  // the key directory's answer for a known sender
  std::optional<crypto::Key32> envelope_key;  // of the two ephemeral keys, agreed once
  std::optional<crypto::Ed25519Signer> signer;  // the sender identity key, loaded once
  db::PoolHandle pool;
  std::unique_ptr<fuzz::DatabaseImage> pristine;
  std::unique_ptr<fuzz::CredentialSnapshot> credentials;  // a key rotation remembers the sender's new key
};

Harness& harness() {
  static Harness* h = [] {
    fuzz::use_process_custody();
    auto* x = new Harness;
    auto identity_public = crypto::ed25519_public_of(x->sender_identity);
    auto ephemeral_public = crypto::x25519_public_of(x->sender_ephemeral);
    auto own_public = crypto::x25519_public_of(x->own_ephemeral);
    if (!identity_public || !ephemeral_public || !own_public) std::abort();
    x->own_ephemeral_public = *own_public;
    x->directory_entry = nlohmann::json{{"identity_public_key", crypto::hex_encode(*identity_public)},
                                        {"ephemeral_public_key", crypto::hex_encode(*ephemeral_public)},
                                        {"ephemeral_key_created_at", "2026-01-01T00:00:00Z"}}
                             .dump();
    fuzz::answer_relay_in_memory(
        [entry = x->directory_entry](std::string_view method, std::string_view path, std::string_view) {
          constexpr std::string_view kKeys = "/api/sync/public-keys/";
          const std::pair<long, std::string> not_found{404, R"({"code":"NOT_FOUND"})"};
          if (method == "GET" && path.starts_with(kKeys)) {
            if (path.substr(kKeys.size()) == std::to_string(kUnknownSender)) return not_found;
            return std::pair<long, std::string>{200, entry};
          }
          if (method == "PATCH" && path == "/api/sync/events/batch") return std::pair<long, std::string>{200, "{}"};
          return not_found;
        });
    if (!csync::store_private_key("ephemeral", kMe, x->own_ephemeral.view())) std::abort();
    // The directory's key as the first envelope of every known sender leaves it remembered.
    for (std::int64_t sender : kSenders)
      if (sender != kUnknownSender && !csync::remember_peer_ephemeral_key(kMe, sender, *ephemeral_public)) std::abort();
    x->credentials = std::make_unique<fuzz::CredentialSnapshot>();
    corvalen::set_verified_identity({kMe, "staff"});
    // Every sender seals with the same pair of ephemeral keys: their agreement is made once, and
    // each envelope is encrypted and signed as seal_payload does it.
    auto shared = csync::compute_shared_secret(x->sender_ephemeral.view(), x->own_ephemeral_public);
    auto key = shared ? csync::derive_envelope_key(shared->view()) : std::unexpected(shared.error());
    if (!key) std::abort();
    x->envelope_key = *key;
    x->signer = crypto::Ed25519Signer::make(x->sender_identity);
    if (!x->signer) std::abort();

    x->pool = fuzz::image_pool("inbound");
    auto pristine = db::Connection::open_memory();
    if (!pristine || !db::run_migrations(*pristine) || !pristine->exec(kRows)) std::abort();
    x->pristine = std::make_unique<fuzz::DatabaseImage>(*pristine);
    return x;
  }();
  return *h;
}

// One envelope of the input, sealed for the account; none when the harness cannot seal it (a
// plaintext the writer refuses).
std::optional<csync::EncryptedSyncEvent> envelope_of(const Harness& h, std::string_view part, std::size_t index) {
  if (part.size() < 2) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(part[0]);
  const auto second = static_cast<std::uint8_t>(part[1]);
  const std::string_view rest = part.substr(2);
  const std::int64_t sender = kSenders[(first >> 4) & 3];
  const std::string event_id = fmt::format("evt-{}", index);
  // A replay names the event before it (or itself, under a new envelope id).
  const std::string envelope_id = (first & 0x80) ? fmt::format("env-{}", index) : event_id;

  std::string plaintext;
  if (first & 0x40) {
    plaintext = std::string(rest);
  } else {
    auto value = corvalen::json_text::parse_or_discarded(rest);
    if (value.is_discarded()) return std::nullopt;
    const std::size_t pick = (first & 0x0f) % (csync::kSyncEventTypes.size() + 1);
    csync::SyncEvent event;
    event.event_type = pick < csync::kSyncEventTypes.size() ? std::string(csync::kSyncEventTypes[pick]) : "no_such_type";
    event.event_id = (first & 0x80) && index > 0 ? fmt::format("evt-{}", index - 1) : event_id;
    event.lamport_clock = second == 0xff ? (std::int64_t{1} << 40) : second;
    event.timestamp = "2026-01-02T03:04:05+00:00";
    event.sender_id = sender;
    event.data = std::move(value);
    auto written = csync::serialize_sync_event(event);
    if (!written) return std::nullopt;
    plaintext = std::move(*written);
  }
  auto blob = csync::encrypt_payload(crypto::as_bytes(plaintext), h.envelope_key->view());
  if (!blob) std::abort();  // the keys are fixed and valid
  auto signature = h.signer->sign(*blob);
  if (!signature) std::abort();
  return csync::make_envelope(envelope_id, sender, kMe, csync::SealedPayload{std::move(*blob), *signature});
}

}  // namespace

// The harness (its migrated database and the keys in the credential store) is made before the
// first input, outside its time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::stretch_keys_one_round();
  (void)harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  Harness& h = harness();
  std::vector<csync::EncryptedSyncEvent> envelopes;
  std::size_t start = 0;
  while (start <= text.size() && envelopes.size() < kMaxEnvelopes) {
    std::size_t end = text.find('\xff', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto e = envelope_of(h, text.substr(start, end - start), envelopes.size())) envelopes.push_back(std::move(*e));
    start = end + 1;
  }
  if (envelopes.empty()) return 0;

  {
    auto conn = h.pool->acquire();
    if (!conn) std::abort();
    h.pristine->restore_into(**conn);
  }
  auto summary = csync::process_pulled_events(h.pool, kMe, envelopes, "Fuzz");
  if (!summary) std::abort();
  const auto counted =
      summary->applied + summary->skipped + summary->failed + summary->awaiting_key + summary->rejected + summary->held;
  if (counted != envelopes.size()) std::abort();
  if (!csync::retry_held_envelopes(h.pool, kMe, "Fuzz")) std::abort();
  h.credentials->put_back_if_written();
  // CORVALEN_FUZZ_REPLIES=1 prints what became of the envelopes, for writing seeds.
  static const bool show = std::getenv("CORVALEN_FUZZ_REPLIES") != nullptr;
  if (show)
    std::fprintf(stderr, "%zu envelopes: %llu applied, %llu skipped, %llu failed (%s), %llu awaiting a key, %llu rejected, %llu held\n",
                 envelopes.size(), static_cast<unsigned long long>(summary->applied),
                 static_cast<unsigned long long>(summary->skipped), static_cast<unsigned long long>(summary->failed),
                 summary->last_failure.c_str(), static_cast<unsigned long long>(summary->awaiting_key),
                 static_cast<unsigned long long>(summary->rejected), static_cast<unsigned long long>(summary->held));
  return 0;
}
