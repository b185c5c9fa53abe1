/*
 * One process-wide state, a threshold and an optional sink, sits behind a single mutex that every
 * call here takes. Logger::log holds that lock while it filters, formats and writes, so lines from
 * different threads never interleave. A sink must not log through this module itself, because the
 * lock is not recursive.
 */
#include "common/logging.hpp"

#include <cstdio>
#include <mutex>

namespace logging {
namespace {

struct State {
  std::mutex mutex;
  Level level = Level::INFO;
  std::function<void(const std::string&)> sink;
};

State& state() {
  // Never destroyed: workers may still log while the process ends.
  static State* s = new State();
  return *s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  // Reached only for a value outside the enumerators, such as one cast from an int.
  return "INFO";
}

std::string format_record(Level level, std::string_view logger, std::string_view message) {
  std::string line;
  // 12 covers the longest level name, CRITICAL (8), plus the space and ": " (3).
  line.reserve(logger.size() + message.size() + 12);
  line += level_name(level);
  line += ' ';
  line += logger;
  line += ": ";
  line += message;
  return line;
}

void Logger::log(Level level, std::string_view message) const {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Levels compare by number: at INFO (20), DEBUG (10) is dropped and WARNING (30) passes.
  if (static_cast<int>(level) < static_cast<int>(s.level)) return;
  const std::string line = format_record(level, _name, message);
  if (s.sink) {
    s.sink(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

Logger get_logger(std::string_view name) { return Logger(std::string(name)); }

void set_level(Level level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.level = level;
}

void set_sink(std::function<void(const std::string&)> sink) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.sink = std::move(sink);
}

}  // namespace logging
