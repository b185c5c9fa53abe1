#include "singleton.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_udp.hpp"
#include "support/wait.hpp"

// Under ctest every case runs in a process and network namespace of its own (tests/support/netns),
// so each has the port.

namespace {

using namespace std::chrono_literals;

using kxtest::UdpSocket;
using singleton::ACTIVATE_MSG;
using singleton::SINGLETON_PORT;

const std::string TAG(ACTIVATE_MSG);

// The guard, once taken, is held until the process ends. A case that needs it not taken yet,
// and its port free, needs a process and a network namespace of its own; run after an earlier
// case of the same process took it, such a case says so and skips.
const std::string GUARD_TAKEN_EARLIER =
    "the guard was taken by an earlier case of this process and is held until it ends: this case needs a process and "
    "network namespace of its own (run it alone through tests/support/netns, as ctest does)";

TEST(ActivationDatagram, OnlyTheExactTag) {
  const struct {
    std::string payload;
    bool is_tag;
  } cases[] = {
      {"KX_MGR_ACTIVATE", true},
      {"KX_MGR_ACTIVATE\n", false},
      {std::string("KX_MGR_ACTIVATE\0", 16), false},
      {"KX_MGR_ACTIVAT", false},
      {"kx_mgr_activate", false},
      {" KX_MGR_ACTIVATE", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(singleton::is_activation_datagram(c.payload), c.is_tag) << c.payload;
  EXPECT_EQ(ACTIVATE_MSG.size(), 15u);
  EXPECT_EQ(SINGLETON_PORT, 14559);
}

TEST(Guard, FirstAcquireHoldsThePortForGood) {
  if (singleton::get_socket()) GTEST_SKIP() << GUARD_TAKEN_EARLIER;
  EXPECT_FALSE(singleton::get_socket());
  ASSERT_TRUE(singleton::acquire());
  const auto fd = singleton::get_socket();
  ASSERT_TRUE(fd);

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ASSERT_EQ(::getsockname(*fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
  EXPECT_EQ(ntohs(bound.sin_port), SINGLETON_PORT);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_TRUE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC) << "children would keep the port bound";
  int reuse = -1;
  len = sizeof reuse;
  ASSERT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 0);

  // A later launch: another process cannot take it, nor can this one a second time.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(singleton::acquire() ? 1 : 0);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second process bound the guard";
  EXPECT_FALSE(singleton::acquire());
  EXPECT_EQ(singleton::get_socket(), fd);
  UdpSocket other;
  EXPECT_FALSE(other.bind(SINGLETON_PORT));
}

TEST(Guard, PortHeldByAnotherProgramCountsAsRunningManager) {
  if (singleton::get_socket()) GTEST_SKIP() << GUARD_TAKEN_EARLIER;
  UdpSocket holder;
  ASSERT_TRUE(holder.bind(SINGLETON_PORT));
  EXPECT_FALSE(singleton::acquire());
  EXPECT_FALSE(singleton::get_socket());
  EXPECT_TRUE(singleton::signal_existing_instance());
  EXPECT_EQ(holder.receive(5s), TAG);
  EXPECT_EQ(holder.receive(200ms), std::nullopt) << "one datagram only";
}

TEST(Guard, SignalWithNobodyListeningIsStillHandedOver) {
  // No reply is awaited, so a send to an unbound port succeeds too.
  EXPECT_TRUE(singleton::signal_existing_instance());
}

class Listener : public ::testing::Test {
 protected:
  // The guard is this process's: taken here, or by an earlier case of the process, whose
  // datagrams may still wait in its queue and are not this case's.
  void SetUp() override {
    ASSERT_TRUE(singleton::get_socket() || singleton::acquire());
    char buf[512];
    while (::recv(*singleton::get_socket(), buf, sizeof buf, MSG_DONTWAIT) >= 0) {
    }
  }
  std::shared_ptr<singleton::ListenerThread> start(std::function<void()> fn = {}) {
    return singleton::start_activation_listener(
        [this, fn] {
          char name[32] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          {
            std::lock_guard g(m);
            thread_names.push_back(name);
          }
          ++calls;
          if (fn) fn();
        },
        stop);
  }
  std::shared_ptr<threading::Event> stop = std::make_shared<threading::Event>();
  std::atomic<int> calls{0};
  std::mutex m;
  std::vector<std::string> thread_names;
  UdpSocket client;
};

TEST_F(Listener, EveryTagInQuickSuccessionCallsOnce) {
  kxtest::LogCapture records(logging::Level::DEBUG);
  const auto listener = start();
  constexpr int N = 5;
  for (int i = 0; i < N; ++i) ASSERT_TRUE(client.send_to(SINGLETON_PORT, TAG));
  ASSERT_TRUE(kxtest::wait_until([&] { return calls.load() == N; }, 10s)) << calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(calls.load(), N);
  {
    std::lock_guard g(m);
    EXPECT_EQ(thread_names, std::vector<std::string>(N, "mgr-activate-li"));
  }
  EXPECT_EQ(records.lines(),
            std::vector<std::string>(N, "INFO singleton: Activation request received — showing manager window"));
  stop->set();
  EXPECT_TRUE(listener->wait_ended(10s));
}

TEST_F(Listener, NearMissesAreIgnoredAndItGoesOn) {
  const auto listener = start();
  const std::string near_misses[] = {
      TAG + "X",
      TAG.substr(0, TAG.size() - 1),
      "",
      // Longer than the read buffer: read cut to 256 bytes, which is not the tag either.
      TAG + std::string(300, 'x'),
      TAG + std::string(256 - TAG.size(), 'x'),
  };
  for (const auto& p : near_misses) ASSERT_TRUE(client.send_to(SINGLETON_PORT, p)) << p.size();
  ASSERT_TRUE(client.send_to(SINGLETON_PORT, TAG));
  // Datagrams are read in order: the tag's call comes after every near miss was read.
  ASSERT_TRUE(kxtest::wait_until([&] { return calls.load() == 1; }, 10s));
  EXPECT_FALSE(listener->wait_ended(600ms));
  EXPECT_EQ(calls.load(), 1);
  stop->set();
  EXPECT_TRUE(listener->wait_ended(10s));
}

TEST_F(Listener, EndsOnceStopIsSetWithoutARecord) {
  kxtest::LogCapture records(logging::Level::DEBUG);
  const auto listener = start();
  EXPECT_FALSE(listener->wait_ended(1s)) << "ended before the stop event was set";
  stop->set();
  EXPECT_TRUE(listener->wait_ended(10s));
  EXPECT_TRUE(records.lines().empty());
  // The guard stays bound after the listener has gone.
  UdpSocket other;
  EXPECT_FALSE(other.bind(SINGLETON_PORT));
}

TEST_F(Listener, FailingCallbackEndsOnlyTheListener) {
  const std::function<void()> failures[] = {
      [] { throw std::system_error(EBADF, std::system_category(), "gone"); },
      [] { throw std::runtime_error("not an os error"); },
  };
  for (const auto& fail : failures) {
    calls = 0;
    const auto listener = start(fail);
    ASSERT_TRUE(client.send_to(SINGLETON_PORT, TAG));
    EXPECT_TRUE(listener->wait_ended(10s));
    EXPECT_EQ(calls.load(), 1);
  }
  // This process is still here, and the guard with it.
  EXPECT_TRUE(singleton::get_socket());
}

TEST(ListenerWithoutGuard, EndsAtOnce) {
  if (singleton::get_socket()) GTEST_SKIP() << GUARD_TAKEN_EARLIER;
  std::atomic<int> calls{0};
  const auto listener = singleton::start_activation_listener([&] { ++calls; }, std::make_shared<threading::Event>());
  EXPECT_TRUE(listener->wait_ended(10s));
  UdpSocket client;
  ASSERT_TRUE(client.send_to(SINGLETON_PORT, TAG));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
