// AppError: the one error type that commands and shared core functions return when the page must be
// able to classify a failure. Each value is a category (a fixed machine code) and one message.
// Values are plain data; safe to copy and pass between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvalen {

class AppError {
 public:
  enum class Kind {
    Database,
    Io,
    Config,
    Http,
    Crypto,
    Sync,
    Forbidden,
    Internal,
    Conflict,
    Unknown,
  };

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static AppError database(std::string m) { return {Kind::Database, std::move(m)}; }
  static AppError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static AppError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static AppError http(std::string m) { return {Kind::Http, std::move(m)}; }
  static AppError crypto(std::string m) { return {Kind::Crypto, std::move(m)}; }
  static AppError sync(std::string m) { return {Kind::Sync, std::move(m)}; }
  static AppError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static AppError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static AppError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static AppError unknown(std::string m) { return {Kind::Unknown, std::move(m)}; }

  // The same error with a stable reason code ("invalid_user_id", ...) for callers that decide on
  // the failure; the code is never part of the user's text.
  AppError with_reason(std::string reason) && {
    reason_ = std::move(reason);
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  // The reason code, or "" when the failure has none.
  const std::string& reason() const { return reason_; }
  // The bare message, without the category prefix.
  const std::string& message() const { return message_; }
  // The machine code sent to the page, e.g. "CONFIG_ERROR".
  std::string_view code() const;
  // The text form: the category prefix, a colon, one space and the message ("配置错误: ...").
  std::string to_string() const;
  // The wire form: {"error": code, "message": text form}, members in this order, and "reason"
  // after them when the failure has one.
  nlohmann::ordered_json to_json() const;

  bool operator==(const AppError&) const = default;

 private:
  Kind kind_;
  std::string message_;
  std::string reason_;
};

template <typename T>
using AppResult = std::expected<T, AppError>;

// Shorthand for returning a failure from a function typed AppResult<T>.
inline std::unexpected<AppError> fail(AppError e) { return std::unexpected<AppError>(std::move(e)); }

}  // namespace corvalen
