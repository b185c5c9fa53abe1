#pragma once
// Process-wide logging: named loggers writing "LEVEL name: message" lines to standard error.
// Records below the configured level (INFO unless set) are dropped. Safe from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace logging {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

std::string_view level_name(Level level);

class Logger {
 public:
  explicit Logger(std::string name) : _name(std::move(name)) {}
  const std::string& name() const { return _name; }

  void log(Level level, std::string_view message) const;
  void debug(std::string_view m) const { log(Level::DEBUG, m); }
  void info(std::string_view m) const { log(Level::INFO, m); }
  void warning(std::string_view m) const { log(Level::WARNING, m); }
  void error(std::string_view m) const { log(Level::ERROR, m); }
  void critical(std::string_view m) const { log(Level::CRITICAL, m); }

 private:
  std::string _name;
};

// The logger of a module ("server_backend", "singleton", "gui.tray"); "root" is the default one.
Logger get_logger(std::string_view name = "root");

// Sets the threshold; records below it are not written.
void set_level(Level level);

// Sends every formatted line (without its line end) to `sink` instead of standard error;
// an empty function restores standard error. Used by tests and by a windowed start.
void set_sink(std::function<void(const std::string&)> sink);

// The line a record becomes.
std::string format_record(Level level, std::string_view logger, std::string_view message);

}  // namespace logging
