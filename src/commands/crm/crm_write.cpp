#include "commands/crm/crm_write.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>

#include "commands/crm/crm_core.hpp"
#include "commands/crm/filters.hpp"
#include "commands/crm/form_edits.hpp"
#include "commands/crm/member_bounds.hpp"
#include "commands/crm/member_outbound.hpp"
#include "commands/list_bounds.hpp"
#include "commands/text_bounds.hpp"
#include "db/sql_builder.hpp"
#include "domain/audit.hpp"
#include "domain/identity.hpp"
#include "domain/salt.hpp"
#include "models/enums.hpp"
#include "models/json_reader.hpp"
#include "models/matchmaker.hpp"
#include "models/member_fields.hpp"
#include "runtime/join.hpp"
#include "sync/member_payload.hpp"
#include "sync/conflict_resolver.hpp"
#include "sync/member_versions.hpp"
#include "utils/crypto.hpp"
#include "utils/log.hpp"
#include "utils/phone_number.hpp"
#include "utils/text.hpp"
#include "utils/time.hpp"
#include "utils/json_text.hpp"

// ---- member writes --------------------------------------------------------------------------------

namespace corvalen {

// A yes/no answer that may still be open (待确认) is a boolean; anything else (null, absent, another
// type) is stored as NULL and reads back as unknown.
using models::json_reader::json_bool_field;
using models::json_reader::json_i64_field;
using models::json_reader::json_nonempty_str_field;
using models::json_reader::json_str_field_with_empty;

namespace {

constexpr std::string_view kWriteTarget = "corvalen::commands::crm::crm_write";
constexpr std::string_view kMissingOwner = "缺少 matchmakerId 参数";
constexpr std::string_view kConflict = "这条客户在你编辑期间已被改动，请刷新后重试";

bool same_scope(const ContactLookupScope& a, const ContactLookupScope& b);

void drop_null_members(nlohmann::json& object) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end();) {
    if (it->is_null()) it = object.erase(it);
    else ++it;
  }
}

nlohmann::ordered_json member_id_payload(std::int64_t id) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["member_id"] = id;
  return payload;
}

AppResult<std::optional<std::string>> owner_name_by_hash(db::Connection& conn, std::string_view column,
                                                         const std::vector<std::string>& hashes,
                                                         std::string_view message) {
  db::SqlBuilder sql(fmt::format(
      "SELECT mk.name AS matchmaker_name, mk.role, mk.id FROM members m "
      "LEFT JOIN matchmakers mk ON m.matchmaker_id = mk.id WHERE m.{} IN (",
      column));
  for (std::size_t i = 0; i < hashes.size(); ++i) sql.push(i ? ", " : "").push_bind(hashes[i]);
  sql.push(") LIMIT 1");
  auto st = sql.prepare(conn);
  if (!st) return fail(AppError::database(st.error()));
  auto row = st->step();
  if (!row) return fail(AppError::database(row.error()));
  if (!*row) return std::optional<std::string>();
  // A colleague this device knows only by the placeholder of its account is named by role; a
  // blank name stays as stored.
  std::string name = st->get_opt_text(0).value_or("未知红娘");
  if (!text::trim(name).empty()) {
    name = models::matchmaker_display_name(name, st->get_opt_text(1).value_or(""), st->get_opt_int(2).value_or(0));
  }
  return std::optional<std::string>(fmt::format(fmt::runtime(message), name));
}

// The stored record, read on the writer's connection.
AppResult<models::Member> read_member_row(db::Connection& conn, std::int64_t id) {
  auto member = models::read_member_by_id(conn, id);
  if (!member) return fail(AppError::database(member.error()));
  if (!*member) return fail(AppError::unknown("客户不存在"));
  return std::move(**member);
}

// Binds the columns the member form drives, in the order both statements list them: the owner
// (when given), name to membership_expire_time, the two JSON texts, the eight certificates, status
// and avatar_url. Returns the next parameter index.
int bind_member_form(db::Statement& st, int index, std::optional<std::int64_t> owner, const nlohmann::json& data,
                     const std::optional<std::string>& name, const std::string& extra, const std::string& prefs) {
  if (owner) st.bind(index++, *owner);
  st.bind(index++, name);
  st.bind(index++, std::string(models::gender_as_str(data)));
  st.bind(index++, json_nonempty_str_field(data, "birthDate"));
  st.bind(index++, json_i64_field(data, "height"));
  st.bind(index++, json_i64_field(data, "weight"));
  st.bind(index++, json_nonempty_str_field(data, "highestEducation"));
  st.bind(index++, json_i64_field(data, "annualIncome"));
  st.bind(index++, json_nonempty_str_field(data, "maritalStatus"));
  for (const char* key : {"hasHouse", "hasCar", "isStateEmployee"}) st.bind(index++, json_bool_field(data, key));
  for (const char* key : {"nativePlace", "currentResidence", "registrationTime", "membershipExpireTime"}) {
    st.bind(index++, json_nonempty_str_field(data, key));
  }
  st.bind(index++, extra);
  st.bind(index++, prefs);
  for (const char* key : {"certRealName", "certEducation", "certMarriage", "certHouse", "certCar", "certAssets",
                          "certPhone", "certFace"}) {
    st.bind(index++, json_bool_field(data, key).value_or(false));
  }
  st.bind(index++, json_str_field_with_empty(data, "status").value_or(std::string(models::kMemberStatusPendingReview)));
  st.bind(index++, json_nonempty_str_field(data, "avatarUrl"));
  return index;
}

constexpr std::string_view kInsertMember =
    "INSERT INTO members (matchmaker_id, name, gender, birth_date, height, weight, highest_education, annual_income, "
    "marital_status, has_house, has_car, is_state_employee, native_place, current_residence, registration_time, "
    "membership_expire_time, extra_profile, mate_preferences, cert_real_name, cert_education, cert_marriage, "
    "cert_house, cert_car, cert_assets, cert_phone, cert_face, status, avatar_url, phone_hash, wechat_hash, "
    "last_active_at, client_uid, sensitive_revision) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)";

constexpr std::string_view kImportMember =
    "INSERT INTO members (name, gender, birth_date, height, weight, annual_income, marital_status, has_house, has_car, "
    "highest_education, is_state_employee, native_place, current_residence, extra_profile, mate_preferences, status, "
    "matchmaker_id, phone_hash, wechat_hash, last_active_at, registration_time, client_uid) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr std::string_view kUpdateMember =
    "UPDATE members SET name = ?, gender = ?, birth_date = ?, height = ?, weight = ?, highest_education = ?, "
    "annual_income = ?, marital_status = ?, has_house = ?, has_car = ?, is_state_employee = ?, native_place = ?, "
    "current_residence = ?, registration_time = ?, membership_expire_time = ?, extra_profile = ?, "
    "mate_preferences = ?, cert_real_name = ?, cert_education = ?, cert_marriage = ?, cert_house = ?, cert_car = ?, "
    "cert_assets = ?, cert_phone = ?, cert_face = ?, status = ?, avatar_url = COALESCE(?, avatar_url), "
    "phone_hash = ?, wechat_hash = ?, sensitive_revision = sensitive_revision + 1, "
    "updated_at = datetime('now','localtime'), last_active_at = ? WHERE id = ? AND sensitive_revision = ?";

}  // namespace

AppResult<std::optional<std::string>> find_duplicate_contact_owner(db::Connection& conn, const ContactLookup& lookup) {
  if (!lookup.phone.empty()) {
    auto found = owner_name_by_hash(conn, "phone_hash", lookup.phone, "该手机号已存在，当前归属于红娘：{}");
    if (!found || *found) return found;
  }
  if (!lookup.wechat.empty()) return owner_name_by_hash(conn, "wechat_hash", lookup.wechat, "该微信号已存在，当前归属于红娘：{}");
  return std::optional<std::string>();
}

AppResult<std::optional<std::string>> find_duplicate_contact_owner(const db::PoolHandle& pool,
                                                                   const std::optional<std::string>& phone,
                                                                   const std::optional<std::string>& wechat,
                                                                   std::int64_t matchmaker_id) {
  // Nothing to look up computes no hash and reads no row.
  auto alone = contact_lookup_hashes(ContactLookupScope{{matchmaker_id}, false}, phone, wechat);
  if (!alone) return fail(alone.error());
  if (alone->empty()) return std::optional<std::string>();
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  auto scope = contact_lookup_scope(**conn, matchmaker_id);
  if (!scope) return fail(scope.error());
  auto lookup = contact_lookup_hashes(*scope, phone, wechat);
  if (!lookup) return fail(lookup.error());
  return find_duplicate_contact_owner(**conn, *lookup);
}

nlohmann::ordered_json phone_cell_reading(std::string_view phone) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (text_bounds::over(phone, kMemberShortTextChars)) {
    out["kind"] = "tooLong";
    return out;
  }
  const phone::PhoneReading reading = phone::read_phone(phone);
  switch (reading.kind) {
    case phone::PhoneKind::Number: out["kind"] = "number"; break;
    case phone::PhoneKind::Foreign: out["kind"] = "foreign"; break;
    case phone::PhoneKind::NoNumber: out["kind"] = "noNumber"; break;
    case phone::PhoneKind::Shortened: out["kind"] = "shortened"; break;
    case phone::PhoneKind::Unread: out["kind"] = "unread"; break;
  }
  out["shown"] = reading.shown;
  out["extension"] = reading.extension;
  out["others"] = reading.others;
  return out;
}

std::optional<AppError> contact_check_refusal(const std::optional<std::string>& phone,
                                              const std::optional<std::string>& wechat) {
  for (auto [key, value] : {std::pair{"phone", &phone}, std::pair{"wechat", &wechat}}) {
    if (*value && text_bounds::over(**value, kMemberShortTextChars))
      return text_bounds::too_long(models::member_field_label(key), kMemberShortTextChars);
  }
  return std::nullopt;
}

namespace {

// add_member's slow part, worked out before its write turn: the checks, the contacts' hashes under
// every owner they are looked up by, the sealing and the row's values.
struct MemberCreation {
  std::int64_t owner = 0;
  nlohmann::json data;
  std::optional<std::string> phone, wechat;
  ContactLookupScope scope;  // the owners `lookup` hashed under
  ContactLookup lookup;      // empty without contacts; its `stored` are the hashes to store
  nlohmann::json extra;
  // Reported only after the duplicate check, as if the sealing had run after it.
  std::optional<AppError> seal_failure;
  std::string prefs, now, client_uid;
};

// A creation written: the new id and the event that commits with it.
struct CreatedMember {
  std::int64_t id = 0;
  StagedMemberEvent outgoing;
};

AppResult<MemberCreation> plan_member_creation(const db::PoolHandle& pool, const nlohmann::json& data,
                                               std::int64_t owner) {
  MemberCreation c;
  c.owner = owner;
  c.data = data;
  c.phone = json_nonempty_str_field(data, "phone");
  c.wechat = json_nonempty_str_field(data, "wechat");
  if (c.phone || c.wechat) {
    // Every owner's hash key is derived here, off the writer's turn.
    auto scope = prepared_contact_lookup_scope(pool, owner);
    if (!scope) return fail(scope.error());
    c.scope = std::move(*scope);
    auto lookup = contact_lookup_hashes(c.scope, c.phone, c.wechat);
    if (!lookup) return fail(lookup.error());
    c.lookup = std::move(*lookup);
  }
  // Sealing may stretch a key for the first time.
  c.extra = build_extra_profile(data);
  if (auto sealed = encrypt_sensitive_fields(c.extra, data, nlohmann::json(), owner); !sealed) {
    c.seal_failure = sealed.error();
  }
  c.prefs = build_mate_preferences(data).dump();
  c.now = timefmt::rfc3339_utc();
  c.client_uid = crypto::uuid_v4();
  return c;
}

// The creation's write, in a writer's turn on `conn`: the duplicate re-check, the insert, its field
// versions and its outbound event in one transaction.
AppResult<CreatedMember> write_member_creation(db::Connection& conn, MemberCreation& c) {
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(AppError::database(tx.error()));
  if (!c.lookup.empty()) {
    // A client of another owner received since the plan has the contacts looked up again.
    auto scope = contact_lookup_scope(conn, c.owner);
    if (!scope) return fail(scope.error());
    if (!same_scope(*scope, c.scope)) {
      auto lookup = contact_lookup_hashes(*scope, c.phone, c.wechat);
      if (!lookup) return fail(lookup.error());
      c.lookup = std::move(*lookup);
    }
  }
  auto duplicate = find_duplicate_contact_owner(conn, c.lookup);
  if (!duplicate) return fail(duplicate.error());
  if (*duplicate) return fail(AppError::unknown(fmt::format("防并发拦截：{}", **duplicate)));
  if (c.seal_failure) return fail(*c.seal_failure);
  auto st = conn.prepare(kInsertMember);
  if (!st) return fail(AppError::database(st.error()));
  int next = bind_member_form(*st, 1, c.owner, c.data, json_str_field_with_empty(c.data, "name").value_or(""),
                              c.extra.dump(), c.prefs);
  for (const auto& v : {c.lookup.stored.phone, c.lookup.stored.wechat, std::optional<std::string>(c.now),
                        std::optional<std::string>(c.client_uid)}) {
    st->bind(next++, v);
  }
  if (auto r = st->run(); !r) return fail(AppError::database(r.error()));
  const std::int64_t id = conn.last_insert_rowid();
  // Routed as any write of the stored row: a client added for a direct subordinate goes down to
  // that subordinate, one of this account's own up to its parent.
  const MemberSyncRoute route = member_write_route(conn, id, c.owner);
  auto written = read_member_row(conn, id);
  if (!written) return fail(written.error());
  auto edits = record_member_fields(conn, *written, changed_member_fields_of(std::nullopt, *written), c.owner);
  if (!edits) return fail(edits.error());
  auto staged = stage_member_event(conn, route, std::move(*written), *edits);
  if (!staged) return fail(staged.error());
  // The audit record in the same transaction, so that the creation takes one writer's turn; it is
  // one statement, undone alone and logged when it fails.
  record_audit_event_or_log(conn, "member.create", c.owner, std::to_string(id), member_id_payload(id));
  if (auto r = tx->commit(); !r) return fail(AppError::database(r.error()));
  return CreatedMember{id, std::move(*staged)};
}

// The creation's write taking a writer's turn (in a queued write, the one it was handed), then what
// follows its commit: the event's delivery (a new client held back for its keys is sent by a
// republish started now).
AppResult<std::int64_t> written_member_creation(const db::PoolHandle& pool, MemberCreation& c) {
  CreatedMember created;
  {
    auto conn = pool->acquire_for_write();
    if (!conn) return fail(AppError::database(conn.error()));
    auto written = write_member_creation(**conn, c);
    if (!written) return fail(written.error());
    created = std::move(*written);
  }
  finish_member_event(pool, std::move(created.outgoing), true);
  return created.id;
}

// add_member's checks before any work: the bounds, the role's scope, the pool and the owner.
AppResult<std::pair<db::PoolHandle, std::int64_t>> member_creation_start(const SharedPool& shared,
                                                                         const nlohmann::json& data) {
  if (auto refusal = member_input_refusal(data)) return fail(std::move(*refusal));
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  if (is_staff_role(*role)) {
    auto me = current_matcher_db_id();
    if (!me) return fail(me.error());
    auto requested = json_i64_field(data, "matchmakerId");
    if (!requested) return fail(AppError::unknown(std::string(kMissingOwner)));
    if (*requested != *me) return fail(AppError::forbidden("无权创建其他红娘的客户"));
  }
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto owner = json_i64_field(data, "matchmakerId");
  if (!owner) return fail(AppError::unknown(std::string(kMissingOwner)));
  return std::pair{std::move(*pool), *owner};
}

}  // namespace

AppResult<std::int64_t> add_member(const SharedPool& shared, const nlohmann::json& data) {
  auto start = member_creation_start(shared, data);
  if (!start) return fail(start.error());
  auto creation = plan_member_creation(start->first, data, start->second);
  if (!creation) return fail(creation.error());
  return written_member_creation(start->first, *creation);
}

nlohmann::ordered_json ImportReport::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["inserted"] = inserted;
  out["duplicates"] = duplicates;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : refused) rows.push_back({{"row", r.row}, {"message", r.message}});
  out["refused"] = std::move(rows);
  return out;
}

namespace {

// The refusal of an import row whose gender is a text no reading of `models::read_gender` knows:
// such a row is left out and named rather than stored as male. A row without a gender text keeps
// the stored default.
std::optional<std::string> unreadable_gender(const nlohmann::json& row) {
  auto it = row.find("gender");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (models::read_gender(text)) return std::nullopt;
  return fmt::format("性别“{}”无法识别（应为男或女）", text::lossy_utf8(text::first_chars(text, 20)));
}

// One row of an import worked out before the write turn: the row's refusal, or its lookup hashes
// and the values of its insert. Reading the phone, hashing and sealing are most of an import's
// work; done beforehand and side by side, the write turn holds the checks and inserts alone.
struct ImportRow {
  std::optional<std::string> refusal;
  // A hash that could not be computed ends the import at this row; a sealing failure too, unless
  // the row turns out to be a duplicate (as when the row was sealed after its check).
  std::optional<AppError> hash_failure;
  std::optional<AppError> seal_failure;
  std::optional<std::string> phone;
  std::optional<std::string> wechat;
  ContactLookup lookup;
  std::string name;
  std::string gender;
  std::optional<std::string> birth_date;
  std::optional<std::int64_t> height, weight, annual_income;
  std::optional<std::string> marital_status;
  std::optional<bool> has_house, has_car, is_state_employee;
  std::optional<std::string> education, native_place, current_residence;
  std::string extra, prefs, now, client_uid;
};

ImportRow prepared_import_row(const nlohmann::json& row, const ContactLookupScope& scope, std::int64_t owner) {
  ImportRow out;
  // A row the member bounds refuse is left out and named; the others go on.
  if (auto refusal = member_input_refusal(row)) {
    out.refusal = refusal->message();
    return out;
  }
  if (auto refusal = unreadable_gender(row)) {
    out.refusal = std::move(*refusal);
    return out;
  }
  out.phone = json_nonempty_str_field(row, "phone");
  out.wechat = json_nonempty_str_field(row, "wechat");
  // The lookup's hashes under the owner are the ones to store: each value is read and hashed once.
  auto lookup = contact_lookup_hashes(scope, out.phone, out.wechat);
  if (!lookup) {
    out.hash_failure = lookup.error();
    return out;
  }
  out.lookup = std::move(*lookup);

  out.birth_date = json_nonempty_str_field(row, "birthDate");
  if (!out.birth_date) {
    if (auto year = json_i64_field(row, "birthYear")) out.birth_date = fmt::format("{}-01-01", *year);
  }
  if (auto e = json_str_field_with_empty(row, "highestEducation")) {
    if (!e->empty()) out.education = std::move(*e);
  } else if (auto alt = json_str_field_with_empty(row, "education")) {
    if (!alt->empty()) out.education = std::move(*alt);
  }
  nlohmann::json extra = build_extra_profile(row);
  if (auto sealed = encrypt_sensitive_fields(extra, row, nlohmann::json(), owner); !sealed) {
    out.seal_failure = sealed.error();
    return out;
  }
  drop_null_members(extra);
  nlohmann::json prefs = build_mate_preferences(row);
  drop_null_members(prefs);
  out.extra = extra.dump();
  out.prefs = prefs.dump();
  out.name = json_str_field_with_empty(row, "name").value_or("未知");
  out.gender = std::string(models::gender_as_str(row));
  out.height = json_i64_field(row, "height");
  out.weight = json_i64_field(row, "weight");
  out.annual_income = json_i64_field(row, "annualIncome");
  out.marital_status = json_nonempty_str_field(row, "maritalStatus");
  out.has_house = json_bool_field(row, "hasHouse");
  out.has_car = json_bool_field(row, "hasCar");
  out.is_state_employee = json_bool_field(row, "isStateEmployee");
  out.native_place = json_nonempty_str_field(row, "nativePlace");
  out.current_residence = json_nonempty_str_field(row, "currentResidence");
  out.now = timefmt::rfc3339_utc();
  out.client_uid = crypto::uuid_v4();
  return out;
}

// Rows per side-by-side job of the preparation: enough that a job outweighs its posting. The first
// job is smaller, since the write turn begins only once it is done.
constexpr std::size_t kPreparedRowsPerJob = 100;
constexpr std::size_t kFirstPreparedRows = 50;
// Jobs worked out ahead of the one the write turn takes. With every job posted at once they share
// the cores (and the request threads' few heap arenas) and end together, so that the turn waited for
// its second batch about as long as for all of them; a few ahead finish in the turn's order and
// keep ahead of its inserts, which cost about as much per row as the preparation on one core.
constexpr std::size_t kPreparedJobsAhead = 4;

// Where job `job` of an import's preparation begins in `members`.
constexpr std::size_t import_batch_start(std::size_t job) {
  return job == 0 ? 0 : kFirstPreparedRows + (job - 1) * kPreparedRowsPerJob;
}

// The rows of `members` worked out side by side, batch by batch: the caller takes the batches in
// order while the later ones are still being worked out.
auto prepared_import_batches(const nlohmann::json& members, const ContactLookupScope& scope, std::int64_t owner) {
  const std::size_t rows = members.size();
  const std::size_t jobs =
      rows <= kFirstPreparedRows ? (rows ? 1 : 0) : 1 + (rows - kFirstPreparedRows + kPreparedRowsPerJob - 1) / kPreparedRowsPerJob;
  return runtime::InOrderJobs(jobs, [&members, &scope, owner](std::size_t job) {
    static const nlohmann::json empty_row = nlohmann::json::object();
    std::vector<ImportRow> part;
    const std::size_t end = std::min(members.size(), import_batch_start(job + 1));
    for (std::size_t index = import_batch_start(job); index < end; ++index) {
      const nlohmann::json& element = members[index];
      part.push_back(prepared_import_row(element.is_object() ? element : empty_row, scope, owner));
    }
    return part;
  }, kPreparedJobsAhead);
}

// Whether a stored client holds one of a lookup's hashes, for the import, which skips such a row
// without naming its owner: no owner is read, and each statement (by column and number of hashes)
// is compiled once per import rather than built and looked up for every row.
class ImportDuplicateCheck {
 public:
  explicit ImportDuplicateCheck(db::Connection& conn) : conn_(conn) {}

  AppResult<bool> held(const ContactLookup& lookup) {
    for (auto [column, hashes] : {std::pair{0, &lookup.phone}, std::pair{1, &lookup.wechat}}) {
      if (hashes->empty()) continue;
      auto st = statement(column, hashes->size());
      if (!st) return fail(AppError::database(st.error()));
      (*st)->reset();
      for (std::size_t i = 0; i < hashes->size(); ++i) (*st)->bind(static_cast<int>(i + 1), (*hashes)[i]);
      auto row = (*st)->step();
      if (!row) return fail(AppError::database(row.error()));
      if (*row) return true;
    }
    return false;
  }

 private:
  db::DbValue<db::Statement*> statement(int column, std::size_t count) {
    auto& slot = statements_[{column, count}];
    if (!slot) {
      std::string sql = fmt::format("SELECT 1 FROM members WHERE {} IN (", column == 0 ? "phone_hash" : "wechat_hash");
      for (std::size_t i = 0; i < count; ++i) sql += i ? ", ?" : "?";
      sql += ") LIMIT 1";
      auto st = conn_.prepare(sql);
      if (!st) return std::unexpected(st.error());
      slot = std::make_unique<db::Statement>(std::move(*st));
    }
    return slot.get();
  }

  db::Connection& conn_;
  std::map<std::pair<int, std::size_t>, std::unique_ptr<db::Statement>> statements_;
};

bool same_scope(const ContactLookupScope& a, const ContactLookupScope& b) {
  return a.owners == b.owners && a.earlier_phone_forms == b.earlier_phone_forms;
}

}  // namespace

AppResult<ImportReport> bulk_add_members(const SharedPool& shared, const nlohmann::json& members,
                                         std::int64_t matchmaker_id, std::span<const std::int64_t> sheet_rows) {
  if (!sheet_rows.empty() && sheet_rows.size() != members.size())
    return fail(AppError::unknown(fmt::format("sheetRows 有 {} 项，members 有 {} 项", sheet_rows.size(), members.size())));
  // The row a refusal names: the sheet's own, else the element's place in `members`.
  auto row_of = [&](std::size_t index) {
    return sheet_rows.empty() ? static_cast<std::int64_t>(index + 1) : sheet_rows[index];
  };
  const std::string_view unit = sheet_rows.empty() ? "条" : "行";
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  if (auto admin = require_admin("批量导入客户"); !admin) return fail(admin.error());

  // Every owner's hash key is derived before the write lock is taken, and the rows are worked out
  // side by side; the turn begins once the first batch is ready and takes the others as they come,
  // so that the checks and inserts of one batch run while the later ones are still worked out.
  auto prepared_scope = prepared_contact_lookup_scope(*pool, matchmaker_id);
  if (!prepared_scope) return fail(prepared_scope.error());
  auto batches = prepared_import_batches(members, *prepared_scope, matchmaker_id);
  std::vector<ImportRow> first_batch = batches.size() ? batches.take(0) : std::vector<ImportRow>();

  auto conn = (*pool)->acquire_for_write();
  if (!conn) return fail(AppError::database(conn.error()));
  // Immediate, so that a creation running meanwhile cannot slip a duplicate in between the
  // checks of this import and its commit.
  auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(AppError::database(tx.error()));
  auto insert = (*conn)->prepare(kImportMember);
  if (!insert) return fail(AppError::database(insert.error()));
  // Every row goes to the one owner, so the owners to look up under stay those of the start; a
  // client of another owner received since the rows were worked out has them looked up again.
  auto scope = contact_lookup_scope(**conn, matchmaker_id);
  if (!scope) return fail(scope.error());
  const bool scope_moved = !same_scope(*scope, *prepared_scope);

  ImportDuplicateCheck duplicates(**conn);
  ImportReport report;
  std::vector<ImportRow> rows = std::move(first_batch);
  std::size_t job = 0;
  for (std::size_t index = 0; index < members.size(); ++index) {
    if (index == import_batch_start(job + 1)) rows = batches.take(++job);
    ImportRow& row = rows[index - import_batch_start(job)];
    if (row.refusal) {
      report.refused.push_back({row_of(index), std::move(*row.refusal)});
      continue;
    }
    if (row.hash_failure) return fail(std::move(*row.hash_failure));
    if (scope_moved) {
      auto lookup = contact_lookup_hashes(*scope, row.phone, row.wechat);
      if (!lookup) return fail(lookup.error());
      row.lookup = std::move(*lookup);
    }
    // On the import's own connection: a row repeating a contact of an earlier row is skipped too.
    auto duplicate = duplicates.held(row.lookup);
    if (!duplicate) return fail(duplicate.error());
    if (*duplicate) {
      report.duplicates.push_back(row_of(index));
      continue;
    }
    if (row.seal_failure) return fail(std::move(*row.seal_failure));

    const ContactHashes& hashes = row.lookup.stored;
    insert->reset();
    insert->bind_all(row.name, row.gender, row.birth_date, row.height, row.weight, row.annual_income, row.marital_status,
                     row.has_house, row.has_car, row.education, row.is_state_employee, row.native_place,
                     row.current_residence, row.extra, row.prefs, std::string(models::kMemberStatusInService), matchmaker_id,
                     hashes.phone, hashes.wechat, row.now, row.now, row.client_uid);
    if (auto r = insert->run(); !r) {
      // A constraint or a trigger refusing this row undid its insert alone: the row is named and
      // the import goes on. Anything else (the disk, the file, a transaction SQLite ended) ends it.
      if ((*conn)->last_failure_is_constraint() && (*conn)->in_transaction()) {
        report.refused.push_back({row_of(index), fmt::format("插入失败: {}", r.error())});
        continue;
      }
      return fail(AppError::database(fmt::format("第 {} {}插入失败: {}", row_of(index), unit, r.error())));
    }
    ++report.inserted;
  }
  if (auto r = tx->commit(); !r) return fail(AppError::database(r.error()));
  for (const auto& r : report.refused) log::warn(kWriteTarget, "[CRM] 批量导入第 {} {}未导入：{}", r.row, unit, r.message);
  return report;
}

AppResult<void> check_member_write_access(std::int64_t current_account, bool row_exists,
                                          std::optional<std::int64_t> stored_owner) {
  if (!row_exists || !stored_owner) return fail(AppError::unknown("客户不存在"));
  if (*stored_owner != current_account) return fail(AppError::forbidden("无权修改其他红娘的客户"));
  return {};
}

AppResult<void> require_member_write_scope(db::Connection& conn, std::int64_t member_id) {
  auto scope = staff_scope_account();
  if (!scope) return fail(scope.error());
  if (!*scope) return {};
  auto st = conn.prepare("SELECT matchmaker_id FROM members WHERE id = ?");
  if (!st) return fail(AppError::database(st.error()));
  st->bind(1, member_id);
  auto row = st->step();
  if (!row) return fail(AppError::database(row.error()));
  return check_member_write_access(**scope, *row, *row ? st->get_opt_int(0) : std::nullopt);
}

nlohmann::ordered_json MemberSaveReport::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["savedFields"] = saved;
  out["keptFields"] = kept;
  out["conflictFields"] = contested;
  return out;
}

namespace {

// The stored record a save starts from.
struct StoredMember {
  models::Member member;
  nlohmann::json profile;  // the stored extended profile; null when none is stored or it does not read
  std::optional<std::string> phone_hash;
  std::optional<std::string> wechat_hash;
};

AppResult<std::optional<StoredMember>> read_stored_member(db::Connection& conn, std::int64_t id) {
  auto member = models::read_member_by_id(conn, id);
  if (!member) return fail(AppError::database(member.error()));
  if (!*member) return std::optional<StoredMember>();
  StoredMember out{std::move(**member), nlohmann::json(), std::nullopt, std::nullopt};
  if (out.member.extra_profile) {
    // Read as the detail view reads it, so that the snapshot the page holds matches.
    out.profile = json_text::parse_stored_or_discarded(*out.member.extra_profile);
    if (out.profile.is_discarded()) out.profile = nlohmann::json();
  }
  // Read after the record: a write landing in between changes the record too, which the write's
  // transaction notices.
  auto st = conn.prepare("SELECT phone_hash, wechat_hash FROM members WHERE id = ?");
  if (!st) return fail(AppError::database(st.error()));
  st->bind(1, id);
  auto row = st->step();
  if (!row) return fail(AppError::database(row.error()));
  if (*row) {
    out.phone_hash = st->get_opt_text(0);
    out.wechat_hash = st->get_opt_text(1);
  }
  return std::optional<StoredMember>(std::move(out));
}

// The stored record in the shape the edit form loads it: the detail object, contact values opened.
nlohmann::json current_form_of(const StoredMember& stored, std::int64_t label_owner) {
  nlohmann::json profile = stored.profile.is_object() ? stored.profile : nlohmann::json::object();
  decrypt_sensitive_fields(profile, label_owner);
  nlohmann::json prefs = nlohmann::json::object();
  if (stored.member.mate_preferences) {
    prefs = json_text::parse_stored_or_discarded(*stored.member.mate_preferences);
    if (prefs.is_discarded() || !prefs.is_object()) prefs = nlohmann::json::object();
  }
  return member_detail_json(stored.member, std::move(profile), std::move(prefs));
}

bool listed(const std::vector<std::string>& keys, const std::string& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The contested fields this save replaced a colleague's value of: the version held here was made
// by another account (or came without one). Each becomes a row on this device, which keeps this
// save's value over the colleague's, with both values; and its edit goes out without the version
// it replaced, so that the colleague's device, whose value this save replaces unseen, writes its
// own row when the record arrives. A field whose held version is this account's own earlier save
// is no conflict. Returns the form keys of the fields that were a colleague's.
std::vector<std::string> settle_replaced_fields(db::Connection& conn, sync::EditVersions& edits,
                                                const models::Member& before, const models::Member& after,
                                                const std::vector<std::string>& contested) {
  auto fields_of = [](const models::Member& m) {
    return sync::member_fields_of(sync::build_member_payload(m, models::SensitivePublishDecision::old_format()));
  };
  std::optional<sync::MemberFields> replaced_fields;
  std::optional<sync::MemberFields> saved_fields;
  std::vector<std::string> colleagues;
  for (sync::EditGroup& group : edits) {
    for (sync::FieldEdit& edit : group.fields) {
      const std::string key = models::member_form_key_of_field(edit.field);
      if (!listed(contested, key)) continue;
      if (edit.base && edit.base->origin == group.version.origin) continue;
      if (!replaced_fields) replaced_fields = fields_of(before);
      if (!saved_fields) saved_fields = fields_of(after);
      sync::RecordConflict conflict{sync::RecordKind::Member, after.client_uid.value_or(""), edit.field, after.id,
                                    crypto::uuid_v4(), group.version, edit.base.value_or(sync::RecordVersion{}), true,
                                    sync::member_conflict_value(*saved_fields, edit.field),
                                    sync::member_conflict_value(*replaced_fields, edit.field)};
      if (auto written = sync::log_record_conflict(conn, conflict); !written) {
        log::error(kWriteTarget, "[CRM] 客户 {} 字段 {} 的冲突账未记上：{}", after.id, edit.field, written.error());
      }
      edit.base.reset();
      if (!listed(colleagues, key)) colleagues.push_back(key);
    }
  }
  return colleagues;
}

}  // namespace

namespace {

// One save of the edit form as the page sent it.
struct MemberUpdateRequest {
  std::int64_t id = 0;
  std::int64_t form_owner = 0;
  nlohmann::json data;
  std::optional<std::string> snapshot;
  std::optional<nlohmann::json> loaded;
};

// A save worked out from the record as it was read: what the write stores, and the record it
// starts from, which the write finds unchanged or works the save out again on.
struct MemberUpdatePlan {
  StoredMember stored;
  std::optional<MemberSavePlan> save;  // for a form that names its edits
  nlohmann::json form;                 // the form the write stores
  std::string extra, prefs, now;
  std::optional<std::string> phone_hash, wechat_hash;
};

// A save written: its report and the event that commits with it.
struct MemberUpdateWritten {
  std::optional<MemberSaveReport> report;
  StagedMemberEvent outgoing;
};

AppResult<MemberUpdateRequest> member_update_request(std::int64_t id, const nlohmann::json& data,
                                                     const std::optional<std::string>& snapshot,
                                                     const std::optional<nlohmann::json>& loaded) {
  auto form_owner = json_i64_field(data, "matchmakerId");
  if (!form_owner) return fail(AppError::unknown(std::string(kMissingOwner)));
  return MemberUpdateRequest{id, *form_owner, data, snapshot, loaded};
}

// The save's slow part on `conn`: reads the stored record, checks the role's scope and the
// snapshot, merges a form that names its edits over the record, seals the contact values (which
// may stretch a key for the first time) and works out the hashes.
AppResult<MemberUpdatePlan> plan_member_update(db::Connection& conn, const MemberUpdateRequest& req) {
  auto read = read_stored_member(conn, req.id);
  if (!read) return fail(read.error());
  auto role = current_verified_role();
  if (!role) return fail(role.error());
  if (is_staff_role(*role)) {
    auto me = current_matcher_db_id();
    if (!me) return fail(me.error());
    auto access = check_member_write_access(*me, read->has_value(), *read ? (*read)->member.matchmaker_id : std::nullopt);
    if (!access) return fail(access.error());
  } else if (!*read) {
    return fail(AppError::unknown("客户不存在"));
  }
  MemberUpdatePlan plan{std::move(**read), std::nullopt, nlohmann::json(), {}, {}, {}, std::nullopt, std::nullopt};
  const StoredMember& stored = plan.stored;
  // The snapshot guards a form that replaces the whole record; one that names its edits is laid
  // over whatever is stored now instead.
  if (!req.loaded) {
    if (auto guard = check_sensitive_snapshot(req.snapshot, stored.profile, stored.member.sensitive_revision); !guard) {
      return fail(guard.error());
    }
  }
  const std::int64_t label_owner = stored.member.matchmaker_id.value_or(req.form_owner);
  // The record in the form's shape (its contacts opened), made only when a save needs it.
  std::optional<nlohmann::json> current;
  auto current_form = [&]() -> const nlohmann::json& {
    if (!current) current = current_form_of(stored, label_owner);
    return *current;
  };
  if (req.loaded) {
    plan.save = plan_member_save(req.data, *req.loaded, current_form());
    plan.form = std::move(plan.save->form);
  } else {
    plan.form = req.data;
  }
  const nlohmann::json& form = plan.form;
  // A value past its bound that the record already holds (stored before the bounds were, or sent
  // by an older peer) does not keep the other fields from a save.
  if (member_input_refusal(form)) {
    if (auto refusal = member_input_refusal(form, &current_form())) return fail(std::move(*refusal));
  }
  nlohmann::json extra = build_extra_profile(form);
  auto changes = encrypt_sensitive_fields(extra, form, stored.profile, label_owner);
  if (!changes) return fail(changes.error());
  std::string kept;
  for (std::string_view key : models::kContactKeys) {
    if (find_field_change(*changes, key).kind != SensitiveFieldChange::Kind::Unchanged) continue;
    if (!kept.empty()) kept += ", ";
    kept += fmt::format("{:?}", key);
  }
  if (!kept.empty()) log::debug(kWriteTarget, "[CRM] 客户 {} 保留了未改动字段的原密文: [{}]", req.id, kept);
  plan.phone_hash = contact_dedup_hash("phone", find_field_change(*changes, "phone"), stored.phone_hash, label_owner);
  plan.wechat_hash = contact_dedup_hash("wechat", find_field_change(*changes, "wechat"), stored.wechat_hash, label_owner);
  plan.extra = extra.dump();
  plan.prefs = build_mate_preferences(form).dump();
  plan.now = timefmt::rfc3339_utc();
  return plan;
}

// The save's write, in a writer's turn on `conn`: one transaction from the record as it stands to
// the record as written, so that the versions name exactly the fields this save changed. The record
// is read again first. When a write landed since the plan read it, a save naming its edits is
// worked out again on the new record, inside the transaction, so that neither write is lost; a
// form that replaces the record fails with CONFLICT after another save (the revision moved) and
// overwrites nothing, and after any other write (a status, a pass re-sealing the contact values or
// making their hashes again) is worked out again too, so that what it keeps unchanged is kept as
// stored now and not as the plan read it.
AppResult<MemberUpdateWritten> write_member_update(db::Connection& conn, const MemberUpdateRequest& req,
                                                   MemberUpdatePlan plan) {
  // The route depends on the owner and the team, which the form never changes.
  const MemberSyncRoute route = member_write_route(conn, req.id, req.form_owner);
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(AppError::database(tx.error()));
  auto now_stored = read_stored_member(conn, req.id);
  if (!now_stored) return fail(now_stored.error());
  const bool moved = !*now_stored || (*now_stored)->member != plan.stored.member ||
                     (*now_stored)->phone_hash != plan.stored.phone_hash ||
                     (*now_stored)->wechat_hash != plan.stored.wechat_hash;
  if (moved && !req.loaded && (!*now_stored || (*now_stored)->member.sensitive_revision !=
                                                   plan.stored.member.sensitive_revision)) {
    return fail(AppError::conflict(std::string(kConflict)));
  }
  if (moved) {
    auto again = plan_member_update(conn, req);
    if (!again) return fail(again.error());
    plan = std::move(*again);
  }
  const models::Member& before = plan.stored.member;
  auto st = conn.prepare(kUpdateMember);
  if (!st) return fail(AppError::database(st.error()));
  int next = bind_member_form(*st, 1, std::nullopt, plan.form, json_nonempty_str_field(plan.form, "name"), plan.extra,
                              plan.prefs);
  for (const auto& v : {plan.phone_hash, plan.wechat_hash, std::optional<std::string>(plan.now)}) st->bind(next++, v);
  st->bind(next++, req.id);
  st->bind(next, before.sensitive_revision);
  if (auto r = st->run(); !r) return fail(AppError::database(r.error()));
  if (conn.changes() == 0) return fail(AppError::conflict(std::string(kConflict)));
  auto after = read_member_row(conn, req.id);
  if (!after) return fail(after.error());
  std::vector<std::string> fields = changed_member_fields_of(before, *after);
  const std::optional<MemberSavePlan>& save = plan.save;
  // Only what the user edited is an edit of this device; whatever else the write touched (a value
  // the form could not carry) is not sent as one.
  if (save) std::erase_if(fields, [&](const std::string& f) { return !listed(save->edited, models::member_form_key_of_field(f)); });
  auto recorded = record_member_fields(conn, *after, fields, req.form_owner);
  if (!recorded) return fail(recorded.error());
  MemberUpdateWritten out;
  if (save) {
    const auto replaced = settle_replaced_fields(conn, *recorded, before, *after, save->contested);
    out.report.emplace();
    for (const std::string& key : save->edited) {
      const bool saved = std::any_of(fields.begin(), fields.end(),
                                     [&](const std::string& f) { return models::member_form_key_of_field(f) == key; });
      if (!saved) continue;
      out.report->saved.push_back(key);
      if (listed(replaced, key)) out.report->contested.push_back(key);
    }
    out.report->kept = save->kept;
  }
  // The event commits with the edit: once this answers, the edit is sent whatever happens next.
  auto staged = stage_member_event(conn, route, std::move(*after), *recorded);
  if (!staged) return fail(staged.error());
  // The audit record in the same transaction, so that the save takes one writer's turn; it is one
  // statement, undone alone and logged when it fails.
  record_audit_event_or_log(conn, "member.update", req.form_owner, std::to_string(req.id), member_id_payload(req.id));
  if (auto r = tx->commit(); !r) return fail(AppError::database(r.error()));
  out.outgoing = std::move(*staged);
  return out;
}

// What follows the save's commit: the event's delivery (a deferred edit keeps its mark for the
// next republish).
std::optional<MemberSaveReport> stage_member_update(const db::PoolHandle& pool, MemberUpdateWritten written) {
  finish_member_event(pool, std::move(written.outgoing), false);
  return std::move(written.report);
}

// The plan on a connection of its own, which goes back before the write waits for its turn.
AppResult<MemberUpdatePlan> planned_member_update(const db::PoolHandle& pool, const MemberUpdateRequest& req) {
  auto conn = pool->acquire();
  if (!conn) return fail(AppError::database(conn.error()));
  return plan_member_update(**conn, req);
}

// The write taking a writer's turn (in a queued write, the one it was handed), then the stage.
AppResult<std::optional<MemberSaveReport>> written_member_update(const db::PoolHandle& pool,
                                                                 const MemberUpdateRequest& req,
                                                                 MemberUpdatePlan plan) {
  MemberUpdateWritten written;
  {
    auto conn = pool->acquire_for_write();
    if (!conn) return fail(AppError::database(conn.error()));
    auto result = write_member_update(**conn, req, std::move(plan));
    if (!result) return fail(result.error());
    written = std::move(*result);
  }
  return stage_member_update(pool, std::move(written));
}

CommandOutcome member_save_reply(const AppResult<std::optional<MemberSaveReport>>& saved) {
  if (!saved) return reject(saved.error());
  return *saved ? ReplyJson((*saved)->to_json()) : ReplyJson(nullptr);
}

}  // namespace

AppResult<std::optional<MemberSaveReport>> update_member(const SharedPool& shared, std::int64_t id,
                                                         const nlohmann::json& data,
                                                         const std::optional<std::string>& sensitive_snapshot,
                                                         const std::optional<nlohmann::json>& loaded) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  auto req = member_update_request(id, data, sensitive_snapshot, loaded);
  if (!req) return fail(req.error());
  auto plan = planned_member_update(*pool, *req);
  if (!plan) return fail(plan.error());
  return written_member_update(*pool, *req, std::move(*plan));
}

nlohmann::ordered_json LabelRepairReport::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["repaired"] = repaired;
  out["skipped"] = nlohmann::ordered_json::array();
  for (const auto& s : skipped) out["skipped"].push_back(s.to_json());
  out["stillUnreadable"] = still_unreadable;
  out["readable"] = readable;
  return out;
}

AppResult<LabelRepairReport> repair_member_sensitive_labels(const SharedPool& shared, std::int64_t member_id) {
  auto pool = get_pool(shared);
  if (!pool) return fail(pool.error());
  std::optional<std::int64_t> owner;
  nlohmann::json profile;
  StagedMemberEvent outgoing;
  // The repair on one connection, which goes back before the event's delivery starts.
  auto relabelled = [&]() -> AppResult<RelabelReport> {
    auto conn = (*pool)->acquire();
    if (!conn) return fail(AppError::database(conn.error()));
    auto st = (*conn)->prepare("SELECT matchmaker_id, extra_profile, sensitive_revision FROM members WHERE id = ?");
    if (!st) return fail(AppError::database(st.error()));
    st->bind(1, member_id);
    auto row = st->step();
    if (!row) return fail(AppError::database(row.error()));
    if (!*row) return fail(AppError::unknown("客户不存在"));
    owner = st->get_opt_int(0);
    const auto profile_text = st->get_opt_text(1);
    const std::int64_t revision = st->get_int(2);
    st->reset();
    if (!owner) return fail(AppError::unknown("客户没有归属红娘，无法确定密钥标签"));
    const std::int64_t old_label = salt_bound_account();
    if (old_label <= 0) return fail(AppError::unknown("尚未登录或无当前账号，无法判断旧标签归属"));

    if (profile_text) {
      profile = json_text::parse_or_discarded(*profile_text);
      if (profile.is_discarded()) profile = nlohmann::json();
    }
    RelabelReport relabel = relabel_sensitive_fields(profile, old_label, *owner);
    if (relabel.repaired > 0) {
      // The repaired values travel like an edit of them, queued with the repair.
      const MemberSyncRoute route = member_write_route(**conn, member_id, *owner);
      auto tx = db::Transaction::begin(**conn, "BEGIN IMMEDIATE");
      if (!tx) return fail(AppError::database(tx.error()));
      auto before = read_member_row(**conn, member_id);
      if (!before) return fail(before.error());
      auto r = (*conn)->execute(
          "UPDATE members SET extra_profile = ?, sensitive_revision = sensitive_revision + 1 "
          "WHERE id = ? AND sensitive_revision = ?",
          profile.dump(), member_id, revision);
      if (!r) return fail(AppError::database(r.error()));
      // A write between the read and this one changed the member: keep that write, report it.
      if ((*conn)->changes() == 0) return fail(AppError::conflict(std::string(kConflict)));
      auto after = read_member_row(**conn, member_id);
      if (!after) return fail(after.error());
      auto edits = record_changed_member_fields(**conn, *before, *after, *owner);
      if (!edits) return fail(edits.error());
      auto staged = stage_member_event(**conn, route, std::move(*after), *edits);
      if (!staged) return fail(staged.error());
      if (auto c = tx->commit(); !c) return fail(AppError::database(c.error()));
      outgoing = std::move(*staged);
    }
    return relabel;
  }();
  if (!relabelled) return fail(relabelled.error());
  RelabelReport& relabel = *relabelled;
  finish_member_event(*pool, std::move(outgoing), false);

  LabelRepairReport report;
  report.repaired = relabel.repaired;
  report.skipped = std::move(relabel.skipped);
  nlohmann::json view = profile;
  decrypt_sensitive_fields(view, *owner);
  if (view.is_object()) {
    for (std::string_view key : models::kContactKeys) {
      auto it = view.find(key);
      if (it == view.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      if (it->get_ref<const std::string&>() == models::kUnreadableMarker) report.still_unreadable.emplace_back(key);
      else report.readable.emplace_back(key);
    }
  }
  return report;
}

void register_crm_write_commands(Catalogue& catalogue) {
  // Both member writes do their slow part on the command worker and hand the write to the
  // account's writer, so that while they wait for their turn they hold no worker.
  catalogue.add("add_member", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto data = call.args.required<nlohmann::json>("data");
    SharedPool& shared = call.shared_pool();
    auto start = member_creation_start(shared, data);
    if (!start) return reject(start.error());
    auto creation = plan_member_creation(start->first, data, start->second);
    if (!creation) return reject(creation.error());
    db::PoolHandle pool = start->first;
    return call.reply_after_write(pool, [pool, creation = std::move(*creation)]() mutable {
      return reply_with(written_member_creation(pool, creation));
    });
  });
  catalogue.add("bulk_add_members", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    // The rows are read where the arguments hold them: a copy of 20,000 of them would cost more than
    // their checks.
    const nlohmann::json* members = call.args.required_list_with("members", list_bounds::kBulkMemberRows, [](const nlohmann::json& v) -> std::expected<const nlohmann::json*, std::string> {
      if (!v.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", args_detail::describe(v)));
      return &v;
    });
    auto matchmaker_id = call.args.required<std::int64_t>("matchmakerId");
    // With the sheet's rows the answer is the whole report; without them the count alone, as the
    // command has always answered.
    auto sheet_rows = call.args.optional_list<std::int64_t>("sheetRows", list_bounds::kBulkMemberRows);
    auto report = bulk_add_members(call.shared_pool(), *members, matchmaker_id,
                                   sheet_rows ? std::span<const std::int64_t>(*sheet_rows) : std::span<const std::int64_t>());
    if (!report) return reject(report.error());
    return sheet_rows ? ReplyJson(report->to_json()) : ReplyJson(report->inserted);
  });
  catalogue.add("check_duplicate_contact", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto phone = call.args.optional<std::string>("phone");
    auto wechat = call.args.optional<std::string>("wechat");
    auto matchmaker_id = call.args.required<std::int64_t>("matchmakerId");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    if (auto refusal = contact_check_refusal(phone, wechat)) return reject(std::move(*refusal));
    auto found = find_duplicate_contact_owner(*pool, phone, wechat, matchmaker_id);
    if (!found) return reject(found.error());
    return *found ? ReplyJson(**found) : ReplyJson(nullptr);
  });
  catalogue.add("read_phone_numbers", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto phones = call.args.required_list<std::string>("phones", list_bounds::kBulkMemberRows);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const std::string& phone : phones) out.push_back(phone_cell_reading(phone));
    return ReplyJson(std::move(out));
  });
  catalogue.add("update_member", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto id = call.args.required<std::int64_t>("id");
    auto data = call.args.required<nlohmann::json>("data");
    auto snapshot = call.args.optional<std::string>("sensitiveSnapshot");
    auto loaded = call.args.optional<nlohmann::json>("loadedData");
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto req = member_update_request(id, data, snapshot, loaded);
    if (!req) return reject(req.error());
    auto plan = planned_member_update(*pool, *req);
    if (!plan) return reject(plan.error());
    return call.reply_after_write(*pool, [pool = *pool, req = std::move(*req), plan = std::move(*plan)]() mutable {
      return member_save_reply(written_member_update(pool, req, std::move(plan)));
    });
  });
  catalogue.add("repair_member_sensitive_labels", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto member_id = call.args.required<std::int64_t>("memberId");
    auto report = repair_member_sensitive_labels(call.shared_pool(), member_id);
    if (!report) return reject(report.error());
    return report->to_json();
  });
}

}  // namespace corvalen
