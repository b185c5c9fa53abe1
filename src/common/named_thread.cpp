/*
 * Each thread started here names itself first, then runs its body under the handler the caller
 * chose; start_background_thread detaches such a thread. JoinedThreads keeps several, wrapping
 * each body so that what it throws lands in one shared, mutex-guarded slot. join rethrows that
 * slot only after every thread has ended. The uncaught helpers are ready-made handlers: print,
 * stay silent, or print and log.
 */
#include "common/named_thread.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <typeinfo>
#include <utility>

#include "common/demangle.hpp"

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

void report_uncaught(const logging::Logger& logger, const std::string& thread_name, const std::exception* e) noexcept {
  // Printed before anything that allocates, so the report stands even when building the record
  // throws.
  print_uncaught(thread_name, e);
  try {
    std::string record = "Exception in thread " + (thread_name.empty() ? std::string("(unnamed)") : thread_name);
    // With no std::exception, the kind comes from the exception being handled, which is why this
    // must run inside a catch handler.
    const std::type_info* kind = e ? &typeid(*e) : abi::__cxa_current_exception_type();
    if (kind) record += ": " + text::demangle(kind->name());
    if (e) record += std::string(": ") + e->what();
    logger.error(record);
  } catch (...) {
    // The line on standard error has said it already.
  }
}

std::thread start_thread(std::string name, std::function<void()> body, UncaughtHandler on_uncaught) {
  return std::thread([name = std::move(name), body = std::move(body), on_uncaught = std::move(on_uncaught)] {
    set_current_thread_name(name);
    // Without a handler the body runs uncaught, so an escaping exception reaches std::terminate.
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

JoinedThreads::~JoinedThreads() { join_all(); }

void JoinedThreads::start(std::string name, std::function<void()> body) {
  // Room first: once the thread runs, holding it must not fail.
  if (_threads.size() == _threads.capacity()) _threads.reserve(std::max<std::size_t>(4, 2 * _threads.size()));
  _threads.push_back(start_thread(std::move(name),
                                  [this, body = std::move(body)] {
                                    try {
                                      body();
                                    } catch (...) {
                                      std::lock_guard lock(_mutex);
                                      if (!_failure) _failure = std::current_exception();
                                    }
                                  },
                                  {}));
}

void JoinedThreads::join() {
  join_all();
  std::exception_ptr failure;
  {
    std::lock_guard lock(_mutex);
    // Taken out under the lock, so a later join does not rethrow the same exception.
    failure = std::exchange(_failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void JoinedThreads::join_all() noexcept {
  for (std::thread& t : _threads) {
    if (t.joinable()) t.join();
  }
  // Cleared so that later start calls and a second join_all begin from an empty list.
  _threads.clear();
}

}  // namespace threading
