// The PERFORMANCE tab: sample rings fed by the server's history (or the machine's own reading),
// the four cards, "Server details", the update time and the CPU / memory chart.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/decimal.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "gui/window/app_window.hpp"
#include "gui/window/text_view_bounds.hpp"

namespace gui {

namespace {

// Chart margins in canvas pixels.
constexpr double CHART_LEFT = 42;
constexpr double CHART_RIGHT = 12;
constexpr double CHART_TOP = 10;
constexpr double CHART_BOTTOM = 22;
constexpr const char* GRID_LABEL = "#8899aa";

const std::string* find(const TextMapping& m, std::string_view key) {
  for (const auto& [k, v] : m) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string get_or(const TextMapping& m, std::string_view key, std::string_view fallback) {
  const std::string* v = find(m, key);
  return v ? *v : std::string(fallback);
}

// A text holding one decimal number, ASCII blanks around it allowed; one too large for a double
// is an infinity of its sign.
std::optional<double> parse_decimal(std::string_view s) {
  return text::parse_decimal(s, {text::DecimalOptions::Blanks::ascii, text::DecimalOptions::TooLarge::infinity});
}

// A sample's value as a percentage: a number as it stands (NaN and the infinities included; the
// chart leaves a gap for them), true/false as 1/0, or a decimal text. Anything else does not
// convert.
std::optional<double> to_number(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Number: {
      const double d = v.as_double();
      // An integer too large for a double is still a finite number, far above 100: it lies on
      // the top (or bottom) line like any other, not in a gap.
      if (std::isinf(d) && v.is_integer_literal()) return std::copysign(std::numeric_limits<double>::max(), d);
      return d;
    }
    case json::Value::Type::Bool: return v.as_bool() ? 1.0 : 0.0;
    case json::Value::Type::String: return parse_decimal(v.text());
    default: return std::nullopt;
  }
}

// The sample's time stamp: the first truthy of "timestamp", "time" and "ts", else "ts" itself
// unless it is missing or null.
std::optional<json::Value> time_stamp_of(const json::Value& sample) {
  for (const char* key : {"timestamp", "time", "ts"}) {
    const json::Value* v = sample.find(key);
    if (v && !v->is_empty()) return *v;
  }
  const json::Value* ts = sample.find("ts");
  if (!ts || ts->is_null()) return std::nullopt;
  return *ts;
}

}  // namespace

void ServerManagerWindow::_render_perf(const Snapshot& snap) {
  static const TextMapping none;
  const TextMapping& sys = snap.sys ? *snap.sys : none;
  const TextMapping& proc = snap.proc ? *snap.proc : none;
  const TextMapping& api = snap.api ? *snap.api : none;
  const TextMapping& info = snap.info ? *snap.info : none;
  static const std::vector<json::Value> no_samples;
  const std::vector<json::Value>& hist = snap.hist ? *snap.hist : no_samples;

  // History samples, told apart by their time stamps since the poll worker carries the same
  // list forward between fetches.
  bool added = false;
  for (const json::Value& sample : hist) {
    if (!sample.is_object()) continue;
    const std::optional<json::Value> ts = time_stamp_of(sample);
    if (ts) {
      const bool seen = std::any_of(_seen_history_ts.begin(), _seen_history_ts.end(),
                                    [&](const json::Value& s) { return json::same_value(s, *ts); });
      if (seen) continue;
      _seen_history_ts.push_back(*ts);
    }
    if (const json::Value* cpu = sample.find("cpu_percent")) {
      const auto v = to_number(*cpu);
      if (!v) continue;  // the element's memory value goes with it
      _cpu_history.push_back(*v);
      added = true;
    }
    if (const json::Value* mem = sample.find("memory_percent")) {
      if (const auto v = to_number(*mem)) _mem_history.push_back(*v);
    }
  }

  // No new CPU sample from the server: the machine's own reading keeps the chart moving.
  if (!added) {
    std::string cpu = get_or(sys, "cpu_percent", "0");
    std::erase(cpu, '%');
    if (const auto v = parse_decimal(cpu)) _cpu_history.push_back(*v);
    if (const auto v = parse_decimal(get_or(sys, "memory_percent", "0"))) _mem_history.push_back(*v);
  }

  auto card = [this](const char* key, const std::string& value, const std::string& sub) {
    const auto& [value_label, sub_label] = _perf_cards.at(key);
    _set_label_text(value_label, value);
    _set_label_text(sub_label, sub);
  };
  card("cpu", get_or(sys, "cpu_percent", "—"), "");
  card("mem", get_or(sys, "memory_percent", "—") + "%", get_or(sys, "memory", "—"));
  card("disk", get_or(sys, "disk_percent", "—") + "%", get_or(sys, "disk", ""));
  if (const std::string* pid = find(proc, "pid")) {
    card("proc", get_or(proc, "memory", "—"),
         "PID " + *pid + " · " + get_or(proc, "threads", "?") + " threads · up " + get_or(proc, "uptime", "?"));
  } else {
    const std::string* why = find(proc, "status");
    if (!why) why = find(proc, "error");
    card("proc", "not running", why ? *why : "");
  }

  _redraw_chart();

  std::vector<std::string> lines;
  if (!api.empty()) {
    lines.push_back("=== Server API (/api/performance/status) ===");
    for (const auto& [k, v] : api) lines.push_back("  " + k + ": " + v);
  }
  if (!info.empty()) {
    lines.push_back("");
    lines.push_back("=== Server API (/api/system-info) ===");
    for (const char* key : {"uptime_seconds", "platform", "websocket_clients", "cpu_percent", "memory_percent"}) {
      if (const std::string* v = find(info, key)) lines.push_back(std::string("  ") + key + ": " + *v);
    }
  }
  if (lines.empty()) lines.push_back("Server API metrics unavailable (server not responding).");
  _replace_text(perf_text, bounded_view_text(text::join(lines, "\n"), ShownEnd::first));

  if (snap.at) _set_label_text(_perf_updated, "Updated " + snap.at->hms());
}

void ServerManagerWindow::_redraw_chart() {
  const std::string& c = perf_canvas;
  root.call({c, "delete", "all"});

  const double w = std::max(300, root.call({"winfo", "width", c}).to_int());
  const double h = std::max(120, root.call({"winfo", "height", c}).to_int());
  const double left = CHART_LEFT, top = CHART_TOP;
  const double plot_w = w - CHART_LEFT - CHART_RIGHT;
  const double plot_h = h - CHART_TOP - CHART_BOTTOM;
  const tk::Obj label_font = tk::Obj::list({_fonts.ui.family(), 8});

  for (int pct : {0, 25, 50, 75, 100}) {
    const double y = top + plot_h - pct / 100.0 * plot_h;
    root.call({c, "create", "line", left, y, w - CHART_RIGHT, y, "-fill", GRID});
    root.call({c, "create", "text", left - 6, y, "-text", std::to_string(pct), "-anchor", "e", "-fill", GRID_LABEL,
               "-font", label_font});
  }

  // A value that is not finite keeps its place along x but is left out as a gap: the line is
  // drawn in pieces between such values, and a piece of a single point draws nothing.
  auto draw = [&](const BoundedQueue<double>& series, const char* color) {
    const std::vector<double> values(series.begin(), series.end());
    const std::size_t n = values.size();
    if (n < 2) return;
    std::vector<double> piece;  // x, y, x, y, ...
    auto flush = [&] {
      if (piece.size() >= 4) {
        std::vector<tk::Obj> cmd{c, "create", "line"};
        for (double xy : piece) cmd.emplace_back(xy);
        for (tk::Obj opt :
             {tk::Obj("-fill"), tk::Obj(color), tk::Obj("-width"), tk::Obj(2), tk::Obj("-smooth"), tk::Obj(1)}) {
          cmd.push_back(std::move(opt));
        }
        root.call(cmd);
      }
      piece.clear();
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(values[i])) {
        flush();
        continue;
      }
      const double v = std::min(100.0, std::max(0.0, values[i]));
      piece.push_back(left + static_cast<double>(i) / static_cast<double>(n - 1) * plot_w);
      piece.push_back(top + plot_h - v / 100.0 * plot_h);
    }
    flush();
  };
  draw(_cpu_history, ACCENT_CPU);
  draw(_mem_history, ACCENT_MEM);

  root.call({c, "create", "rectangle", left, h - 14, left + 10, h - 6, "-fill", ACCENT_CPU, "-outline", ""});
  root.call(
      {c, "create", "text", left + 14, h - 10, "-text", "CPU %", "-anchor", "w", "-fill", FG, "-font", label_font});
  root.call({c, "create", "rectangle", left + 70, h - 14, left + 80, h - 6, "-fill", ACCENT_MEM, "-outline", ""});
  root.call(
      {c, "create", "text", left + 84, h - 10, "-text", "Memory %", "-anchor", "w", "-fill", FG, "-font", label_font});
}

}  // namespace gui
