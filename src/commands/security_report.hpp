// Best-effort reports of security-relevant events of this installation to the cloud service:
// each report is one POST on a detached background task whose outcome is only logged.
// Safe from any thread; never blocks or fails its caller.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvalen {

// Posts {"event_type", "event_data"} to {base without trailing "/"}/api/v1/security/events in the
// background (5 s limit) and returns at once.
void report_security_event(std::string_view base_url, std::string_view token, std::string_view event_type,
                           nlohmann::json event_data);

}  // namespace corvalen
