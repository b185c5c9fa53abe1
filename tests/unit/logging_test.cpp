/*
 * Drives the logging module through a replaceable sink. Each test installs a lambda that collects
 * formatted lines under a mutex, logs through named and root loggers, and clears the sink with an
 * empty function before comparing. Lines read as LEVEL name: message, and the unnamed logger
 * reports as root.
 */
#include "common/logging.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

TEST(Logging, FormatLevelsAndThreshold) {
  std::mutex m;
  std::vector<std::string> lines;
  logging::set_sink([&](const std::string& l) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(l);
  });
  const auto log = logging::get_logger("server_backend");
  log.debug("hidden");
  log.info("shown");
  log.warning("w");
  logging::get_logger().error("e");
  logging::get_logger("gui.tray").critical("c");
  logging::set_level(logging::Level::WARNING);
  log.info("hidden too");
  // Restores INFO, which hides the earlier debug call, and removes the sink so later tests start
  // without either change.
  logging::set_level(logging::Level::INFO);
  logging::set_sink({});
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO server_backend: shown", "WARNING server_backend: w", "ERROR root: e",
                                             "CRITICAL gui.tray: c"}));
}

TEST(Logging, LinesFromManyThreadsStayWhole) {
  std::mutex m;
  std::vector<std::string> lines;
  logging::set_sink([&](const std::string& l) {
    std::lock_guard<std::mutex> g(m);
    lines.push_back(l);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) logging::get_logger("singleton").info("t" + std::to_string(t));
    });
  }
  for (auto& th : threads) th.join();
  logging::set_sink({});
  // 8 threads times 200 messages gives 1600 lines, each starting with the full prefix, so no line
  // was split or mixed with another.
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) EXPECT_EQ(l.rfind("INFO singleton: t", 0), 0u) << l;
}

}  // namespace
