#pragma once
// The LOGS chooser's texts for the log files' names. A name is bytes, which Tk can neither show
// nor hand back when they are no UTF-8, so the chooser shows a label and the window keeps which
// file each label stands for.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gui {

// How one name shows: as it is, except that each byte that is no UTF-8 and each control
// character (a line feed, a tab) shows as U+FFFD, as the log view shows bad bytes in a log.
std::string log_name_shown(std::string_view name);

class LogFileLabels {
 public:
  LogFileLabels() = default;
  // One label a name, in the names' order, distinct for distinct names. A name that shows as it
  // is keeps itself as its label; any other takes its shown form, or when a name that shows as it
  // is or one listed before it has that already, the form followed by " (2)", " (3)", ...
  explicit LogFileLabels(std::vector<std::string> names);

  const std::vector<std::string>& names() const { return _names; }
  const std::vector<std::string>& labels() const { return _labels; }
  // The file a label stands for; a text that is no label stands for the name it spells.
  std::string name_of(const std::string& label) const;
  // The label of a listed name.
  std::optional<std::string> label_of(const std::string& name) const;

 private:
  std::vector<std::string> _names;
  std::vector<std::string> _labels;
  // The labels that are not their file's own name (mostly none), to the file's index.
  std::unordered_map<std::string, std::size_t> _relabelled;
};

}  // namespace gui
