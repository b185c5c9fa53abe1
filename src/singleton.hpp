#pragma once
// One manager per machine: the guard is UDP port 14559 on 127.0.0.1; a later launch sends the
// activation tag to it, and the running manager's listener shows its window.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/event.hpp"

namespace singleton {

inline constexpr int SINGLETON_PORT = 14559;
inline constexpr std::string_view ACTIVATE_MSG = "KX_MGR_ACTIVATE";

// Whether one datagram's payload is the activation tag: the same length, the same bytes.
bool is_activation_datagram(std::string_view payload);

// Takes the guard; false when the port is already bound (by a manager or any other program).
bool acquire();
// The guard socket's descriptor once acquire() succeeded.
std::optional<int> get_socket();
// Sends the activation tag to the running manager; false when sending failed.
bool signal_existing_instance();

// The listener thread, detached; lets callers see it end.
class ListenerThread {
 public:
  virtual ~ListenerThread() = default;
  // Waits up to `timeout` for the thread to end; answers whether it has.
  virtual bool wait_ended(std::chrono::duration<double> timeout) const = 0;
};

// Starts "mgr-activate-listener": calls `on_activate` on its own thread for every activation
// tag read from the guard socket, until `stop_event` is set.
std::shared_ptr<ListenerThread> start_activation_listener(std::function<void()> on_activate,
                                                          std::shared_ptr<const threading::Event> stop_event);

}  // namespace singleton
