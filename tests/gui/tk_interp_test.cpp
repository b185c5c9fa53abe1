// Loading the toolkit, commands built from words, and the script library folders.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/tk/tk.hpp"
#include "gui/tk_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using gui::tk::Interp;
using gui::tk::Obj;
using gui::tk::TclError;

namespace {

// Constructing an Interp is expected to bring up Tk on the x11 windowing system with a root
// window; the button checks that the ttk themed widgets are loaded too, since its class is TButton
// and it becomes the root's only child.
TEST(TkInterp, LoadsTkWithThemedWidgets) {
  Interp interp;
  EXPECT_EQ(interp.call({"tk", "windowingsystem"}).str(), "x11");
  EXPECT_TRUE(interp.call({"winfo", "exists", "."}).to_bool());
  EXPECT_TRUE(interp.root_exists());
  interp.call({"ttk::button", ".b", "-text", "Refresh"});
  EXPECT_EQ(interp.call({"winfo", "class", ".b"}).str(), "TButton");
  EXPECT_EQ(interp.call({"winfo", "children", "."}).to_strings(), std::vector<std::string>{".b"});
}

TEST(TkInterp, FailedCommandThrowsTclErrorWithTclsMessage) {
  Interp interp;
  try {
    // The unknown option makes Tk fail; the call must throw TclError whose message carries Tcl's
    // text naming the option, and returning normally reaches FAIL.
    interp.call({"ttk::label", ".l", "-no-such-option", "x"});
    FAIL() << "no error";
  } catch (const TclError& e) {
    EXPECT_NE(std::string(e.what()).find("-no-such-option"), std::string::npos) << e.what();
  }
  // The interpreter goes on working after the failure.
  EXPECT_EQ(interp.call({"string", "length", "abc"}).to_int(), 3);
}

// Texts that would run or break a script if they were spliced into one.
const std::vector<std::string> kHostileTexts = {
    "[exit 3]",
    "[set ::kx_ran 1]",
    "$::kx_ran",
    "{",
    "}",
    "a {b",
    "\\",
    "ends with \\",
    "\"quoted\"",
    "; exit 4",
    "line 1\nline 2\n",
    "\ttab and  spaces ",
    "",
    "#comment",
    "%W %d",
    std::string("nul\0byte", 8),
    "Grüße — 漢字 🦅",
};

// Each text goes out and comes back through three routes (label option, text contents, window
// title) and must return byte for byte, which holds only if call passes every word as its own
// value instead of splicing it into script source.
TEST(TkInterp, HostileTextsStayLiteralInWidgetsAndLists) {
  Interp interp;
  interp.call({"ttk::label", ".l"});
  interp.call({"text", ".t"});
  for (const auto& s : kHostileTexts) {
    SCOPED_TRACE(s);
    interp.call({".l", "configure", "-text", s});
    EXPECT_EQ(interp.call({".l", "cget", "-text"}).str(), s);

    // Clearing first leaves only this text in the widget; "end-1c" leaves out the newline a Tk
    // text widget always keeps at its end.
    interp.call({".t", "delete", "1.0", "end"});
    interp.call({".t", "insert", "end", s});
    EXPECT_EQ(interp.call({".t", "get", "1.0", "end-1c"}).str(), s);

    interp.call({"wm", "title", ".", s});
    EXPECT_EQ(interp.call({"wm", "title", "."}).str(), s);
  }
  // All at once as one list option, as a combobox's values.
  interp.call({"ttk::combobox", ".c", "-values", kHostileTexts});
  // The whole vector goes in as one list word, and to_strings must give back all 17 elements, the
  // empty string and the embedded NUL included.
  EXPECT_EQ(interp.call({".c", "cget", "-values"}).to_strings(), kHostileTexts);

  // Had any text been run as script, "[set ::kx_ran 1]" would have created this variable.
  EXPECT_FALSE(interp.call({"info", "exists", "::kx_ran"}).to_bool());
}

TEST(TkInterp, NumbersAndListsConvert) {
  Interp interp;
  EXPECT_EQ(interp.call({"expr", "6*7"}).to_int(), 42);
  // 2**40 is 1099511627776, too large for a 32-bit int, so to_wide is the conversion used.
  EXPECT_EQ(interp.call({"expr", "2**40"}).to_wide(), 1LL << 40);
  // expr joins its words with spaces, so the double 1.5, "+" and the int 1 form "1.5 + 1", which
  // gives 2.5.
  EXPECT_DOUBLE_EQ(interp.call({"expr", Obj(1.5), "+", 1}).to_double(), 2.5);
  // Text that does not parse as the wanted type throws TclError instead of yielding a default.
  EXPECT_THROW(Obj("12a").to_int(), TclError);
  EXPECT_THROW(Obj("maybe").to_bool(), TclError);
  EXPECT_THROW(Obj("{unbalanced").to_list(), TclError);
  // The inner vector becomes a single element, so nested has two items and the second splits back
  // into "x" and "y z".
  const auto nested = Obj::list({"a b", Obj(std::vector<std::string>{"x", "y z"})});
  const auto items = nested.to_list();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].str(), "a b");
  EXPECT_EQ(items[1].to_strings(), (std::vector<std::string>{"x", "y z"}));
}

// Tk can be brought up only once per process in practice, so each case runs in a fresh child.
struct DisplayCase {
  const char* name;
  const char* display;  // null: DISPLAY unset
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class TkMissingDisplay : public testing::TestWithParam<DisplayCase> {};

TEST_P(TkMissingDisplay, RaisesTheMissingComponentFailure) {
  // The threadsafe style runs the child as a fresh run of the test binary, so Tk has not been
  // loaded in it before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DisplayCase c = GetParam();
  // Exit codes tell the outcomes apart: 0 when construction throws MissingComponentError, 2 for
  // any other exception, 1 when construction succeeds; stderr must also match the pattern.
  EXPECT_EXIT(
      {
        if (c.display) {
          ::setenv("DISPLAY", c.display, 1);
        } else {
          ::unsetenv("DISPLAY");
        }
        try {
          Interp interp;
        } catch (const gui::MissingComponentError& e) {
          std::fprintf(stderr, "missing component: %s\n", e.what());
          // _exit skips the normal flushing of stdio streams.
          std::fflush(stderr);
          ::_exit(0);
        } catch (...) {
          ::_exit(2);
        }
        ::_exit(1);
      },
      testing::ExitedWithCode(0), "missing component: Tk .*display");
}

INSTANTIATE_TEST_SUITE_P(Cases, TkMissingDisplay,
                         testing::Values(DisplayCase{"unset", nullptr}, DisplayCase{"no_server", ":4093"}),
                         [](const auto& info) { return std::string(info.param.name); });

class ScriptLibraries : public testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own: inside a PID namespace every test process is PID 1, so a name made
    // from the PID would be shared by tests running side by side.
    dir = tmp.path();
    // Preset values show whether point_script_libraries overwrote a variable; vars puts them back
    // when the test ends.
    vars.set("TCL_LIBRARY", "/preset/tcl");
    vars.set("TK_LIBRARY", "/preset/tk");
  }
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    // An unset variable reads as "(unset)", so a failed comparison shows it plainly.
    return v ? v : "(unset)";
  }
  kxtest::TempDir tmp{"kx-tklib"};
  // What the test and point_script_libraries set is put back before `tmp` goes.
  kxtest::ScopedEnv vars;
  fs::path dir;
};

TEST_F(ScriptLibraries, PointsOnlyAtFoldersThatExist) {
  struct Case {
    bool tcl, tk;
  };
  // Every round removes both folders and resets both variables, so none of the four combinations
  // sees what the one before it left.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "tcl " << c.tcl << " tk " << c.tk);
    fs::remove_all(dir / "tcl");
    fs::remove_all(dir / "tk");
    if (c.tcl) fs::create_directory(dir / "tcl");
    if (c.tk) fs::create_directory(dir / "tk");
    vars.set("TCL_LIBRARY", "/preset/tcl");
    vars.set("TK_LIBRARY", "/preset/tk");
    gui::tk::point_script_libraries(dir);
    // A variable is pointed at its folder under dir only when that folder exists; otherwise the
    // preset value stays.
    EXPECT_EQ(env("TCL_LIBRARY"), c.tcl ? (dir / "tcl").string() : "/preset/tcl");
    EXPECT_EQ(env("TK_LIBRARY"), c.tk ? (dir / "tk").string() : "/preset/tk");
  }
}

// The folders exist but hold no scripts, yet the libraries Tcl and Tk report must still contain
// init.tcl and tk.tcl.
TEST_F(ScriptLibraries, FoldersWithoutScriptsStillLoadTheInstalledOnes) {
  fs::create_directory(dir / "tcl");
  fs::create_directory(dir / "tk");
  gui::tk::point_script_libraries(dir);
  Interp interp;
  EXPECT_TRUE(fs::exists(fs::path(interp.call({"info", "library"}).str()) / "init.tcl"));
  EXPECT_TRUE(fs::exists(fs::path(interp.call({"set", "::tk_library"}).str()) / "tk.tcl"));
}

}  // namespace
