#include "common/thread_owner.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace threading {

void ThreadOwner::fail(const char* what) const {
  std::ostringstream text;
  text << what << " used from a thread that does not own it (owner " << _owner.load()
       << ", caller " << std::this_thread::get_id() << ")\n";
  const std::string report = text.str();
  std::fputs(report.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace threading
