// The address of the AI calls: the base from the account's "proxy_base_url" setting, else the
// cloud base address the rest of the core uses (CLOUD_PROXY_URL, else the built-in endpoint), and
// the chat-completions URL built from it. Thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db_pool/db_pool.hpp"

namespace corvalen {

// The "proxy_base_url" setting exactly as stored when it is not blank, else `cloud_base_url()`.
// Fails with "读取代理服务器配置失败: {}" when the query fails.
std::expected<std::string, std::string> get_proxy_base_url(const db::PoolHandle& pool);

// The base without its trailing "/" characters, followed by "/api/ai/chat/completions".
std::string chat_completions_url(std::string_view base);

}  // namespace corvalen
