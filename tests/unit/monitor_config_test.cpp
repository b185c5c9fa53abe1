/*
 * Tests for load_monitor_config, which resolves the manager's service name, folders and URLs from
 * environment variables, from config.json and from service-monitor.json. The fixture clears the
 * manager's variables and points ProgramData at a folder that does not yet exist, so each test
 * starts from the defaults and writes only the files it needs. Table-driven cases cover data-root
 * precedence, how port values of each JSON type become URLs, duplicate names, and unreadable
 * files. One test runs the loader in a child with a capped address space, and the last one checks
 * install_dir_for's layout rules.
 */
#include "monitor_config.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "support/in_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using kxtest::write_file;
using monitor_config::load_monitor_config;
using monitor_config::MonitorConfig;

namespace {

// A machine with an empty program-data folder and none of the manager's variables set.
class ConfigTest : public ::testing::Test {
 protected:
  // PROGRAMDATA is cleared and ProgramData is set, so the first spelling is the one in use; pd()
  // is never created here, so no data folder exists until a test writes a file.
  void SetUp() override {
    for (const char* v :
         {"KESTRIX_DATA_DIR", "KESTRIX_SERVICE_NAME", "KESTRIX_CONFIG_FILE", "KESTRIX_LOG_DIR", "PROGRAMDATA"}) {
      vars.set(v, nullptr);
    }
    vars.set("ProgramData", pd().c_str());
  }
  fs::path pd() const { return tmp.path() / "pd"; }
  fs::path data() const { return pd() / "Kestrix"; }
  void config_json(const std::string& content) { write_file(data() / "config.json", content); }
  void monitor_json(const std::string& content) { write_file(data() / "service-monitor.json", content); }

  kxtest::TempDir tmp;
  kxtest::ScopedEnv vars;  // put back before `tmp` goes
};

TEST_F(ConfigTest, DefaultsMatchTheWorkedExample) {
  const MonitorConfig cfg = load_monitor_config();
  // The install folder's defaults are checked against sys_executable_dir rather than a fixed path,
  // because that folder depends on where the test binary runs.
  const fs::path install = monitor_config::sys_executable_dir();
  EXPECT_EQ(cfg.service_name, "Kestrix");
  EXPECT_EQ(cfg.data_root, data());
  EXPECT_EQ(cfg.logs_dir, data() / "logs");
  EXPECT_EQ(cfg.config_file, data() / "config.json");
  EXPECT_EQ(cfg.hub_url, "http://localhost:80/");
  EXPECT_EQ(cfg.settings_url, "http://localhost:80/settings.html");
  // health_url is the first of health_urls: the server port 8080, followed by the redirect port
  // 80, which is also the Hub's port.
  EXPECT_EQ(cfg.health_url, "http://127.0.0.1:8080/health");
  EXPECT_EQ(cfg.health_urls, (std::vector<std::string>{"http://127.0.0.1:8080/health", "http://127.0.0.1:80/health"}));
  EXPECT_EQ(cfg.install_dir, install);
  EXPECT_EQ(cfg.server_exe, install / "Kestrix.exe");
  EXPECT_FALSE(fs::exists(data())) << "resolution must not create folders";
}

TEST_F(ConfigTest, DataRootPrecedence) {
  struct Case {
    const char* name;
    const char* data_env;
    const char* service_env;
    std::vector<const char*> existing;
    std::string want_service;
    std::string want_root;  // relative to the program-data folder, or absolute when it starts with '/'
  };
  // Read together, these cases show that KESTRIX_SERVICE_NAME takes effect only alongside a
  // non-blank KESTRIX_DATA_DIR. Without one, the name follows whichever folder exists under
  // program data, with Kestrix preferred over KestrixLocal, and Kestrix is used when neither
  // exists.
  const std::vector<Case> cases = {
      {"service name alone has no effect", nullptr, "Other", {}, "Kestrix", "Kestrix"},
      {"blank data dir counts as unset", "   ", "Other", {"KestrixLocal"}, "KestrixLocal", "KestrixLocal"},
      {"data dir trimmed, default name", "  /srv/kx data  ", nullptr, {}, "Kestrix", "/srv/kx data"},
      {"data dir with service name", "/srv/kx", " Svc ", {"Kestrix"}, "Svc", "/srv/kx"},
      {"only KestrixLocal exists", nullptr, nullptr, {"KestrixLocal"}, "KestrixLocal", "KestrixLocal"},
      {"both exist: Kestrix wins", nullptr, nullptr, {"KestrixLocal", "Kestrix"}, "Kestrix", "Kestrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh program-data folder, so folders created by one case cannot decide the
    // next; passing nullptr unsets a variable, as in SetUp.
    kxtest::TempDir local;
    vars.set("ProgramData", local.path().c_str());
    vars.set("KESTRIX_DATA_DIR", c.data_env);
    vars.set("KESTRIX_SERVICE_NAME", c.service_env);
    for (const char* d : c.existing) fs::create_directories(local.path() / d);
    const MonitorConfig cfg = load_monitor_config();
    EXPECT_EQ(cfg.service_name, c.want_service);
    // No want_root is empty, so [0] is always in range. For example, "Kestrix" becomes
    // local/Kestrix, while "/srv/kx data" is used as it is.
    const fs::path want = c.want_root[0] == '/' ? fs::path(c.want_root) : local.path() / c.want_root;
    EXPECT_EQ(cfg.data_root, want);
    EXPECT_EQ(cfg.config_file, want / "config.json");
  }
}

TEST_F(ConfigTest, ProgramDataFallbacks) {
  // An empty ProgramData counts as unset and falls through to PROGRAMDATA.
  vars.set("ProgramData", "");
  vars.set("PROGRAMDATA", "/pd2");
  EXPECT_EQ(load_monitor_config().data_root, fs::path("/pd2/Kestrix"));
  vars.set("ProgramData", nullptr);
  vars.set("PROGRAMDATA", nullptr);
  // Neither set: the machine's own folder of variable state, never a name relative to the
  // working folder.
  EXPECT_EQ(load_monitor_config().data_root, fs::path("/var/lib/Kestrix"));
}

TEST_F(ConfigTest, ConfigAndLogPathsFromEnvironment) {
  // Surrounding spaces, tabs and newlines are trimmed; a relative config path stays relative and
  // is not joined to the data root.
  vars.set("KESTRIX_CONFIG_FILE", " rel/cfg.json ");
  vars.set("KESTRIX_LOG_DIR", "\t/var/kx-logs\n");
  const MonitorConfig cfg = load_monitor_config();
  EXPECT_EQ(cfg.config_file, fs::path("rel/cfg.json"));
  EXPECT_EQ(cfg.logs_dir, fs::path("/var/kx-logs"));
}

// The cases show these rules. The Hub uses the redirect port (80 by default) while the redirect is
// on, and the server port otherwise. Health URLs list the server port, then the redirect port
// unless the redirect is off or the two ports are equal, then https if enabled. Values count by
// truthiness: "false" and "no" are true, while null and 0 are false, and a false port takes the
// default. Reals are cut toward zero, so 9000.7 gives 9000, -3.9 gives -3 and true gives 1. An
// https port is shown only when one is set.
TEST_F(ConfigTest, UrlsFromServerObject) {
  struct Case {
    std::string config;
    std::string hub;
    std::vector<std::string> health;
  };
  const std::string h8080 = "http://127.0.0.1:8080/health";
  const std::string h80 = "http://127.0.0.1:80/health";
  const std::vector<Case> cases = {
      {R"({"server": {"port": 9000}})", "http://localhost:80/", {"http://127.0.0.1:9000/health", h80}},
      {R"({"server": {"port": 9000, "port_redirect_enabled": false}})",
       "http://localhost:9000/",
       {"http://127.0.0.1:9000/health"}},
      {R"({"server": {"port_redirect_enabled": null}})", "http://localhost:8080/", {h8080}},
      {R"({"server": {"port_redirect_enabled": "false"}})", "http://localhost:80/", {h8080, h80}},
      {R"({"server": {"port": 81, "port_redirect_from": 81}})", "http://localhost:81/", {"http://127.0.0.1:81/health"}},
      {R"({"server": {"https_enabled": true}})", "http://localhost:80/", {h8080, h80, "https://127.0.0.1/health"}},
      {R"({"server": {"https_enabled": "no", "https_port": 8443}})",
       "http://localhost:80/",
       {h8080, h80, "https://127.0.0.1:8443/health"}},
      {R"({"server": {"https_enabled": 0, "https_port": 8443}})", "http://localhost:80/", {h8080, h80}},
      {R"({"server": {"port": 0}})", "http://localhost:80/", {h8080, h80}},
      {R"({"server": {"port": null}})", "http://localhost:80/", {h8080, h80}},
      {R"({"server": {"port": false}})", "http://localhost:80/", {h8080, h80}},
      {R"({"server": {"port": ""}})", "http://localhost:80/", {h8080, h80}},
      {R"({"server": {"port": " +9000 "}})", "http://localhost:80/", {"http://127.0.0.1:9000/health", h80}},
      {R"({"server": {"port": 9000.7}})", "http://localhost:80/", {"http://127.0.0.1:9000/health", h80}},
      {R"({"server": {"port": -3.9}})", "http://localhost:80/", {"http://127.0.0.1:-3/health", h80}},
      {R"({"server": {"port": true}})", "http://localhost:80/", {"http://127.0.0.1:1/health", h80}},
      {R"({"server": {"port": 70000}})", "http://localhost:80/", {"http://127.0.0.1:70000/health", h80}},
      {R"({"server": {"port": 80}})", "http://localhost:80/", {h80}},
      // Beyond 64 bits the number reaches the URLs as written; reals are cut without a limit.
      {R"({"server": {"port": 123456789012345678901234567890}})",
       "http://localhost:80/",
       {"http://127.0.0.1:123456789012345678901234567890/health", h80}},
      {R"({"server": {"port": -99999999999999999999}})",
       "http://localhost:80/",
       {"http://127.0.0.1:-99999999999999999999/health", h80}},
      {R"({"server": {"port": 9.3e18}})", "http://localhost:80/", {"http://127.0.0.1:9300000000000000000/health", h80}},
      {R"({"server": {"port": 1e20}})", "http://localhost:80/", {"http://127.0.0.1:100000000000000000000/health", h80}},
      {R"({"server": {"port": -0.5}})", "http://localhost:80/", {"http://127.0.0.1:0/health", h80}},
      {R"({"server": {"port": " 9223372036854775808 "}})",
       "http://localhost:80/",
       {"http://127.0.0.1:9223372036854775808/health", h80}},
      {R"({"server": {"port": "-0009"}})", "http://localhost:80/", {"http://127.0.0.1:-9/health", h80}},
      // https on the same port as http stays listed: the texts differ.
      {R"({"server": {"port": 443, "https_enabled": 1}})",
       "http://localhost:80/",
       {"http://127.0.0.1:443/health", h80, "https://127.0.0.1/health"}},
      // The redirect port is converted even while the redirect is off; so is the https port.
      {R"({"server": {"port_redirect_enabled": false, "port_redirect_from": "x", "https_port": []}})",
       "http://localhost:8080/",
       {h8080}},
      // Values that cannot be converted, or a non-object "server" or top level, take the defaults.
      {R"({"server": {"port": "abc"}})", "http://localhost:80/", {h8080, h80}},
      {R"({"server": {"port": [1]}})", "http://localhost:80/", {h8080, h80}},
      {R"({"server": {"port": NaN}})", "http://localhost:80/", {h8080, h80}},
      {R"({"server": [9000]})", "http://localhost:80/", {h8080, h80}},
      {R"([{"server": {"port": 9000}}])", "http://localhost:80/", {h8080, h80}},
      {R"({"server": {}})", "http://localhost:80/", {h8080, h80}},
      // A name given twice: the last value counts, also for "server" itself.
      {R"({"server": {"port": 1}, "other": {"port": 2}, "server": {"port": 9000, "port": 9001}})",
       "http://localhost:80/",
       {"http://127.0.0.1:9001/health", h80}},
      {R"({"server": {"port": 9000}, "server": [1]})", "http://localhost:80/", {h8080, h80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    config_json(c.config);
    const MonitorConfig cfg = load_monitor_config();
    EXPECT_EQ(cfg.hub_url, c.hub);
    std::string settings = c.hub.substr(0, c.hub.size() - 1) + "/settings.html";
    EXPECT_EQ(cfg.settings_url, settings);
    EXPECT_EQ(cfg.health_urls, c.health);
    // Every case lists at least one health URL, so front() is defined.
    EXPECT_EQ(cfg.health_url, c.health.front());
  }
}

TEST_F(ConfigTest, UnreadableConfigGivesDefaults) {
  // Each body is rejected as a whole, even one that holds a valid port behind a prefix or in front
  // of trailing text, and yields the default health URL rather than a partial read.
  const std::vector<std::string> bodies = {"",
                                           "{",
                                           "not json",
                                           "\xEF\xBB\xBF{\"server\": {\"port\": 9000}}",
                                           "{\"server\": {\"port\": \"\xff\"}}",
                                           "{\"server\": {\"port\": 9000}} trailing"};
  for (const auto& b : bodies) {
    SCOPED_TRACE(b);
    config_json(b);
    EXPECT_EQ(load_monitor_config().health_url, "http://127.0.0.1:8080/health");
  }
  // A folder where the file should be.
  fs::remove(data() / "config.json");
  // A folder named config.json cannot be read as a file; the loader must still return the defaults
  // instead of failing.
  fs::create_directories(data() / "config.json");
  EXPECT_EQ(load_monitor_config().health_url, "http://127.0.0.1:8080/health");
}

// Overrides here replace single fields only. The service name keeps its spaces, unlike the trimmed
// environment values. A null settings_url is ignored, and the settings URL is not rebuilt from the
// new Hub URL. health_urls still comes from config.json's port 9000, and unknown keys are ignored.
TEST_F(ConfigTest, ServiceMonitorOverrides) {
  config_json(R"({"server": {"port": 9000}})");
  monitor_json(R"({"service_name": "  Svc  ", "hub_url": "http://hub:1/", "health_url": "http://h:2/health",
                   "install_dir": "", "settings_url": null, "unknown": 1})");
  const MonitorConfig cfg = load_monitor_config();
  EXPECT_EQ(cfg.service_name, "  Svc  ");
  EXPECT_EQ(cfg.hub_url, "http://hub:1/");
  EXPECT_EQ(cfg.settings_url, "http://localhost:80/settings.html") << "not derived again from the Hub override";
  EXPECT_EQ(cfg.health_url, "http://h:2/health");
  EXPECT_EQ(cfg.health_urls, (std::vector<std::string>{"http://127.0.0.1:9000/health", "http://127.0.0.1:80/health"}));
  EXPECT_EQ(cfg.install_dir, monitor_config::sys_executable_dir()) << "an empty install_dir is no override";
}

TEST_F(ConfigTest, ServiceMonitorValueTexts) {
  struct Case {
    std::string value;
    std::string want;
  };
  // A non-string value becomes text with capitalised booleans, None for null and single-quoted
  // strings, and 2.50 becomes 2.5. False, 0 and the empty string fall back to the default name.
  const std::vector<Case> cases = {
      {"12", "12"},
      {"-7", "-7"},
      {"2.50", "2.5"},
      {"true", "True"},
      {"[1, \"a\"]", "[1, 'a']"},
      {"{\"k\": null}", "{'k': None}"},
      {"false", "Kestrix"},
      {"0", "Kestrix"},
      {"\"\"", "Kestrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    monitor_json("{\"service_name\": " + c.value + "}");
    EXPECT_EQ(load_monitor_config().service_name, c.want);
  }
  // A top-level array is not an object, so service_name inside it is not read.
  monitor_json("[\"service_name\"]");
  EXPECT_EQ(load_monitor_config().service_name, "Kestrix");
}

TEST_F(ConfigTest, RelativeInstallDirAndServerExe) {
  // Neither file exists under rel/inst, so server_exe defaults to Kestrix.exe. Once files exist,
  // Kestrix is used when it is the only one present, and Kestrix.exe takes over once it appears.
  monitor_json(R"({"install_dir": "rel/inst"})");
  MonitorConfig cfg = load_monitor_config();
  EXPECT_EQ(cfg.install_dir, fs::path("rel/inst"));
  EXPECT_EQ(cfg.server_exe, fs::path("rel/inst/Kestrix.exe"));

  const fs::path inst = tmp.path() / "inst";
  monitor_json("{\"install_dir\": \"" + inst.string() + "\"}");
  write_file(inst / "Kestrix", "");
  EXPECT_EQ(load_monitor_config().server_exe, inst / "Kestrix");
  write_file(inst / "Kestrix.exe", "");
  EXPECT_EQ(load_monitor_config().server_exe, inst / "Kestrix.exe");
}

TEST_F(ConfigTest, SettingsFileStaysInDataFolder) {
  const fs::path elsewhere = tmp.path() / "elsewhere" / "config.json";
  write_file(elsewhere, R"({"server": {"port": 7000}})");
  write_file(elsewhere.parent_path() / "service-monitor.json", R"({"service_name": "Wrong"})");
  monitor_json(R"({"service_name": "Right"})");
  // KESTRIX_CONFIG_FILE moves only config.json: service-monitor.json is still read from the data
  // folder, not from beside the moved file.
  vars.set("KESTRIX_CONFIG_FILE", elsewhere.c_str());
  const MonitorConfig cfg = load_monitor_config();
  EXPECT_EQ(cfg.service_name, "Right");
  EXPECT_EQ(cfg.health_url, "http://127.0.0.1:7000/health");
}

// Returns the number after the first line that begins with `field`, read by atol, which skips the
// spaces before it; returns -1 if no line matches.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// Runs `fn` in a child whose address space may grow by `budget` bytes at most; what it returned.
std::string in_limited_child(std::size_t budget, const std::function<std::string()>& fn) {
  kxtest::ChildResult r = kxtest::run_in_child([&] {
    // The cap is the child's current address-space size plus the budget, so only growth beyond the
    // present mappings is limited.
    const rlim_t limit = static_cast<rlim_t>(status_kb("VmSize:")) * 1024 + budget;
    const rlimit rl{limit, limit};
    // A failed setrlimit and an allocation failure both come back as text, so the caller's string
    // comparison fails and shows which one happened.
    if (::setrlimit(RLIMIT_AS, &rl) != 0) return std::string("no limit");
    try {
      return fn();
    } catch (const std::bad_alloc&) {
      return std::string("out of memory");
    }
  });
  // If the child was killed, for example by running out of memory outside new, the signal number
  // is appended so that the mismatch says why.
  if (!WIFEXITED(r.status)) r.out += " (child ended by signal " + std::to_string(WTERMSIG(r.status)) + ")";
  return r.out;
}

// A config.json many times larger as a parsed document than as text: the ports are read from it
// all the same, in an address space that could not hold that document, also when a large
// "server" object holds them among settings the manager does not use.
TEST_F(ConfigTest, HugeConfigIsReadWithoutHoldingItsParsedDocument) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
  // The first "server" object holds 1111, followed by 100,000 plugin objects and then a second
  // "server" that is padded with settings. Because the last duplicate wins, the expected port is
  // 9123, and "yes" turns https on.
  std::string doc = "{\"server\": {\"port\": 1111}, \"plugins\": [";
  for (int i = 0; i < 100000; ++i) doc += "{\"id\": " + std::to_string(i) + ", \"on\": true},";
  doc += "null],\n\"server\": {\"port\": 2222, ";
  // The padding runs until the text reaches 16 << 20 = 16,777,216 bytes, and each key carries the
  // current size so that every key is unique.
  while (doc.size() < (std::size_t{16} << 20)) {
    doc += "\"setting_" + std::to_string(doc.size()) + "\": " + std::to_string(doc.size()) + ",\n";
  }
  doc += "\"https_enabled\": \"yes\", \"port\": 9123}}";
  config_json(doc);
  monitor_json(R"({"hub_url": "http://hub:1/", "unused": [1, 2, {"a": {}}], "hub_url": "http://hub:2/"})");
  // The child may grow by only eight times the text's size, which is about 134 MB for this
  // document.
  const std::string got = in_limited_child(8 * doc.size(), [] {
    const MonitorConfig cfg = load_monitor_config();
    std::string out = cfg.hub_url;
    for (const auto& u : cfg.health_urls) out += " " + u;
    return out;
  });
  EXPECT_EQ(got, "http://hub:2/ http://127.0.0.1:9123/health http://127.0.0.1:80/health https://127.0.0.1/health");
}

TEST(InstallDir, BuildOutputLayout) {
  kxtest::TempDir t;
  const fs::path exe = t.path() / "srv" / "Manager" / "ZozuvivUzazarUvidizo";
  // With no build output present, the install folder is the parent of the folder that holds the
  // executable: srv/Manager/... gives srv.
  EXPECT_EQ(monitor_config::detail::install_dir_for(exe), t.path() / "srv");

  fs::create_directories(t.path() / "srv" / "build_output" / "run.dist");
  // build_output/run.dist is chosen only once Kestrix.exe is inside it; the folder existing on its
  // own is not enough.
  EXPECT_EQ(monitor_config::detail::install_dir_for(exe), t.path() / "srv") << "no Kestrix.exe in run.dist";

  write_file(t.path() / "srv" / "build_output" / "run.dist" / "Kestrix.exe", "");
  EXPECT_EQ(monitor_config::detail::install_dir_for(exe), t.path() / "srv" / "build_output" / "run.dist");

  // A manager in the root folder has nothing above its folder: that folder stands in.
  EXPECT_EQ(monitor_config::detail::install_dir_for("/ZozuvivUzazarUvidizo"), fs::path("/"));
}

}  // namespace
