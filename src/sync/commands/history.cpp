#include "sync/commands/history.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "db/row_reader.hpp"
#include "models/matchmaker.hpp"
#include "sync/member_versions.hpp"

namespace corvalen::sync {
namespace {

constexpr std::string_view kColumns =
    "c.conflict_id, c.event_id, c.member_id, c.conflict_type, c.local_lamport_clock, c.incoming_lamport_clock, "
    "c.resolution, c.resolved_at, c.record_kind, c.record_uid, c.field_name, "
    "COALESCE(c.record_label, m.name) AS record_label, c.kept_value, c.replaced_value, "
    "c.local_origin_id, c.incoming_origin_id, lo.name AS local_origin_name, io.name AS incoming_origin_name, "
    "c.local_timestamp, c.incoming_timestamp, lo.role AS local_origin_role, io.role AS incoming_origin_role";

// Rows written before conflicts carried their label name the client by its current row.
constexpr std::string_view kJoins =
    "FROM sync_conflict_log c LEFT JOIN members m ON m.id = c.member_id "
    "LEFT JOIN matchmakers lo ON lo.id = c.local_origin_id "
    "LEFT JOIN matchmakers io ON io.id = c.incoming_origin_id";

// The client form's labels of the versioned fields (column fields, "x.<key>" of the extended
// profile, "m.<key>" of the mate preferences), as the page shows them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 80> kFieldLabels = {{
    {"name", "姓名"},
    {"gender", "性别"},
    {"birth_date", "出生日期"},
    {"native_place", "籍贯"},
    {"current_residence", "现住地"},
    {"avatar_url", "头像"},
    {"height", "身高 (cm)"},
    {"weight", "体重 (kg)"},
    {"highest_education", "最高学历"},
    {"annual_income", "年收入 (万)"},
    {"is_state_employee", "是否在编"},
    {"has_house", "有无房产"},
    {"has_car", "有无车辆"},
    {"marital_status", "婚姻状况"},
    {"status", "状态"},
    {"registration_time", "注册日期"},
    {"membership_expire_time", "会员到期日"},
    {"cert_real_name", "实名认证"},
    {"cert_tel", "手机认证"},
    {"cert_face", "人脸认证"},
    {"cert_education", "学历认证"},
    {"cert_marriage", "婚史认证"},
    {"cert_house", "房产认证"},
    {"cert_car", "车辆认证"},
    {"cert_assets", "资产认证"},
    {"x.tel", "手机号"},
    {"x.im", "微信号"},
    {"x.qq", "QQ"},
    {"x.social", "其他社交"},
    {"x.matchmakerNote", "红娘备注"},
    {"x.bloodType", "血型"},
    {"x.ethnicity", "民族"},
    {"x.zodiac", "星座"},
    {"x.chineseZodiac", "属相"},
    {"x.religion", "宗教信仰"},
    {"x.sexualOrientation", "性取向"},
    {"x.bazi", "八字"},
    {"x.healthCondition", "健康状况"},
    {"x.appearance", "样貌描述"},
    {"x.occupation", "职业"},
    {"x.employer", "工作单位"},
    {"x.educationHistory", "学历详述"},
    {"x.houseDetails", "房产详述"},
    {"x.carDetails", "车辆详述"},
    {"x.otherAssets", "其他资产"},
    {"x.debts", "负债情况"},
    {"x.hasChildren", "有无子女"},
    {"x.relationshipHistory", "感情经历"},
    {"x.childrenDetails", "子女情况"},
    {"x.parentsInfo", "父母情况"},
    {"x.siblingsInfo", "兄弟姐妹"},
    {"x.otherFamilyInfo", "其他家庭信息"},
    {"x.smoking", "吸烟情况"},
    {"x.drinking", "饮酒情况"},
    {"x.expectedMarriageTime", "期望婚期"},
    {"x.acceptableCities", "可接受定居城市"},
    {"x.acceptLongDistance", "接受异地恋"},
    {"x.badHabits", "不良嗜好"},
    {"x.hobbies", "兴趣爱好"},
    {"x.values", "三观描述"},
    {"x.selfIntro", "自我介绍"},
    {"m.coreRequirements", "核心择偶要求"},
    {"m.mateAgeMin", "对方年龄范围（最低）"},
    {"m.mateAgeMax", "对方年龄范围（最高）"},
    {"m.mateHeightMin", "对方身高 (cm)（最低）"},
    {"m.mateHeightMax", "对方身高 (cm)（最高）"},
    {"m.mateWeightMin", "对方体重 (kg)（最低）"},
    {"m.mateWeightMax", "对方体重 (kg)（最高）"},
    {"m.mateEducation", "对方最低学历"},
    {"m.mateIncomeMin", "对方最低收入 (万)"},
    {"m.mateMaritalStatus", "接受的婚史"},
    {"m.mateHousing", "对方房产要求"},
    {"m.mateCar", "对方车辆要求"},
    {"m.mateIsStateEmployee", "要求对方在编"},
    {"m.mateCity", "对方城市要求"},
    {"m.mateReligion", "对方宗教要求"},
    {"m.mateZodiac", "星座偏好"},
    {"m.mateAppearance", "对方外貌要求"},
    {"m.mateHealth", "对方健康要求"},
    {"m.mateOtherRequirements", "其他择偶要求"},
}};

constexpr std::string_view kWholeClientLabel = "整条客户资料";
constexpr std::string_view kWholeWorkOrderLabel = "整张工单";
constexpr std::string_view kWorkOrderKind = "work_order";

// Who made a version: the account's name where this device knows it, else its role (a row that
// still carries the placeholder of its account names nobody the user knows). An account without a
// row here is a matchmaker: a device holds the rows of its administrator and of its team.
std::optional<std::string> author(const std::optional<std::int64_t>& id, const std::optional<std::string>& name,
                                  const std::optional<std::string>& role) {
  if (!id) return std::nullopt;
  if (!name) return std::string(models::kRoleMatchmaker);
  return models::matchmaker_display_name(*name, role.value_or(""), *id);
}

std::unexpected<std::string> query_failed(const std::string& cause) {
  return std::unexpected("Failed to query conflict history: " + cause);
}

std::expected<SyncConflictRecord, std::string> read_conflict(const db::Statement& st) {
  db::RowReader row(st);
  auto text = [&](std::string_view column) -> std::expected<std::string, std::string> {
    if (auto v = row.text(column)) return std::move(*v);
    return std::unexpected(fmt::format("column `{}` is not a text", column));
  };
  auto integer = [&](std::string_view column) -> std::expected<std::int64_t, std::string> {
    if (auto v = row.int64(column)) return *v;
    return std::unexpected(fmt::format("column `{}` is not an integer", column));
  };
  SyncConflictRecord out;
  for (auto [column, field] : {std::pair{"conflict_id", &out.conflict_id}, {"event_id", &out.event_id},
                               {"conflict_type", &out.conflict_type}, {"resolution", &out.resolution},
                               {"resolved_at", &out.resolved_at}}) {
    auto v = text(column);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  for (auto [column, field] : {std::pair{"local_lamport_clock", &out.local_lamport_clock},
                               {"incoming_lamport_clock", &out.incoming_lamport_clock}}) {
    auto v = integer(column);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }
  if (!st.is_null(2)) {
    auto member = integer("member_id");
    if (!member) return std::unexpected(member.error());
    out.member_id = *member;
  }
  for (auto [index, field] : {std::pair{8, &out.record_kind}, {9, &out.record_uid}, {10, &out.field_name},
                              {11, &out.client_name}, {12, &out.kept_value}, {13, &out.replaced_value}}) {
    *field = st.get_opt_text(index);
  }
  out.field_label = conflict_field_label(out.record_kind, out.field_name);
  auto origin = [&](int index) { return st.is_null(index) ? std::nullopt : std::optional<std::int64_t>(st.get_int(index)); };
  const auto local_by = author(origin(14), st.get_opt_text(16), st.get_opt_text(20));
  const auto incoming_by = author(origin(15), st.get_opt_text(17), st.get_opt_text(21));
  const auto local_at = st.get_opt_text(18);
  const auto incoming_at = st.get_opt_text(19);
  const bool local_kept = out.resolution == "local_wins";
  out.kept_by = local_kept ? local_by : incoming_by;
  out.kept_at = local_kept ? local_at : incoming_at;
  out.replaced_by = local_kept ? incoming_by : local_by;
  out.replaced_at = local_kept ? incoming_at : local_at;
  return out;
}

}  // namespace

std::optional<std::string> conflict_field_label(const std::optional<std::string>& record_kind,
                                                const std::optional<std::string>& field_name) {
  if (!field_name) return std::nullopt;
  if (field_name->empty())
    return std::string(record_kind == std::string(kWorkOrderKind) ? kWholeWorkOrderLabel : kWholeClientLabel);
  for (auto [field, label] : kFieldLabels) {
    if (field == *field_name) return std::string(label);
  }
  // A key the form does not list is shown by its own name, without the prefix.
  if (auto key = prefixed_field_key(*field_name)) return std::string(*key);
  return *field_name;
}

nlohmann::ordered_json SyncConflictRecord::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["conflictId"] = conflict_id;
  out["eventId"] = event_id;
  out["memberId"] = member_id ? nlohmann::ordered_json(*member_id) : nlohmann::ordered_json(nullptr);
  out["conflictType"] = conflict_type;
  out["localLamportClock"] = local_lamport_clock;
  out["incomingLamportClock"] = incoming_lamport_clock;
  out["resolution"] = resolution;
  out["resolvedAt"] = resolved_at;
  auto text_or_null = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  out["recordKind"] = text_or_null(record_kind);
  out["recordUid"] = text_or_null(record_uid);
  out["fieldName"] = text_or_null(field_name);
  out["clientName"] = text_or_null(client_name);
  out["fieldLabel"] = text_or_null(field_label);
  out["keptValue"] = text_or_null(kept_value);
  out["replacedValue"] = text_or_null(replaced_value);
  out["keptBy"] = text_or_null(kept_by);
  out["keptAt"] = text_or_null(kept_at);
  out["replacedBy"] = text_or_null(replaced_by);
  out["replacedAt"] = text_or_null(replaced_at);
  return out;
}

std::int64_t effective_conflict_limit(std::optional<std::int64_t> limit) {
  if (!limit) return kConflictHistoryDefaultLimit;
  return std::clamp<std::int64_t>(*limit, 1, kConflictHistoryMaxLimit);
}

std::expected<std::vector<SyncConflictRecord>, std::string> get_conflict_history(const SharedPool& shared,
                                                                                 std::optional<std::int64_t> member_id,
                                                                                 std::optional<std::int64_t> limit) {
  const std::int64_t rows = effective_conflict_limit(limit);
  auto pool = get_pool(shared);
  if (!pool) return std::unexpected(pool.error().to_string());
  auto conn = (*pool)->acquire();
  if (!conn) return query_failed(conn.error());
  auto st = (*conn)->prepare(fmt::format("SELECT {} {} {} ORDER BY c.resolved_at DESC LIMIT ?", kColumns, kJoins,
                                         member_id ? "WHERE c.member_id = ?" : ""));
  if (!st) return query_failed(st.error());
  int index = 1;
  if (member_id) st->bind(index++, *member_id);
  st->bind(index, rows);

  std::vector<SyncConflictRecord> out;
  for (;;) {
    auto next = st->step();
    if (!next) return query_failed(next.error());
    if (!*next) break;
    auto record = read_conflict(*st);
    if (!record) return query_failed(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace corvalen::sync
