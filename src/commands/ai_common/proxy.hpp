// The base address of the AI calls: the account's "proxy_base_url" setting, else the default
// cloud endpoint.
#pragma once

#include <expected>
#include <string>

#include "db_pool/db_pool.hpp"

namespace corvalen {

// The trimmed-non-empty "proxy_base_url" setting as stored, else the default cloud endpoint.
// Fails with "读取代理服务器配置失败: {}" when the query fails.
std::expected<std::string, std::string> get_proxy_base_url(const db::PoolHandle& pool);

}  // namespace corvalen
