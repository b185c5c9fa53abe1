// Runs the built kx-agent-updater in a throw-away folder with a stand-in "sc" on the search path
// and checks its exit status, its output, the calls it made and what it left in the agent's folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/small_volume.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"
#include "support/unprivileged.hpp"
#include "updater/refused_rename.hpp"

namespace fs = std::filesystem;

namespace {

// Both paths come from compile definitions. Sandbox copies each file before use, so the built
// files themselves are never run or changed.
const std::string UPDATER = KX_BINARY_DIR "/bin/kx-agent-updater";
const std::string SC_STANDIN = KX_UPDATER_TEST_DIR "/sc";
using kxtest::NOBODY;

// What read() answers for a folder, and for a symbolic link.
const std::string FOLDER = "<folder>";
// Lets expected file lists name a link by its target, matching what Sandbox::read returns.
std::string link_to(const std::string& target) { return "<link to " + target + ">"; }

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which is what
// sc.log yields when sc never ran.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The search resumes after the inserted text, so a replacement that contains from is not replaced
// again. Replacing "{w}" with "/t" in "{w}/a {w}/b" gives "/t/a /t/b".
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Prints modes the way chmod writes them, so failure messages are easy to read: 0755 prints as
// "0755" and 0 as "00".
std::string octal(mode_t mode) {
  std::ostringstream out;
  out << '0' << std::oct << mode;
  return out.str();
}

// root/bin holds a copy of the updater (so its default destination lands in the sandbox),
// root/path the stand-in "sc", root/empty-path nothing, root/run the records of a run, and
// root/work is the working folder where each case lays out its files.
class Sandbox {
 public:
  // run and work are writable by everyone so an updater run as the unprivileged user can write its
  // output and change files there. bin and path hold only programs that user runs.
  Sandbox() {
    for (const char* d : {"bin", "path", "empty-path"}) dir_abs(root() / d, 0755);
    for (const char* d : {"run", "work"}) dir_abs(root() / d, 0777);
    fs::copy_file(UPDATER, updater());
    fs::permissions(updater(), fs::perms(0755));
    fs::copy_file(SC_STANDIN, root() / "path" / "sc");
    fs::permissions(root() / "path" / "sc", fs::perms(0755));
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Every path below derives from the TempDir, so each Sandbox is a fresh, separate tree.
  fs::path root() const { return tmp_.path(); }
  fs::path work() const { return root() / "work"; }
  fs::path updater() const { return root() / "bin" / "kx-agent-updater"; }
  fs::path sc_log() const { return root() / "run" / "sc.log"; }
  fs::path at(const std::string& rel) const { return work() / rel; }

  // The mode is set after writing, so it does not depend on the test's umask. Mode 0 gives a file
  // its owner cannot read unless it runs as root.
  void file(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::ofstream(at(rel), std::ios::binary) << content;
    fs::permissions(at(rel), fs::perms(mode));
  }
  void dir(const std::string& rel, mode_t mode = 0755) const { dir_abs(at(rel), mode); }
  void symlink(const std::string& target, const std::string& rel) const { fs::create_symlink(target, at(rel)); }
  // Needs root. Cases that use it are marked Needs::root.
  void give_to_nobody(const std::string& rel) const {
    if (::chown(at(rel).c_str(), NOBODY, NOBODY) != 0) throw std::runtime_error("chown failed");
  }

  // Content of a file, FOLDER for a folder, link_to() for a link, nothing when absent.
  std::optional<std::string> read(const std::string& rel) const {
    // symlink_status looks at the link itself, so a dangling link is still reported as a link, and
    // the check never follows a link out of the sandbox.
    std::error_code ec;
    auto st = fs::symlink_status(at(rel), ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    if (fs::is_symlink(st)) return link_to(fs::read_symlink(at(rel)).string());
    if (fs::is_directory(st)) return FOLDER;
    return slurp(at(rel));
  }

 private:
  // The mode is set explicitly because create_directories is narrowed by the umask. Only the last
  // path part gets the mode; parents created on the way keep their defaults.
  static void dir_abs(const fs::path& p, mode_t mode) {
    fs::create_directories(p);
    fs::permissions(p, fs::perms(mode));
  }
  // Reachable by the unprivileged user some cases run as.
  kxtest::TempDir tmp_{"kx-updater", kxtest::TempDir::Reach::everyone};
};

// Each field maps onto the child's environment or setup in run_updater. The defaults describe a
// plain run as the test's own user with sc found on PATH.
struct Env {
  bool sc_on_path = true;
  int sc_exit = 0;
  bool unprivileged = false;                 // run as an ordinary user when the tests run as root
  std::string watch = "agent/kx-agent.exe";  // the agent file the stand-in reports on
  std::optional<mode_t> umask;               // the updater's; by default the test's own
  bool refuse_swap = false;                  // the system refuses to rename the new copy
};

// status is -1 when the updater did not exit normally, so it never matches a case's expected
// status.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> sc_calls;
};

// Runs the sandbox's copy of the updater in the work folder with only four variables. PATH decides
// whether sc is found, and the KX_SC_* variables tell that sc program where to log, which agent
// file to report on and what status to exit with. Output goes to files rather than pipes, so
// nothing can stall on a full pipe while the test waits.
Outcome run_updater(const Sandbox& sb, const std::vector<std::string>& args, const Env& env = {}) {
  std::vector<std::string> argv;
  // Dropping happens only under root; otherwise the run already has the test's own user.
  const bool drop = env.unprivileged && ::geteuid() == 0;
  argv.push_back(sb.updater().string());
  argv.insert(argv.end(), args.begin(), args.end());

  std::string path_dir = (sb.root() / (env.sc_on_path ? "path" : "empty-path")).string();
  std::vector<std::string> envs = {
      "PATH=" + path_dir + ":/usr/local/bin:/usr/bin:/bin",
      "KX_SC_LOG=" + sb.sc_log().string(),
      "KX_SC_WATCH=" + sb.at(env.watch).string(),
      "KX_SC_EXIT=" + std::to_string(env.sc_exit),
  };

  fs::path out_file = sb.root() / "run" / "stdout";
  fs::path err_file = sb.root() / "run" / "stderr";
  // O_CLOEXEC keeps these descriptors out of the updater; dup2 makes inheritable copies on 1 and
  // 2.
  int out_fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot create output files");

  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::string work = sb.work().string();
  std::optional<kxtest::RenameRefuser> refuser;
  // Created before the fork so parent and child share the socket pair that carries the filter's
  // descriptor.
  if (env.refuse_swap) refuser.emplace(".new");

  pid_t pid = ::fork();
  if (pid == 0) {
    // Each setup step has its own exit code (126, 124, 125, 127), so a status shows which step
    // failed. The umask is set before privileges are dropped, and the rename filter is set last,
    // right before execve, so the renames sent to the parent are the updater's own.
    if (::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 || ::chdir(work.c_str()) != 0) ::_exit(126);
    if (env.umask) ::umask(*env.umask);
    if (drop && !kxtest::become_nobody()) ::_exit(124);
    if (refuser && !refuser->install_in_child()) ::_exit(125);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  // Checked only after both descriptors are closed, so they are closed even when fork failed.
  if (pid < 0) throw std::runtime_error("fork failed");
  // The child's renames wait for an answer from the listener, so this must start serving for the
  // updater to make progress.
  if (refuser) refuser->serve_from_parent();

  int status = 0;
  // Waiting is retried when a signal interrupts it; any other error ends the test.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  Outcome run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = slurp(out_file);
  run.err = slurp(err_file);
  // A run that never called sc leaves no log, which gives an empty call list.
  run.sc_calls = kxtest::record_lines(slurp(sb.sc_log()));
  return run;
}

// Cases that need root are skipped when the tests run as another user.
enum class Needs { nothing, root, small_volume };

using Files = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Cases are written positionally in this field order. needs and agent_mode may be left off and
// default to Needs::nothing and no mode check.
struct Case {
  const char* name;
  std::function<void(const Sandbox&)> arrange;
  std::vector<std::string> args;  // "{w}" stands for the working folder
  Env env;
  int status;
  std::string out;
  std::vector<std::string> err;  // parts the error output must hold; none: it stays empty
  std::vector<std::string> sc_calls;
  Files files;  // relative to the working folder; nothing: absent
  Needs needs = Needs::nothing;
  std::optional<mode_t> agent_mode;  // permission bits of agent/kx-agent.exe afterwards
};

// gtest shows a failing parameter by the case name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// "{w}" in these is replaced by the working folder at run time.
const std::string SRC = "{w}/new.exe";
const std::string DEST = "{w}/agent/kx-agent.exe";
// The sc program logs each call as action, service name and what the watched agent file held then,
// with "-" where it found no file contents. The service name in these lines is the updater's
// default, which the usage test also looks for.
const std::string STOP_OLD = "[stop][DizuzevOdoze] agent=old";
const std::string STOP_NONE = "[stop][DizuzevOdoze] agent=-";
const std::string START_NEW = "[start][DizuzevOdoze] agent=new";
// Part of the --source line in the usage text; finding it in stderr shows the usage was printed.
const std::string USAGE_LINE = "new kx-agent.exe path";

// The new executable, the installed agent and the backup of an earlier update.
void installed(const Sandbox& s) {
  // Three different contents, so each check shows which file ended up where.
  s.file("new.exe", "new");
  s.dir("agent");
  s.file("agent/kx-agent.exe", "old");
  s.file("agent/kx-agent.exe.bak", "older");
}

// The state when the updater moved nothing: the agent, the earlier backup and the source are
// unchanged, and no .new copy is left.
const Files UNTOUCHED = {
    {"agent/kx-agent.exe", "old"},
    {"agent/kx-agent.exe.bak", "older"},
    {"agent/kx-agent.exe.new", std::nullopt},
    {"new.exe", "new"},
};

// After a successful swap the old agent is the backup, and the earlier backup, "older", is gone.
const Files SWAPPED = {
    {"agent/kx-agent.exe", "new"},
    {"agent/kx-agent.exe.bak", "old"},
    {"agent/kx-agent.exe.new", std::nullopt},
    {"new.exe", "new"},
};

class UpdaterRun : public ::testing::TestWithParam<Case> {};

// Each case builds a fresh sandbox, lays out its files, runs the updater once, and then checks
// status, stdout, stderr, sc calls, files and, when set, the agent's mode.
TEST_P(UpdaterRun, EndsAsExpected) {
  const Case& c = GetParam();
  if (c.needs == Needs::root && ::geteuid() != 0) GTEST_SKIP() << "needs root to own files apart";
  if (c.needs == Needs::small_volume && ::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small volume";

  Sandbox sb;
  std::optional<kxtest::SmallVolume> volume;
  // The small volume is mounted over agent before arrange, so the case's files are written onto
  // it. 16 << 10 is 16384 bytes.
  if (c.needs == Needs::small_volume) {
    sb.dir("agent");
    volume.emplace(sb.at("agent"), 16 << 10);
    if (!volume->mounted()) GTEST_SKIP() << volume->why();
  }
  c.arrange(sb);
  const std::string w = sb.work().string();
  std::vector<std::string> args;
  // Arguments, expected stderr parts and expected file contents all go through the same "{w}"
  // substitution.
  for (const auto& a : c.args) args.push_back(replace_all(a, "{w}", w));

  Outcome run = run_updater(sb, args, c.env);

  EXPECT_EQ(run.status, c.status) << "stderr: " << run.err;
  EXPECT_EQ(run.out, c.out);
  // An empty err list means stderr must be empty. Otherwise each part only has to appear somewhere
  // in it.
  if (c.err.empty()) {
    EXPECT_EQ(run.err, "");
  }
  for (const auto& part : c.err) {
    EXPECT_NE(run.err.find(replace_all(part, "{w}", w)), std::string::npos)
        << "missing \"" << part << "\" in stderr: " << run.err;
  }
  EXPECT_EQ(run.sc_calls, c.sc_calls);
  for (const auto& [rel, expected] : c.files) {
    std::optional<std::string> want = expected;
    // Substituted so that expected link targets under the working folder match.
    if (want) want = replace_all(*want, "{w}", w);
    EXPECT_EQ(sb.read(rel), want) << rel;
  }
  if (c.agent_mode) {
    struct stat st {};
    // lstat, so a link in the agent's place fails the S_ISREG check instead of being followed.
    ASSERT_EQ(::lstat(sb.at("agent/kx-agent.exe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(octal(st.st_mode & 07777), octal(*c.agent_mode));
  }
}

// Case names become test names, so they must be unique within each suite and valid gtest names.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Command lines that end before anything is stopped or touched.
const Case COMMAND_LINE_CASES[] = {
    {"NoArguments", installed, {}, {}, 2, "", {"--source required"}, {}, UNTOUCHED},
    {"PositionalBeforeOptions",
     installed,
     {"update", "--source", SRC, "--dest", DEST},
     {},
     2,
     "",
     {"--source required"},
     {},
     UNTOUCHED},
    {"LoneDashEndsOptions",
     installed,
     {"-", "--source", SRC, "--dest", DEST},
     {},
     2,
     "",
     {"--source required"},
     {},
     UNTOUCHED},
    {"DoubleDashEndsOptions",
     installed,
     {"--dest", DEST, "--", "--source", SRC},
     {},
     2,
     "",
     {"--source required"},
     {},
     UNTOUCHED},
    {"EmptySourceValue", installed, {"--source=", "--dest", DEST}, {}, 2, "", {"--source required"}, {}, UNTOUCHED},
    // "--source" becomes the service name, so the real source path is a positional argument.
    {"ServiceValueLooksLikeOption",
     installed,
     {"-service", "--source", SRC, "--dest", DEST},
     {},
     2,
     "",
     {"--source required"},
     {},
     UNTOUCHED},
    {"UnknownOption",
     installed,
     {"--source", SRC, "--dest", DEST, "--force"},
     {},
     2,
     "",
     {"-force", USAGE_LINE},
     {},
     UNTOUCHED},
    {"OptionWithoutValue", installed, {"--dest", DEST, "--source"}, {}, 2, "", {"-source", USAGE_LINE}, {}, UNTOUCHED},
    {"ThreeDashes",
     installed,
     {"---source=" + SRC, "--dest", DEST},
     {},
     2,
     "",
     {"---source", USAGE_LINE},
     {},
     UNTOUCHED},
    {"HelpShort", installed, {"-h", "--source", SRC, "--dest", DEST}, {}, 0, "", {USAGE_LINE}, {}, UNTOUCHED},
    {"HelpWord", installed, {"-help"}, {}, 0, "", {USAGE_LINE}, {}, UNTOUCHED},
    {"HelpAfterOptions",
     installed,
     {"--source", SRC, "--dest", DEST, "--help"},
     {},
     0,
     "",
     {USAGE_LINE},
     {},
     UNTOUCHED},
};

// Runs in which the command line itself ends the program: the sc log stays empty and every file
// stays as installed.
INSTANTIATE_TEST_SUITE_P(CommandLine, UpdaterRun, ::testing::ValuesIn(COMMAND_LINE_CASES), case_name);

// Runs that swap the agent in.
const Case UPDATE_CASES[] = {
    {"ReplacesAgentKeepingBackup",
     installed,
     {"--source", SRC, "--dest", DEST},
     {},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     // The suffixes follow the whole name, extension included.
     {{"agent/kx-agent.exe", "new"},
      {"agent/kx-agent.exe.bak", "old"},
      {"agent/kx-agent.exe.new", std::nullopt},
      {"agent/kx-agent.new", std::nullopt},
      {"agent/kx-agent.bak", std::nullopt},
      {"new.exe", "new"}}},
    {"FirstInstall",
     [](const Sandbox& s) {
       s.file("new.exe", "new");
       // No agent and no backup yet, so the stop call finds nothing to report.
       s.dir("agent");
     },
     {"--source", SRC, "--dest", DEST},
     {},
     0,
     "agent updated\n",
     {},
     {STOP_NONE, START_NEW},
     {{"agent/kx-agent.exe", "new"},
      {"agent/kx-agent.exe.bak", std::nullopt},
      {"agent/kx-agent.exe.new", std::nullopt}}},
    {"DefaultDestBesideUpdater",
     [](const Sandbox& s) {
       // "../bin" from the work folder is root/bin, where the updater's copy lives, so the default
       // destination lands beside it.
       s.file("new.exe", "new");
       s.file("../bin/kx-agent.exe", "old");
     },
     {"--source", SRC},
     {.watch = "../bin/kx-agent.exe"},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     {{"../bin/kx-agent.exe", "new"}, {"../bin/kx-agent.exe.bak", "old"}, {"../bin/kx-agent.exe.new", std::nullopt}}},
    {"SingleDashWithEquals",
     installed,
     {"-source=" + SRC, "-dest=" + DEST, "-service=KxAgent"},
     {},
     0,
     "agent updated\n",
     {},
     {"[stop][KxAgent] agent=old", "[start][KxAgent] agent=new"},
     SWAPPED},
    {"ServiceNameIsOneArgument",
     installed,
     {"--service", "Kx Agent; touch pwned $(touch pwned2)", "--source", SRC, "--dest", DEST},
     {},
     0,
     "agent updated\n",
     {},
     {"[stop][Kx Agent; touch pwned $(touch pwned2)] agent=old",
      "[start][Kx Agent; touch pwned $(touch pwned2)] agent=new"},
     {{"agent/kx-agent.exe", "new"}, {"pwned", std::nullopt}, {"pwned2", std::nullopt}}},
    {"IgnoresAfterFirstNonOption",
     installed,
     {"--source", SRC, "--dest", DEST, "extra", "--service", "Other"},
     {},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     SWAPPED},
    {"IgnoresAfterDoubleDash",
     installed,
     {"--source", SRC, "--dest", DEST, "--", "--service", "Other"},
     {},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     SWAPPED},
    {"BlanksAndNonAsciiInPaths",
     [](const Sandbox& s) {
       // Blanks and multi-byte UTF-8 in both paths must reach the updater and sc byte for byte.
       s.file("neue Version \xc3\xbc.exe", "new");
       s.dir("Agent Ordner \xe2\x80\x93 \xc3\xb1");
       s.file("Agent Ordner \xe2\x80\x93 \xc3\xb1/kx agent.exe", "old");
     },
     {"--source", "{w}/neue Version \xc3\xbc.exe", "--dest", "{w}/Agent Ordner \xe2\x80\x93 \xc3\xb1/kx agent.exe"},
     {.watch = "Agent Ordner \xe2\x80\x93 \xc3\xb1/kx agent.exe"},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     {{"Agent Ordner \xe2\x80\x93 \xc3\xb1/kx agent.exe", "new"},
      {"Agent Ordner \xe2\x80\x93 \xc3\xb1/kx agent.exe.bak", "old"},
      {"Agent Ordner \xe2\x80\x93 \xc3\xb1/kx agent.exe.new", std::nullopt}}},
    {"SourceNamedLikeOption",
     [](const Sandbox& s) {
       installed(s);
       // A source whose name starts with a dash must be taken as the value of --source, not as an
       // option.
       s.file("-x.exe", "new");
     },
     {"--source", "-x.exe", "--dest", DEST},
     {},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     {{"agent/kx-agent.exe", "new"}, {"agent/kx-agent.exe.bak", "old"}, {"-x.exe", "new"}}},
    {"ScFails",
     installed,
     {"--source", SRC, "--dest", DEST},
     {.sc_exit = 1},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     SWAPPED},
    {"ScNotOnPath",
     installed,
     {"--source", SRC, "--dest", DEST},
     {.sc_on_path = false},
     0,
     "agent updated\n",
     {},
     {},
     SWAPPED},
    // A folder in the agent's place is moved aside like the old executable.
    {"DestIsAFolder",
     [](const Sandbox& s) {
       s.file("new.exe", "new");
       // A folder in the agent's place gives the stop call nothing to report, and the folder is
       // moved aside together with what it holds.
       s.dir("agent/kx-agent.exe");
       s.file("agent/kx-agent.exe/inside", "kept");
     },
     {"--source", SRC, "--dest", DEST},
     {},
     0,
     "agent updated\n",
     {},
     {STOP_NONE, START_NEW},
     {{"agent/kx-agent.exe", "new"}, {"agent/kx-agent.exe.bak", FOLDER}, {"agent/kx-agent.exe.bak/inside", "kept"}}},
};

// Runs that swap the agent in, checked down to leftover files and the sc calls.
INSTANTIATE_TEST_SUITE_P(Update, UpdaterRun, ::testing::ValuesIn(UPDATE_CASES), case_name);

// Runs that fail after the stop: the service stays stopped and the agent keeps an executable.
const Case FAILURE_CASES[] = {
    {"SourceMissing",
     installed,
     {"--source", "{w}/missing.exe", "--dest", DEST},
     {},
     1,
     "",
     {"open {w}/missing.exe: No such file or directory"},
     {STOP_OLD},
     UNTOUCHED},
    {"SourceIsAFolder",
     [](const Sandbox& s) {
       installed(s);
       // Opening a folder succeeds and reading it fails, so the error names read instead of open.
       s.dir("folder.exe");
     },
     {"--source", "{w}/folder.exe", "--dest", DEST},
     {},
     1,
     "",
     {"read {w}/folder.exe: Is a directory"},
     {STOP_OLD},
     {{"agent/kx-agent.exe", "old"}, {"agent/kx-agent.exe.bak", "older"}}},
    {"SourceUnreadable",
     [](const Sandbox& s) {
       installed(s);
       // Mode 0 blocks only an ordinary user, so the case runs unprivileged; root could still read
       // the file.
       s.file("new.exe", "new", 0);
     },
     {"--source", SRC, "--dest", DEST},
     {.unprivileged = true},
     1,
     "",
     {"open {w}/new.exe: Permission denied"},
     {STOP_OLD},
     {{"agent/kx-agent.exe", "old"}, {"agent/kx-agent.exe.bak", "older"}, {"agent/kx-agent.exe.new", std::nullopt}}},
    {"DestFolderMissing",
     [](const Sandbox& s) { s.file("new.exe", "new"); },
     {"--source", SRC, "--dest", "{w}/nowhere/kx-agent.exe"},
     {.watch = "nowhere/kx-agent.exe"},
     1,
     "",
     {"open {w}/nowhere/kx-agent.exe.new: No such file or directory"},
     {STOP_NONE},
     {{"nowhere", std::nullopt}}},
    {"DestParentIsAFile",
     [](const Sandbox& s) {
       s.file("new.exe", "new");
       // A plain file used as the destination's parent fails when the .new copy is opened, with
       // ENOTDIR.
       s.file("plain", "data");
     },
     {"--source", SRC, "--dest", "{w}/plain/kx-agent.exe"},
     {.watch = "plain/kx-agent.exe"},
     1,
     "",
     {"open {w}/plain/kx-agent.exe.new: Not a directory"},
     {STOP_NONE},
     {{"plain", "data"}}},
    {"DestFolderReadOnly",
     [](const Sandbox& s) {
       installed(s);
       // 0555 only holds for an ordinary user, so the case runs unprivileged.
       fs::permissions(s.at("agent"), fs::perms(0555));
     },
     {"--source", SRC, "--dest", DEST},
     {.unprivileged = true},
     1,
     "",
     {"open {w}/agent/kx-agent.exe.new: Permission denied"},
     {STOP_OLD},
     UNTOUCHED},
    // The new copy's place is cleared first, which must not delete a source that is the target.
    {"SourceIsTheNewCopy",
     [](const Sandbox& s) {
       installed(s);
       // The source is the very file the copy would be written to; the expected error mentions the
       // source, and the file stays as it was.
       s.file("agent/kx-agent.exe.new", "new");
     },
     {"--source", DEST + ".new", "--dest", DEST},
     {},
     1,
     "",
     {"open {w}/agent/kx-agent.exe.new: ", "source"},
     {STOP_OLD},
     {{"agent/kx-agent.exe", "old"}, {"agent/kx-agent.exe.bak", "older"}, {"agent/kx-agent.exe.new", "new"}}},
    // A hard link to the source is the same file under another name.
    {"SourceLinkedAsNewCopy",
     [](const Sandbox& s) {
       installed(s);
       // A hard link gives the source and the .new copy one inode, so clearing the copy's place
       // would destroy the source.
       fs::create_hard_link(s.at("new.exe"), s.at("agent/kx-agent.exe.new"));
     },
     {"--source", SRC, "--dest", DEST},
     {},
     1,
     "",
     {"open {w}/agent/kx-agent.exe.new: "},
     {STOP_OLD},
     {{"agent/kx-agent.exe", "old"}, {"new.exe", "new"}}},
    // Folders in the agent's and the backup's places: nothing can move, the final rename fails.
    {"SwapBlockedByFolders",
     [](const Sandbox& s) {
       s.file("new.exe", "new");
       // A folder that is not empty in both the agent's and the backup's place leaves the final
       // rename failing with EISDIR, while the .new copy stays for inspection.
       s.dir("agent/kx-agent.exe");
       s.file("agent/kx-agent.exe/inside", "a");
       s.dir("agent/kx-agent.exe.bak");
       s.file("agent/kx-agent.exe.bak/inside", "b");
     },
     {"--source", SRC, "--dest", DEST},
     {},
     1,
     "",
     {"rename {w}/agent/kx-agent.exe.new {w}/agent/kx-agent.exe: Is a directory"},
     {STOP_NONE},
     {{"agent/kx-agent.exe/inside", "a"}, {"agent/kx-agent.exe.bak/inside", "b"}, {"agent/kx-agent.exe.new", "new"}}},
    // The agent has been moved aside when the new copy may not take its place, so the old one
    // must be put back.
    {"SwapRefusedRollsBack",
     installed,
     {"--source", SRC, "--dest", DEST},
     {.refuse_swap = true},
     1,
     "",
     {"rename {w}/agent/kx-agent.exe.new {w}/agent/kx-agent.exe: Operation not permitted"},
     {STOP_OLD},
     {{"agent/kx-agent.exe", "old"}, {"agent/kx-agent.exe.bak", std::nullopt}, {"agent/kx-agent.exe.new", "new"}}},
};

// Runs that fail after the stop call. The start call never happens, and the agent still has an
// executable in its place.
INSTANTIATE_TEST_SUITE_P(Failure, UpdaterRun, ::testing::ValuesIn(FAILURE_CASES), case_name);

// The agent in service: executable for every account, as the new one must be too. The new
// executable's own bits are not the agent's.
void installed_executable(const Sandbox& s) {
  // The agent gets 0755 and the source 0600, so the copy's mode shows whether it came from the
  // agent or from the source.
  installed(s);
  fs::permissions(s.at("agent/kx-agent.exe"), fs::perms(0755));
  fs::permissions(s.at("new.exe"), fs::perms(0600));
}

// What stands where the new copy goes, and the mode it is made with: the copy is always a new
// file with the old agent's bits, and a failed one leaves nothing behind.
const Case NEW_COPY_CASES[] = {
    {"LeftoverFileIsReplaced",
     [](const Sandbox& s) {
       installed_executable(s);
       // The leftover's 0644 differs from the expected 0755, so the result shows the copy is a new
       // file with the agent's bits.
       s.file("agent/kx-agent.exe.new", "stale", 0644);
     },
     {"--source", SRC, "--dest", DEST},
     {},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     SWAPPED,
     Needs::nothing,
     0755},
    {"LinkIsReplacedNotFollowed",
     [](const Sandbox& s) {
       installed_executable(s);
       s.file("victim", "victim", 0600);
       // The victim must keep its contents, proving the copy did not write through the link.
       s.symlink(s.at("victim").string(), "agent/kx-agent.exe.new");
     },
     {"--source", SRC, "--dest", DEST},
     {},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     {{"agent/kx-agent.exe", "new"},
      {"agent/kx-agent.exe.bak", "old"},
      {"agent/kx-agent.exe.new", std::nullopt},
      {"victim", "victim"}},
     Needs::nothing,
     0755},
    {"DanglingLinkCreatesNothingElsewhere",
     [](const Sandbox& s) {
       installed_executable(s);
       // The link points at a file that does not exist; if the link were followed, planted would
       // appear.
       s.symlink(s.at("planted").string(), "agent/kx-agent.exe.new");
     },
     {"--source", SRC, "--dest", DEST},
     {},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     {{"agent/kx-agent.exe", "new"}, {"agent/kx-agent.exe.bak", "old"}, {"planted", std::nullopt}},
     Needs::nothing,
     0755},
    {"EmptyFolderIsReplaced",
     [](const Sandbox& s) {
       installed_executable(s);
       // An empty folder in the .new place can be removed, so the update goes on.
       s.dir("agent/kx-agent.exe.new");
     },
     {"--source", SRC, "--dest", DEST},
     {},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     SWAPPED,
     Needs::nothing,
     0755},
    {"FolderWithFilesKeepsTheOldAgent",
     [](const Sandbox& s) {
       installed_executable(s);
       s.dir("agent/kx-agent.exe.new");
       // A folder with contents cannot be removed, so the update stops before anything is moved,
       // and the old agent and backup stay.
       s.file("agent/kx-agent.exe.new/inside", "kept");
     },
     {"--source", SRC, "--dest", DEST},
     {},
     1,
     "",
     {"remove {w}/agent/kx-agent.exe.new: Directory not empty"},
     {STOP_OLD},
     {{"agent/kx-agent.exe", "old"}, {"agent/kx-agent.exe.bak", "older"}, {"agent/kx-agent.exe.new/inside", "kept"}}},
    // In a sticky folder an ordinary user may not remove another's file.
    {"FileThatMayNotBeRemovedKeepsTheOldAgent",
     [](const Sandbox& s) {
       s.file("new.exe", "new");
       // The folder is sticky and writable by all. The agent belongs to nobody and the leftover
       // .new to root, which made it. The updater runs as nobody, so it may not remove root's
       // file, and it fails before any swap.
       s.dir("agent", 01777);
       s.file("agent/kx-agent.exe", "old");
       s.give_to_nobody("agent/kx-agent.exe");
       s.file("agent/kx-agent.exe.new", "stale", 0666);
     },
     {"--source", SRC, "--dest", DEST},
     {.unprivileged = true},
     1,
     "",
     {"remove {w}/agent/kx-agent.exe.new: Operation not permitted"},
     {STOP_OLD},
     {{"agent/kx-agent.exe", "old"}, {"agent/kx-agent.exe.bak", std::nullopt}, {"agent/kx-agent.exe.new", "stale"}},
     Needs::root},
    {"UmaskOfNothing",
     installed_executable,
     {"--source", SRC, "--dest", DEST},
     {.umask = 0},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     SWAPPED,
     Needs::nothing,
     0755},
    {"UmaskOfOwnerOnly",
     installed_executable,
     {"--source", SRC, "--dest", DEST},
     {.umask = 077},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     SWAPPED,
     Needs::nothing,
     0755},
    {"OldAgentsBitsKept",
     [](const Sandbox& s) {
       installed_executable(s);
       // 0750 with umask 022 must come out as 0750, so the bits are copied from the agent rather
       // than derived from the umask.
       fs::permissions(s.at("agent/kx-agent.exe"), fs::perms(0750));
     },
     {"--source", SRC, "--dest", DEST},
     {.umask = 022},
     0,
     "agent updated\n",
     {},
     {STOP_OLD, START_NEW},
     SWAPPED,
     Needs::nothing,
     0750},
    {"FirstInstallIsExecutableForAll",
     [](const Sandbox& s) {
       // With no agent to copy bits from, the first install ends up 0755 even though the source is
       // 0600 and the umask is 077.
       s.file("new.exe", "new", 0600);
       s.dir("agent");
     },
     {"--source", SRC, "--dest", DEST},
     {.umask = 077},
     0,
     "agent updated\n",
     {},
     {STOP_NONE, START_NEW},
     {{"agent/kx-agent.exe", "new"}, {"agent/kx-agent.exe.bak", std::nullopt}},
     Needs::nothing,
     0755},
    {"DiskFullLeavesNoPartialCopy",
     [](const Sandbox& s) {
       installed_executable(s);
       // A 64 KiB source cannot fit on the 16 KiB volume, so the write fails. The partial .new
       // copy must be gone and the old agent kept.
       s.file("new.exe", std::string(64 * 1024, 'n'));
     },
     {"--source", SRC, "--dest", DEST},
     {},
     1,
     "",
     {"write {w}/agent/kx-agent.exe.new: No space left on device"},
     {STOP_OLD},
     {{"agent/kx-agent.exe", "old"}, {"agent/kx-agent.exe.bak", "older"}, {"agent/kx-agent.exe.new", std::nullopt}},
     Needs::small_volume,
     0755},
};

// Cases about the file the .new copy is written to: what stood in its place before, and the mode
// it ends up with.
INSTANTIATE_TEST_SUITE_P(NewCopy, UpdaterRun, ::testing::ValuesIn(NEW_COPY_CASES), case_name);

// Control characters in arguments must appear escaped in the first error line, so "\n" shows as
// the two characters \n and byte 1 as \x01.
TEST(UpdaterErrors, ControlCharactersOfArgumentsStayOnOneLine) {
  struct ErrCase {
    std::vector<std::string> args;
    std::string first_line;  // "{w}" stands for the working folder
  };
  const std::vector<ErrCase> cases = {
      {{"-x\nfoo"}, "unknown option: -x\\nfoo"},
      {{"--source", "{w}/no\nsuch\r\x01.exe", "--dest", "{w}/agent.exe"},
       "open {w}/no\\nsuch\\r\\x01.exe: No such file or directory"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    const std::string w = sb.work().string();
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(replace_all(a, "{w}", w));
    Outcome run = run_updater(sb, args);
    EXPECT_NE(run.status, 0);
    // Only the first line is compared, so any usage text printed after it does not matter.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), replace_all(c.first_line, "{w}", w));
  }
}

// With TMPDIR a folder of its owner's alone, as a private temporary folder is, the sandbox is
// still made where the unprivileged user can reach it: the updater runs as that user instead of
// failing to start.
TEST(UpdaterSandbox, ReachableByTheUnprivilegedUserUnderAPrivateTmpdir) {
  // Needs root, both to run the updater as the unprivileged user and to make a folder that user
  // cannot enter.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the updater as another user";
  const kxtest::TempDir private_tmp("kx-private-tmp");  // only its owner may enter it
  ASSERT_EQ(fs::status(private_tmp.path()).permissions(), fs::perms::owner_all);
  kxtest::ScopedEnv env;
  env.set("TMPDIR", private_tmp.path().c_str());
  Sandbox sb;
  const Outcome run = run_updater(sb, {"--help"}, {.unprivileged = true});
  EXPECT_EQ(run.status, 0) << run.err;
  // The usage text reaching stderr shows that the unprivileged run started and could write its
  // output.
  EXPECT_NE(run.err.find("-source"), std::string::npos) << run.err;
}

// The usage text goes to stderr, with options in the order dest, service, source. The service line
// also names the default service.
TEST(UpdaterUsage, ListsOptionsAlphabeticallyWithServiceDefault) {
  Sandbox sb;
  Outcome run = run_updater(sb, {"--help"});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  auto dest = run.err.find("-dest");
  auto service = run.err.find("-service");
  auto source = run.err.find("-source");
  ASSERT_NE(dest, std::string::npos) << run.err;
  ASSERT_NE(service, std::string::npos) << run.err;
  ASSERT_NE(source, std::string::npos) << run.err;
  EXPECT_LT(dest, service);
  EXPECT_LT(service, source);

  // Each option's line runs from its name to the next newline, so the expected phrases must be on
  // the same line as the option.
  std::string dest_line = run.err.substr(dest, run.err.find('\n', dest) - dest);
  std::string service_line = run.err.substr(service, run.err.find('\n', service) - service);
  std::string source_line = run.err.substr(source, run.err.find('\n', source) - source);
  EXPECT_NE(dest_line.find("install path (default: beside this updater)"), std::string::npos);
  EXPECT_NE(service_line.find("Windows service name"), std::string::npos);
  EXPECT_NE(service_line.find("DizuzevOdoze"), std::string::npos);
  EXPECT_NE(source_line.find("new kx-agent.exe path"), std::string::npos);
}

// Measured from the modification time of the file that sc touches when it stops the service, to
// the agent's modification time. The renames keep the copy's own time, so the difference is how
// long the updater waited before writing.
TEST(UpdaterCopy, WaitsTwoSecondsAfterStopBeforeCopying) {
  Sandbox sb;
  installed(sb);
  Outcome run = run_updater(sb,
                            {"--source", sb.at("new.exe").string(), "--dest", sb.at("agent/kx-agent.exe").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // The stand-in touched this as it ran "stop"; the rename keeps the copy's own time.
  auto stopped = fs::last_write_time(fs::path(sb.sc_log().string() + ".stop"));
  // Coarse file system clocks can shorten the gap a little, so 1900 ms is required rather than
  // 2000.
  auto copied = fs::last_write_time(sb.at("agent/kx-agent.exe"));
  // A little slack for the file system's coarse clock.
  EXPECT_GE(copied - stopped, std::chrono::milliseconds(1900));
}

TEST(UpdaterCopy, CopiesLargeSourceWhole) {
  Sandbox sb;
  installed(sb);
  std::string big;
  // Decimal counters, one per line, until at least 3 * 1024 * 1024 + 17 = 3145745 bytes. Every
  // line differs, so a copy that stopped early or repeated a chunk would not match.
  for (int i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += std::to_string(i) + '\n';
  sb.file("new.exe", big);
  Outcome run = run_updater(sb,
                            {"--source", sb.at("new.exe").string(), "--dest", sb.at("agent/kx-agent.exe").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(sb.read("agent/kx-agent.exe"), big);
}

}  // namespace
