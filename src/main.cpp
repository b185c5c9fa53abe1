// The manager's program entry: command line, logging, the single-instance guard, then tray mode
// or, when one of its components cannot be loaded, the window alone.

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "common/demangle.hpp"
#include "common/logging.hpp"
#include "entry/command_line.hpp"
#include "gui/missing_component.hpp"
#include "gui/tray/tray.hpp"
#include "gui/window/app_window.hpp"
#include "platform/app_identity.hpp"
#include "platform/message_box.hpp"
#include "singleton.hpp"

namespace {

constexpr const char* APP_ID = "Kestrix.ServerManager";
constexpr const char* PRODUCT = "Kestrix Server Manager";
constexpr const char* NOT_RESPONDING =
    "Kestrix Server Manager appears to be running but did not respond.\n"
    "\n"
    "Check the notification area (click ^ near the clock) for the Kestrix icon,\n"
    "or end ZozuvivUzazarUvidizo.exe in Task Manager and try again.";
constexpr const char* MISSING_DEPENDENCIES =
    "The manager window's dependencies are missing (Tk toolkit, notification-area icon facility, "
    "raster-image facility, process and system statistics facility): ";

// Detached workers may still run: end without static destructors, after flushing what was written.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::quick_exit(status);
}

// Any failure nothing handles ends here, with the stack where it was thrown still in place, so
// the trace shows where it came from.
[[noreturn]] void report_unhandled_failure() {
  std::fflush(stdout);
  std::fprintf(stderr, "Call trace (most recent call first):\n");
  std::fflush(stderr);
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  std::string what = "unknown failure";
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    what = text::demangle(type->name());
    try {
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& e) {
      what += std::string(": ") + e.what();
    } catch (...) {
    }
  }
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_app_user_model_id(APP_ID);
  std::set_terminate(report_unhandled_failure);

  const std::string prog = entry::program_name(argc > 0 ? argv[0] : "");
  const auto parsed = entry::parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), prog);
  if (parsed.exit) {
    std::fputs(parsed.exit->out.c_str(), stdout);
    std::fputs(parsed.exit->err.c_str(), stderr);
    end_process(parsed.exit->status);
  }
  const entry::Options& opts = parsed.options;

  logging::set_level(logging::Level::INFO);
  const logging::Logger log = logging::get_logger();

  if (!singleton::acquire()) {
    log.info("Server Manager is already running — activating existing window.");
    if (!singleton::signal_existing_instance()) {
      // Nothing more can be done when the box cannot be shown either.
      platform::message_box(NOT_RESPONDING, PRODUCT, platform::MB_OK | platform::MB_ICONWARNING);
    }
    end_process(0);
  }

  const bool start_hidden = opts.tray || opts.minimized;
  try {
    gui::tray::run_tray(start_hidden, opts.tray && !opts.gui);
    gui::tray::wait_for_icon_thread();
    end_process(0);
  } catch (const gui::MissingComponentError& e) {
    log.error(std::string(MISSING_DEPENDENCIES) + e.what());
  }
  if (start_hidden) end_process(1);
  try {
    gui::run_gui();
  } catch (const gui::MissingComponentError&) {
    end_process(1);
  }
  end_process(0);
}
