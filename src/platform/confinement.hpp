#pragma once
// Bounds a process puts on itself before it runs code that no look at its input could bound (a
// parser of untrusted files): so much processor time and memory, and no program started. Safe to
// call before main, before the program's own static objects are made: it uses none of them.

#include <chrono>
#include <cstddef>
#include <optional>

namespace platform {

// What confine_this_process() puts on the calling process. What is left unset stays as it is,
// so a process can take some bounds at once and others once it has loaded what it needs.
struct Confinement {
  // It ends when the process that started it ends.
  bool end_with_parent = false;
  // It leaves no core file when it ends on a fault.
  bool no_core_file = false;
  // The processor time it may use in all; past it the system ends it, on cpu_limit_signal().
  std::optional<std::chrono::seconds> cpu;
  // What it may allocate beyond what it holds now (its heap and private writable mappings).
  std::optional<std::size_t> memory_beyond_now;
  // No program can be started from it from here on, whatever asks for it; not to be undone.
  bool no_programs = false;
};

// The bound that could not be taken, and the system's error number (0 when there is none).
struct ConfinementFailure {
  enum class Bound { limits, own_size, programs } bound;
  int error = 0;
};

// Puts `bounds` on the calling process; absent when all of them hold.
std::optional<ConfinementFailure> confine_this_process(const Confinement& bounds);

// The signal that ends a confined process once it has used up its processor time.
int cpu_limit_signal();

}  // namespace platform
