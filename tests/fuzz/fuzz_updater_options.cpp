// The updater's command line from fuzzed arguments (the input split at NUL bytes). What parses
// must parse the same from its canonical "--name=value" form and must not change when more
// arguments follow a "--"; help and errors must come from what the arguments say.

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "options.hpp"

namespace {

bool same(const updater::Options& a, const updater::Options& b) {
  return a.source == b.source && a.service == b.service && a.dest == b.dest;
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = kxfuzz::split_args(data, size);
  const std::string ctx = kxfuzz::show_args(args);

  const updater::ParseResult r = updater::parse_command_line(args);
  switch (r.outcome) {
    case updater::ParseOutcome::ok: {
      const updater::ParseResult canonical = updater::parse_command_line(
          {"--source=" + r.options.source, "--service=" + r.options.service, "--dest=" + r.options.dest});
      KX_FUZZ_CHECK(canonical.outcome == updater::ParseOutcome::ok && same(canonical.options, r.options), ctx);
      std::vector<std::string> more = args;
      more.insert(more.end(), {"--", "-bogus", "--help"});
      const updater::ParseResult longer = updater::parse_command_line(more);
      KX_FUZZ_CHECK(longer.outcome == updater::ParseOutcome::ok && same(longer.options, r.options), ctx);
      KX_FUZZ_CHECK(r.error.empty(), ctx);
      break;
    }
    case updater::ParseOutcome::help: {
      bool asked = false;
      for (const auto& a : args) {
        for (const char* h : {"-h", "--h", "-help", "--help"}) {
          asked = asked || a == h || starts_with(a, std::string(h) + "=");
        }
      }
      KX_FUZZ_CHECK(asked, ctx);
      break;
    }
    case updater::ParseOutcome::error: {
      KX_FUZZ_CHECK(starts_with(r.error, "bad option syntax: ") || starts_with(r.error, "unknown option: -") ||
                        starts_with(r.error, "option needs a value: -"),
                    ctx + " error " + kxfuzz::show(r.error));
      // The offending argument is named, so it came from the arguments.
      const std::string named = r.error.substr(r.error.find(": ") + 2);
      bool found = false;
      for (const auto& a : args) found = found || a.find(named.substr(1)) != std::string::npos;
      KX_FUZZ_CHECK(found, ctx + " error " + kxfuzz::show(r.error));
      break;
    }
  }
  return 0;
}
