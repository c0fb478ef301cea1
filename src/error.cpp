/*
 * Turns an AppError into the machine code, display text and JSON sent to the page, taking code and
 * prefix from one table row chosen by the error's kind.
 */
#include "error.hpp"

#include <nlohmann/json.hpp>

namespace corvalen {
namespace {

struct KindText {
  std::string_view code;
  std::string_view prefix;
};

// Rows must follow the declaration order of AppError::Kind, since text_of indexes by the enum's
// number: Conflict is 8 and finds "CONFLICT".
constexpr KindText kKinds[] = {
    {"DATABASE_ERROR", "数据库错误"}, {"IO_ERROR", "IO 错误"},       {"CONFIG_ERROR", "配置错误"},
    {"HTTP_ERROR", "HTTP 错误"},      {"CRYPTO_ERROR", "加密错误"},   {"SYNC_ERROR", "同步错误"},
    {"FORBIDDEN", "权限拒绝"},        {"INTERNAL_ERROR", "内部错误"}, {"CONFLICT", "档案已被改动"},
    {"UNKNOWN_ERROR", "错误"},
};

const KindText& text_of(AppError::Kind kind) { return kKinds[static_cast<int>(kind)]; }

}  // namespace

std::string_view AppError::code() const { return text_of(kind_).code; }

std::string AppError::to_string() const {
  std::string out(text_of(kind_).prefix);
  out += ": ";
  out += message_;
  return out;
}

nlohmann::ordered_json AppError::to_json() const {
  nlohmann::ordered_json j;
  j["error"] = code();
  j["message"] = to_string();
  if (!reason_.empty()) j["reason"] = reason_;
  return j;
}

}  // namespace corvalen
