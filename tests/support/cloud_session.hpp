// A login for command tests: a running corvalen-cloud with one agency (an administrator and staff),
// CLOUD_PROXY_URL pointing at it, and `login` handing an account's token to the core through the
// set_auth_token command, so that the role gates see the role the cloud confirmed. The identity is
// cleared when the session starts and ends.
#pragma once

#include <string>
#include <vector>

#include "support/cloud_stand_in.hpp"
#include "support/ipc.hpp"

namespace corvalen::test {

class CloudSession {
 public:
  explicit CloudSession(const std::vector<std::string>& staff = {"李红娘"});
  ~CloudSession();
  CloudSession(const CloudSession&) = delete;
  CloudSession& operator=(const CloudSession&) = delete;

  // set_auth_token with the account's token and id; fails the test when the core refuses it.
  void login(TestApp& app, const CloudAccount& account);

  CloudStandIn cloud;
  ScopedEnv proxy;
  CloudTenant tenant;
};

}  // namespace corvalen::test
