#include "monitor_config.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include "common/decimal.hpp"
#include "common/file_io.hpp"
#include "common/text.hpp"
#include "platform/this_process.hpp"

namespace monitor_config {
namespace fs = std::filesystem;

namespace {

// A manager variable counts as set when it is not blank; its value is then used trimmed.
std::optional<std::string> env_setting(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s = text::strip(v);
  if (s.empty()) return std::nullopt;
  return s;
}

std::string program_data_dir() {
  for (const char* name : {"ProgramData", "PROGRAMDATA"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  // The machine-wide folder of variable state here. Never a relative name: that would put the
  // server's data under whatever folder the manager was started from, where another local user
  // may have prepared it.
  return "/var/lib";
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A port value converted to a whole number, as its decimal text: integers keep the digits they
// were written with, reals are cut toward zero. Absent when it cannot be converted.
std::optional<std::string> to_whole_number(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Bool: return std::string(v.as_bool() ? "1" : "0");
    case json::Value::Type::Number: {
      if (v.is_integer_literal()) {
        if (auto whole = text::parse_whole(v.text(), text::WholeSign::allowed)) return whole;
      }
      const double d = v.as_double();
      if (!std::isfinite(d)) return std::nullopt;
      // A double at or above 2^53 is itself whole; printing it with no decimals gives its
      // exact value.
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", std::trunc(d));
      return text::parse_whole(buf, text::WholeSign::allowed);  // the "-0" of -0.5 is "0"
    }
    case json::Value::Type::String: return text::parse_whole(v.text(), text::WholeSign::allowed);
    default: return std::nullopt;
  }
}

// A port key: its default when absent, empty or not convertible.
std::string port_setting(const json::Value& server, const char* key, const char* fallback) {
  const json::Value* v = server.find(key);
  if (!v || v->is_empty()) return fallback;
  return to_whole_number(*v).value_or(fallback);
}

// The members of the two files that the record uses; the rest is checked and dropped unread,
// however large the file.
const std::vector<json::Wanted>& config_members() {
  static const std::vector<json::Wanted> members = {
      {"server",
       {{"port", {}},
        {"port_redirect_enabled", {}},
        {"port_redirect_from", {}},
        {"https_enabled", {}},
        {"https_port", {}}}},
  };
  return members;
}

const std::vector<json::Wanted>& settings_members() {
  static const std::vector<json::Wanted> members = {
      {"service_name", {}}, {"hub_url", {}}, {"settings_url", {}}, {"health_url", {}}, {"install_dir", {}},
  };
  return members;
}

// The wanted members of the document in the open file `fd`, read in pieces rather than whole, so
// that a large file costs no more memory than a small one.
json::ParseResult parse_file(int fd, const std::vector<json::Wanted>& wanted) {
  const json::Source source = [fd](char* buf, std::size_t size) -> std::ptrdiff_t {
    // Bytes read before a failure are handed over first; the failure shows at the next piece.
    const file_io::IoResult r = file_io::read_all(fd, buf, size);
    return r.error != 0 && r.done == 0 ? -1 : static_cast<std::ptrdiff_t>(r.done);
  };
  return json::parse_keeping(source, wanted);
}

// The text form of a settings value: a text as written, anything else as the API shows values.
std::optional<std::string> override_text(const json::Value& settings, const char* key) {
  const json::Value* v = settings.find(key);
  if (!v || v->is_empty()) return std::nullopt;
  return json::to_text(*v);
}

}  // namespace

namespace detail {

std::string _default_service_name() { return "Kestrix"; }

std::vector<DataRoot> _default_data_roots() {
  std::vector<DataRoot> roots;
  if (auto data_dir = env_setting("KESTRIX_DATA_DIR")) {
    roots.push_back({env_setting("KESTRIX_SERVICE_NAME").value_or(_default_service_name()), fs::path(*data_dir)});
  }
  const fs::path program_data(program_data_dir());
  for (const char* name : {"Kestrix", "KestrixLocal"}) {
    const fs::path candidate = program_data / name;
    if (is_dir(candidate)) roots.push_back({name, candidate});
  }
  if (roots.empty()) roots.push_back({_default_service_name(), program_data / "Kestrix"});
  return roots;
}

json::Value _read_json(const fs::path& path, const std::vector<json::Wanted>& wanted) {
  const file_io::OpenedFile file = file_io::open_regular(path);
  if (!file.fd) return json::Value::object();
  json::ParseResult parsed;
  try {
    parsed = parse_file(file.fd.get(), wanted);
  } catch (const std::exception&) {
    parsed.ok = false;  // out of memory for what is kept: a failed read like any other
  }
  if (!parsed.ok) return json::Value::object();
  return std::move(parsed.value);
}

HubUrls _hub_urls(const json::Value& content) {
  // A "server" that is not an object, or a top level that is not one, counts as absent.
  json::Value server = json::Value::object();
  if (content.is_object()) {
    const json::Value* s = content.find("server");
    if (s && s->is_object()) server = *s;
  }
  const std::string port = port_setting(server, "port", "8080");
  const json::Value* redirect_v = server.find("port_redirect_enabled");
  const bool redirect = !redirect_v || !redirect_v->is_empty();
  const std::string redirect_from = port_setting(server, "port_redirect_from", "80");
  const bool front_door = redirect && redirect_from != port;

  HubUrls urls;
  const std::string& hub_port = front_door ? redirect_from : port;
  urls.hub_url = "http://localhost:" + hub_port + "/";
  std::string base = urls.hub_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  urls.settings_url = base + "/settings.html";
  urls.health_url = "http://127.0.0.1:" + port + "/health";

  std::vector<std::string> candidates{urls.health_url};
  if (front_door) candidates.push_back("http://127.0.0.1:" + redirect_from + "/health");
  const std::string https_port = port_setting(server, "https_port", "443");
  const json::Value* https_v = server.find("https_enabled");
  if (https_v && !https_v->is_empty()) {
    candidates.push_back(https_port == "443" ? std::string("https://127.0.0.1/health")
                                             : "https://127.0.0.1:" + https_port + "/health");
  }
  for (auto& c : candidates) {
    bool seen = false;
    for (const auto& u : urls.health_urls) seen = seen || u == c;
    if (!seen) urls.health_urls.push_back(std::move(c));
  }
  return urls;
}

fs::path install_dir_for(const fs::path& exe) {
  fs::path folder = exe.parent_path();
  // A manager in a root folder has no folder above its own: that folder stands in.
  fs::path root = folder.has_relative_path() ? folder.parent_path() : folder;
  const fs::path dist = root / "build_output" / "run.dist";
  if (is_regular(dist / "Kestrix.exe")) return dist;
  return root;
}

fs::path _resolve_server_exe(const fs::path& install_dir) {
  for (const char* name : {"Kestrix.exe", "Kestrix"}) {
    if (is_regular(install_dir / name)) return install_dir / name;
  }
  return install_dir / "Kestrix.exe";
}

}  // namespace detail

fs::path sys_executable_dir() {
  std::error_code ec;
  const std::optional<fs::path> exe = platform::executable_path();
  return detail::install_dir_for(exe ? *exe : fs::current_path(ec) / "ZozuvivUzazarUvidizo");
}

MonitorConfig load_monitor_config() {
  using namespace detail;
  const auto config_env = env_setting("KESTRIX_CONFIG_FILE");
  const auto logs_env = env_setting("KESTRIX_LOG_DIR");
  const DataRoot root = _default_data_roots().front();

  MonitorConfig cfg;
  cfg.service_name = root.service_name;
  cfg.data_root = root.data_root;
  cfg.config_file = config_env ? fs::path(*config_env) : root.data_root / "config.json";
  cfg.logs_dir = logs_env ? fs::path(*logs_env) : root.data_root / "logs";

  HubUrls urls = _hub_urls(_read_json(cfg.config_file, config_members()));
  cfg.hub_url = std::move(urls.hub_url);
  cfg.settings_url = std::move(urls.settings_url);
  cfg.health_url = std::move(urls.health_url);
  cfg.health_urls = std::move(urls.health_urls);
  cfg.install_dir = sys_executable_dir();

  const fs::path settings_file = root.data_root / "service-monitor.json";
  if (is_regular(settings_file)) {
    const json::Value settings = _read_json(settings_file, settings_members());
    if (settings.is_object()) {
      if (auto v = override_text(settings, "service_name")) cfg.service_name = *v;
      if (auto v = override_text(settings, "hub_url")) cfg.hub_url = *v;
      if (auto v = override_text(settings, "settings_url")) cfg.settings_url = *v;
      if (auto v = override_text(settings, "health_url")) cfg.health_url = *v;
      if (auto v = override_text(settings, "install_dir")) cfg.install_dir = fs::path(*v);
    }
  }
  cfg.server_exe = _resolve_server_exe(cfg.install_dir);
  return cfg;
}

}  // namespace monitor_config
