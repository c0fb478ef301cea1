/*
 * Checks the conversions between texts and enum values for gender, work order status and
 * termination reason, and the placeholder names built from a role and an id. Tolerant parsers fall
 * back to a default, and the tests also check whether they log a warning; strict ones return an
 * empty result instead. A log::Capture has to exist before the call whose log lines it is to
 * collect, so each is created ahead of the parsing.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "models/enums.hpp"
#include "models/matchmaker.hpp"
#include "utils/log.hpp"

namespace corvalen::models {
namespace {

// Surrounding blanks, including the ideographic space U+3000, are ignored, and full-width letters
// are read like their ASCII forms. A blank inside the word is not removed, so "fe male" is
// unknown. Unknown and empty texts both become Male with one warning.
TEST(Gender, CommonFormsParseAndUnknownTextsWarn) {
  struct Case {
    const char* text;
    Gender expected;
    bool warns;
  };
  const Case cases[] = {
      {"male", Gender::Male, false},     {"男", Gender::Male, false},      {"男生", Gender::Male, false},
      {"男性", Gender::Male, false},     {"先生", Gender::Male, false},    {"M", Gender::Male, false},
      {"female", Gender::Female, false}, {"女", Gender::Female, false},    {"女生", Gender::Female, false},
      {"女性", Gender::Female, false},   {"女士", Gender::Female, false},  {"Female", Gender::Female, false},
      {"F", Gender::Female, false},      {"female ", Gender::Female, false}, {"\u3000女", Gender::Female, false},
      {"男 ", Gender::Male, false},      {"", Gender::Male, true},         {"未知", Gender::Male, true},
      {"fe male", Gender::Male, true},
      // Typed in an input method's full-width mode.
      {"\uFF2D", Gender::Male, false},  {"\uFF46\uFF45\uFF4D\uFF41\uFF4C\uFF45", Gender::Female, false},
      {"\uFF26\u3000", Gender::Female, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for each row, so the count below belongs to this text alone.
    log::Capture capture;
    EXPECT_EQ(parse_gender(c.text), c.expected);
    auto lines = capture.lines();
    if (c.warns) {
      // Must be fatal, because lines[0] does not exist when nothing was logged.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], fmt::format("[corvalen::models][WARN] Unrecognized gender '{}', defaulting to Male", c.text));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// A missing, null or non-string gender becomes male silently; only a string that cannot be read is
// worth a warning. The capture spans the whole test, so the final count of one comes from "x".
TEST(Gender, StoredTextOfAnInput) {
  using nlohmann::json;
  log::Capture capture;
  EXPECT_EQ(gender_as_str(json::object()), "male");
  EXPECT_EQ(gender_as_str(json{{"gender", nullptr}}), "male");
  EXPECT_EQ(gender_as_str(json{{"gender", 1}}), "male");
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(gender_as_str(json{{"gender", "女"}}), "female");
  EXPECT_EQ(gender_as_str(json{{"gender", "female"}}), "female");
  EXPECT_EQ(gender_as_str(json{{"gender", "女士"}}), "female");
  EXPECT_EQ(gender_as_str(json{{"gender", "x"}}), "male");
  EXPECT_EQ(capture.lines().size(), 1u);
}

// read_gender reports an unreadable text as empty instead of defaulting to male. Normalizing
// depends on that: a text such as 保密, a null, a number or a value that is not an object stays as
// it was. Only the gender member is touched, so a name that happens to be 女 is kept.
TEST(Gender, ReadableTextsOfAnObjectTakeTheirStoredForm) {
  using nlohmann::json;
  EXPECT_FALSE(read_gender("未知"));
  EXPECT_FALSE(read_gender(""));
  json reply = {{"gender", "女士"}, {"name", "女"}};
  normalize_gender_member(reply);
  EXPECT_EQ(reply, (json{{"gender", "female"}, {"name", "女"}}));
  for (json kept : {json{{"gender", "保密"}}, json{{"gender", nullptr}}, json{{"gender", 1}}, json::array()}) {
    json copy = kept;
    normalize_gender_member(copy);
    EXPECT_EQ(copy, kept);
  }
}

// Unlike gender, status labels are compared exactly. A leading space makes a closed status read as
// not closed, and parsing it gives Pending with a warning.
TEST(WorkOrderStatus, LabelsRoundTripAndUnknownFallsBackToPending) {
  for (auto s : {WorkOrderStatus::Pending, WorkOrderStatus::Scheduling, WorkOrderStatus::FollowingUp,
                 WorkOrderStatus::Succeeded, WorkOrderStatus::Terminated}) {
    EXPECT_EQ(parse_work_order_status(work_order_status_label(s)), s);
  }
  EXPECT_EQ(parse_work_order_status("成功脱单"), WorkOrderStatus::Succeeded);
  EXPECT_TRUE(is_closed(WorkOrderStatus::Succeeded));
  EXPECT_TRUE(is_closed(WorkOrderStatus::Terminated));
  EXPECT_FALSE(is_closed(WorkOrderStatus::FollowingUp));
  EXPECT_TRUE(is_closed_work_order_status("已终止"));
  EXPECT_FALSE(is_closed_work_order_status(" 已终止"));
  EXPECT_FALSE(is_closed_work_order_status("撮合跟进中"));
  log::Capture capture;
  EXPECT_EQ(parse_work_order_status(" 成功脱单"), WorkOrderStatus::Pending);
  EXPECT_TRUE(capture.contains("Unrecognized WorkOrderStatus ' 成功脱单', defaulting to Pending"));
}

// After trimming, the text must begin with a complete label, and whatever follows it is ignored.
// 退费 is only part of 退费关闭 and therefore gives Other. Falling back to Other logs nothing.
TEST(TerminationReason, CodeFromTheLeadingLabelAfterTrimming) {
  struct Case {
    const char* text;
    TerminationReasonCode code;
  };
  const Case cases[] = {
      {"对方拒绝：嫌个子矮", TerminationReasonCode::PeerDeclined},
      {"\t客户取消：家里不同意", TerminationReasonCode::ClientCancelled},
      {"退费关闭", TerminationReasonCode::RefundClosed},
      {"退费", TerminationReasonCode::Other},
      {"", TerminationReasonCode::Other},
      {"其他原因", TerminationReasonCode::Other},
      {"\u3000对方拒绝", TerminationReasonCode::PeerDeclined},
  };
  log::Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(termination_reason_from_label(c.text), c.code);
  }
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(termination_reason_code_text(TerminationReasonCode::PeerDeclined), "peer_declined");
  EXPECT_EQ(termination_reason_code_text(TerminationReasonCode::Other), "other");
  for (auto c : {TerminationReasonCode::PeerDeclined, TerminationReasonCode::ClientCancelled,
                 TerminationReasonCode::RefundClosed, TerminationReasonCode::Other}) {
    EXPECT_EQ(parse_termination_reason_code(termination_reason_code_text(c)), c);
  }
  // Reading a code back is strict: letter case and blanks count, and a label is not accepted in
  // place of its code.
  for (const char* text : {"", "Other", "peer_declined ", "对方拒绝"}) {
    EXPECT_EQ(parse_termination_reason_code(text), std::nullopt) << text;
  }
}

// The id is printed as it is, with no special case for zero or negative values and no loss at the
// largest 64-bit number.
TEST(PlaceholderNames, RoleLabelAndIdInDecimal) {
  EXPECT_EQ(default_matchmaker_name(Role::Admin, 12), "管理员_12");
  EXPECT_EQ(default_matchmaker_name(Role::Staff, 305), "红娘_305");
  EXPECT_EQ(default_matchmaker_name(Role::Staff, 0), "红娘_0");
  EXPECT_EQ(default_matchmaker_name(Role::Admin, 0), "管理员_0");
  EXPECT_EQ(default_matchmaker_name(Role::Staff, -5), "红娘_-5");
  EXPECT_EQ(default_matchmaker_name(Role::Staff, std::numeric_limits<std::int64_t>::max()), "红娘_9223372036854775807");
}

}  // namespace
}  // namespace corvalen::models
