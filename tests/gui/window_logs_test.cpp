// The LOGS tab: full and timed reads of a real file that grows, shrinks and vanishes, the
// filters, the timer chain, and overlapping reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gui/window/text_view_bounds.hpp"
#include "gui/window_support.hpp"
#include "support/x_display.hpp"

namespace {

using namespace std::chrono_literals;

using gui::ServerManagerWindow;

using kxtest::append_file;

bool reads_idle(ServerManagerWindow& w) { return !probe(w)._log_read_running && !probe(w)._log_read_pending; }

// Lets the reads asked for so far, and any they queued, finish and show.
void settle(ServerManagerWindow& w) {
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return reads_idle(w); }));
}

std::string view(ServerManagerWindow& w) { return kxtest::text_of(w, probe(w).log_text); }

// What the file chooser lists.
std::vector<std::string> listed(ServerManagerWindow& w) {
  return probe(w).root.call({probe(w)._log_combo, "cget", "-values"}).to_strings();
}

// Renders a snapshot with the folder's listing now, as after a poll.
void render_listing(ServerManagerWindow& w, const std::filesystem::path& logs) {
  probe(w)._snapshot.store(std::make_shared<const gui::Snapshot>(
      gui::Snapshot{.log_names = server_backend::list_log_files(logs), .at = gui::LocalDateTime::now()}));
  probe(w)._render_snapshot();
}

void show_and_wait(ServerManagerWindow& w) {
  w.show();
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return probe(w).root.call({"winfo", "ismapped", "."}).str() == "1"; }));
}

// Picks the listed entry at `at` as a click in the chooser's list does, and lets the read finish.
void choose(ServerManagerWindow& w, std::size_t at) {
  probe(w).root.call({probe(w)._log_combo, "current", std::to_string(at)});
  probe(w).root.call({"event", "generate", probe(w)._log_combo, "<<ComboboxSelected>>"});
  settle(w);
}

// Where two long texts part, with a little of each from there: a failure that printed both
// whole would bury the difference under hundreds of kilobytes.
std::string where_they_differ(const std::string& got, const std::string& want) {
  const std::size_t common = std::min(got.size(), want.size());
  const auto at = static_cast<std::size_t>(
      std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(common), want.begin()).first - got.begin());
  return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) + ", first difference at " +
         std::to_string(at) + ": got \"" + got.substr(at, 60) + "\", want \"" + want.substr(at, 60) + "\"";
}

class LogViewer : public ::testing::Test {
 protected:
  void SetUp() override {
    kxtest::write_file(log, "");
    window = std::make_unique<ServerManagerWindow>(gui::WindowOptions{.start_minimized = true});
  }
  ServerManagerWindow& w() { return *window; }

  // Keys go to the window with the input focus, which is one for the whole X server: on the
  // display other tests share, any of their windows may take it.
  kxtest::PrivateDisplay display;
  kxtest::WindowEnv env;
  std::filesystem::path log = env.logs / "kestrix.log";
  std::unique_ptr<ServerManagerWindow> window;
};

TEST_F(LogViewer, FullReadShowsTheFilteredTailLiterally) {
  const std::string lines =
      "2024-01-01 INFO kestrix: started\n"
      "2024-01-01 WARNING kestrix: disk [exit 3] low\n"
      "2024-01-01 ERROR kestrix: {unbalanced\n"
      "2024-01-01 DEBUG kestrix: $x and \\ and [list a b]\n"
      "2024-01-01 INFO kestrix: an error that is no ERROR line\n";
  append_file(log, lines);
  struct Case {
    const char* level;
    const char* search;
    std::string want;
  };
  const std::vector<Case> cases{
      {"ALL", "", lines},
      {"WARN", "", "2024-01-01 WARNING kestrix: disk [exit 3] low\n"},
      {"ERROR", "", "2024-01-01 ERROR kestrix: {unbalanced\n2024-01-01 INFO kestrix: an error that is no ERROR line\n"},
      {"ALL", "$X AND \\", "2024-01-01 DEBUG kestrix: $x and \\ and [list a b]\n"},
      {"DEBUG", "nothing like this", ""},
  };
  for (const auto& c : cases) {
    probe(w()).log_level_var->set(c.level);
    probe(w()).log_search_var->set(c.search);
    probe(w())._reset_log_tail();
    settle(w());
    EXPECT_EQ(view(w()), c.want) << c.level << " / " << c.search;
  }
}

TEST_F(LogViewer, TimedReadsFollowAFileThatGrowsShrinksAndVanishes) {
  append_file(log, "one\ntwo\n");
  probe(w())._reset_log_tail();
  settle(w());
  EXPECT_EQ(view(w()), "one\ntwo\n");

  // Nothing new: the view stays.
  probe(w())._read_log_async(false);
  settle(w());
  EXPECT_EQ(view(w()), "one\ntwo\n");

  append_file(log, "three [exit 3]\n");
  probe(w())._read_log_async(false);
  settle(w());
  EXPECT_EQ(view(w()), "one\ntwo\nthree [exit 3]\n");

  // Truncated below the offset: the file is read again from its tail, below the old text.
  kxtest::write_file(log, "fresh\n");
  probe(w())._read_log_async(false);
  settle(w());
  EXPECT_EQ(view(w()), "one\ntwo\nthree [exit 3]\nfresh\n");

  // Gone: the notice follows the old text once; the offset is then 0, so the next timed read
  // replaces everything with it.
  std::filesystem::remove(log);
  const std::string notice = "(file not found: " + log.string() + ")\n";
  probe(w())._read_log_async(false);
  settle(w());
  EXPECT_EQ(view(w()), "one\ntwo\nthree [exit 3]\nfresh\n" + notice);
  probe(w())._read_log_async(false);
  settle(w());
  EXPECT_EQ(view(w()), notice);

  // Back again: its tail replaces the notice.
  append_file(log, "reborn\n");
  probe(w())._read_log_async(false);
  settle(w());
  EXPECT_EQ(view(w()), "reborn\n");
}

// Appending past the view's bound drops the oldest lines; a view at the bound keeps them all.
TEST_F(LogViewer, AppendingKeepsAtMostTheBoundOfLinesDroppingTheOldest) {
  constexpr long long kMax = gui::detail::LOG_VIEW_MAX_LINES;
  long long written = 0;
  auto grow = [&](long long n) {
    std::string chunk;
    for (long long i = 0; i < n; ++i) chunk += "L" + std::to_string(written++) + "\n";
    append_file(log, chunk);
  };
  auto shown = [&] {
    const std::string v = view(w());
    return std::make_pair(std::count(v.begin(), v.end(), '\n'), v.substr(0, v.find('\n')));
  };
  grow(1);
  probe(w())._reset_log_tail();
  settle(w());
  struct Step {
    long long lines;       // appended to the file, then read by one timed read
    long long want_count;  // lines in the view afterwards
    std::string want_first;
  };
  // Each step stays below the most one read takes (262144 bytes).
  const std::vector<Step> steps{
      {30000, 30001, "L0"},
      {kMax - 30001, kMax, "L0"},  // exactly at the bound: nothing goes
      {1, kMax, "L1"},
      {25000, kMax, "L25001"},
  };
  for (const auto& s : steps) {
    grow(s.lines);
    probe(w())._read_log_async(false);
    settle(w());
    const auto [count, first] = shown();
    EXPECT_EQ(count, s.want_count) << "after L" << written - 1;
    EXPECT_EQ(first, s.want_first) << "after L" << written - 1;
  }
  const std::string v = view(w());
  const std::string newest = "\nL" + std::to_string(written - 1) + "\n";
  EXPECT_EQ(v.substr(v.size() - newest.size()), newest) << "the newest line is last";
}

// Appending also keeps the view within its bound of characters, dropping whole lines from the
// top: lines of a few thousand characters would otherwise fill memory long before the bound of
// lines is reached.
TEST_F(LogViewer, AppendingKeepsAtMostTheBoundOfCharactersDroppingWholeLines) {
  constexpr long long kMax = gui::detail::VIEW_MAX_CHARS;
  constexpr long long kWidth = 4000;  // characters of each long line, its line feed included
  static_assert(kMax % kWidth == 0 && kWidth - 1 <= static_cast<long long>(gui::detail::VIEW_MAX_LINE_CHARS));
  long long written = 0;
  auto long_line = [&] {
    std::string line = "L" + std::to_string(written++) + " ";
    line.resize(kWidth - 1, 'x');
    return line + "\n";
  };
  // Appends `n` long lines, then `extra`, with a timed read after every 60 lines, well below
  // the most one read takes (262144 bytes).
  auto grow = [&](long long n, const std::string& extra) {
    do {
      const long long now = std::min(n, 60LL);
      std::string chunk;
      for (long long i = 0; i < now; ++i) chunk += long_line();
      n -= now;
      if (n == 0) chunk += extra;
      append_file(log, chunk);
      probe(w())._read_log_async(false);
      settle(w());
    } while (n > 0);
  };
  grow(1, "");
  struct Step {
    long long lines;    // long lines appended to the file
    std::string extra;  // then this
    long long want_count;
    std::string want_first;
    long long want_chars;
  };
  const long long at_bound = kMax / kWidth;
  const std::vector<Step> steps{
      {at_bound - 41, "", at_bound - 40, "L0 ", kMax - 40 * kWidth},
      {40, "", at_bound, "L0 ", kMax},  // exactly at the bound: nothing goes
      {1, "", at_bound, "L1 ", kMax},
      {60, "", at_bound, "L61 ", kMax},
      // Six characters over: the whole oldest line goes, not its first six characters.
      {0, "short\n", at_bound, "L62 ", kMax - kWidth + 6},
  };
  for (const auto& s : steps) {
    grow(s.lines, s.extra);
    const std::string v = view(w());
    const std::string where = "after L" + std::to_string(written - 1) + " and \"" + s.extra + "\"";
    EXPECT_EQ(std::count(v.begin(), v.end(), '\n'), s.want_count) << where;
    EXPECT_EQ(v.substr(0, s.want_first.size()), s.want_first) << where;
    EXPECT_EQ(probe(w()).root.call({probe(w()).log_text, "count", "-chars", "1.0", "end-1c"}).to_wide(), s.want_chars)
        << where;
  }
  const std::string v = view(w());
  EXPECT_TRUE(v.ends_with("\nshort\n")) << "the newest line is last";
}

// A line of hundreds of kilobytes is shown cut to its first few thousand characters, by whole
// characters, with a note of how many were left out; the filter still looks at the whole line.
TEST_F(LogViewer, LongLinesAreShownCutButFilteredWhole) {
  constexpr std::size_t kMax = gui::detail::VIEW_MAX_LINE_CHARS;
  // The last shown character is a three-byte one, the words the filters look for lie far
  // beyond the cut: some 230 KB in all, so that a full read (at most 256 KB) takes all the file.
  std::string rest;
  for (int i = 0; i < 90000; ++i) rest += "é";
  rest += " WARNING needle ";
  rest += std::string(50000, 'x');
  const std::string long_line = std::string(kMax - 1, 'A') + "€" + rest;
  const std::string cut = std::string(kMax - 1, 'A') + "€… (140016 characters not shown)";
  std::string at_bound;  // as many characters as shown, three times as many bytes
  for (std::size_t i = 0; i < kMax; ++i) at_bound += "€";
  append_file(log, "first INFO line\n" + long_line + "\n" + at_bound + "\nlast needle-free line\n");

  struct Case {
    const char* level;
    const char* search;
    std::string want;
  };
  const std::vector<Case> cases{
      {"ALL", "", "first INFO line\n" + cut + "\n" + at_bound + "\nlast needle-free line\n"},
      {"ALL", "needle ", cut + "\n"},
      {"WARN", "", cut + "\n"},
      {"ALL", "€é", cut + "\n"},  // across the cut
      {"ALL", "€€€", at_bound + "\n"},
      {"ERROR", "", ""},
  };
  for (const auto& c : cases) {
    probe(w()).log_level_var->set(c.level);
    probe(w()).log_search_var->set(c.search);
    probe(w())._reset_log_tail();
    settle(w());
    const std::string got = view(w());
    EXPECT_TRUE(got == c.want) << c.level << " / " << c.search << ": " << where_they_differ(got, c.want);
  }

  // Appended by a timed read, a long line is cut alike.
  probe(w()).log_level_var->set("ALL");
  probe(w()).log_search_var->set("");
  probe(w())._reset_log_tail();
  settle(w());
  append_file(log, long_line + "\n");
  probe(w())._read_log_async(false);
  settle(w());
  const std::string got = view(w());
  EXPECT_TRUE(got == cases[0].want + cut + "\n") << where_they_differ(got, cases[0].want + cut + "\n");
}

TEST_F(LogViewer, ATimedReadFiltersOnlyTheNewTextWithTheNewSearch) {
  append_file(log, "alpha\nbeta\n");
  probe(w())._reset_log_tail();
  settle(w());
  probe(w()).log_search_var->set("gamma");  // typed, Return not pressed
  append_file(log, "gamma 1\ndelta\n");
  probe(w())._read_log_async(false);
  settle(w());
  EXPECT_EQ(view(w()), "alpha\nbeta\ngamma 1\n");
}

TEST_F(LogViewer, ChoosingAFileALevelOrPressingReturnReadsAgain) {
  append_file(log, "from kestrix.log ERROR\n");
  kxtest::write_file(env.logs / "startup.log", "from startup.log\n");
  show_and_wait(w());

  probe(w()).log_file_var->set("startup.log");
  probe(w()).root.call({"event", "generate", probe(w())._log_combo, "<<ComboboxSelected>>"});
  settle(w());
  EXPECT_EQ(view(w()), "from startup.log\n");

  probe(w()).log_file_var->set("kestrix.log");
  probe(w()).log_level_var->set("ERROR");
  probe(w()).root.call({"event", "generate", probe(w())._tab_logs + ".bar.level", "<<ComboboxSelected>>"});
  settle(w());
  EXPECT_EQ(view(w()), "from kestrix.log ERROR\n");

  probe(w()).root.call({probe(w())._nb, "select", probe(w())._tab_logs});
  const std::string entry = probe(w())._tab_logs + ".bar.search";
  probe(w()).root.call({"focus", "-force", entry});
  // Key events go to the focus window: wait until the entry has it.
  ASSERT_TRUE(kxtest::pump_until(w(), [&] { return probe(w()).root.call({"focus"}).str() == entry; }));
  probe(w()).log_search_var->set("no such text");
  probe(w()).root.call({"event", "generate", entry, "<Return>"});
  settle(w());
  EXPECT_EQ(view(w()), "");
}

TEST_F(LogViewer, TimerChainStartsStopsAndNeverDoubles) {
  append_file(log, "a\n");
  probe(w())._schedule_log_tail();
  const auto first = probe(w())._log_tail_job;
  ASSERT_TRUE(first.has_value());
  probe(w())._schedule_log_tail();  // the pending timer is replaced, not joined by a second
  ASSERT_TRUE(probe(w())._log_tail_job.has_value());
  EXPECT_NE(*probe(w())._log_tail_job, *first);
  EXPECT_FALSE(probe(w()).root.cancel(*first));

  // The chain re-arms itself and follows the file.
  settle(w());
  append_file(log, "b\n");
  EXPECT_TRUE(kxtest::pump_until(
      w(), [&] { return view(w()) == "a\nb\n"; }, 6s));
  EXPECT_TRUE(probe(w())._log_tail_job.has_value());

  probe(w()).root.call({probe(w())._tab_logs + ".bar.live", "invoke"});  // off
  EXPECT_FALSE(probe(w())._live_tail->get());
  EXPECT_FALSE(probe(w())._log_tail_job.has_value());
  settle(w());
  append_file(log, "c\n");
  kxtest::pump_for(w(), 2500ms);
  EXPECT_EQ(view(w()), "a\nb\n");
  probe(w())._schedule_log_tail();  // with the box off nothing is read or armed
  EXPECT_FALSE(probe(w())._log_tail_job.has_value());

  // Reload still reads in full while the tail is off.
  probe(w()).root.call({probe(w())._tab_logs + ".bar.reload", "invoke"});
  settle(w());
  EXPECT_EQ(view(w()), "a\nb\nc\n");
  EXPECT_FALSE(probe(w())._log_tail_job.has_value());
}

// A writer appends numbered lines while the UI thread fires timed and full reads at random;
// the view must always be a run of consecutive lines, each once, in order.
TEST_F(LogViewer, OverlappingReadsNeverRepeatOrReorderLines) {
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  // Each line is 64 bytes, so no line ever straddles a page of the file and a reader never
  // sees half of one.
  std::thread writer([&] {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    for (int i = 1; !stop; ++i) {
      char line[65];
      std::snprintf(line, sizeof line, "line %058d\n", i);
      if (::write(fd, line, 64) != 64) break;
      written = i;
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ::close(fd);
  });

  std::mt19937 rng(11);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    // Bursts, so that reads start while others still run.
    for (unsigned n = 1 + rng() % 3; n > 0; --n) {
      if (rng() % 7 == 0) probe(w())._reset_log_tail();
      else probe(w())._read_log_async(false);
    }
    kxtest::pump_for(w(), std::chrono::milliseconds(rng() % 4));
  }
  stop = true;
  writer.join();
  settle(w());
  probe(w())._read_log_async(false);
  settle(w());

  const std::string text = view(w());
  std::vector<int> numbers;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    numbers.push_back(std::stoi(text.substr(start + 5, end - start - 5)));
    start = end + 1;
  }
  ASSERT_FALSE(numbers.empty());
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "at line " << i << " of the view";
  }
  EXPECT_EQ(numbers.back(), written.load());
}

TEST_F(LogViewer, FileNamesWithTclSyntaxAreListedAndReadAsTheyAre) {
  const std::string odd = "[exit 3] {$x} \\.log";
  kxtest::write_file(env.logs / odd, "from the odd file\n");
  kxtest::write_file(env.logs / "kestrix.log", "");
  render_listing(w(), env.logs);
  EXPECT_EQ(listed(w()), (std::vector<std::string>{"kestrix.log", odd}));
  probe(w()).log_file_var->set(odd);
  probe(w())._reset_log_tail();
  settle(w());
  EXPECT_EQ(view(w()), "from the odd file\n");
}

// Tk shows a name that is no UTF-8 as if each bad byte were a Latin-1 character and hands it
// back as that character's UTF-8, which names no file: the chooser lists labels and the window
// keeps which file each stands for.
TEST_F(LogViewer, EveryListedFileOpensFollowsAndStaysChosenWhateverItsNameHolds) {
  const std::string bad = "\xef\xbf\xbd";  // U+FFFD, as the log view shows bytes that are no UTF-8
  struct Case {
    std::string name;
    std::string label;
  };
  const std::vector<Case> cases{
      {"caf\xe9.log", "caf" + bad + ".log"},  // Latin-1
      {"bad\xff\xfe.log", "bad" + bad + bad + ".log"},
      {"caf\xc3\xa9.log", "caf\xc3\xa9.log"},           // what Tk makes of the Latin-1 name
      {"caf\xfc.log", "caf" + bad + ".log (2)"},        // would show as the first
      {"line\nbreak.log", "line" + bad + "break.log"},  // Tk would draw the line feed as a box
      {"-dash.log", "-dash.log"},
  };
  kxtest::write_file(log, "from kestrix.log\n");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    kxtest::write_file(env.logs / cases[i].name, "line 1 of file " + std::to_string(i) + "\n");
  }
  show_and_wait(w());
  render_listing(w(), env.logs);
  const std::vector<std::string> names = server_backend::list_log_files(env.logs);
  const std::vector<std::string> values = listed(w());
  ASSERT_EQ(values.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string first = "line 1 of file " + std::to_string(i) + "\n";
    // Listed where the folder's order puts the name.
    const auto at = static_cast<std::size_t>(std::find(names.begin(), names.end(), c.name) - names.begin());
    ASSERT_LT(at, values.size()) << c.label;
    EXPECT_EQ(values[at], c.label);
    choose(w(), at);
    EXPECT_EQ(view(w()), first) << c.label;

    // The next poll lists the folder again: the choice stays and the tail goes on from its offset.
    render_listing(w(), env.logs);
    EXPECT_EQ(probe(w()).log_file_var->get(), c.label);
    append_file(env.logs / c.name, "line 2\n");
    probe(w())._read_log_async(false);
    settle(w());
    EXPECT_EQ(view(w()), first + "line 2\n") << c.label;
  }
}

// The choice is a file: when a name that showed alike goes, the chosen file's label changes and
// it stays chosen with its view; when the chosen file goes, its label may come to stand for
// another one, and the first listed file is read instead.
TEST_F(LogViewer, TheChoiceFollowsTheFileWhenLabelsMove) {
  const std::string label = "caf\xef\xbf\xbd.log";
  kxtest::write_file(log, "from kestrix.log\n");
  kxtest::write_file(env.logs / "caf\xe9.log", "from e9\n");
  kxtest::write_file(env.logs / "caf\xfc.log", "from fc\n");
  show_and_wait(w());
  render_listing(w(), env.logs);
  ASSERT_EQ(listed(w()), (std::vector<std::string>{"kestrix.log", label, label + " (2)"}));
  choose(w(), 2);
  EXPECT_EQ(view(w()), "from fc\n");

  probe(w())._replace_text(probe(w()).log_text, "marker");
  std::filesystem::remove(env.logs / "caf\xe9.log");
  render_listing(w(), env.logs);
  EXPECT_EQ(listed(w()), (std::vector<std::string>{"kestrix.log", label}));
  EXPECT_EQ(probe(w()).log_file_var->get(), label);
  kxtest::pump_for(w(), 300ms);
  EXPECT_EQ(view(w()), "marker") << "the same file is not read again";

  kxtest::write_file(env.logs / "caf\xe9.log", "from e9\n");
  render_listing(w(), env.logs);
  EXPECT_EQ(probe(w()).log_file_var->get(), label + " (2)");
  choose(w(), 1);
  EXPECT_EQ(view(w()), "from e9\n");

  std::filesystem::remove(env.logs / "caf\xe9.log");
  render_listing(w(), env.logs);
  EXPECT_EQ(probe(w()).log_file_var->get(), "kestrix.log");
  settle(w());
  EXPECT_EQ(view(w()), "from kestrix.log\n");
}

TEST_F(LogViewer, ResultsArrivingAfterDestroyAreDropped) {
  append_file(log, "late\n");
  probe(w())._reset_log_tail();
  w().destroy();
  // The read still runs and hands over, which the closing window drops; the window's end
  // waits for the thread's work, which uses it. The thread itself may take a moment longer to
  // leave the process once its work is done.
  window.reset();
  EXPECT_TRUE(kxtest::no_thread_named("mgr-logtail", 5s));
}

}  // namespace
