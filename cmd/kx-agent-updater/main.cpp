// kx-agent-updater: stops the agent's service, swaps in a new agent executable (keeping the old
// one as a backup and putting it back when the swap fails) and starts the service again.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "files.hpp"
#include "options.hpp"
#include "service_control.hpp"

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// The agent's executable beside this program, or in the working folder when this program's
// own path is unknown.
std::string default_dest() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path folder;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) {
    folder = self.parent_path();
  } else {
    folder = fs::current_path(ec);
    if (ec) folder.clear();
  }
  return (folder / "kx-agent.exe").string();
}

// An error names the arguments it is about; their control characters are shown escaped, so
// that each error stays one line.
std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

void print_line(std::FILE* stream, const std::string& text) {
  std::fputs(one_line(text).c_str(), stream);
  std::fputc('\n', stream);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace updater;

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = parse_command_line(args);
  if (parsed.outcome == ParseOutcome::help) {
    std::fputs(usage().c_str(), stderr);
    return EXIT_OK;
  }
  if (parsed.outcome == ParseOutcome::error) {
    print_line(stderr, parsed.error);
    std::fputs(usage().c_str(), stderr);
    return EXIT_USAGE;
  }
  Options opts = parsed.options;

  if (opts.source.empty()) {
    print_line(stderr, "--source required");
    return EXIT_USAGE;
  }
  if (opts.dest.empty()) opts.dest = default_dest();
  const std::string fresh = opts.dest + ".new";
  const std::string backup = opts.dest + ".bak";

  run_sc("stop", opts.service);
  // The only wait for the service to let go of its executable.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // The service's account must be able to run the new agent just as it ran the old one.
  if (FileError err = copyFile(opts.source, fresh, agent_mode(opts.dest))) {
    print_line(stderr, *err);
    return EXIT_FAILED;
  }

  // Neither may exist yet (first install); those failures do not matter.
  (void)remove_path(backup);
  (void)rename_path(opts.dest, backup);

  if (FileError err = rename_path(fresh, opts.dest)) {
    (void)rename_path(backup, opts.dest);
    print_line(stderr, *err);
    return EXIT_FAILED;
  }

  run_sc("start", opts.service);
  print_line(stdout, "agent updated");
  return EXIT_OK;
}
