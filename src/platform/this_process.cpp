#include "platform/this_process.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "common/file_io.hpp"

namespace platform {

namespace {

// The kernel's link to the file this process runs; a start of it runs that very file.
constexpr const char* SELF_EXE = "/proc/self/exe";

}  // namespace

std::optional<std::filesystem::path> executable_path() {
  // The link's own text, not the file it leads to: that text still names the folder once the
  // file has been removed or replaced, where resolving the link finds nothing.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(SELF_EXE, ec);
  if (ec) return std::nullopt;
  return exe;
}

std::filesystem::path running_program() { return SELF_EXE; }

unsigned process_umask() {
  // umask() can only be read by setting it, which would race with every other thread's creation of files.
  const auto status = file_io::read_file("/proc/self/status");
  const std::size_t at = status ? status->find("\nUmask:") : std::string::npos;
  if (at == std::string::npos) return 022;
  return static_cast<unsigned>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
}

}  // namespace platform
