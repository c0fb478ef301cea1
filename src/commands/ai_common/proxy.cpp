#include "commands/ai_common/proxy.hpp"

#include <fmt/format.h>

#include "domain/http.hpp"
#include "utils/text.hpp"

namespace corvalen {

std::expected<std::string, std::string> get_proxy_base_url(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(fmt::format("读取代理服务器配置失败: {}", conn.error()));
  auto v = (*conn)->query_text("SELECT value FROM settings WHERE key = 'proxy_base_url'");
  if (!v) return std::unexpected(fmt::format("读取代理服务器配置失败: {}", v.error()));
  if (*v && !text::trim(**v).empty()) return **v;
  // The same address as every other cloud call, so that one setting points them all at one service.
  return cloud_base_url();
}

std::string chat_completions_url(std::string_view base) {
  return without_trailing_slashes(base) + "/api/ai/chat/completions";
}

}  // namespace corvalen
