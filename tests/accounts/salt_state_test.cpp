// The process's cloud salt and its binding to the logged-in account, through the shared
// operations and the two state commands.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "domain/salt.hpp"
#include "support/ipc.hpp"
#include "utils/log.hpp"
#include "utils/time.hpp"

namespace corvalen::test {
namespace {

// Fills all 32 bytes with one value, so salts made from different numbers are easy to tell apart.
// The tests move one process-wide salt through its states: it is stamped with the account bound at
// the time of storing, handed out only while that account stays bound and the expiry lies ahead,
// and dropped when the binding changes. The state commands are checked against the same salt, and
// a waiting thread is woken by it.
crypto::Key32 salt_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return crypto::Key32(b);
}

class SaltState : public ::testing::Test {
 protected:
  void SetUp() override { unbind_salt_account(); }
  void TearDown() override { unbind_salt_account(); }
  static SaltClock::time_point in_days(int d) { return SaltClock::now() + std::chrono::hours(24 * d); }
  TestApp app;
};

TEST_F(SaltState, ASaltIsHandedOutOnlyForTheAccountItWasStoredUnder) {
  // Nothing is bound yet, so the salt is stamped with account 0.
  ASSERT_TRUE(store_cached_salt(salt_of(1), in_days(1)));
  EXPECT_EQ(current_cloud_salt().error().message(), "本进程尚未绑定账号，不采用任何缓存的 cloud_salt");
  EXPECT_EQ(invoke(app, "get_salt_status").value["available"], true);  // reported whoever it belongs to

  bind_salt_account(0);
  // Zero and negative ids are no accounts: both calls leave the binding at 0 and the cached salt
  // in place.
  bind_salt_account(-5);
  EXPECT_EQ(salt_bound_account(), 0);
  {
    log::Capture capture;
    bind_salt_account(7);  // the salt stamped 0 is dropped
    EXPECT_TRUE(capture.contains("[salt] 账号 0 → 7：内存中的盐属于上一个账号，已作废"));
  }
  EXPECT_EQ(current_cloud_salt().error().message(), "cloud_salt 未获取，请先登录联网获取");

  ASSERT_TRUE(store_cached_salt(salt_of(2), in_days(1)));
  // Binding the account that is already bound changes nothing, so a repeated login keeps its salt.
  bind_salt_account(7);
  EXPECT_EQ(current_cloud_salt().value(), salt_of(2));
  {
    log::Capture capture;
    bind_salt_account(8);
    bind_salt_account(9);  // nothing cached any more: no second line
    EXPECT_EQ(capture.lines().size(), 1u);
  }
  EXPECT_FALSE(current_cloud_salt().has_value());

  ASSERT_TRUE(store_cached_salt(salt_of(3), in_days(1)));
  ASSERT_TRUE(invoke(app, "clear_cloud_salt").ok);
  // Clearing drops the salt but not the binding, so the next one stored is usable without binding
  // again.
  EXPECT_EQ(salt_bound_account(), 9);
  ASSERT_TRUE(store_cached_salt(salt_of(4), in_days(1)));
  EXPECT_EQ(current_cloud_salt().value(), salt_of(4));

  log::Capture capture;
  unbind_salt_account();
  EXPECT_TRUE(capture.contains("[salt] 账号 9 已登出，绑定与内存中的盐一并作废"));
  EXPECT_EQ(current_cloud_salt().error().message(), "本进程尚未绑定账号，不采用任何缓存的 cloud_salt");
  EXPECT_EQ(invoke(app, "get_salt_status").value["available"], false);
}

TEST_F(SaltState, AnExpiredSaltStaysCachedButIsNotHandedOut) {
  bind_salt_account(3);
  // 08:00:00.5 at +08:00 is 00:00:00.5 in UTC, which the status reports as "00:00:00.500+00:00".
  auto expiry = *timefmt::parse_rfc3339("2030-01-01T08:00:00.5+08:00");
  ASSERT_TRUE(store_cached_salt(salt_of(1), expiry));
  auto status = invoke(app, "get_salt_status");
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.value, (nlohmann::json{{"available", true}, {"expired", false}, {"revoked", false},
                                          {"expiresAt", "2030-01-01T00:00:00.500+00:00"}}));

  // One nanosecond in the past is enough: the clock has moved beyond it by the time of the check.
  ASSERT_TRUE(store_cached_salt(salt_of(1), SaltClock::now() - std::chrono::nanoseconds(1)));
  EXPECT_EQ(current_cloud_salt().error().message(), "cloud_salt 已过期，请重新获取");
  status = invoke(app, "get_salt_status");
  EXPECT_EQ(status.value["available"], false);
  EXPECT_EQ(status.value["expired"], true);

  ASSERT_TRUE(invoke(app, "clear_cloud_salt").ok);
  // Once cleared, the salt counts as missing and no longer as expired, and there is no expiry to
  // report.
  EXPECT_EQ(invoke(app, "get_salt_status").value,
            (nlohmann::json{{"available", false}, {"expired", false}, {"revoked", false}, {"expiresAt", nullptr}}));
}

// A wait for the salt goes on once one is stored for the bound account (an expired one or another
// account's does not end it), and ends without one when it is stopped.
TEST_F(SaltState, AWaitForTheSaltEndsWhenItIsStoredOrStopped) {
  bind_salt_account(4);
  std::promise<bool> answered;
  auto answer = answered.get_future();
  // Declared after the promise it fulfils, so the thread is joined before the promise is
  // destroyed.
  std::jthread waiter([&](std::stop_token stop) { answered.set_value(wait_for_cloud_salt(stop)); });
  // This salt belongs to the bound account 4 but has expired, so the wait must go on; binding 5
  // then discards it.
  ASSERT_TRUE(store_cached_salt(salt_of(1), SaltClock::now() - std::chrono::seconds(1)));
  bind_salt_account(5);
  ASSERT_TRUE(store_cached_salt(salt_of(2), in_days(1)));
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(current_cloud_salt().value(), salt_of(2));

  // Removes the salt that ended the first wait; otherwise the second would return true at once.
  unbind_salt_account();
  std::promise<bool> stopped;
  auto none = stopped.get_future();
  std::jthread second([&](std::stop_token stop) { stopped.set_value(wait_for_cloud_salt(stop)); });
  // The stop may arrive before the thread has begun to wait, so the wait must also notice a stop
  // that is already set.
  second.request_stop();
  EXPECT_FALSE(none.get());
}

}  // namespace
}  // namespace corvalen::test
