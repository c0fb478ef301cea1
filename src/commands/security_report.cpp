#include "commands/security_report.hpp"

#include "domain/http.hpp"
#include "runtime/task_owner.hpp"
#include "utils/http_client.hpp"
#include "utils/log.hpp"

namespace corvalen {
namespace {

constexpr std::string_view kLog = "corvalen::commands::security_report";
constexpr std::chrono::seconds kReportTimeout{5};

}  // namespace

void report_security_event(std::string_view base_url, std::string_view token, std::string_view event_type,
                           nlohmann::json event_data) {
  nlohmann::ordered_json body;
  body["event_type"] = event_type;
  body["event_data"] = std::move(event_data);
  http::Request request{"POST", without_trailing_slashes(base_url) + "/api/v1/security/events",
                        {bearer_header(token), {"Content-Type", "application/json"}}, body.dump(), kReportTimeout};
  // A report touches no account data and ends within its time limit: logout does not wait for
  // it, the end of the process does.
  runtime::process_tasks().spawn("security_report", [request = std::move(request), type = std::string(event_type)] {
    auto response = http::shared_http_client().send(request);
    if (!response) {
      log::warn(kLog, "[security_report] 上报请求失败: event={}, error={}", type, response.error().message);
    } else if (!response->ok()) {
      log::warn(kLog, "[security_report] 上报失败(HTTP {}): event={}, body={}", response->status, type, response->body);
    } else {
      log::debug(kLog, "[security_report] 上报成功: {}", type);
    }
  });
}

}  // namespace corvalen
