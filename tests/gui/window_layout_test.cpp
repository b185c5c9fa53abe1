// The window's widget tree, texts, options and placement, read back through the interpreter.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gui/window_support.hpp"
#include "support/own_process.hpp"

namespace {

using namespace std::chrono_literals;

using gui::ServerManagerWindow;
using gui::Snapshot;

// "pack info" or "grid info" as option -> value.
std::map<std::string, std::string> geometry(ServerManagerWindow& w, const char* manager, const std::string& path) {
  std::map<std::string, std::string> out;
  const auto words = probe(w).root.call({manager, "info", path}).to_strings();
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) out[words[i]] = words[i + 1];
  return out;
}

std::string opt(ServerManagerWindow& w, const std::string& path, const char* option) {
  return probe(w).root.call({path, "cget", option}).str();
}

std::vector<std::string> children(ServerManagerWindow& w, const std::string& path) {
  return probe(w).root.call({"winfo", "children", path}).to_strings();
}

class WindowLayout : public ::testing::Test {
 protected:
  kxtest::WindowEnv env;
};

TEST_F(WindowLayout, ToolbarNotebookAndStatusBar) {
  ServerManagerWindow w({.start_minimized = true});
  EXPECT_EQ(children(w, "."), (std::vector<std::string>{".toolbar", ".nb", ".statusbar"}));
  EXPECT_EQ(probe(w).root.call({"wm", "title", "."}).str(), "Kestrix Server Manager");
  EXPECT_EQ(opt(w, ".toolbar", "-padding"), "8 6");
  EXPECT_EQ(geometry(w, "pack", ".toolbar")["-fill"], "x");

  // Running as root here: the manager is elevated, so the toolbar holds only its buttons.
  ASSERT_EQ(::geteuid(), 0u) << "the elevated layout needs root";
  const auto bar = children(w, ".toolbar");
  ASSERT_EQ(bar.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> buttons{
      {"Open Hub", "0 6"}, {"Open Settings", "4"}, {"Refresh", "4"}};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(probe(w).root.call({"winfo", "class", bar[i]}).str(), "TButton");
    EXPECT_EQ(opt(w, bar[i], "-text"), buttons[i].first);
    EXPECT_EQ(geometry(w, "pack", bar[i])["-side"], "left");
    EXPECT_EQ(geometry(w, "pack", bar[i])["-padx"], buttons[i].second);
  }

  auto nb = geometry(w, "pack", probe(w)._nb);
  EXPECT_EQ(nb["-fill"], "both");
  EXPECT_EQ(nb["-expand"], "1");
  EXPECT_EQ(nb["-padx"], "8");
  EXPECT_EQ(nb["-pady"], "0 4");
  std::vector<std::string> tab_texts;
  for (const auto& tab : probe(w).root.call({probe(w)._nb, "tabs"}).to_strings()) {
    tab_texts.push_back(probe(w).root.call({probe(w)._nb, "tab", tab, "-text"}).str());
    EXPECT_EQ(opt(w, tab, "-padding"), "8");
  }
  EXPECT_EQ(tab_texts, (std::vector<std::string>{"STATUS", "LOGS", "PERFORMANCE", "PORTS", "DIAGNOSTICS", "DOCKER",
                                                 "SERVICE", "ABOUT"}));
  EXPECT_EQ(probe(w).root.call({probe(w)._nb, "select"}).str(), probe(w)._tab_status);

  EXPECT_EQ(opt(w, ".statusbar", "-textvariable"), probe(w).status_var->name());
  EXPECT_EQ(probe(w).status_var->get(), "Ready");
  // At the bottom, ahead of the notebook: when the window is short the notebook gives up the space.
  EXPECT_EQ(probe(w).root.call({"pack", "slaves", "."}).to_strings(),
            (std::vector<std::string>{".toolbar", ".statusbar", ".nb"}));
  auto sb = geometry(w, "pack", ".statusbar");
  EXPECT_EQ(sb["-side"], "bottom");
  EXPECT_EQ(sb["-anchor"], "w");
  EXPECT_EQ(sb["-padx"], "10");
  EXPECT_EQ(sb["-pady"], "4");
}

// Options of the widgets that later code writes into, and of the fixed ones around them. The
// fonts are the families that stand in for Windows' here (scripts/bootstrap installs them).
TEST_F(WindowLayout, WidgetOptions) {
  ServerManagerWindow w({.start_minimized = true});
  struct Case {
    std::string path;
    const char* option;
    std::string want;
  };
  const std::vector<Case> cases{
      {probe(w).status_text, "-height", "16"},
      {probe(w).status_text, "-font", "{Liberation Mono} 10"},
      {probe(w).status_text, "-wrap", "word"},
      {probe(w).status_text, "-state", "normal"},
      {probe(w)._log_combo, "-textvariable", probe(w).log_file_var->name()},
      {probe(w)._log_combo, "-width", "24"},
      {probe(w)._log_combo, "-state", "readonly"},
      {probe(w)._tab_logs + ".bar.level", "-values", "ALL ERROR WARN INFO DEBUG"},
      {probe(w)._tab_logs + ".bar.level", "-width", "8"},
      {probe(w)._tab_logs + ".bar.level", "-state", "readonly"},
      {probe(w)._tab_logs + ".bar.level", "-textvariable", probe(w).log_level_var->name()},
      {probe(w)._tab_logs + ".bar.search", "-width", "16"},
      {probe(w)._tab_logs + ".bar.search", "-textvariable", probe(w).log_search_var->name()},
      {probe(w)._tab_logs + ".bar.live", "-text", "Live tail"},
      {probe(w)._tab_logs + ".bar.live", "-variable", probe(w)._live_tail->name()},
      {probe(w).log_text, "-height", "22"},
      {probe(w).log_text, "-font", "{Liberation Mono} 9"},
      {probe(w).log_text, "-wrap", "char"},
      {probe(w)._perf_cards["cpu"].first, "-text", "—"},
      {probe(w)._perf_cards["cpu"].first, "-font", "{Liberation Sans} 18 bold"},
      {probe(w)._perf_cards["proc"].second, "-text", ""},
      {probe(w)._perf_cards["proc"].second, "-font", "{Liberation Sans} 9"},
      {probe(w).perf_canvas, "-height", "170"},
      {probe(w).perf_canvas, "-background", "#101827"},
      {probe(w).perf_canvas, "-highlightthickness", "0"},
      {probe(w).perf_text, "-height", "9"},
      {probe(w).perf_text, "-font", "{Liberation Mono} 10"},
      {probe(w)._perf_updated, "-text", ""},
      {probe(w)._tab_perf + ".chart", "-text", "CPU / Memory (last samples)"},
      {probe(w)._tab_perf + ".details", "-text", "Server details"},
      {probe(w).ports_tree, "-columns", "port pid name owner exe"},
      {probe(w).ports_tree, "-show", "headings"},
      {probe(w).ports_tree, "-height", "10"},
      {probe(w)._ports_hint, "-text", ""},
      {probe(w).diag_text, "-height", "18"},
      {probe(w).diag_text, "-font", "{Liberation Mono} 10"},
      {probe(w).docker_status_text, "-height", "8"},
      {probe(w).docker_status_text, "-font", "{Liberation Mono} 10"},
      {probe(w).docker_log_text, "-height", "16"},
      {probe(w).docker_log_text, "-font", "{Liberation Mono} 9"},
      {probe(w).service_text, "-height", "18"},
      {probe(w).service_text, "-font", "{Liberation Mono} 10"},
      {probe(w)._tab_about + ".text", "-wraplength", "860"},
      {probe(w)._tab_about + ".text", "-justify", "left"},
  };
  for (const auto& c : cases) EXPECT_EQ(opt(w, c.path, c.option), c.want) << c.path << " " << c.option;

  // The scrolled areas: a text with a vertical scroll bar at its right edge that scrolls it.
  for (const std::string& text : {probe(w).log_text, probe(w).docker_log_text}) {
    const std::string box = probe(w).root.call({"winfo", "parent", text}).str();
    const std::string bar = box + ".sb";
    EXPECT_EQ(opt(w, bar, "-orient"), "vertical");
    EXPECT_EQ(geometry(w, "pack", bar)["-side"], "right");
    EXPECT_EQ(opt(w, text, "-yscrollcommand"), bar + " set");
    EXPECT_EQ(opt(w, bar, "-command"), text + " yview");
  }

  const std::vector<std::tuple<std::string, std::string, std::string>> columns{{"port", "Port", "70"},
                                                                               {"pid", "PID", "80"},
                                                                               {"name", "Process", "200"},
                                                                               {"owner", "Owner", "100"},
                                                                               {"exe", "Path", "420"}};
  for (const auto& [col, heading, width] : columns) {
    EXPECT_EQ(probe(w).root.call({probe(w).ports_tree, "heading", col, "-text"}).str(), heading);
    EXPECT_EQ(probe(w).root.call({probe(w).ports_tree, "column", col, "-width"}).str(), width);
    EXPECT_EQ(probe(w).root.call({probe(w).ports_tree, "column", col, "-anchor"}).str(), "w");
  }
  EXPECT_TRUE(probe(w)._port_listeners.empty());
}

// Button rows: texts in order and the gap before each.
TEST_F(WindowLayout, ButtonRows) {
  ServerManagerWindow w({.start_minimized = true});
  struct Row {
    std::string frame;
    std::string pady;
    std::vector<std::string> texts;
  };
  const std::vector<Row> rows{
      {probe(w)._tab_status + ".buttons",
       "8 0",
       {"Start server", "Stop server", "Restart server", "Force stop all", "Check /health"}},
      {probe(w)._tab_ports + ".buttons", "0", {"Kill selected process", "Force stop all Kestrix", "Refresh"}},
      {probe(w)._tab_diag + ".buttons", "6", {"Run diagnostics", "Open Hub", "Open Settings", "Copy logs path"}},
      {probe(w)._tab_docker + ".buttons", "6", {"Refresh", "Tail compose logs"}},
      {probe(w)._tab_service + ".buttons", "6", {"Open data folder", "Open install folder", "Open config.json"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(geometry(w, "pack", row.frame)["-fill"], "x") << row.frame;
    EXPECT_EQ(geometry(w, "pack", row.frame)["-pady"], row.pady) << row.frame;
    std::vector<std::string> texts;
    for (const auto& child : children(w, row.frame)) {
      if (probe(w).root.call({"winfo", "class", child}).str() != "TButton") continue;
      texts.push_back(opt(w, child, "-text"));
      EXPECT_EQ(geometry(w, "pack", child)["-padx"], texts.size() == 1 ? "0 6" : "4") << child;
      EXPECT_EQ(geometry(w, "pack", child)["-side"], "left") << child;
    }
    EXPECT_EQ(texts, row.texts) << row.frame;
  }
  EXPECT_EQ(geometry(w, "pack", probe(w)._ports_hint)["-side"], "right");

  // The log toolbar, left to right.
  std::vector<std::string> bar;
  for (const auto& child : children(w, probe(w)._tab_logs + ".bar")) {
    const std::string cls = probe(w).root.call({"winfo", "class", child}).str();
    bar.push_back(cls + ":" + (cls == "TCombobox" || cls == "TEntry" ? "" : opt(w, child, "-text")) + ":" +
                  geometry(w, "pack", child)["-padx"]);
  }
  EXPECT_EQ(bar, (std::vector<std::string>{"TLabel:Log file::0", "TCombobox::6", "TLabel:Level::8 0", "TCombobox::4",
                                           "TLabel:Search::8 0", "TEntry::4", "TCheckbutton:Live tail:8",
                                           "TButton:Reload:4", "TButton:Open logs folder:4", "TButton:Export zip:4"}));
}

// Every button of every tab is shown whole when the window first opens, however wide this
// platform's theme and fonts make the rows.
TEST_F(WindowLayout, EveryButtonFitsItsRowAtTheStartingSize) {
  ServerManagerWindow w;
  kxtest::pump_for(w, 300ms);
  const auto size = probe(w).root.call({"wm", "geometry", "."}).str();
  const int width = std::stoi(size.substr(0, size.find('x')));
  const int height = std::stoi(size.substr(size.find('x') + 1));
  EXPECT_GE(width, 980) << size;
  EXPECT_GE(height, 680) << size;
  auto winfo = [&](const char* what, const std::string& path) {
    return probe(w).root.call({"winfo", what, path}).to_int();
  };
  std::function<std::vector<std::string>(const std::string&)> buttons = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& c : children(w, path)) {
      if (probe(w).root.call({"winfo", "class", c}).str() == "TButton") out.push_back(c);
      for (const auto& b : buttons(c)) out.push_back(b);
    }
    return out;
  };
  const std::vector<std::string> tabs = probe(w).root.call({probe(w)._nb, "tabs"}).to_strings();
  ASSERT_EQ(tabs.size(), 8u);
  int checked = 0;
  for (const auto& tab : tabs) {
    probe(w).root.call({probe(w)._nb, "select", tab});
    kxtest::pump_for(w, 100ms);
    for (const auto& b : buttons(".")) {
      // Buttons of the other tabs are unmapped with their tab.
      if (b.rfind(".nb.", 0) == 0 && b.rfind(tab + ".", 0) != 0) continue;
      ++checked;
      ASSERT_EQ(winfo("ismapped", b), 1) << b << " on " << tab;
      EXPECT_GE(winfo("width", b), winfo("reqwidth", b)) << b << " is cut on " << tab;
      EXPECT_GE(winfo("height", b), winfo("reqheight", b)) << b << " is cut on " << tab;
      const std::string row = probe(w).root.call({"winfo", "parent", b}).str();
      EXPECT_LE(winfo("x", b) + winfo("width", b), winfo("width", row)) << b << " runs out of its row on " << tab;
      EXPECT_LE(winfo("y", b) + winfo("height", b), winfo("height", row)) << b << " runs out of its row on " << tab;
    }
  }
  EXPECT_GT(checked, 8 * 3);
}

// Where a widget lies on the screen.
struct Rect {
  int x, y, width, height;
  bool inside(const Rect& o) const {
    return x >= o.x && y >= o.y && x + width <= o.x + o.width && y + height <= o.y + o.height;
  }
};

Rect rect(ServerManagerWindow& w, const std::string& path) {
  auto winfo = [&](const char* what) { return probe(w).root.call({"winfo", what, path}).to_int(); };
  return {winfo("rootx"), winfo("rooty"), winfo("width"), winfo("height")};
}

// What the operator cannot see whole on the selected tab `tab`: controls and labels with a text
// that are hidden, smaller than they ask or cut off by what holds them; columns of a table too
// narrow for their texts or pushed out of it; a status bar that is hidden or cut. Empty when
// everything shows. `texts_seen` gets the texts of the tab's own controls.
std::vector<std::string> cut_controls(ServerManagerWindow& w, const std::string& tab,
                                      std::vector<std::string>* texts_seen) {
  auto& tk = probe(w).root;
  auto winfo = [&](const char* what, const std::string& path) { return tk.call({"winfo", what, path}).to_int(); };
  std::vector<std::string> cut;
  auto whole = [&](const std::string& path, const std::string& what) {
    if (winfo("viewable", path) != 1) {
      cut.push_back(what + " is hidden");
      return;
    }
    const Rect r = rect(w, path);
    if (r.width < winfo("reqwidth", path) || r.height < winfo("reqheight", path)) {
      cut.push_back(what + " is " + std::to_string(r.width) + "x" + std::to_string(r.height) + " of " +
                    std::to_string(winfo("reqwidth", path)) + "x" + std::to_string(winfo("reqheight", path)));
    }
    for (std::string up = path; up != ".";) {
      up = tk.call({"winfo", "parent", up}).str();
      if (!r.inside(rect(w, up))) cut.push_back(what + " runs out of " + up);
    }
  };
  auto needs = [&](const std::string& font, const std::string& text) {
    return tk.call({"font", "measure", font, text}).to_int() + 8;  // room for padding and border on both sides
  };
  std::function<void(const std::string&)> walk = [&](const std::string& parent) {
    for (const auto& c : children(w, parent)) {
      // The other tabs' widgets are hidden with their tab; the status bar's text may be longer
      // than any window.
      if (c.rfind(probe(w)._nb + ".", 0) == 0 && c != tab && c.rfind(tab + ".", 0) != 0) continue;
      if (c == ".statusbar") continue;
      walk(c);
      const std::string cls = tk.call({"winfo", "class", c}).str();
      if (cls == "TCombobox" || cls == "TEntry") {
        whole(c, c);
      } else if (cls == "TButton" || cls == "TCheckbutton" || (cls == "TLabel" && !opt(w, c, "-text").empty())) {
        const std::string text = opt(w, c, "-text");
        if (texts_seen && c.rfind(tab + ".", 0) == 0) texts_seen->push_back(text);
        whole(c, "\"" + text + "\"");
      } else if (cls == "Treeview") {
        whole(c, c);
        const std::string body = tk.call({"ttk::style", "lookup", "Treeview", "-font"}).str();
        const std::string heading = tk.call({"ttk::style", "lookup", "Heading", "-font"}).str();
        const auto items = tk.call({c, "children", ""}).to_strings();
        for (const auto& col : tk.call({c, "cget", "-columns"}).to_strings()) {
          const int width = tk.call({c, "column", col, "-width"}).to_int();
          std::vector<std::pair<std::string, std::string>> texts{
              {heading, tk.call({c, "heading", col, "-text"}).str()}};
          for (const auto& item : items) texts.emplace_back(body, tk.call({c, "set", item, col}).str());
          for (const auto& [font, text] : texts) {
            if (width < needs(font, text)) {
              cut.push_back("column " + col + " is " + std::to_string(width) + " wide for \"" + text + "\"");
            }
          }
        }
      }
    }
  };
  walk(".");
  // Its line, that is: a long message may run past the right edge.
  if (winfo("viewable", ".statusbar") != 1) cut.push_back("the status bar is hidden");
  else if (!rect(w, ".statusbar").inside(rect(w, "."))) cut.push_back("the status bar runs out of the window");
  else if (winfo("height", ".statusbar") < winfo("reqheight", ".statusbar")) cut.push_back("the status bar is cut");
  return cut;
}

// The window as it opens: at 980x680, or where some tab asks for more, at the least size at
// which every control of every tab shows whole, the status bar keeps its line, and the table's
// columns hold their texts (one pixel less in that direction cuts something). Its minimum is
// 760x520 all the same; there the notebook is clipped, never the status bar.
void expect_opening_and_least_size(ServerManagerWindow& w) {
  auto& tk = probe(w).root;
  ASSERT_TRUE(kxtest::wait_first_snapshot(w));
  ASSERT_TRUE(kxtest::pump_until(w, [&] { return !opt(w, probe(w)._perf_updated, "-text").empty(); }));
  Snapshot ports;
  ports.ports = std::vector<server_backend::PortListener>{{48900, 4242, "Kestrix", "/opt/kestrix/Kestrix", true}};
  probe(w)._render_ports(ports);

  const int width = tk.call({"winfo", "width", "."}).to_int();
  const int height = tk.call({"winfo", "height", "."}).to_int();
  EXPECT_EQ(width, std::max(980, tk.call({"winfo", "reqwidth", "."}).to_int()));
  EXPECT_EQ(height, std::max(680, tk.call({"winfo", "reqheight", "."}).to_int()));

  const std::vector<std::string> tabs = tk.call({probe(w)._nb, "tabs"}).to_strings();
  auto select = [&](const std::string& tab) {
    tk.call({probe(w)._nb, "select", tab});
    kxtest::pump_for(w, 100ms);
  };
  auto resize = [&](int to_width, int to_height) {
    tk.call({"wm", "geometry", ".", std::to_string(to_width) + "x" + std::to_string(to_height)});
    kxtest::pump_for(w, 200ms);
  };

  struct Case {
    std::string tab;
    std::vector<std::string> shown;  // texts (or their beginnings) of controls that must be there
  };
  const std::vector<Case> cases{
      {probe(w)._tab_status, {"Start server", "Stop server", "Restart server", "Force stop all", "Check /health"}},
      {probe(w)._tab_logs, {"Log file:", "Level:", "Search:", "Live tail", "Reload", "Open logs folder", "Export zip"}},
      {probe(w)._tab_perf, {"Refresh now", "Updated "}},
      {probe(w)._tab_ports, {"Processes listening", "Kill selected process", "Force stop all Kestrix", "Refresh"}},
      {probe(w)._tab_diag, {"Run diagnostics", "Open Hub", "Open Settings", "Copy logs path"}},
      {probe(w)._tab_docker, {"Refresh", "Tail compose logs"}},
      {probe(w)._tab_service, {"Open data folder", "Open install folder", "Open config.json"}},
      {probe(w)._tab_about, {"Kestrix Server Manager"}},
  };
  ASSERT_EQ(cases.size(), tabs.size());
  for (const auto& c : cases) {
    select(c.tab);
    std::vector<std::string> texts;
    EXPECT_EQ(cut_controls(w, c.tab, &texts), std::vector<std::string>{})
        << "on " << c.tab << " at " << width << "x" << height;
    for (const auto& want : c.shown) {
      EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const auto& t) { return t.rfind(want, 0) == 0; }))
          << "\"" << want << "\" is not on " << c.tab;
    }
  }

  // Larger than the default size only as far as some tab needs.
  for (const auto& [less_width, less_height] : {std::pair{width - 1, height}, std::pair{width, height - 1}}) {
    if (less_width < 980 || less_height < 680) continue;
    resize(less_width, less_height);
    bool any_cut = false;
    for (const auto& tab : tabs) {
      select(tab);
      any_cut = any_cut || !cut_controls(w, tab, nullptr).empty();
    }
    EXPECT_TRUE(any_cut) << "nothing is cut at " << less_width << "x" << less_height;
  }

  const auto least = tk.call({"wm", "minsize", "."}).to_strings();
  EXPECT_EQ(least, (std::vector<std::string>{"760", "520"}));
  // Asked for less, the window stops at its minimum, and the status bar keeps its line there.
  resize(400, 300);
  EXPECT_EQ(tk.call({"winfo", "width", "."}).to_int(), 760);
  EXPECT_EQ(tk.call({"winfo", "height", "."}).to_int(), 520);
  for (const auto& tab : tabs) {
    select(tab);
    for (const auto& what : cut_controls(w, tab, nullptr)) {
      EXPECT_EQ(what.find("status bar"), std::string::npos) << what << " on " << tab << " at 760x520";
    }
  }
}

// The family Tk shows for a font description.
std::string shown_family(ServerManagerWindow& w, const std::string& font) {
  return probe(w).root.call({"font", "actual", font, "-family"}).str();
}

bool has_family(const std::vector<std::string>& families, const std::string& family) {
  return std::find(families.begin(), families.end(), family) != families.end();
}

// With the Liberation families installed (scripts/bootstrap installs them) they stand in for
// Windows' fonts, and the layout fits about the size it was drawn for.
TEST_F(WindowLayout, OverTheLiberationFamiliesItOpensNoWiderThan1000WithEveryControlWhole) {
  ServerManagerWindow w;
  auto& tk = probe(w).root;
  const auto families = tk.call({"font", "families"}).to_strings();
  for (const char* family : {"Liberation Sans", "Liberation Mono"}) {
    ASSERT_TRUE(has_family(families, family)) << family << " is not installed (scripts/bootstrap installs it)";
  }
  for (const char* named : {"TkDefaultFont", "TkTextFont", "TkHeadingFont", "TkMenuFont"}) {
    EXPECT_EQ(tk.call({"font", "configure", named, "-family"}).str(), "Liberation Sans") << named;
    EXPECT_EQ(tk.call({"font", "configure", named, "-size"}).str(), "9") << named;
  }
  EXPECT_EQ(tk.call({"font", "configure", "TkFixedFont", "-family"}).str(), "Liberation Mono");
  // What the widgets ask for is what shows.
  EXPECT_EQ(shown_family(w, opt(w, probe(w).status_text, "-font")), "Liberation Mono");
  EXPECT_EQ(shown_family(w, opt(w, probe(w)._perf_cards["cpu"].first, "-font")), "Liberation Sans");
  EXPECT_EQ(shown_family(w, "TkDefaultFont"), "Liberation Sans");

  EXPECT_LE(tk.call({"winfo", "reqwidth", "."}).to_int(), 1000);
  expect_opening_and_least_size(w);
}

// Runs the case under way again in a process of its own whose fontconfig hides the Liberation
// families, as on a machine without them; answers true in this process, false in that one.
bool rerun_without_the_liberation_families() {
  if (kxtest::in_own_process()) return false;
  kxtest::TempDir dir("kx-no-liberation");
  const auto conf = dir / "fonts.conf";
  kxtest::write_file(conf, R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <include>/etc/fonts/fonts.conf</include>
  <selectfont>
    <rejectfont>
      <pattern><patelt name="family"><string>Liberation Sans</string></patelt></pattern>
      <pattern><patelt name="family"><string>Liberation Mono</string></patelt></pattern>
    </rejectfont>
  </selectfont>
</fontconfig>
)");
  return kxtest::rerun_in_own_process(kxtest::As::this_user, {"FONTCONFIG_FILE=" + conf.string()});
}

// Without them the widgets ask for the Windows families by name and the toolkit's fall-back
// shows, wider: the window opens as wide as that needs, and every control still shows whole.
TEST_F(WindowLayout, WithoutTheLiberationFamiliesTheFallBackStaysAndEveryControlShowsWhole) {
  if (rerun_without_the_liberation_families()) return;
  ServerManagerWindow w;
  auto& tk = probe(w).root;
  const auto families = tk.call({"font", "families"}).to_strings();
  for (const char* family : {"Liberation Sans", "Liberation Mono", "Segoe UI", "Consolas"}) {
    ASSERT_FALSE(has_family(families, family)) << family << " is installed where it should be hidden";
  }
  EXPECT_EQ(opt(w, probe(w).status_text, "-font"), "Consolas 10");
  EXPECT_EQ(opt(w, probe(w).log_text, "-font"), "Consolas 9");
  EXPECT_EQ(opt(w, probe(w)._perf_cards["cpu"].first, "-font"), "{Segoe UI} 18 bold");
  // Tk's named fonts keep their own families, at the layout's size.
  EXPECT_EQ(tk.call({"font", "configure", "TkDefaultFont", "-family"}).str(), "sans-serif");
  EXPECT_EQ(tk.call({"font", "configure", "TkDefaultFont", "-size"}).str(), "9");
  EXPECT_EQ(tk.call({"font", "configure", "TkFixedFont", "-family"}).str(), "monospace");

  expect_opening_and_least_size(w);
}

TEST_F(WindowLayout, PerformanceCardsShareTheWidth) {
  ServerManagerWindow w({.start_minimized = true});
  const std::vector<std::pair<std::string, std::string>> cards{
      {"cpu", "System CPU"}, {"mem", "System memory"}, {"disk", "Disk"}, {"proc", "Kestrix process"}};
  const std::string frame = probe(w)._tab_perf + ".cards";
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const std::string card = probe(w).root.call({"winfo", "parent", probe(w)._perf_cards[cards[i].first].first}).str();
    EXPECT_EQ(opt(w, card, "-text"), cards[i].second);
    EXPECT_EQ(opt(w, card, "-padding"), "10 6");
    auto g = geometry(w, "grid", card);
    EXPECT_EQ(g["-row"], "0");
    EXPECT_EQ(g["-column"], std::to_string(i));
    EXPECT_EQ(g["-sticky"], "nesw");
    EXPECT_EQ(g["-padx"], i == 0 ? "0" : "6 0");
    EXPECT_EQ(probe(w).root.call({"grid", "columnconfigure", frame, static_cast<int>(i), "-weight"}).str(), "1");
  }
}

TEST_F(WindowLayout, AboutText) {
  ServerManagerWindow w({.start_minimized = true});
  const std::string text = opt(w, probe(w)._tab_about + ".text", "-text");
  const std::string tail = kxtest::join({
      "",
      "• Installed (Windows): NSSM Windows service + this manager",
      "• Linux: systemd unit kestrix.service (see deploy/kestrix-server/)",
      "• macOS: launchd plist (see deploy/kestrix-server/)",
      "• Portable / dev: manager starts Kestrix directly (no OS service)",
      "",
      "Use LOGS for live tail, PERFORMANCE for metrics, PORTS to free stuck ports,",
      "DIAGNOSTICS for health checks.",
  });
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_NE(first.find("Kestrix Server Manager"), std::string::npos);
}

// Which log the LOGS tab starts with, for the files the logs folder holds.
TEST(WindowLogChoice, DefaultLogFile) {
  struct Case {
    std::vector<std::string> files;
    std::string chosen;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases{
      {{}, "kestrix.log", {"kestrix.log"}},
      {{"zeta.log", "startup.log", "kestrix.log"}, "kestrix.log", {"kestrix.log", "startup.log", "zeta.log"}},
      {{"b.log", "a.log"}, "a.log", {"a.log", "b.log"}},
      {{"service.log", "a.log"}, "service.log", {"service.log", "a.log"}},
      // Names that are no UTF-8 are listed by their labels from the start.
      {{"caf\xe9.log", "caf\xfc.log"}, "caf\xef\xbf\xbd.log", {"caf\xef\xbf\xbd.log", "caf\xef\xbf\xbd.log (2)"}},
  };
  for (const auto& c : cases) {
    kxtest::WindowEnv env;
    for (const auto& f : c.files) kxtest::write_file(env.logs / f, "x\n");
    ServerManagerWindow w({.start_minimized = true});
    EXPECT_EQ(probe(w).log_file_var->get(), c.chosen);
    EXPECT_EQ(probe(w).root.call({probe(w)._log_combo, "cget", "-values"}).to_strings(), c.listed);
  }
}

// Binding: Return in the search entry is the one key the window binds.
TEST_F(WindowLayout, OnlyReturnInTheSearchEntryIsBound) {
  ServerManagerWindow w({.start_minimized = true});
  EXPECT_EQ(probe(w).root.call({"bind", probe(w)._tab_logs + ".bar.search"}).to_strings(),
            std::vector<std::string>{"<Key-Return>"});
  EXPECT_EQ(probe(w).root.call({"bind", probe(w)._log_combo}).to_strings(),
            std::vector<std::string>{"<<ComboboxSelected>>"});
  EXPECT_EQ(probe(w).root.call({"bind", probe(w)._nb}).to_strings(),
            std::vector<std::string>{"<<NotebookTabChanged>>"});
  EXPECT_EQ(probe(w).root.call({"bind", probe(w).perf_canvas}).to_strings(), std::vector<std::string>{"<Configure>"});
  EXPECT_TRUE(probe(w).root.call({"bind", "."}).to_strings().empty());
  EXPECT_TRUE(probe(w).root.call({"bind", probe(w).log_text}).to_strings().empty());
}

}  // namespace
