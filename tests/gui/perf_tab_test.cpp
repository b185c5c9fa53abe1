// The PERFORMANCE tab: how history samples and machine readings feed the rings, the cards, the
// "Server details" text, the update label, and the chart's items on the canvas.
//
// The tests call the renderer and the chart directly and look at the result before the event
// loop runs again, so the poll thread's own renders cannot slip in between.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "gui/window/app_window.hpp"
#include "gui/window_support.hpp"

namespace {

using gui::BoundedQueue;
using gui::ServerManagerWindow;
using gui::Snapshot;
using gui::TextMapping;
using ::testing::NanSensitiveDoubleEq;
using ::testing::Pointwise;

// A JSON text that fails to parse is recorded as a non-fatal test failure showing the text and the
// error, and the test goes on.
std::vector<json::Value> samples(const std::string& json_text) {
  auto parsed = json::parse(json_text);
  EXPECT_TRUE(parsed.ok) << json_text << ": " << parsed.error;
  return parsed.value.items();
}

// Copies the ring in queue order, which is oldest first: RingsKeepTheNewestValues expects the
// oldest kept value at the front.
std::vector<double> ring(const BoundedQueue<double>& q) { return {q.begin(), q.end()}; }

// Uses the same capacity as the window's rings, so tests can put in any values the window itself
// could hold.
BoundedQueue<double> ring_of(const std::vector<double>& values) {
  BoundedQueue<double> q(gui::detail::HISTORY_LEN);
  for (double v : values) q.push_back(v);
  return q;
}

// Starts from empty rings and an empty set of seen stamps, so the expected rings count only this
// test's renders; the seen stamps get twice the ring's capacity.
void clear_rings(ServerManagerWindow& w) {
  probe(w)._cpu_history = BoundedQueue<double>(gui::detail::HISTORY_LEN);
  probe(w)._mem_history = BoundedQueue<double>(gui::detail::HISTORY_LEN);
  probe(w)._seen_history_ts = BoundedQueue<json::Value>(2 * gui::detail::HISTORY_LEN);
}

// The default machine reading is CPU "7.5%" and memory "8.5"; the cases expect 7.5, so a percent
// sign is accepted in this reading, unlike in a history sample's CPU text. The fixed time keeps
// the update label predictable.
Snapshot snap_with(std::vector<json::Value> hist,
                   TextMapping sys = {{"cpu_percent", "7.5%"}, {"memory_percent", "8.5"}}) {
  Snapshot s;
  s.sys = std::move(sys);
  s.hist = std::move(hist);
  s.at = gui::LocalDateTime{2024, 5, 6, 7, 8, 9};
  return s;
}

struct HistoryCase {
  const char* name;
  // One Snapshot is rendered per entry, so cases with two entries test what is remembered between
  // renders.
  std::vector<std::string> renders;  // the "hist" JSON of each render, in order
  std::vector<double> cpu;
  std::vector<double> mem;
};

// gtest prints a parameter through this when a case fails, so only the case's name appears.
void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class HistoryFeed : public ::testing::TestWithParam<HistoryCase> {};

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

// The machine's reading in every case is CPU 7.5 and memory 8.5.
const HistoryCase kHistoryCases[] = {
    {"new samples in order, no machine reading",
     {R"([{"ts": 1, "cpu_percent": 10, "memory_percent": 20}, {"ts": 2, "cpu_percent": 11.5, "memory_percent": 21}])"},
     {10, 11.5},
     {20, 21}},
    {"the same list again adds one machine reading",
     {R"([{"ts": 1, "cpu_percent": 10, "memory_percent": 20}])",
      R"([{"ts": 1, "cpu_percent": 10, "memory_percent": 20}])"},
     {10, 7.5},
     {20, 8.5}},
    {"an empty history takes the machine reading", {"[]"}, {7.5}, {8.5}},
    {"a sample without a time stamp is taken every time",
     {R"([{"cpu_percent": 30}])", R"([{"ts": null, "cpu_percent": 31}])"},
     {30, 31},
     {}},
    {"a falsy ts is a time stamp: the second 0 is skipped",
     {R"([{"ts": 0, "cpu_percent": 40}, {"ts": 0, "time": "", "cpu_percent": 41}])"},
     {40},
     {}},
    {"timestamp before time before ts, numbers equal by value",
     {R"([{"timestamp": "", "time": 5, "ts": 9, "cpu_percent": 1}, {"ts": 5.0, "cpu_percent": 2}, {"ts": 9, "cpu_percent": 3}])"},
     {1, 3},
     {}},
    {"texts are time stamps by content",
     {R"([{"time": "12:00", "cpu_percent": 1}, {"time": "12:00", "cpu_percent": 2}, {"time": "12:01", "cpu_percent": 3}])"},
     {1, 3},
     {}},
    {"memory alone does not count as new: the machine reading follows",
     {R"([{"ts": 1, "memory_percent": 50}])"},
     {7.5},
     {50, 8.5}},
    {"a CPU text with a percent sign drops the whole sample, which still counts as seen",
     {R"([{"ts": 1, "cpu_percent": "12%", "memory_percent": 50}])",
      R"([{"ts": 1, "cpu_percent": 12, "memory_percent": 50}])"},
     {7.5, 7.5},
     {8.5, 8.5}},
    {"a bad memory value keeps the CPU value",
     {R"([{"ts": 1, "cpu_percent": 12, "memory_percent": "lots"}])"},
     {12},
     {}},
    {"texts, true and false convert; null, lists and objects do not",
     {R"([{"ts": 1, "cpu_percent": " 42.5 ", "memory_percent": true}, {"ts": 2, "cpu_percent": false, "memory_percent": "1e1"},
         {"ts": 3, "cpu_percent": null}, {"ts": 4, "cpu_percent": [1]}, {"ts": 5, "cpu_percent": {"v": 1}}])"},
     {42.5, 0},
     {1, 10}},
    {"elements that are not objects are skipped", {R"([1, "x", [2], null, {"ts": 1, "cpu_percent": 3}])"}, {3}, {}},
    {"numbers that are not finite are numbers: taken as they stand, with the memory value",
     {R"([{"ts": 1, "cpu_percent": Infinity, "memory_percent": 5}, {"ts": 2, "cpu_percent": 6, "memory_percent": NaN},
         {"ts": 3, "cpu_percent": -Infinity, "memory_percent": -Infinity}, {"ts": 4, "cpu_percent": 1e999}])"},
     {kInf, 6, -kInf, kInf},
     {5, kNaN, -kInf}},
    {"a CPU value of NaN is a new sample: no machine reading",
     {R"([{"ts": 1, "cpu_percent": NaN, "memory_percent": 5}])"},
     {kNaN},
     {5}},
    {"texts naming infinities are no numbers; decimal texts too large for a double are infinities",
     {R"([{"ts": 1, "cpu_percent": "-inf"}, {"ts": 2, "cpu_percent": "nan"}, {"ts": 3, "cpu_percent": "Infinity"},
         {"ts": 4, "cpu_percent": "1e999", "memory_percent": " -1e999 "}])"},
     {kInf},
     {-kInf}},
    {"integers too large for a double stay finite, above 100 or below 0",
     {R"([{"ts": 1, "cpu_percent": 1)" + std::string(400, '0') + R"(, "memory_percent": -1)" + std::string(400, '0') +
      "}]"},
     {kMax},
     {-kMax}},
    {"values outside 0..100 are kept as they are",
     {R"([{"ts": 1, "cpu_percent": -5, "memory_percent": 130}])"},
     {-5},
     {130}},
};

// The renders run on one window in order; its rings must then hold exactly the listed values, with
// no other readings mixed in.
TEST_P(HistoryFeed, RingsReceiveWhatTheSamplesGive) {
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  clear_rings(w);
  for (const auto& hist : GetParam().renders) probe(w)._render_perf(snap_with(samples(hist)));
  // NaN matches NaN here: a ring holds whatever number the sample gave.
  EXPECT_THAT(ring(probe(w)._cpu_history), Pointwise(NanSensitiveDoubleEq(), GetParam().cpu));
  EXPECT_THAT(ring(probe(w)._mem_history), Pointwise(NanSensitiveDoubleEq(), GetParam().mem));
}

// gtest allows only letters, digits and underscores in test names, so every other character
// becomes '_': "an empty history takes the machine reading" becomes
// "an_empty_history_takes_the_machine_reading".
INSTANTIATE_TEST_SUITE_P(PerfTab, HistoryFeed, ::testing::ValuesIn(kHistoryCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n;
});

// Stamps run from `from` to from+count-1, and each CPU value is its stamp modulo 100: (0, 2) gives
// [{"ts": 0, "cpu_percent": 0}, {"ts": 1, "cpu_percent": 1}].
std::string many_samples(int from, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += R"({"ts": )" + std::to_string(from + i) + R"(, "cpu_percent": )" + std::to_string((from + i) % 100) + "}";
  }
  return out + "]";
}

TEST(PerfTab, RingsKeepTheNewestValues) {
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  clear_rings(w);
  // Thirty minutes of history at once: only the newest 120 values stay.
  probe(w)._render_perf(snap_with(samples(many_samples(0, 130))));
  const auto cpu = ring(probe(w)._cpu_history);
  ASSERT_EQ(cpu.size(), 120u);
  EXPECT_EQ(cpu.front(), 10);
  EXPECT_EQ(cpu.back(), 29);  // stamp 129
}

TEST(PerfTab, SeenStampsAgeOutBeyondTwiceTheRing) {
  // The same list rendered twice: up to 240 stamps are remembered and the second render takes
  // only the machine reading; with more, the oldest were forgotten and count as new again,
  // which in turn pushes out the next ones, so the whole list is taken again.
  struct Case {
    int count;
    std::vector<double> second_render;
  };
  std::vector<double> last_of_250;
  for (int ts = 130; ts < 250; ++ts) last_of_250.push_back(ts % 100);
  // With 240 stamps the second render finds them all seen and adds only 7.5. With 250 the seen set
  // holds stamps 10 to 249, so stamp 0 is new and pushes out stamp 10, and so on through the whole
  // list; the ring then keeps stamps 130 to 249.
  const Case cases[] = {{240, {7.5}}, {250, last_of_250}};
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  for (const auto& c : cases) {
    clear_rings(w);
    const auto hist = samples(many_samples(0, c.count));
    probe(w)._render_perf(snap_with(hist));
    // Both counts fill the seen set to its bound of 240.
    EXPECT_EQ(probe(w)._seen_history_ts.size(), 240u);
    // Emptying only the CPU ring leaves the seen stamps in place, so the ring then shows what the
    // second render alone added.
    probe(w)._cpu_history = ring_of({});
    probe(w)._render_perf(snap_with(hist));
    EXPECT_EQ(ring(probe(w)._cpu_history), c.second_render) << c.count << " samples";
  }
}

std::string label_text(ServerManagerWindow& w, const std::string& label) {
  // Reads the label's current text through Tk's cget, exactly as it is displayed.
  return probe(w).root.call({label, "cget", "-text"}).str();
}

struct CardCase {
  const char* name;
  std::optional<TextMapping> sys;
  std::optional<TextMapping> proc;
  // value and sub-text of the cards cpu, mem, disk, proc
  std::vector<std::string> cards;
};

// Each case lists the value and sub-text of the cpu, mem, disk and proc cards in turn: eight
// labels.
TEST(PerfTab, CardsShowTheReadingsOrTheirDefaults) {
  const CardCase cases[] = {
      {"full readings",
       TextMapping{{"cpu_percent", "12.5%"},
                   {"memory", "41.0% used (9000 MB free)"},
                   {"memory_percent", "41.0"},
                   {"disk", "63.2% used (120 GB free)"},
                   {"disk_percent", "63.2"}},
       TextMapping{
           {"pid", "4242"}, {"cpu", "1.0%"}, {"memory", "88 MB RSS"}, {"threads", "17"}, {"uptime", "1h 2m 3s"}},
       {"12.5%", "", "41.0%", "41.0% used (9000 MB free)", "63.2%", "63.2% used (120 GB free)", "88 MB RSS",
        "PID 4242 · 17 threads · up 1h 2m 3s"}},
      {"readings failed",
       TextMapping{{"error", "no /proc"}},
       TextMapping{{"error", "access denied"}},
       {"—", "", "—%", "—", "—%", "", "not running", "access denied"}},
      {"no server process",
       std::nullopt,
       TextMapping{{"status", "Server process not found"}},
       {"—", "", "—%", "—", "—%", "", "not running", "Server process not found"}},
      {"a process record with only its PID",
       std::nullopt,
       TextMapping{{"pid", "7"}},
       {"—", "", "—%", "—", "—%", "", "—", "PID 7 · ? threads · up ?"}},
      {"nothing at all", std::nullopt, std::nullopt, {"—", "", "—%", "—", "—%", "", "not running", ""}},
  };
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  // One window renders every case in turn, so each render must set all eight labels; a text left
  // over from an earlier case would fail the check.
  for (const auto& c : cases) {
    Snapshot s;
    s.sys = c.sys;
    s.proc = c.proc;
    s.at = gui::LocalDateTime{2024, 1, 2, 3, 4, 5};
    probe(w)._render_perf(s);
    std::vector<std::string> shown;
    for (const char* key : {"cpu", "mem", "disk", "proc"}) {
      shown.push_back(label_text(w, probe(w)._perf_cards.at(key).first));
      shown.push_back(label_text(w, probe(w)._perf_cards.at(key).second));
    }
    EXPECT_EQ(shown, c.cards) << c.name;
  }
}

// The first reading has only an error, so both rings get 0. The second has an unreadable CPU text:
// the CPU ring gets nothing, while the memory ring still gets 33.3.
TEST(PerfTab, MachineReadingOfAFailedCycleIsZero) {
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  clear_rings(w);
  probe(w)._render_perf(snap_with({}, TextMapping{{"error", "no /proc"}}));
  probe(w)._render_perf(snap_with({}, TextMapping{{"cpu_percent", "bad%"}, {"memory_percent", "33.3"}}));
  EXPECT_EQ(ring(probe(w)._cpu_history), (std::vector<double>{0}));
  EXPECT_EQ(ring(probe(w)._mem_history), (std::vector<double>{0, 33.3}));
}

// Only some system-info keys are shown, in a fixed order (uptime_seconds, platform,
// memory_percent); hostname is given but never shown.
TEST(PerfTab, ServerDetailsAndUpdateLabel) {
  struct Case {
    const char* name;
    std::optional<TextMapping> api;
    std::optional<TextMapping> info;
    std::string text;
  };
  const Case cases[] = {
      {"both sections", TextMapping{{"source", "server API"}, {"cpu", "3.1"}, {"workers", "[1, 2]"}},
       TextMapping{{"hostname", "box"}, {"memory_percent", "40"}, {"platform", "linux"}, {"uptime_seconds", "99"}},
       "=== Server API (/api/performance/status) ===\n  source: server API\n  cpu: 3.1\n  workers: [1, 2]\n\n"
       "=== Server API (/api/system-info) ===\n  uptime_seconds: 99\n  platform: linux\n  memory_percent: 40"},
      {"a failed request", TextMapping{{"api", "unavailable"}}, std::nullopt,
       "=== Server API (/api/performance/status) ===\n  api: unavailable"},
      {"system info alone starts with an empty line, heading even without known keys", TextMapping{},
       TextMapping{{"hostname", "box"}}, "\n=== Server API (/api/system-info) ==="},
      {"nothing from the server", std::nullopt, TextMapping{},
       "Server API metrics unavailable (server not responding)."},
  };
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  for (const auto& c : cases) {
    // Seeding an operator text shows that each render replaces the whole details text.
    probe(w)._replace_text(probe(w).perf_text, "typed by the operator");
    Snapshot s;
    s.api = c.api;
    s.info = c.info;
    s.at = gui::LocalDateTime{2024, 12, 31, 23, 5, 9};
    probe(w)._render_perf(s);
    EXPECT_EQ(kxtest::text_of(w, probe(w).perf_text), c.text) << c.name;
    // The label shows the snapshot's time, 23:05:09, in every case, even when the server gave
    // nothing.
    EXPECT_EQ(label_text(w, probe(w)._perf_updated), "Updated 23:05:09") << c.name;
  }
}

// ---- the chart ---------------------------------------------------------------------------

struct Item {
  std::string type;
  std::vector<double> coords;
  std::string fill, text, anchor, font, width, smooth, outline;
};

// Tk's "find all" lists items in stacking order, lowest first, so the indexes follow the order in
// which the chart draws. Only the options that make sense for each item type are read.
std::vector<Item> canvas_items(ServerManagerWindow& w) {
  std::vector<Item> out;
  auto& tk = probe(w).root;
  for (const auto& id : tk.call({probe(w).perf_canvas, "find", "all"}).to_strings()) {
    Item it;
    it.type = tk.call({probe(w).perf_canvas, "type", id}).str();
    for (const auto& c : tk.call({probe(w).perf_canvas, "coords", id}).to_list()) it.coords.push_back(c.to_double());
    auto opt = [&](const char* o) { return tk.call({probe(w).perf_canvas, "itemcget", id, o}).str(); };
    it.fill = opt("-fill");
    if (it.type == "text") {
      it.text = opt("-text");
      it.anchor = opt("-anchor");
      it.font = opt("-font");
    }
    if (it.type == "line") {
      it.width = opt("-width");
      it.smooth = opt("-smooth");
    }
    if (it.type == "rectangle") it.outline = opt("-outline");
    out.push_back(it);
  }
  return out;
}

// The counts must match before any coordinate is compared; each coordinate then has a tolerance of
// 1e-6 to allow for the plot's fractions.
void expect_points(const Item& line, const std::vector<double>& xy, const std::string& what) {
  ASSERT_EQ(line.coords.size(), xy.size()) << what;
  for (std::size_t i = 0; i < xy.size(); ++i) EXPECT_NEAR(line.coords[i], xy[i], 1e-6) << what << " coordinate " << i;
}

// Grid, labels and legend for a canvas of w by h pixels; returns the items after them.
void expect_frame(const std::vector<Item>& items, double w, double h, std::size_t series_lines) {
  const double plot_h = h - 32;
  ASSERT_EQ(items.size(), 10 + series_lines + 4);
  const int pcts[] = {0, 25, 50, 75, 100};
  for (int i = 0; i < 5; ++i) {
    // For h = 120 the plot is 88 high, so 0, 25, 50, 75 and 100 fall at y 98, 76, 54, 32 and 10.
    const double y = 10 + plot_h - pcts[i] / 100.0 * plot_h;
    const Item& grid = items[2 * i];
    const Item& label = items[2 * i + 1];
    EXPECT_EQ(grid.type, "line");
    expect_points(grid, {42, y, w - 12, y}, "grid line " + std::to_string(pcts[i]));
    EXPECT_EQ(grid.fill, gui::GRID);
    EXPECT_EQ(grid.width, "1.0");
    EXPECT_EQ(label.type, "text");
    expect_points(label, {36, y}, "grid label");
    EXPECT_EQ(label.text, std::to_string(pcts[i]));
    EXPECT_EQ(label.anchor, "e");
    EXPECT_EQ(label.fill, "#8899aa");
    EXPECT_EQ(label.font, "{Liberation Sans} 8");
  }
  const std::size_t l = 10 + series_lines;
  EXPECT_EQ(items[l].type, "rectangle");
  // Each swatch is a 10 by 8 box from h - 14 to h - 6, with its legend text 4 pixels to its right
  // at h - 10.
  expect_points(items[l], {42, h - 14, 52, h - 6}, "CPU swatch");
  EXPECT_EQ(items[l].fill, gui::ACCENT_CPU);
  EXPECT_EQ(items[l].outline, "");
  EXPECT_EQ(items[l + 1].text, "CPU %");
  expect_points(items[l + 1], {56, h - 10}, "CPU legend");
  EXPECT_EQ(items[l + 1].anchor, "w");
  EXPECT_EQ(items[l + 1].fill, gui::FG);
  EXPECT_EQ(items[l + 1].font, "{Liberation Sans} 8");
  EXPECT_EQ(items[l + 2].type, "rectangle");
  expect_points(items[l + 2], {112, h - 14, 122, h - 6}, "memory swatch");
  EXPECT_EQ(items[l + 2].fill, gui::ACCENT_MEM);
  EXPECT_EQ(items[l + 2].outline, "");
  EXPECT_EQ(items[l + 3].text, "Memory %");
  expect_points(items[l + 3], {126, h - 10}, "memory legend");
  EXPECT_EQ(items[l + 3].anchor, "w");
  EXPECT_EQ(items[l + 3].fill, gui::FG);
}

TEST(PerfChart, SeriesGeometryOnTheSmallestChart) {
  // The canvas is not laid out before the event loop runs: the chart is drawn for 300 x 120,
  // so the plot is 246 x 88 with its bottom at y 98.
  struct Case {
    const char* name;
    std::vector<double> cpu, mem;
    std::vector<std::vector<double>> lines;  // expected series lines, CPU first
    std::vector<std::string> colours;
  };
  // Points are spread evenly over the 246 pixels. Three CPU values stand 123 apart at x 42, 165
  // and 288, and -5 and 130 are clamped to y 98 and 10. Five memory values stand 61.5 apart. In
  // the gaps case, nine CPU values stand 30.75 apart: the NaN at index 1 and the infinities at 4
  // and 6 leave pieces at indexes 0, 2 to 3, 5 and 7 to 8, and only the two-point pieces are
  // drawn.
  const Case cases[] = {
      {"clamped to the 0 and 100 lines; a single value draws nothing",
       {-5, 50, 130},
       {40},
       {{42, 98, 165, 54, 288, 10}},
       {gui::ACCENT_CPU}},
      {"rings of different lengths each span the plot",
       {0, 100},
       {25, 50, 75, 100, 0},
       {{42, 98, 288, 10}, {42, 76, 103.5, 54, 165, 32, 226.5, 10, 288, 98}},
       {gui::ACCENT_CPU, gui::ACCENT_MEM}},
      {"empty rings draw grid and legend only", {}, {}, {}, {}},
      {"only memory", {}, {10, 20}, {{42, 89.2, 288, 80.4}}, {gui::ACCENT_MEM}},
      {"values that are not finite are gaps that keep their place; a piece of one point draws nothing",
       {50, kNaN, 0, 100, kInf, 50, -kInf, 25, 75},
       {kNaN, 20, 40},
       {{103.5, 98, 134.25, 10}, {257.25, 76, 288, 32}, {165, 80.4, 288, 62.8}},
       {gui::ACCENT_CPU, gui::ACCENT_CPU, gui::ACCENT_MEM}},
      {"a ring of nothing but gaps draws nothing", {kNaN, kInf}, {-kInf, kNaN, kNaN}, {}, {}},
  };
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  // The canvas still reports less than 300 wide here, so the chart falls back to its smallest size
  // of 300 x 120.
  ASSERT_LT(probe(w).root.call({"winfo", "width", probe(w).perf_canvas}).to_int(), 300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe(w)._cpu_history = ring_of(c.cpu);
    probe(w)._mem_history = ring_of(c.mem);
    probe(w)._redraw_chart();
    const auto items = canvas_items(w);
    expect_frame(items, 300, 120, c.lines.size());
    // An ASSERT inside expect_frame returns only from that helper, so the bound on items keeps a
    // wrong item count from indexing past the end.
    for (std::size_t i = 0; i < c.lines.size() && 10 + i < items.size(); ++i) {
      const Item& line = items[10 + i];
      EXPECT_EQ(line.type, "line");
      expect_points(line, c.lines[i], "series");
      EXPECT_EQ(line.fill, c.colours[i]);
      EXPECT_EQ(line.width, "2.0");
      EXPECT_EQ(line.smooth, "true");
    }
  }
}

// Samples whose values are not finite reach the rings; the canvas is never given a coordinate
// that is not finite, and the chart shows a gap where they stand.
TEST(PerfChart, SamplesThatAreNotFiniteAreGapsInTheLines) {
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  clear_rings(w);
  // The six samples stand 49.2 apart at x 42, 91.2, 140.4, 189.6, 238.8 and 288. CPU values 0,
  // Infinity, 50, 100, NaN, 25 leave one two-point piece at indexes 2 to 3; memory values 100,
  // NaN, 25, -Infinity, 50, 75 leave one at indexes 4 to 5.
  probe(w)._render_perf(snap_with(samples(
      R"([{"ts": 1, "cpu_percent": 0, "memory_percent": 100}, {"ts": 2, "cpu_percent": Infinity, "memory_percent": NaN},
          {"ts": 3, "cpu_percent": 50, "memory_percent": 25}, {"ts": 4, "cpu_percent": 100, "memory_percent": -Infinity},
          {"ts": 5, "cpu_percent": NaN, "memory_percent": 50}, {"ts": 6, "cpu_percent": 25, "memory_percent": 75}])")));
  const auto items = canvas_items(w);
  for (const Item& it : items) {
    for (double v : it.coords) EXPECT_TRUE(std::isfinite(v)) << it.type << " item with coordinate " << v;
  }
  // On 300 x 120 the six samples stand 49.2 pixels apart; each series keeps one piece of two.
  expect_frame(items, 300, 120, 2);
  // Ten grid items, two series pieces and four legend items.
  ASSERT_EQ(items.size(), 16u);
  expect_points(items[10], {140.4, 54, 189.6, 10}, "CPU piece");
  EXPECT_EQ(items[10].fill, gui::ACCENT_CPU);
  expect_points(items[11], {238.8, 54, 288, 32}, "memory piece");
  EXPECT_EQ(items[11].fill, gui::ACCENT_MEM);
}

TEST(PerfChart, FollowsTheCanvasSizeAndRedrawsOnResize) {
  kxtest::WindowEnv env;
  ServerManagerWindow w;
  // The performance tab is selected so its canvas is shown and gets a real size from the geometry
  // set below.
  probe(w).root.call({probe(w)._nb, "select", probe(w)._tab_perf});
  auto width = [&] { return probe(w).root.call({"winfo", "width", probe(w).perf_canvas}).to_int(); };
  auto first_grid_line = [&] { return canvas_items(w).at(0).coords; };

  probe(w).root.call({"wm", "geometry", ".", "900x640"});
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return width() > 300 && !canvas_items(w).empty(); }));
  const int before = width();
  const int h = probe(w).root.call({"winfo", "height", probe(w).perf_canvas}).to_int();
  // At 640 pixels of window height the canvas is 170 high, so the plot is 138 high and its bottom
  // is at y 148.
  EXPECT_EQ(h, 170);
  probe(w)._cpu_history = ring_of({0, 100});
  probe(w)._mem_history = ring_of({});
  probe(w)._redraw_chart();
  const auto items = canvas_items(w);
  expect_frame(items, before, h, 1);
  // CPU 0 falls on the bottom at y 148 and CPU 100 on the top at y 10, across the full plot width.
  expect_points(items.at(10), {42, 148, before - 12.0, 10}, "CPU series");

  // A wider window: the <Configure> binding redraws at the new width without being asked.
  probe(w).root.call({"wm", "geometry", ".", "1200x640"});
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return width() > before; }));
  // The first grid line's third coordinate is its right end, which must follow the new width less
  // 12 pixels.
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return first_grid_line().at(2) == width() - 12.0; }))
      << "grid line ends at " << first_grid_line().at(2) << " on a canvas " << width() << " wide";
}

}  // namespace
