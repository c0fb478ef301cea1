/*
 * Ties the identity cache to the session's lifetime and logs accounts in through the command.
 */
#include "support/cloud_session.hpp"

#include <gtest/gtest.h>

#include "domain/identity.hpp"

namespace corvalen::test {

// The cloud is declared before proxy, so it has started and knows its address when the variable is
// set.
CloudSession::CloudSession(const std::vector<std::string>& staff) : proxy("CLOUD_PROXY_URL", cloud.base_url()) {
  clear_identity_cache();
  tenant = cloud.create_tenant("王老板", staff);
}

CloudSession::~CloudSession() { clear_identity_cache(); }

void CloudSession::login(TestApp& app, const CloudAccount& account) {
  auto r = invoke(app, "set_auth_token", {{"token", account.token}, {"matcherDbId", account.matcher_db_id}});
  ASSERT_TRUE(r.ok) << r.value;
}

}  // namespace corvalen::test
