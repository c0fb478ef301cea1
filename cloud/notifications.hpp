// Notifications the stand-in holds for an account, and the events its notification stream
// delivers. Thread-safe through CloudState.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "state.hpp"

namespace cloud {

// Queues an event for the account's notification streams; a stream delivers the events queued
// after it connected.
std::expected<void, std::string> queue_stream_event(CloudState& state, std::int64_t account_id,
                                                    const std::string& event, const nlohmann::ordered_json& data);

// Stores a notification for the account and pushes it as a "notification" event; returns its id.
std::expected<std::string, std::string> post_notification(CloudState& state, std::int64_t account_id,
                                                          const std::string& title, const std::string& content);

}  // namespace cloud
