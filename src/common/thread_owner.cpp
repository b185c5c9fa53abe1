#include "common/thread_owner.hpp"

#include <cstdio>
#include <sstream>
#include <string>

namespace threading {

std::string ThreadOwner::refusal(const char* what) const {
  std::ostringstream text;
  text << what << " used from a thread that does not own it (owner " << _owner.load() << ", caller "
       << std::this_thread::get_id() << ")";
  return text.str();
}

bool ThreadOwner::refuse_quietly(const char* what) const noexcept {
  if (is_owner()) return false;
  try {
    const std::string report = refusal(what) + "\n";
    std::fputs(report.c_str(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // No memory for the report: the refusal stands all the same.
  }
  return true;
}

}  // namespace threading
