// Listing the listeners of three ports on a machine with a few thousand idle processes, side
// by side with "ss -ltnp" and with psutil's net_connections plus Process lookups.
//
//   port_listing_bench [idle processes, default 3000] [rounds, default 15] [gaps]
//
// The idle processes hold their standard streams only; with "gaps" each also holds descriptor
// 10, as processes do that closed some of their files.
//
// Goals: at most half the time of "ss -ltnp" and at most a tenth of psutil's.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "crowd.hpp"
#include "platform/process.hpp"
#include "server_backend/server_backend.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

const char* kPsutilScript = R"PY(
import statistics, sys, time
import psutil
ports = {int(p) for p in sys.argv[1:4]}
rounds = int(sys.argv[4])
times = []
for _ in range(rounds):
    t = time.perf_counter()
    found = []
    for c in psutil.net_connections(kind="tcp"):
        if c.status == psutil.CONN_LISTEN and c.laddr and c.laddr.port in ports:
            name, exe = "", ""
            if c.pid:
                try:
                    p = psutil.Process(c.pid)
                    name, exe = p.name(), p.exe()
                except psutil.Error:
                    name = "(unavailable)"
            found.append((c.laddr.port, c.pid, name, exe))
    times.append(time.perf_counter() - t)
print(statistics.median(times), len({(f[0], f[1]) for f in found}))
)PY";

}  // namespace

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const bool gaps = argc > 3 && std::string(argv[3]) == "gaps";

  kxbench::Crowd crowd;
  for (int i = 0; i < idle; ++i) {
    if (crowd.spawn_sleeper(gaps) < 0) {
      std::fprintf(stderr, "could start only %d idle processes\n", i);
      break;
    }
  }
  // The listeners start last, so their holders are found only after every idle process.
  std::vector<int> ports;
  for (int i = 0; i < 3; ++i) ports.push_back(crowd.spawn_listener());
  if (std::count(ports.begin(), ports.end(), -1)) {
    std::fprintf(stderr, "could not start the listeners\n");
    return 1;
  }
  const auto procs = platform::process_list().size();

  // Ours.
  std::vector<double> ours;
  std::size_t records = 0;
  for (int i = 0; i < rounds + 2; ++i) {
    const auto t = Clock::now();
    const auto listeners = server_backend::list_port_listeners(ports);
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    records = listeners.size();
    if (i >= 2) ours.push_back(s);  // the first rounds warm the caches
  }

  // ss -ltnp, as a user would run it.
  std::vector<double> ss;
  bool ss_ok = true;
  for (int i = 0; i < rounds + 2; ++i) {
    const auto t = Clock::now();
    const auto r = platform::run_command({"ss", "-ltnp"}, std::chrono::seconds(60));
    const double s = std::chrono::duration<double>(Clock::now() - t).count();
    if (!r.started || r.exit_code != 0 || r.out.find(":" + std::to_string(ports[0]) + " ") == std::string::npos ||
        r.out.find("pid=") == std::string::npos)
      ss_ok = false;
    if (i >= 2) ss.push_back(s);
  }

  // psutil, timed inside the interpreter so its start-up does not count.
  std::vector<std::string> args{python(), "-c", kPsutilScript};
  for (int p : ports) args.push_back(std::to_string(p));
  args.push_back(std::to_string(std::max(3, rounds / 3)));
  const auto py = platform::run_command(args, std::chrono::seconds(600));
  double psutil_s = -1;
  int psutil_records = -1;
  if (py.started && py.exit_code == 0) std::sscanf(py.out.c_str(), "%lf %d", &psutil_s, &psutil_records);

  const double o = median(ours), s = median(ss);
  std::printf("processes running:                 %zu (%d idle started%s)\n", procs, idle,
              gaps ? ", with a gap in their descriptors" : "");
  std::printf("list_port_listeners, 3 ports:      %8.2f ms median (%zu records)\n", o * 1e3, records);
  std::printf("ss -ltnp:                          %8.2f ms median%s\n", s * 1e3, ss_ok ? "" : " (unexpected output)");
  if (psutil_s > 0)
    std::printf("psutil net_connections + Process:  %8.2f ms median (%d records)\n", psutil_s * 1e3, psutil_records);
  else std::printf("psutil net_connections + Process:  not measured: %s%s\n", py.error.c_str(), py.err.c_str());
  std::printf("ours / ss     = %.3f   (goal <= 0.5)\n", o / s);
  if (psutil_s > 0) std::printf("ours / psutil = %.3f   (goal <= 0.1)\n", o / psutil_s);
  return 0;
}
