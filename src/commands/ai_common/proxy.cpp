#include "commands/ai_common/proxy.hpp"

#include <fmt/format.h>

#include "domain/http.hpp"

namespace corvalen {

std::expected<std::string, std::string> get_proxy_base_url(const db::PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return std::unexpected(fmt::format("读取代理服务器配置失败: {}", conn.error()));
  auto v = (*conn)->query_text("SELECT value FROM settings WHERE key = 'proxy_base_url'");
  if (!v) return std::unexpected(fmt::format("读取代理服务器配置失败: {}", v.error()));
  if (*v && (*v)->find_first_not_of(" \t\r\n") != std::string::npos) return **v;
  return std::string(kDefaultCloudEndpoint);
}

}  // namespace corvalen
