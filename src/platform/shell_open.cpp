// The desktop's opener here is xdg-open, started and left to run on its own.

#include "platform/shell_open.hpp"

#include <stdexcept>
#include <system_error>

#include "platform/process.hpp"

namespace platform {

// The handle goes at once: the opener is reaped in the background when it ends.
bool open_url(const std::string& url) { return spawn_from_path({"xdg-open", url}).child != nullptr; }

void shell_open(const std::filesystem::path& path) {
  // An absolute path can never be mistaken for one of the opener's options.
  std::error_code ec;
  std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec) target = path;
  const SpawnResult started = spawn_from_path({"xdg-open", target.string()});
  if (!started.child) throw std::runtime_error(started.error);
}

}  // namespace platform
