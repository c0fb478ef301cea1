// The small enumerations of the record model shared by the member, work-order, progress,
// dashboard and sync code: `Gender`, `WorkOrderStatus` and `TerminationReasonCode`, their stored
// text forms and their parsers. The parsers never fail: an unknown gender or work-order state falls
// back to Male / Pending with a warning under the target "corvalen::models"; an unknown reason
// text silently becomes Other. Pure apart from that warning; thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvalen::models {

enum class Gender { Male, Female };

// "male" or "female", the text of members.gender.
std::string_view gender_text(Gender g);
// A gender as people write it: "male"/"m"/"男"/"男生"/"男性"/"男士"/"先生" and
// "female"/"f"/"女"/"女生"/"女性"/"女士", Latin letters in any case, white space around ignored;
// none for any other text (the empty text included).
std::optional<Gender> read_gender(std::string_view text);
// `read_gender`'s gender; anything it does not read is Male after the warning
// "Unrecognized gender '{}', defaulting to Male".
Gender parse_gender(std::string_view text);
// Writes a readable "gender" text of an object in its stored form ("女士" becomes "female"); any
// other value is left as it is.
void normalize_gender_member(nlohmann::json& object);
// The stored gender of a member input object: "female" when its "gender" text parses as Female,
// otherwise "male"; a missing, null or non-text "gender" gives "male" without a warning.
std::string_view gender_as_str(const nlohmann::json& input);

enum class WorkOrderStatus { Pending, Scheduling, FollowingUp, Succeeded, Terminated };

// The Chinese label stored in match_work_orders.status ("待双方确认" ... "已终止").
std::string_view work_order_status_label(WorkOrderStatus s);
// Exact match of the five labels; none for anything else.
std::optional<WorkOrderStatus> work_order_status_of(std::string_view text);
// Exact match of the five labels; anything else is Pending after the warning
// "Unrecognized WorkOrderStatus '{}', defaulting to Pending".
WorkOrderStatus parse_work_order_status(std::string_view text);
// The states a work order may move to from `s` (Pending: Scheduling or Terminated; Scheduling:
// FollowingUp or Terminated; FollowingUp: Succeeded or Terminated); none from a closed state.
std::span<const WorkOrderStatus> work_order_next_statuses(WorkOrderStatus s);
// The closed states, Succeeded and Terminated: those without a move out.
bool is_closed(WorkOrderStatus s);
// Whether a stored status text is one of the closed states' labels.
bool is_closed_work_order_status(std::string_view text);

enum class TerminationReasonCode { PeerDeclined, ClientCancelled, RefundClosed, Other };

// "peer_declined", "client_cancelled", "refund_closed", "other".
std::string_view termination_reason_code_text(TerminationReasonCode c);
// The code of one of those texts; none for any other text.
std::optional<TerminationReasonCode> parse_termination_reason_code(std::string_view text);
// The code of a user's reason text: after trimming Unicode white space, a text beginning with
// "对方拒绝", "客户取消" or "退费关闭" gives that code, anything else Other.
TerminationReasonCode termination_reason_from_label(std::string_view label);

}  // namespace corvalen::models
