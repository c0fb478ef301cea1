/*
 * Converts enumeration values to and from their texts by searching small constant tables, and
 * answers which work-order moves exist. The readers that give none for unknown text do the
 * matching, and the parsers that fall back with a warning are built on them, so both accept the
 * same texts. Closed states are not listed anywhere: they follow from a row without moves. The
 * tables are the only shared data and never change.
 */
#include "models/enums.hpp"

#include <array>
#include <optional>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen::models {

namespace {

constexpr std::string_view kTarget = "corvalen::models";

// Latin words compare in any case.
constexpr std::array<std::pair<std::string_view, Gender>, 13> kGenderLabels = {{
    {"male", Gender::Male},     {"m", Gender::Male},      {"男", Gender::Male},     {"男生", Gender::Male},
    {"男性", Gender::Male},     {"男士", Gender::Male},   {"先生", Gender::Male},   {"female", Gender::Female},
    {"f", Gender::Female},      {"女", Gender::Female},   {"女生", Gender::Female}, {"女性", Gender::Female},
    {"女士", Gender::Female},
}};

// Pending stays first because work_order_status_label falls back to the first row. The labels are
// matched exactly, so after a label is reworded, a text stored in the old wording parses as
// Pending.
constexpr std::array<std::pair<WorkOrderStatus, std::string_view>, 5> kStatusLabels = {{
    {WorkOrderStatus::Pending, "待双方确认"},
    {WorkOrderStatus::Scheduling, "约见排期中"},
    {WorkOrderStatus::FollowingUp, "撮合跟进中"},
    {WorkOrderStatus::Succeeded, "成功脱单"},
    {WorkOrderStatus::Terminated, "已终止"},
}};

// The moves update_work_order accepts from each state (the page offers the same:
// web/src/utils/workOrders.js, held to this table by its test); a state without a move is closed.
struct WorkOrderMoves {
  WorkOrderStatus from;
  std::array<WorkOrderStatus, 2> to;
  // How many entries of `to` count. Unused slots hold the zero value, which is Pending, so reading
  // past this number would offer a false move back to Pending.
  std::size_t count;
};
constexpr std::array<WorkOrderMoves, 5> kWorkOrderMoves = {{
    {WorkOrderStatus::Pending, {WorkOrderStatus::Scheduling, WorkOrderStatus::Terminated}, 2},
    {WorkOrderStatus::Scheduling, {WorkOrderStatus::FollowingUp, WorkOrderStatus::Terminated}, 2},
    {WorkOrderStatus::FollowingUp, {WorkOrderStatus::Succeeded, WorkOrderStatus::Terminated}, 2},
    {WorkOrderStatus::Succeeded, {}, 0},
    {WorkOrderStatus::Terminated, {}, 0},
}};

// Each termination code with the reason the page offers for it, in the page's order.
struct TerminationReason {
  TerminationReasonCode code;
  std::string_view text;
  std::string_view label;
};
// Other stays last because termination_reason_code_text falls back to the last row.
constexpr std::array<TerminationReason, 4> kTerminationReasons = {{
    {TerminationReasonCode::PeerDeclined, "peer_declined", "对方拒绝"},
    {TerminationReasonCode::ClientCancelled, "client_cancelled", "客户取消"},
    {TerminationReasonCode::RefundClosed, "refund_closed", "退费关闭"},
    {TerminationReasonCode::Other, "other", "其他"},
}};

}  // namespace

std::string_view gender_text(Gender g) { return g == Gender::Female ? "female" : "male"; }

std::optional<Gender> read_gender(std::string_view text) {
  // Full-width letters ("Ｍ", "Ｆｅｍａｌｅ") are read as the letters they are.
  const std::string folded = text::fold_width(text);
  // A view into `folded`, which must therefore outlive the loop.
  const std::string_view t = text::trim(folded);
  for (const auto& [label, g] : kGenderLabels) {
    if (text::ascii_iequals(label, t)) return g;
  }
  return std::nullopt;
}

Gender parse_gender(std::string_view text) {
  if (auto g = read_gender(text)) return *g;
  log::warn(kTarget, "Unrecognized gender '{}', defaulting to Male", text);
  return Gender::Male;
}

void normalize_gender_member(nlohmann::json& object) {
  if (!object.is_object()) return;
  auto it = object.find("gender");
  if (it == object.end() || !it->is_string()) return;
  // Uses read_gender and not parse_gender, so an unreadable text stays as written and is not
  // turned into "male".
  if (auto g = read_gender(it->get_ref<const std::string&>())) *it = std::string(gender_text(*g));
}

// The result points to a literal and not into `input`, so it stays valid after the object is gone.
std::string_view gender_as_str(const nlohmann::json& input) {
  if (!input.is_object()) return "male";
  auto it = input.find("gender");
  if (it == input.end() || !it->is_string()) return "male";
  return gender_text(parse_gender(it->get_ref<const std::string&>()));
}

std::string_view work_order_status_label(WorkOrderStatus s) {
  for (const auto& [v, label] : kStatusLabels) {
    if (v == s) return label;
  }
  return kStatusLabels[0].second;
}

std::optional<WorkOrderStatus> work_order_status_of(std::string_view text) {
  for (const auto& [v, label] : kStatusLabels) {
    if (label == text) return v;
  }
  return std::nullopt;
}

WorkOrderStatus parse_work_order_status(std::string_view text) {
  if (auto status = work_order_status_of(text)) return *status;
  log::warn(kTarget, "Unrecognized WorkOrderStatus '{}', defaulting to Pending", text);
  return WorkOrderStatus::Pending;
}

std::span<const WorkOrderStatus> work_order_next_statuses(WorkOrderStatus s) {
  for (const auto& moves : kWorkOrderMoves) {
    // The span points into the constant table, so it stays valid; for Succeeded the count of 0
    // makes it empty.
    if (moves.from == s) return std::span<const WorkOrderStatus>(moves.to.data(), moves.count);
  }
  return {};
}

// A value without a row in the moves table would also count as closed, since its lookup is empty
// too.
bool is_closed(WorkOrderStatus s) { return work_order_next_statuses(s).empty(); }

// An unknown text gives false without a warning, so it is treated as not closed.
bool is_closed_work_order_status(std::string_view text) {
  auto status = work_order_status_of(text);
  return status && is_closed(*status);
}

std::string_view termination_reason_code_text(TerminationReasonCode c) {
  for (const auto& reason : kTerminationReasons) {
    if (reason.code == c) return reason.text;
  }
  return kTerminationReasons.back().text;
}

std::optional<TerminationReasonCode> parse_termination_reason_code(std::string_view text) {
  for (const auto& reason : kTerminationReasons) {
    if (reason.text == text) return reason.code;
  }
  return std::nullopt;
}

TerminationReasonCode termination_reason_from_label(std::string_view label) {
  std::string_view t = text::trim(label);
  for (const auto& reason : kTerminationReasons) {
    // Matches the beginning only, so "客户取消，已搬家" gives ClientCancelled. Other needs no match, being
    // the result when no row fits.
    if (reason.code != TerminationReasonCode::Other && t.starts_with(reason.label)) return reason.code;
  }
  return TerminationReasonCode::Other;
}

}  // namespace corvalen::models
