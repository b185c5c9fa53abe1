// The window's widgets: toolbar, notebook with its eight tabs, status bar.

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "gui/window/app_window.hpp"

namespace gui {

namespace {

using tk::Obj;

// A Tcl list of words, for -padx/-pady pairs, fonts and value lists.
Obj words(std::initializer_list<Obj> items) { return Obj::list(items); }

// Builds the two-word list used for -padx/-pady. pad(0, 6) means 0 before and 6 after.
Obj pad(int a, int b) { return words({a, b}); }

Obj font(const std::string& family, int size) { return words({family, size}); }
// The style word is appended as a third word, as in {family 18 bold}.
Obj font(const std::string& family, int size, const char* style) { return words({family, size, style}); }

}  // namespace

void ServerManagerWindow::_build_ui() {
  auto& tk = root;

  // The sizes of this layout were made for the Windows look: its native theme and a 9-point
  // UI font of Windows' metrics. On X11 the flat "clam" theme, the UI fonts at that size and the
  // families that stand in for Windows' (window_fonts.hpp) make it fit; X11's defaults (the grey
  // theme, 10-point DejaVu) make the LOGS toolbar alone wider than the window's default size.
  if (tk.call({"tk", "windowingsystem"}).str() == "x11") {
    // The theme is switched before any widget is created, so every ttk widget built below uses it.
    tk.call({"ttk::style", "theme", "use", "clam"});
    // The chosen families are kept in _fonts. The builders below read _fonts.ui and _fonts.text,
    // so this must happen before they run.
    _fonts = choose_window_fonts(tk.call({"font", "families"}).to_strings());
    for (const char* f : {"TkDefaultFont", "TkTextFont", "TkMenuFont", "TkHeadingFont", "TkCaptionFont",
                          "TkSmallCaptionFont", "TkIconFont", "TkTooltipFont"}) {
      tk.call({"font", "configure", f, "-size", 9});
      if (_fonts.ui.installed) tk.call({"font", "configure", f, "-family", *_fonts.ui.installed});
    }
    // Only the fixed-width font gets the text family. Its size is not changed here.
    if (_fonts.text.installed) tk.call({"font", "configure", "TkFixedFont", "-family", *_fonts.text.installed});
  }

  // Toolbar.
  const std::string bar = ".toolbar";
  tk.call({"ttk::frame", bar, "-padding", pad(8, 6)});
  tk.call({"pack", bar, "-fill", "x"});
  // The first toolbar button has 0 padding on its left and 6 on its right, so it lines up with the
  // toolbar's own 8-unit padding. Later buttons get 4 on each side.
  tk.call({"ttk::button", bar + ".hub", "-text", "Open Hub", "-command", _callback([this] { _open_hub(); })});
  tk.call({"pack", bar + ".hub", "-side", "left", "-padx", pad(0, 6)});
  tk.call({"ttk::button", bar + ".settings", "-text", "Open Settings", "-command",
           _callback([this] { _open_settings(); })});
  tk.call({"pack", bar + ".settings", "-side", "left", "-padx", 4});
  tk.call({"ttk::button", bar + ".refresh", "-text", "Refresh", "-command", _callback([this] { _request_refresh(); })});
  tk.call({"pack", bar + ".refresh", "-side", "left", "-padx", 4});
  // The notice is packed to the right, so it sits at the far end of the toolbar from the buttons.
  if (!server_backend::is_admin()) {
    tk.call({"ttk::label", bar + ".elevation", "-text", "Not elevated — service control will prompt for admin (UAC)"});
    tk.call({"pack", bar + ".elevation", "-side", "right"});
  }

  // Notebook and its tab frames.
  _nb = ".nb";
  tk.call({"ttk::notebook", _nb});
  tk.call({"pack", _nb, "-fill", "both", "-expand", 1, "-padx", 8, "-pady", pad(0, 4)});
  // Each entry pairs the member that receives the tab frame's path with the widget name and the
  // tab's text. The order of this array is the order of the tabs. _on_tab_changed compares the tab
  // text with "DOCKER", so that label must stay as it is.
  const std::pair<std::string*, std::pair<const char*, const char*>> tabs[] = {
      {&_tab_status, {"status", "STATUS"}},    {&_tab_logs, {"logs", "LOGS"}},
      {&_tab_perf, {"perf", "PERFORMANCE"}},   {&_tab_ports, {"ports", "PORTS"}},
      {&_tab_diag, {"diag", "DIAGNOSTICS"}},   {&_tab_docker, {"docker", "DOCKER"}},
      {&_tab_service, {"service", "SERVICE"}}, {&_tab_about, {"about", "ABOUT"}},
  };
  // Every frame is created and its path is stored before any tab is added. The builders below rely
  // on these _tab_ paths.
  for (const auto& [field, names] : tabs) {
    *field = _nb + "." + names.first;
    tk.call({"ttk::frame", *field, "-padding", 8});
  }
  for (const auto& [field, names] : tabs) tk.call({_nb, "add", *field, "-text", names.second});
  tk.call({"bind", _nb, "<<NotebookTabChanged>>", _callback([this] { _on_tab_changed(); })});

  // Each builder packs its widgets into one of the tab frames created above, so they must run
  // after the loops.
  _build_status();
  _build_logs();
  _build_perf();
  _build_ports();
  _build_diag();
  _build_docker();
  _build_service();
  _build_about();

  // Status bar under the notebook. Packed at the bottom ahead of the notebook, so that it keeps
  // its line when the window is short and the notebook gives up the space instead.
  status_var.emplace(tk, "Ready");
  tk.call({"ttk::label", ".statusbar", "-textvariable", status_var->name()});
  tk.call({"pack", ".statusbar", "-before", _nb, "-side", "bottom", "-anchor", "w", "-padx", 10, "-pady", 4});
}

// Each row is a frame packed with "-fill x", followed by the caller's extra pack options. Its
// buttons are laid out left to right, in the order given.
void ServerManagerWindow::_button_row(const std::string& row, std::initializer_list<Obj> row_pack,
                                      std::vector<ButtonSpec> buttons) {
  root.call({"ttk::frame", row});
  std::vector<Obj> pack{"pack", row, "-fill", "x"};
  pack.insert(pack.end(), row_pack);
  root.call(pack);
  bool first = true;
  for (auto& b : buttons) {
    const std::string path = row + "." + b.name;
    root.call({"ttk::button", path, "-text", b.text, "-command", _callback(std::move(b.fn))});
    // The same padding rule as the toolbar: the first button gets 0 on its left and 6 on its
    // right, and the rest get 4 on each side.
    root.call({"pack", path, "-side", "left", "-padx", first ? pad(0, 6) : Obj(4)});
    first = false;
  }
}

// A classic text widget with a vertical scroll bar at its right, placed as one widget (the
// frame `box`); answers the text widget's path.
static std::string scrolled_text(tk::Interp& tk, const std::string& box, int height, const Obj& text_font) {
  const std::string text = box + ".text";
  const std::string sb = box + ".sb";
  // Plain Tk widgets are used rather than ttk ones. The frame is what the caller packs, not the
  // text widget whose path is returned.
  tk.call({"frame", box});
  // -yscrollcommand keeps the scrollbar in step with the text, and -command on the next line
  // scrolls the text from the scrollbar. Each side needs the other's path.
  tk.call({"text", text, "-height", height, "-font", text_font, "-yscrollcommand", words({sb, "set"})});
  tk.call({"scrollbar", sb, "-orient", "vertical", "-command", words({text, "yview"})});
  // The scrollbar is packed before the text. pack gives space in packing order, so the scrollbar
  // keeps its width when the frame gets narrow.
  tk.call({"pack", sb, "-side", "right", "-fill", "y"});
  tk.call({"pack", text, "-side", "left", "-fill", "both", "-expand", 1});
  return text;
}

void ServerManagerWindow::_build_status() {
  status_text = _tab_status + ".text";
  // Word wrapping keeps long status lines readable without a horizontal scrollbar.
  root.call({"text", status_text, "-height", 16, "-font", font(_fonts.text.family(), 10), "-wrap", "word"});
  root.call({"pack", status_text, "-fill", "both", "-expand", 1});
  // The button row is padded 8 above and 0 below, which separates it from the text.
  _button_row(_tab_status + ".buttons", {"-pady", pad(8, 0)},
              {{"start", "Start server", [this] { _start(); }},
               {"stop", "Stop server", [this] { _stop(); }},
               {"restart", "Restart server", [this] { _restart(); }},
               {"force", "Force stop all", [this] { _force_stop(); }},
               {"health", "Check /health", [this] { _check_health(); }}});
}

void ServerManagerWindow::_build_logs() {
  auto& tk = root;
  const std::string bar = _tab_logs + ".bar";
  tk.call({"ttk::frame", bar});
  tk.call({"pack", bar, "-fill", "x"});
  tk.call({"ttk::label", bar + ".filelabel", "-text", "Log file:"});
  tk.call({"pack", bar + ".filelabel", "-side", "left"});

  const std::vector<std::string> names = server_backend::list_log_files(cfg.logs_dir);
  // If the default log name is among the listed files, it wins. Otherwise the first listed file is
  // used, or the default name itself when the list is empty. For example, {"a.log"} gives "a.log".
  std::string chosen = names.empty() ? std::string("kestrix.log") : names.front();
  for (const auto& n : names) {
    if (n == "kestrix.log") chosen = n;
  }
  _log_labels = LogFileLabels(names);
  // The combobox shows labels, not file names. When the chosen name has no label, as with an empty
  // list, the raw name is shown instead.
  log_file_var.emplace(tk, _log_labels.label_of(chosen).value_or(chosen));

  // One callback script is shared by the file combobox, the level combobox and the Return key in
  // the search field. Each of them resets the tail with the new filter.
  const Obj reset_script = _callback([this] { _reset_log_tail(); });

  _log_combo = bar + ".file";
  tk.call({"ttk::combobox", _log_combo, "-textvariable", log_file_var->name(), "-values", Obj(_log_labels.labels()),
           "-width", 24, "-state", "readonly"});
  tk.call({"pack", _log_combo, "-side", "left", "-padx", 6});
  tk.call({"bind", _log_combo, "<<ComboboxSelected>>", reset_script});

  tk.call({"ttk::label", bar + ".levellabel", "-text", "Level:"});
  tk.call({"pack", bar + ".levellabel", "-side", "left", "-padx", pad(8, 0)});
  log_level_var.emplace(tk, "ALL");
  const std::string level = bar + ".level";
  tk.call({"ttk::combobox", level, "-textvariable", log_level_var->name(), "-values",
           words({"ALL", "ERROR", "WARN", "INFO", "DEBUG"}), "-width", 8, "-state", "readonly"});
  tk.call({"pack", level, "-side", "left", "-padx", 4});
  tk.call({"bind", level, "<<ComboboxSelected>>", reset_script});

  tk.call({"ttk::label", bar + ".searchlabel", "-text", "Search:"});
  tk.call({"pack", bar + ".searchlabel", "-side", "left", "-padx", pad(8, 0)});
  log_search_var.emplace(tk, "");
  const std::string search = bar + ".search";
  tk.call({"ttk::entry", search, "-textvariable", log_search_var->name(), "-width", 16});
  tk.call({"pack", search, "-side", "left", "-padx", 4});
  tk.call({"bind", search, "<Return>", reset_script});

  // _live_tail is dereferenced here, so it must already hold a variable before _build_logs runs.
  tk.call({"ttk::checkbutton", bar + ".live", "-text", "Live tail", "-variable", _live_tail->name(), "-command",
           _callback([this] { _toggle_log_tail(); })});
  tk.call({"pack", bar + ".live", "-side", "left", "-padx", 8});

  const std::pair<const char*, std::pair<const char*, std::function<void()>>> buttons[] = {
      {"reload", {"Reload", [this] { _reset_log_tail(); }}},
      {"folder", {"Open logs folder", [this] { _open_logs_dir(); }}},
      {"export", {"Export zip", [this] { _debug_pack(); }}},
  };
  for (const auto& [name, spec] : buttons) {
    const std::string path = bar + "." + name;
    // spec is const, so the stored function is copied into the callback.
    tk.call({"ttk::button", path, "-text", spec.first, "-command", _callback(spec.second)});
    tk.call({"pack", path, "-side", "left", "-padx", 4});
  }

  const std::string box = _tab_logs + ".view";
  log_text = scrolled_text(tk, box, 22, font(_fonts.text.family(), 9));
  tk.call({"pack", box, "-fill", "both", "-expand", 1, "-pady", 6});
}

void ServerManagerWindow::_build_perf() {
  auto& tk = root;
  const std::string cards = _tab_perf + ".cards";
  tk.call({"ttk::frame", cards});
  tk.call({"pack", cards, "-fill", "x", "-pady", pad(0, 8)});
  // The map is cleared, so a rebuild does not keep card entries from an earlier build.
  _perf_cards.clear();
  const std::pair<const char*, const char*> specs[] = {
      {"cpu", "System CPU"}, {"mem", "System memory"}, {"disk", "Disk"}, {"proc", "Kestrix process"}};
  int i = 0;
  for (const auto& [key, title] : specs) {
    const std::string card = cards + "." + key;
    tk.call({"ttk::labelframe", card, "-text", title, "-padding", pad(10, 6)});
    // Cards sit in one grid row, in the order of specs. Only cards after the first get 6 units on
    // their left.
    tk.call({"grid", card, "-row", 0, "-column", i, "-sticky", "nsew", "-padx", i == 0 ? pad(0, 0) : pad(6, 0)});
    // Every column has weight 1, so the four cards share extra width equally.
    tk.call({"grid", "columnconfigure", cards, i, "-weight", 1});
    const std::string value = card + ".value";
    const std::string sub = card + ".sub";
    tk.call({"ttk::label", value, "-text", "—", "-font", font(_fonts.ui.family(), 18, "bold")});
    tk.call({"pack", value, "-anchor", "w"});
    tk.call({"ttk::label", sub, "-text", "", "-font", font(_fonts.ui.family(), 9)});
    tk.call({"pack", sub, "-anchor", "w"});
    // The card's key maps to its value and sub label paths, for whatever code later fills in the
    // figures.
    _perf_cards[key] = {value, sub};
    ++i;
  }

  const std::string chart = _tab_perf + ".chart";
  tk.call({"ttk::labelframe", chart, "-text", "CPU / Memory (last samples)", "-padding", 6});
  // With "-expand 0" the chart keeps its 170-unit height. Spare height goes to the details frame,
  // which expands.
  tk.call({"pack", chart, "-fill", "both", "-expand", 0, "-pady", pad(0, 8)});
  perf_canvas = chart + ".canvas";
  tk.call({"canvas", perf_canvas, "-height", 170, "-background", BG, "-highlightthickness", 0});
  tk.call({"pack", perf_canvas, "-fill", "x"});
  // The chart is redrawn on every resize or remap of the canvas.
  tk.call({"bind", perf_canvas, "<Configure>", _callback([this] { _redraw_chart(); })});

  const std::string details = _tab_perf + ".details";
  tk.call({"ttk::labelframe", details, "-text", "Server details", "-padding", 6});
  tk.call({"pack", details, "-fill", "both", "-expand", 1});
  perf_text = details + ".text";
  tk.call({"text", perf_text, "-height", 9, "-font", font(_fonts.text.family(), 10)});
  tk.call({"pack", perf_text, "-fill", "both", "-expand", 1});

  const std::string bottom = _tab_perf + ".bottom";
  tk.call({"ttk::frame", bottom});
  tk.call({"pack", bottom, "-fill", "x", "-pady", pad(6, 0)});
  tk.call({"ttk::button", bottom + ".refresh", "-text", "Refresh now", "-command",
           _callback([this] { _request_refresh(); })});
  tk.call({"pack", bottom + ".refresh", "-side", "left"});
  _perf_updated = bottom + ".updated";
  tk.call({"ttk::label", _perf_updated, "-text", ""});
  tk.call({"pack", _perf_updated, "-side", "right"});
}

void ServerManagerWindow::_build_ports() {
  auto& tk = root;
  const std::string intro = _tab_ports + ".intro";
  tk.call({"ttk::label", intro, "-text",
           "Processes listening on the Kestrix ports. Kill a stale process if it blocks a restart."});
  tk.call({"pack", intro, "-anchor", "w"});

  ports_tree = _tab_ports + ".tree";
  // "-show headings" hides the tree column, so only the five data columns appear. _render_ports
  // fills them in this same order: port, PID, name, owner, exe.
  tk.call({"ttk::treeview", ports_tree, "-columns", words({"port", "pid", "name", "owner", "exe"}), "-show", "headings",
           "-height", 10});
  const std::tuple<const char*, const char*, int> columns[] = {{"port", "Port", 70},
                                                               {"pid", "PID", 80},
                                                               {"name", "Process", 200},
                                                               {"owner", "Owner", 100},
                                                               {"exe", "Path", 420}};
  for (const auto& [col, heading, width] : columns) {
    tk.call({ports_tree, "heading", col, "-text", heading});
    tk.call({ports_tree, "column", col, "-width", width, "-anchor", "w"});
  }
  tk.call({"pack", ports_tree, "-fill", "both", "-expand", 1, "-pady", 6});

  const std::string row = _tab_ports + ".buttons";
  _button_row(row, {},
              {{"kill", "Kill selected process", [this] { _kill_selected_listener(); }},
               {"force", "Force stop all Kestrix", [this] { _force_stop(); }},
               {"refresh", "Refresh", [this] { _request_refresh(); }}});
  _ports_hint = row + ".hint";
  tk.call({"ttk::label", _ports_hint, "-text", ""});
  tk.call({"pack", _ports_hint, "-side", "right"});
  // The list starts empty, so selected_listener finds nothing until the first render.
  _port_listeners.clear();
}

void ServerManagerWindow::_build_diag() {
  diag_text = _tab_diag + ".text";
  root.call({"text", diag_text, "-height", 18, "-font", font(_fonts.text.family(), 10)});
  root.call({"pack", diag_text, "-fill", "both", "-expand", 1});
  _button_row(_tab_diag + ".buttons", {"-pady", 6},
              {{"run", "Run diagnostics", [this] { _run_diag(); }},
               {"hub", "Open Hub", [this] { _open_hub(); }},
               {"settings", "Open Settings", [this] { _open_settings(); }},
               {"copy", "Copy logs path", [this] { _copy_logs_path(); }}});
}

void ServerManagerWindow::_build_docker() {
  docker_status_text = _tab_docker + ".status";
  root.call({"text", docker_status_text, "-height", 8, "-font", font(_fonts.text.family(), 10)});
  // The status text fills only the width at its fixed 8-line height. The log box below takes the
  // remaining height.
  root.call({"pack", docker_status_text, "-fill", "x", "-pady", pad(0, 6)});
  const std::string box = _tab_docker + ".logs";
  docker_log_text = scrolled_text(root, box, 16, font(_fonts.text.family(), 9));
  root.call({"pack", box, "-fill", "both", "-expand", 1});
  _button_row(_tab_docker + ".buttons", {"-pady", 6},
              {{"refresh", "Refresh", [this] { _refresh_docker_async(); }},
               {"tail", "Tail compose logs", [this] { _refresh_docker_logs_async(); }}});
}

void ServerManagerWindow::_build_service() {
  service_text = _tab_service + ".text";
  root.call({"text", service_text, "-height", 18, "-font", font(_fonts.text.family(), 10)});
  root.call({"pack", service_text, "-fill", "both", "-expand", 1});
  _button_row(_tab_service + ".buttons", {"-pady", 6},
              {{"data", "Open data folder", [this] { _open_data(); }},
               {"install", "Open install folder", [this] { _open_install(); }},
               {"config", "Open config.json", [this] { _open_config(); }}});
}

void ServerManagerWindow::_build_about() {
  const std::vector<std::string> lines = {
      "Kestrix Server Manager starts, stops and watches the Kestrix data server on this machine.",
      "",
      "• Installed (Windows): NSSM Windows service + this manager",
      "• Linux: systemd unit kestrix.service (see deploy/kestrix-server/)",
      "• macOS: launchd plist (see deploy/kestrix-server/)",
      "• Portable / dev: manager starts Kestrix directly (no OS service)",
      "",
      "Use LOGS for live tail, PERFORMANCE for metrics, PORTS to free stuck ports,",
      "DIAGNOSTICS for health checks.",
  };
  const std::string about = text::join(lines, "\n");
  const std::string label = _tab_about + ".text";
  // The label wraps at 860 screen units and is left-justified, so the bullet lines stay aligned.
  root.call({"ttk::label", label, "-text", about, "-wraplength", 860, "-justify", "left"});
  root.call({"pack", label, "-anchor", "w"});
}

}  // namespace gui
