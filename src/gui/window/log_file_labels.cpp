#include "gui/window/log_file_labels.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "common/text.hpp"

namespace gui {

namespace {

constexpr char32_t kReplacement = 0xfffd;

// C0 and C1 controls and DEL: Tk draws each as an empty box, so two names that differ in one
// would show alike.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

}  // namespace

std::string log_name_shown(std::string_view name) {
  // Most names are printable ASCII; a folder of many files lists them all on every poll.
  if (std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return std::string(name);
  std::string out;
  out.reserve(name.size());
  // Malformed sequences already come back as U+FFFD, as the log view decodes them.
  for (const char32_t cp : text::to_code_points(name)) text::append_utf8(out, is_control(cp) ? kReplacement : cp);
  return out;
}

LogFileLabels::LogFileLabels(std::vector<std::string> names) : _names(std::move(names)) {
  const std::size_t n = _names.size();
  _labels.reserve(n);
  std::vector<std::size_t> others;  // names that do not show as they are
  for (std::size_t i = 0; i < n; ++i) {
    _labels.push_back(log_name_shown(_names[i]));
    if (_labels[i] != _names[i]) others.push_back(i);
  }
  if (others.empty()) return;

  // A name that shows as it is owns that text, whatever other name would show like it.
  std::unordered_set<std::string_view> owned;
  owned.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (_labels[i] == _names[i]) owned.insert(_labels[i]);
  }
  // Each shown form counts its own suffixes, so that many names showing alike cost no search each.
  std::unordered_map<std::string, std::size_t> suffixes;
  for (const std::size_t i : others) {
    const std::string shown = std::move(_labels[i]);
    std::size_t& k = suffixes.try_emplace(shown, 1).first->second;
    std::string label = shown;
    while (owned.contains(label) || _relabelled.contains(label)) label = shown + " (" + std::to_string(++k) + ")";
    _relabelled.emplace(label, i);
    _labels[i] = std::move(label);
  }
}

std::string LogFileLabels::name_of(const std::string& label) const {
  const auto it = _relabelled.find(label);
  return it == _relabelled.end() ? label : _names[it->second];
}

std::optional<std::string> LogFileLabels::label_of(const std::string& name) const {
  const auto it = std::find(_names.begin(), _names.end(), name);
  if (it == _names.end()) return std::nullopt;
  return _labels[static_cast<std::size_t>(it - _names.begin())];
}

}  // namespace gui
