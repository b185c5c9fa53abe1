#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "server_backend/server_backend.hpp"
#include "server_backend/state.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace server_backend;

namespace {

// The whole answer both queries give when no client is found on PATH; tests compare against it
// exactly.
const std::string CLI_MISSING = "docker CLI not found on PATH";
// The status report's third line when no compose file is found; it follows the two header lines.
const std::string NOT_FOUND_LINE = "docker-compose.yml: not found near install (native Windows install expected)";
const std::string STUB_DIR = std::string(KX_FIXTURES_DIR) + "/bin";

using kxtest::TempDir;
using kxtest::write_file;

// Takes the same mutex the code under test uses, so this read cannot race a query's write of the
// flag.
bool cli_missing_flag() {
  std::lock_guard<std::mutex> lock(detail::state_mutex);
  return detail::DOCKER_CLI_MISSING;
}

// An install folder inside a deployment folder, the stand-in client on PATH, and the flag reset;
// the environment is put back afterwards, so the cases also pass when run in one process.
class DockerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  kxtest::ScopedEnv vars;  // put back before `tmp` goes
  // compose sits in the deployment folder, the parent of install, which is the first place
  // searched; args_file lies outside the deployment folder.
  fs::path deployment, install, compose, args_file;
  // PATH as it was, or empty when unset; later tests rebuild PATH from it and real_docker_on
  // searches it.
  std::string saved_path;

  void SetUp() override {
    deployment = tmp.path() / "deploy dir";  // a space: the path must stay one argument
    install = deployment / "install";
    fs::create_directories(install);
    compose = deployment / "docker-compose.yml";
    write_file(compose, "services:\n  kestrix:\n    image: kestrix\n");
    args_file = tmp.path() / "args";
    const char* p = std::getenv("PATH");
    saved_path = p ? p : "";
    // With the stub folder first, its docker shadows any real client on the saved PATH.
    use_path(STUB_DIR + ":" + saved_path);
    vars.set("KX_DOCKER_ARGS_FILE", args_file.c_str());
    // The flag is process-wide, so each test starts from false whatever an earlier test left.
    reset_flag();
  }

  void TearDown() override { reset_flag(); }

  static void reset_flag() {
    std::lock_guard<std::mutex> lock(detail::state_mutex);
    detail::DOCKER_CLI_MISSING = false;
  }
  void use_path(const std::string& path) { vars.set("PATH", path.c_str()); }

  // The cases spell some newlines as backslash escapes, and the expected answers show them
  // expanded: "a\\r\\nb\\r\\n" comes back as "a\nb".
  void stub(const std::string& out, const std::string& err, int code) {
    vars.set("KX_DOCKER_STDOUT", out.c_str());
    vars.set("KX_DOCKER_STDERR", err.c_str());
    vars.set("KX_DOCKER_EXIT", std::to_string(code).c_str());
  }

  // The arguments the stand-in was started with; absent when it was not started.
  std::optional<std::vector<std::string>> recorded_args() const {
    // Binary mode keeps every byte; since each argument ends in NUL, "compose\0-f\0" yields
    // {"compose", "-f"} and no empty last element.
    std::ifstream f(args_file, std::ios::binary);
    if (!f) return std::nullopt;
    std::vector<std::string> args;
    for (std::string a; std::getline(f, a, '\0');) args.push_back(a);
    return args;
  }

  std::vector<std::string> status() const {
    // The marker path never exists, so the report always says it is not running inside a
    // container.
    return detail::docker_compose_status_with_marker(install, tmp.path() / "no-marker");
  }

  std::vector<std::string> head() const {
    // The three lines every report starts with while the compose file exists.
    return {"=== Docker deployment ===", "Running inside container: False", "Compose file: " + compose.string()};
  }

  // Takes `a` by value and appends to that copy, so callers' vectors stay unchanged.
  static std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

// ---------------------------------------------------------------------------------------------
// Where the compose file is looked for

struct FindCase {
  const char* name;
  // What to create: a file in the deployment (parent) folder, one in install, one in the manager's
  // app folder, or a folder named like the file in the parent.
  bool in_parent, in_install, beside_manager, folder_in_parent;
  bool manager_known;
  const char* expected;  // "parent", "install", "manager" or "" for none
};
// Lets gtest print a failing case by its name rather than its bytes.
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

class FindComposeFile : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindComposeFile, TakesFirstExistingFileInOrder) {
  const FindCase& c = GetParam();
  TempDir tmp;
  const fs::path parent = tmp.path() / "deploy", install = parent / "install";
  // The file "beside" the manager is looked for in app, two levels above this executable path.
  const fs::path manager_exe = tmp.path() / "app" / "bin" / "manager";
  fs::create_directories(install);
  fs::create_directories(manager_exe.parent_path());
  const fs::path in_parent = parent / "docker-compose.yml", in_install = install / "docker-compose.yml",
                 beside_manager = tmp.path() / "app" / "docker-compose.yml";
  if (c.in_parent) write_file(in_parent, "x");
  if (c.folder_in_parent) fs::create_directory(in_parent);
  if (c.in_install) write_file(in_install, "x");
  if (c.beside_manager) write_file(beside_manager, "x");

  std::optional<fs::path> expected;
  // An empty expected name matches none of these, so expected stays empty.
  if (std::string(c.expected) == "parent") expected = in_parent;
  if (std::string(c.expected) == "install") expected = in_install;
  if (std::string(c.expected) == "manager") expected = beside_manager;
  // Without a known executable the manager's folder cannot be searched, as the manager_unknown
  // case shows.
  const auto exe = c.manager_known ? std::optional<fs::path>(manager_exe) : std::nullopt;
  EXPECT_EQ(detail::find_docker_compose_file_for(install, exe), expected);
  // A trailing separator names the same install folder.
  EXPECT_EQ(detail::find_docker_compose_file_for(install.string() + "/", exe).has_value(), expected.has_value());
}

// Together the cases fix the order parent, install, manager, and show that a folder named
// docker-compose.yml is skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindComposeFile,
    ::testing::Values(FindCase{"none", false, false, false, false, true, ""},
                      FindCase{"install_only", false, true, false, false, true, "install"},
                      FindCase{"parent_wins_over_install", true, true, true, false, true, "parent"},
                      FindCase{"folder_named_like_file_skipped", false, true, false, true, true, "install"},
                      FindCase{"folder_only_is_none", false, false, false, true, true, ""},
                      FindCase{"beside_manager_last", false, false, true, false, true, "manager"},
                      FindCase{"install_before_manager", false, true, true, false, true, "install"},
                      FindCase{"manager_unknown", false, false, true, false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FindComposeFileRelative, OneComponentFolderLooksInWorkingFolder) {
  TempDir tmp;
  const fs::path saved = fs::current_path();
  // Changes the working folder of the whole process; it is put back before any ASSERT, so an early
  // return cannot leave it in the temp folder.
  fs::current_path(tmp.path());
  fs::create_directory("inst");
  write_file("docker-compose.yml", "x");
  const auto found = detail::find_docker_compose_file_for("inst", std::nullopt);
  // "inst/." must look in the same parent as "inst", not treat "inst" itself as the parent.
  const auto found_dot = detail::find_docker_compose_file_for("inst/.", std::nullopt);
  fs::current_path(saved);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->is_relative());
  // The found path is relative, so both sides are joined to the temp folder before fs::equivalent
  // compares them.
  EXPECT_TRUE(fs::equivalent(tmp.path() / *found, tmp.path() / "docker-compose.yml"));
  ASSERT_TRUE(found_dot.has_value());
  EXPECT_TRUE(fs::equivalent(tmp.path() / *found_dot, tmp.path() / "docker-compose.yml"));
}

// ---------------------------------------------------------------------------------------------
// Status report

TEST_F(DockerTest, ContainerMarkerMustBeARegularFile) {
  // With no compose file each report stops at the not-found line, leaving only the marker line to
  // differ.
  fs::remove(compose);
  const fs::path file = tmp.path() / "marker", folder = tmp.path() / "marker-folder";
  write_file(file, "");
  fs::create_directory(folder);
  struct Case {
    fs::path marker;
    const char* shown;
  };
  // Only a regular file counts as the marker: the file shows True, a folder or a missing path
  // False.
  for (const Case& c : {Case{file, "True"}, Case{folder, "False"}, Case{tmp.path() / "missing", "False"}}) {
    EXPECT_EQ(detail::docker_compose_status_with_marker(install, c.marker),
              (std::vector<std::string>{
                  "=== Docker deployment ===", std::string("Running inside container: ") + c.shown, NOT_FOUND_LINE}))
        << c.marker;
  }
}

TEST_F(DockerTest, NativeInstallWithoutComposeFile) {
  fs::remove(compose);
  EXPECT_EQ(status(),
            (std::vector<std::string>{"=== Docker deployment ===", "Running inside container: False", NOT_FOUND_LINE}));
  EXPECT_EQ(docker_compose_logs(install), "Docker Compose not configured for this install.");
  // Neither query starts the client when no compose file exists.
  EXPECT_FALSE(recorded_args().has_value());
}

struct StatusCase {
  const char* name;
  std::string out, err;
  int code;
  std::vector<std::string> tail;  // what follows the compose file line
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class DockerStatus : public DockerTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(DockerStatus, ReportsClientAnswer) {
  const StatusCase& c = GetParam();
  stub(c.out, c.err, c.code);
  EXPECT_EQ(status(), plus(head(), c.tail));
  // The path stays a single argument although the deployment folder's name holds a space.
  EXPECT_EQ(recorded_args(), (std::vector<std::string>{"compose", "-f", compose.string(), "ps"}));
  EXPECT_FALSE(cli_missing_flag());
}

// Non-blank output wins over error text; a nonzero exit adds an exit-code line; with neither
// output nor error the report says "(no output)"; the tail always opens with a blank line.
INSTANTIATE_TEST_SUITE_P(
    Cases, DockerStatus,
    ::testing::Values(
        StatusCase{"silent_success", "", "", 0, {"", "(no output)"}},
        StatusCase{
            "output_trimmed", "\n  NAME   STATUS\\nkestrix  up  \n\n", "", 0, {"", "NAME   STATUS\nkestrix  up"}},
        StatusCase{"error_only_nonzero",
                   "",
                   "  compose file rejected\n",
                   1,
                   {"", "compose file rejected", "docker compose ps exit code: 1"}},
        StatusCase{"output_preferred_over_error",
                   "listing\n",
                   "warning\n",
                   2,
                   {"", "listing", "docker compose ps exit code: 2"}},
        // The status query trims before it tests, so blank output gives way to the error text.
        StatusCase{"blank_output_gives_way_to_error", "  \\n\\t\n", "daemon down\n", 0, {"", "daemon down"}},
        StatusCase{"crlf_output", "a\\r\\nb\\r\\n", "", 0, {"", "a\nb"}},
        StatusCase{"nothing_nonzero", "", "", 3, {"", "(no output)", "docker compose ps exit code: 3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DockerTest, StatusUndecodableOutputIsAFailure) {
  // Bytes that cannot be decoded as text: the fourth line must be a failure with a non-empty
  // reason, not the output.
  stub("\\xff\\xfe", "", 0);
  const auto report = status();
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(report.begin(), report.begin() + 3), head());
  EXPECT_EQ(report[3].rfind("docker compose ps failed: ", 0), 0u) << report[3];
  EXPECT_GT(report[3].size(), std::string("docker compose ps failed: ").size());
}

TEST_F(DockerTest, StatusHungClientTimesOutAfter15s) {
  vars.set("KX_DOCKER_HANG", "1");
  const auto report = status();
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[3], "docker compose ps failed: timed out after 15s: docker compose -f " + compose.string() + " ps");
  EXPECT_FALSE(cli_missing_flag());
}

// ---------------------------------------------------------------------------------------------
// Log answer

struct LogsCase {
  const char* name;
  std::string out, err;
  int code;
  int lines;  // 0: the default
  std::string expected;
};
void PrintTo(const LogsCase& c, std::ostream* os) { *os << c.name; }

class DockerLogs : public DockerTest, public ::testing::WithParamInterface<LogsCase> {};

TEST_P(DockerLogs, AnswersWithClientOutput) {
  const LogsCase& c = GetParam();
  stub(c.out, c.err, c.code);
  const std::string got = c.lines ? docker_compose_logs(install, c.lines) : docker_compose_logs(install);
  EXPECT_EQ(got, c.expected);
  // 80 lines is the default tail when none is given.
  const std::string tail = std::to_string(c.lines ? c.lines : 80);
  EXPECT_EQ(recorded_args(),
            (std::vector<std::string>{"compose", "-f", compose.string(), "logs", "--tail", tail, "kestrix"}));
}

// Error text is used only when output is empty; with neither, the answer names the exit code.
INSTANTIATE_TEST_SUITE_P(
    Cases, DockerLogs,
    ::testing::Values(LogsCase{"output_trimmed_default_lines", "\nkestrix-1 | up\\nkestrix-1 | ok\n\n", "", 0, 0,
                               "kestrix-1 | up\nkestrix-1 | ok"},
                      LogsCase{"explicit_line_count", "line\n", "", 0, 5, "line"},
                      LogsCase{"error_text_when_no_output", "", "  no such service: kestrix\n", 1, 0,
                               "no such service: kestrix"},
                      LogsCase{"nothing_at_all", "", "", 3, 0, "(no logs, exit 3)"},
                      // The log query tests before it trims: blank output is taken, then empties.
                      LogsCase{"blank_output_beats_error", "   \\n", "real error", 1, 0, "(no logs, exit 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DockerTest, LogsUndecodableOutputGivesFailureText) {
  // "ok " precedes the bad byte, so finding it would mean part of the output was decoded and
  // returned.
  stub("ok \\xff\n", "", 0);
  const std::string got = docker_compose_logs(install);
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got.find("ok "), std::string::npos) << got;
  EXPECT_NE(got, CLI_MISSING);
}

TEST_F(DockerTest, LogsHungClientTimesOutAfter20s) {
  // The log query waits 20s, longer than the status query's 15s.
  vars.set("KX_DOCKER_HANG", "1");
  EXPECT_EQ(docker_compose_logs(install),
            "timed out after 20s: docker compose -f " + compose.string() + " logs --tail 80 kestrix");
}

// ---------------------------------------------------------------------------------------------
// A client that prints far more than any answer needs

TEST_F(DockerTest, FloodedOutputIsCutWithANote) {
  vars.set("KX_DOCKER_FLOOD", "24000000");
  struct Case {
    const char* name;
    std::function<std::string()> answer;
  };
  const Case cases[] = {
      {"status",
       [&] {
         const auto report = status();
         // A flooded status report has five lines: the three head lines, a blank, then the cut
         // output.
         return report.size() == 5 ? report[4] : "unexpected report of " + std::to_string(report.size()) + " lines";
       }},
      {"logs", [&] { return docker_compose_logs(install); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = c.answer();
    // 8u << 20 is 8 MiB, a third of the 24 MB the client prints.
    EXPECT_LE(got.size(), 8u << 20) << "no more than a few MiB are kept";
    EXPECT_TRUE(got.starts_with("kestrix-1  | a line of the log\n")) << got.substr(0, 200);
    EXPECT_TRUE(got.ends_with("bytes not kept)")) << got.substr(got.size() - std::min<std::size_t>(got.size(), 200));
    // find and rfind agree only when the note occurs once; ends_with above already requires at
    // least one.
    EXPECT_EQ(got.find("(output cut after"), got.rfind("(output cut after")) << "one note";
  }
}

// ---------------------------------------------------------------------------------------------
// A missing client, remembered by the status query only

TEST_F(DockerTest, MissingClientIsRememberedByStatusOnly) {
  TempDir empty_bin;
  // A PATH of one empty folder, so no docker can be found.
  use_path(empty_bin.path().string());

  // The log query reports the missing client without setting the flag.
  EXPECT_EQ(docker_compose_logs(install), CLI_MISSING);
  EXPECT_FALSE(cli_missing_flag());

  EXPECT_EQ(status(), plus(head(), {CLI_MISSING}));
  // The status query sets the flag, and from then on neither query looks on PATH.
  EXPECT_TRUE(cli_missing_flag());

  // Even with a client back on PATH, nothing is started any more.
  use_path(STUB_DIR + ":" + saved_path);
  EXPECT_EQ(status(), plus(head(), {CLI_MISSING}));
  EXPECT_EQ(docker_compose_logs(install), CLI_MISSING);
  EXPECT_FALSE(recorded_args().has_value());

  // The compose file is looked for before the flag by the status query, after it by the log query.
  fs::remove(compose);
  // With no compose file, status answers not-found despite the flag, while the log query still
  // answers CLI_MISSING.
  EXPECT_EQ(status(),
            (std::vector<std::string>{"=== Docker deployment ===", "Running inside container: False", NOT_FOUND_LINE}));
  EXPECT_EQ(docker_compose_logs(install), CLI_MISSING);
}

TEST_F(DockerTest, ClientThatCannotBeStartedIsNotMissing) {
  TempDir bin;
  write_file(bin.path() / "docker", "#!/bin/sh\necho never\n");
  // Owner may read and write but not execute: the file is found on PATH yet cannot be started.
  fs::permissions(bin.path() / "docker", fs::perms::owner_read | fs::perms::owner_write);
  use_path(bin.path().string());
  // Root may run any file that has an execute bit; this one has none.
  const auto report = status();
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[3].rfind("docker compose ps failed: ", 0), 0u) << report[3];
  EXPECT_FALSE(cli_missing_flag());
  const std::string logs = docker_compose_logs(install);
  EXPECT_NE(logs, CLI_MISSING);
  EXPECT_FALSE(logs.empty());
}

// ---------------------------------------------------------------------------------------------
// The real client, which has no engine to talk to here

std::optional<fs::path> real_docker_on(const std::string& path) {
  // Splits PATH on ':' and returns the first executable regular file named docker outside
  // STUB_DIR, skipping empty entries.
  std::stringstream dirs(path);
  for (std::string d; std::getline(dirs, d, ':');) {
    if (d.empty() || d == STUB_DIR) continue;
    const fs::path p = fs::path(d) / "docker";
    if (::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p)) return p;
  }
  return std::nullopt;
}

TEST_F(DockerTest, RealClientErrorReachesReportUnchanged) {
  if (!real_docker_on(saved_path)) GTEST_SKIP() << "docker is not on PATH";
  use_path(saved_path);
  const std::vector<std::string> args{"docker", "compose", "-f", compose.string(), "ps"};
  // Runs the same command directly, with the status time-out, to learn the client's own error and
  // exit code.
  const platform::CommandResult direct = platform::run_command(args, detail::DOCKER_STATUS_TIMEOUT);
  ASSERT_TRUE(direct.started && !direct.timed_out);
  ASSERT_NE(direct.exit_code, 0) << "expected the client to fail without an engine";
  const std::string err = text::strip(direct.err);
  ASSERT_FALSE(err.empty());
  ASSERT_TRUE(text::strip(direct.out).empty());

  // The report must carry the stripped error text and exit code just as the direct run gave them.
  EXPECT_EQ(status(), plus(head(), {"", err, "docker compose ps exit code: " + std::to_string(direct.exit_code)}));
  EXPECT_FALSE(cli_missing_flag());
  EXPECT_FALSE(docker_compose_logs(install).empty());
  EXPECT_NE(docker_compose_logs(install), CLI_MISSING);
}

}  // namespace
