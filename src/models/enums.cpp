#include "models/enums.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace corvalen::models {

namespace {

constexpr std::string_view kTarget = "corvalen::models";

constexpr std::array<std::pair<std::string_view, Gender>, 8> kGenderLabels = {{
    {"male", Gender::Male},
    {"男", Gender::Male},
    {"男生", Gender::Male},
    {"男性", Gender::Male},
    {"female", Gender::Female},
    {"女", Gender::Female},
    {"女生", Gender::Female},
    {"女性", Gender::Female},
}};

constexpr std::array<std::pair<WorkOrderStatus, std::string_view>, 5> kStatusLabels = {{
    {WorkOrderStatus::Pending, "待双方确认"},
    {WorkOrderStatus::Scheduling, "约见排期中"},
    {WorkOrderStatus::FollowingUp, "撮合跟进中"},
    {WorkOrderStatus::Succeeded, "成功脱单"},
    {WorkOrderStatus::Terminated, "已终止"},
}};

}  // namespace

std::string_view gender_text(Gender g) { return g == Gender::Female ? "female" : "male"; }

Gender parse_gender(std::string_view text) {
  for (const auto& [label, g] : kGenderLabels) {
    if (label == text) return g;
  }
  log::warn(kTarget, "Unrecognized gender '{}', defaulting to Male", text);
  return Gender::Male;
}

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

WorkOrderStatus parse_work_order_status(std::string_view text) {
  for (const auto& [v, label] : kStatusLabels) {
    if (label == text) return v;
  }
  log::warn(kTarget, "Unrecognized WorkOrderStatus '{}', defaulting to Pending", text);
  return WorkOrderStatus::Pending;
}

bool is_closed(WorkOrderStatus s) { return s == WorkOrderStatus::Succeeded || s == WorkOrderStatus::Terminated; }

std::string_view termination_reason_code_text(TerminationReasonCode c) {
  switch (c) {
    case TerminationReasonCode::PeerDeclined: return "peer_declined";
    case TerminationReasonCode::ClientCancelled: return "client_cancelled";
    case TerminationReasonCode::RefundClosed: return "refund_closed";
    case TerminationReasonCode::Other: break;
  }
  return "other";
}

TerminationReasonCode termination_reason_from_label(std::string_view label) {
  std::string_view t = text::trim(label);
  if (t.starts_with("对方拒绝")) return TerminationReasonCode::PeerDeclined;
  if (t.starts_with("客户取消")) return TerminationReasonCode::ClientCancelled;
  if (t.starts_with("退费关闭")) return TerminationReasonCode::RefundClosed;
  return TerminationReasonCode::Other;
}

}  // namespace corvalen::models
