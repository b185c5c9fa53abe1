// The configuration record made from fuzzed "config.json" and "service-monitor.json" contents.
// The input is the first file's bytes, then a NUL and the second file's bytes (no NUL: no second
// file). The record must keep its invariants, and where the rules fix the outcome it must match
// a reference derived from them; outcomes the rules leave open are only checked for shape.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "monitor_config.hpp"

namespace fs = std::filesystem;

namespace {

// Per-process directory, set once by LLVMFuzzerInitialize, whose files each run overwrites.
fs::path g_root;

// Truncation matters: a shorter input must not leave the tail of the previous run's file behind.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The value the rules give a port key; nullopt when they leave the outcome open.
struct Port {
  // False when the rules leave the port open; value is then meaningless.
  bool known = true;
  std::int64_t value = 0;
};

// Absent or empty keys give the fallback; reals are truncated toward zero, e.g. 8080.9 gives 8080
// and -3.7 gives -3, and reals of magnitude 9e18 or more stay open since they lie near the int64
// edge. Strings count after trimming ASCII blanks, so " +81\t" gives 81 and "12a" stays open.
Port port_value(const json::Value& server, const char* key, std::int64_t fallback) {
  const json::Value* v = server.find(key);
  if (!v || v->is_empty()) return {true, fallback};
  switch (v->type()) {
    case json::Value::Type::Bool: return {true, 1};
    case json::Value::Type::Number:
      if (v->is_integer_literal()) {
        if (auto i = v->as_int64()) return {true, *i};
        return {false, 0};
      } else {
        const double d = v->as_double();
        if (!std::isfinite(d) || std::fabs(d) >= 9e18) return {false, 0};
        return {true, static_cast<std::int64_t>(std::trunc(d))};
      }
    case json::Value::Type::String: {
      // Only ASCII blanks are decided here; other blanks around the digits are left open.
      std::string t = v->text();
      const std::string blanks = " \t\n\r\v\f\x1c\x1d\x1e\x1f";
      const auto b = t.find_first_not_of(blanks);
      if (b == std::string::npos) return {false, 0};
      t = t.substr(b, t.find_last_not_of(blanks) - b + 1);
      std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
      // At most 18 digits keeps strtoll inside int64, so its result never saturates.
      if (i == t.size() || t.size() - i > 18) return {false, 0};
      for (std::size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return {false, 0};
      return {true, std::strtoll(t.c_str(), nullptr, 10)};
    }
    default: return {false, 0};
  }
}

// The text form the rules fix: a text as written, a whole number in decimal.
std::optional<std::string> fixed_override(const json::Value& settings, const char* key, bool& present) {
  const json::Value* v = settings.find(key);
  present = v && !v->is_empty();
  if (!present) return std::nullopt;
  if (v->is_string()) return v->text();
  if (v->is_number() && v->is_integer_literal()) return v->text() == "-0" ? "0" : v->text();
  return std::nullopt;
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

// Points the data directory at the temporary root and unsets the other variables so the
// environment cannot redirect the config file, logs or service name; the root is removed at exit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  g_root = fs::path(shm) / ("kxfuzz-config-" + std::to_string(::getpid()));
  fs::create_directories(g_root);
  ::setenv("KESTRIX_DATA_DIR", g_root.c_str(), 1);
  for (const char* name : {"KESTRIX_CONFIG_FILE", "KESTRIX_LOG_DIR", "KESTRIX_SERVICE_NAME"}) ::unsetenv(name);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view config = input.substr(0, nul);
  const bool has_settings = nul != std::string_view::npos;
  const std::string_view settings_bytes = has_settings ? input.substr(nul + 1) : std::string_view();
  write_file(g_root / "config.json", config);
  std::error_code ec;
  if (has_settings) {
    write_file(g_root / "service-monitor.json", settings_bytes);
  } else {
    // Without a NUL the settings file is removed so the previous run's one cannot leak into this
    // run.
    fs::remove(g_root / "service-monitor.json", ec);
  }

  const monitor_config::MonitorConfig cfg = monitor_config::load_monitor_config();
  const std::string ctx = "config " + kxfuzz::show(config) +
                          (has_settings ? " settings " + kxfuzz::show(settings_bytes) : "");

  // Loading twice from the same files must give an equal record.
  KX_FUZZ_CHECK(cfg == monitor_config::load_monitor_config(), ctx);
  KX_FUZZ_CHECK(cfg.data_root == g_root, ctx);
  KX_FUZZ_CHECK(cfg.config_file == g_root / "config.json", ctx);
  KX_FUZZ_CHECK(cfg.logs_dir == g_root / "logs", ctx);
  for (const std::string* s : {&cfg.service_name, &cfg.hub_url, &cfg.settings_url, &cfg.health_url})
    KX_FUZZ_CHECK(kxfuzz::valid_utf8(*s), ctx + " field " + kxfuzz::show(*s));
  KX_FUZZ_CHECK(cfg.server_exe == cfg.install_dir / "Kestrix.exe" || cfg.server_exe == cfg.install_dir / "Kestrix",
                ctx + " exe " + cfg.server_exe.string());

  // health_urls: never empty, each once, all on 127.0.0.1, at most one each of the three kinds.
  KX_FUZZ_CHECK(!cfg.health_urls.empty() && cfg.health_urls.size() <= 3, ctx);
  for (std::size_t i = 0; i < cfg.health_urls.size(); ++i) {
    const std::string& u = cfg.health_urls[i];
    KX_FUZZ_CHECK(starts_with(u, "http://127.0.0.1:") || starts_with(u, "https://127.0.0.1"), ctx + " " + u);
    KX_FUZZ_CHECK(u.size() >= 7 && u.compare(u.size() - 7, 7, "/health") == 0, ctx + " " + u);
    for (std::size_t k = 0; k < i; ++k) KX_FUZZ_CHECK(cfg.health_urls[k] != u, ctx + " twice " + u);
  }
  // Whatever else is listed, the plain http URL on the main port comes first.
  KX_FUZZ_CHECK(starts_with(cfg.health_urls[0], "http://127.0.0.1:"), ctx);

  // The reference, where the rules decide it.
  const json::ParseResult parsed = json::parse_bytes(config);
  json::Value content = parsed.ok ? parsed.value : json::Value::object();
  bool decided = content.is_object();
  json::Value server = json::Value::object();
  if (decided) {
    const json::Value* s = content.find("server");
    // A "server" that is present but not an object leaves every derived value open.
    if (s && !s->is_empty()) {
      if (s->is_object()) server = *s;
      else decided = false;
    }
  }
  std::string primary;
  std::string hub, settings_url;
  if (decided) {
    const Port port = port_value(server, "port", 8080);
    const Port from = port_value(server, "port_redirect_from", 80);
    const Port https = port_value(server, "https_port", 443);
    const json::Value* r = server.find("port_redirect_enabled");
    // Redirect is on when the key is absent or holds a non-empty value; https needs the key
    // present and non-empty.
    const bool redirect = !r || !r->is_empty();
    const json::Value* h = server.find("https_enabled");
    const bool https_on = h && !h->is_empty();
    if (port.known && from.known && https.known) {
      // The redirect port fronts the hub only when it differs: port 80 with from 80 gives one http
      // URL on 80.
      const bool front = redirect && from.value != port.value;
      hub = "http://localhost:" + std::to_string(front ? from.value : port.value) + "/";
      settings_url = hub.substr(0, hub.size() - 1) + "/settings.html";
      primary = "http://127.0.0.1:" + std::to_string(port.value) + "/health";
      std::vector<std::string> want{primary};
      if (front) want.push_back("http://127.0.0.1:" + std::to_string(from.value) + "/health");
      if (https_on) {
        // The default https port is left out of the URL.
        want.push_back(https.value == 443 ? std::string("https://127.0.0.1/health")
                                          : "https://127.0.0.1:" + std::to_string(https.value) + "/health");
      }
      std::vector<std::string> uniq;
      for (const auto& u : want)
        if (std::find(uniq.begin(), uniq.end(), u) == uniq.end()) uniq.push_back(u);
      KX_FUZZ_CHECK(cfg.health_urls == uniq, ctx + " first " + cfg.health_urls[0]);
    }
  }

  json::Value overrides = json::Value::object();
  bool overrides_decided = true;
  if (has_settings) {
    const json::ParseResult s = json::parse_bytes(settings_bytes);
    if (s.ok) {
      if (s.value.is_object()) overrides = s.value;
      else overrides_decided = false;
    }
  }
  // A settings file that parses to a non-object leaves the overrides open, so nothing more is
  // checked; one that fails to parse counts as no overrides.
  if (!overrides_decided) return 0;
  struct Field {
    const char* key;
    const std::string& got;
    // An empty derived value also covers ports the rules left open, since hub, settings_url and
    // primary then stay empty.
    std::string derived;  // empty: not decided by the rules
  };
  const Field fields[] = {{"service_name", cfg.service_name, "Kestrix"},
                          {"hub_url", cfg.hub_url, hub},
                          {"settings_url", cfg.settings_url, settings_url},
                          {"health_url", cfg.health_url, primary},
                          {"install_dir", cfg.install_dir.string(), ""}};
  bool health_overridden = false;
  fixed_override(overrides, "health_url", health_overridden);
  // Without a health_url override the single health URL is the first of the list.
  if (!health_overridden) KX_FUZZ_CHECK(cfg.health_url == cfg.health_urls[0], ctx);
  for (const Field& f : fields) {
    bool present = false;
    const auto want = fixed_override(overrides, f.key, present);
    // A present override with a fixed text must appear as written; one present without a fixed
    // text is left unchecked and also blocks the derived check.
    if (present) {
      if (want) KX_FUZZ_CHECK(f.got == *want, ctx + " " + f.key + " " + kxfuzz::show(f.got));
    } else if (!f.derived.empty()) {
      KX_FUZZ_CHECK(f.got == f.derived, ctx + " " + f.key + " " + kxfuzz::show(f.got));
    }
  }
  return 0;
}
