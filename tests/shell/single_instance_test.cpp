#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/single_instance.hpp"
#include "support/eventually.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

namespace corvalen {
namespace {

using namespace std::chrono_literals;

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_bytes(int port, const std::string& bytes) {
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ::send(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
}

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    port = primary_port.port();
    env = {{"XDG_DATA_HOME", home.path().string()},
           {"XDG_CONFIG_HOME", (home.path() / "config").string()},
           {"CORVALEN_INSTANCE_PORT", std::to_string(port)},
           {"CORVALEN_DIALOG_ANSWER", ""}};
    data = home.path() / "com.vantlor.engine";
  }
  std::unique_ptr<test::ChildProcess> start(std::map<std::string, std::string> extra = {}) {
    auto e = env;
    for (auto& [k, v] : extra) e[k] = v;
    return std::make_unique<test::ChildProcess>(test::binary_dir() / "corvalen",
                                                std::vector<std::string>{"--serve", "--port", "0"}, e);
  }

  test::TempDir home;
  // The primary port, held for the whole test: the first copy listens on it, and it stays this
  // test's between one copy's end and the next one's start.
  test::HeldPort primary_port;
  int port = 0;
  std::map<std::string, std::string> env;
  std::filesystem::path data;
};

TEST_F(SingleInstance, PrimaryActivatesOnlyOnTheExactNonceRequest) {
  auto primary = start();
  ASSERT_TRUE(primary->wait_for_output("Corvalen serving on http://127.0.0.1:"));
  // The page is served as soon as the window exists; the nonce file follows a moment later.
  std::string nonce;
  ASSERT_TRUE(test::eventually([&] {
    nonce = test::read_file(data / ".instance_nonce");
    return nonce.size() == 16;
  }, 10s)) << nonce.size();

  send_bytes(port, "0123456789");  // 10 arbitrary bytes
  EXPECT_TRUE(primary->wait_for_text("[单实例] 收到未认证的连接请求，已忽略"));

  // A peer that connects and says nothing must not block the next request. One thread serves the
  // connections in the order they came, so once the 20-byte request has activated the window the
  // 21-byte one before it has been answered too.
  int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  send_bytes(port, nonce + "show!");  // 21 bytes: ignored silently
  send_bytes(port, nonce + "show");
  EXPECT_TRUE(primary->wait_for_text("[单实例] 激活窗口 main", 10s));
  ::close(silent);
  auto out = primary->stdout_text();
  std::size_t activations = 0;
  for (std::size_t p = 0; (p = out.find("激活窗口 main", p)) != std::string::npos; ++p) ++activations;
  EXPECT_EQ(activations, 1u) << "the 21-byte request must not activate";

  primary->signal(SIGTERM);
  EXPECT_EQ(primary->wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(data / ".instance_nonce"));
}

TEST_F(SingleInstance, SecondCopyActivatesTheFirstOrRunsInASlot) {
  auto primary = start();
  ASSERT_TRUE(primary->wait_for_output("Corvalen serving on"));

  // Without an answer a headless copy cannot ask: it says so and ends non-zero.
  auto refused = start();
  EXPECT_NE(refused->wait(), 0);
  EXPECT_NE(refused->stderr_text().find("已在运行"), std::string::npos);

  // "激活已有窗口": the request reaches the primary and the copy ends with 0, creating nothing.
  std::filesystem::remove_all(data / "attachments");
  auto activating = start({{"CORVALEN_DIALOG_ANSWER", "accept"}});
  EXPECT_EQ(activating->wait(), 0);
  EXPECT_TRUE(primary->wait_for_text("[单实例] 激活窗口 main", 10s));
  EXPECT_FALSE(std::filesystem::exists(data / "attachments"));

  // "启动新实例": slot 1 with its own profile folder; its exit leaves the primary's nonce alone.
  // Slot 1 unless something else on the machine holds the port after the primary's.
  auto second = start({{"CORVALEN_DIALOG_ANSWER", "cancel"}});
  ASSERT_TRUE(second->wait_for_output("Corvalen serving on"));
  constexpr std::string_view kSlotLine = "新实例使用独立的 WebView2 数据目录: ";
  auto slot_line = second->wait_for_output(std::string(kSlotLine));
  ASSERT_TRUE(slot_line) << second->stdout_text();
  auto from = slot_line->find(kSlotLine) + kSlotLine.size();
  std::filesystem::path profile = slot_line->substr(from, slot_line->find("（", from) - from);
  EXPECT_EQ(profile.parent_path(), data);
  EXPECT_TRUE(profile.filename().string().starts_with("webview2-profile-")) << profile;
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(data / ".instance_nonce"));

  primary->signal(SIGINT);
  EXPECT_EQ(primary->wait(), 0);
}

TEST_F(SingleInstance, NextStartAfterThePrimaryEndedIsPrimaryEvenWhenTheGuardClosedAPeerFirst) {
  auto primary = start();
  ASSERT_TRUE(primary->wait_for_output("Corvalen serving on"));
  // A silent peer: the listener gives up on it and closes its side first, which leaves the
  // primary port in TIME_WAIT after the peer closes too.
  int silent = connect_to(port);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(primary->wait_for_text("[单实例] 收到未认证的连接请求，已忽略", 10s));
  ::close(silent);
  primary->signal(SIGTERM);
  ASSERT_EQ(primary->wait(), 0);

  // Nothing runs any more, so the next start owns the port (a headless copy that took itself for
  // a second one would end non-zero with "已在运行"). The signal goes only to a copy that said it
  // serves: one sent while a loaded machine still loads the libraries, before main has taken the
  // signals, ends it by their default action (143). Its start is given the time a loaded machine
  // needs.
  auto next = start();
  ASSERT_TRUE(next->wait_for_output("Corvalen serving on", 60s)) << next->stderr_text();
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(), 0);
}

TEST_F(SingleInstance, PortZeroClaimsNothing) {
  // Two headless copies on one data folder: a copy that claimed any port would end the second one
  // with "已在运行".
  auto first = start({{"CORVALEN_INSTANCE_PORT", "0"}});
  ASSERT_TRUE(first->wait_for_output("Corvalen serving on")) << first->stderr_text();
  auto second = start({{"CORVALEN_INSTANCE_PORT", "0"}});
  ASSERT_TRUE(second->wait_for_output("Corvalen serving on")) << second->stderr_text();
  EXPECT_TRUE(first->wait_for_text("[单实例] CORVALEN_INSTANCE_PORT=0，不占用单实例端口"));
  EXPECT_FALSE(std::filesystem::exists(data / ".instance_nonce"));
  for (auto* p : {first.get(), second.get()}) {
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->stderr_text();
  }
}

TEST_F(SingleInstance, ActivationSendsNothingWithoutAValidNonceFile) {
  auto listener = LoopbackListener::bind(port);
  ASSERT_TRUE(listener) << "a listener may take the held port";
  std::filesystem::create_directories(data);
  test::write_file(data / ".instance_nonce", std::string(15, 'x'));
  EXPECT_FALSE(send_activation_request(data, port));
  test::write_file(data / ".instance_nonce", std::string(16, 'x'));
  EXPECT_TRUE(send_activation_request(data, port));
  listener.reset();
  EXPECT_FALSE(send_activation_request(data, port));  // refused connection
}

// The nonce file is read without blocking and never past its 17th byte: a FIFO in its place does
// not hold the second copy up, and only a regular file of exactly 16 bytes gives a nonce.
TEST(InstanceNonceFile, OnlyARegularFileOfSixteenBytesGivesTheNonce) {
  test::TempDir dir;
  const auto file = dir.path() / ".instance_nonce";
  EXPECT_FALSE(read_instance_nonce(dir.path()));  // missing
  for (std::size_t size : {0u, 15u, 17u, 10u * 1024 * 1024}) {
    test::write_file(file, std::string(size, 'n'));
    EXPECT_FALSE(read_instance_nonce(dir.path())) << size;
  }
  const std::string bytes = "0123456789abcdef";
  test::write_file(file, bytes);
  auto nonce = read_instance_nonce(dir.path());
  ASSERT_TRUE(nonce);
  EXPECT_EQ(std::string(nonce->begin(), nonce->end()), bytes);

  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(read_instance_nonce(dir.path()));
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(read_instance_nonce(dir.path()));
  EXPECT_FALSE(send_activation_request(dir.path(), 9));
}

TEST(NewInstanceWindow, GetsExactlyOneOfTheTwoScripts) {
  test::TempDir d;
  auto with_slot = new_instance_window(d.path(), 3);
  EXPECT_EQ(with_slot.profile_dir, d.path() / "webview2-profile-3");
  EXPECT_EQ(with_slot.init_script, "window.__CORVALEN_OWN_STORAGE__ = true;");
  auto without = new_instance_window(d.path(), std::nullopt);
  EXPECT_FALSE(without.profile_dir);
  EXPECT_NE(without.init_script->find("window.__CORVALEN_NEW_INSTANCE__ = true;"), std::string::npos);
  // A file where the slot folder should be: the folder cannot be used, so the shared profile.
  test::write_file(d.path() / "blocker", "x");
  auto blocked = new_instance_window(d.path() / "blocker", 1);
  EXPECT_FALSE(blocked.profile_dir);
  EXPECT_NE(blocked.init_script->find("__CORVALEN_NEW_INSTANCE__"), std::string::npos);
}

}  // namespace
}  // namespace corvalen
