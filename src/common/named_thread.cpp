#include "common/named_thread.hpp"

#include <pthread.h>

#include <cstdio>

namespace threading {

void set_current_thread_name(const std::string& name) {
  if (name.empty()) return;
  // The OS refuses a longer name outright rather than cutting it.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void print_uncaught(const std::string& thread_name, const std::exception* e) {
  const char* name = thread_name.empty() ? "(unnamed)" : thread_name.c_str();
  if (e) std::fprintf(stderr, "Exception in thread %s: %s\n", name, e->what());
  else std::fprintf(stderr, "Exception in thread %s\n", name);
}

void ignore_uncaught(const std::string&, const std::exception*) {}

std::thread start_thread(std::string name, std::function<void()> body, UncaughtHandler on_uncaught) {
  return std::thread([name = std::move(name), body = std::move(body), on_uncaught = std::move(on_uncaught)] {
    set_current_thread_name(name);
    if (!on_uncaught) {
      body();
      return;
    }
    try {
      body();
    } catch (const std::exception& e) {
      on_uncaught(name, &e);
    } catch (...) {
      on_uncaught(name, nullptr);
    }
  });
}

void start_background_thread(std::string name, std::function<void()> body, UncaughtHandler on_uncaught) {
  start_thread(std::move(name), std::move(body), std::move(on_uncaught)).detach();
}

}  // namespace threading
