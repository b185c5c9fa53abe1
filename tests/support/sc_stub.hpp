#pragma once
// Drives the "sc" stand-in of tests/fixtures/bin: installs services in a state folder and reads
// back the calls it received.

#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kxtest {

struct ServiceSpec {
  std::string state = "STOPPED";
  int pid = 0;
  std::vector<std::string> deny;
  std::vector<std::string> hang;
  bool stick = false;
  bool ignore_stop = false;
  // A program "start" runs in the background as the service's process.
  std::vector<std::string> command;
  // action -> (exit code, output)
  std::vector<std::pair<std::string, std::pair<int, std::string>>> reply;
};

class ScStub {
 public:
  ScStub() {
    _env.use_stand_in_commands();
    _env.set("KX_SC_STATE", _dir.path().c_str());
  }

  void install(const std::string& name, const ServiceSpec& spec) {
    std::string js = "{\"state\": " + quote(spec.state) + ", \"pid\": " + std::to_string(spec.pid) +
                     ", \"stick\": " + (spec.stick ? "true" : "false") +
                     ", \"ignore_stop\": " + (spec.ignore_stop ? "true" : "false") +
                     ", \"command\": " + list(spec.command) + ", \"deny\": " + list(spec.deny) +
                     ", \"hang\": " + list(spec.hang) + ", \"reply\": {";
    for (std::size_t i = 0; i < spec.reply.size(); ++i) {
      // A comma goes only between entries, so that an empty reply list gives "{}" and the text
      // stays valid JSON.
      if (i) js += ", ";
      js += quote(spec.reply[i].first) + ": {\"code\": " + std::to_string(spec.reply[i].second.first) +
            ", \"out\": " + quote(spec.reply[i].second.second) + "}";
    }
    js += "}}";
    // The file is named by the hex of the service name, so any name, even one with slashes or
    // spaces, gives a plain file name: "ab" becomes "6162.json".
    write_file(_dir.path() / (hex(name) + ".json"), js);
  }

  // Each call's arguments, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    // Before any call, the log file does not exist and reads as "", so the loop never runs and the
    // result is empty.
    const std::string log = read_file(_dir.path() / "calls.log");
    std::size_t start = 0;
    while (start < log.size()) {
      std::size_t end = log.find('\n', start);
      // A last line with no newline is still parsed, up to the end of the text.
      if (end == std::string::npos) end = log.size();
      auto parsed = json::parse(log.substr(start, end - start));
      std::vector<std::string> args;
      for (const auto& v : parsed.value.items()) args.push_back(v.text());
      out.push_back(args);
      start = end + 1;
    }
    return out;
  }

  // The service's recorded state and process id, as "queryex" would report them.
  std::pair<std::string, int> state_of(const std::string& name) const {
    auto parsed = json::parse(read_file(_dir.path() / (hex(name) + ".json")));
    const json::Value* st = parsed.value.find("state");
    const json::Value* pid = parsed.value.find("pid");
    // A missing key gives "" for the state and 0 for the pid.
    return {st ? st->text() : "", pid ? static_cast<int>(pid->as_int64().value_or(0)) : 0};
  }

  const std::filesystem::path& dir() const { return _dir.path(); }

 private:
  static std::string hex(const std::string& name) {
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : name) {
      // 'A' (0x41) gives "4" from the high nibble, then "1" from the low one.
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  static std::string quote(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  }
  static std::string list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quote(items[i]);
    return out + "]";
  }

  TempDir _dir;
  ScopedEnv _env;  // put back before `_dir` goes
};

}  // namespace kxtest
