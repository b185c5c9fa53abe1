/*
 * Lists the TCP sockets of both address families, asking the kernel's socket diagnostics over
 * netlink first and reading the net/tcp and net/tcp6 tables when that fails; when both fail, the
 * error names both causes. Both paths filter by listening state and local port as they parse, and
 * keep each socket with its inode. When owners are wanted, the distinct nonzero inodes are matched
 * against the descriptor links of every process, spread over a few threads, and a socket comes out
 * once per holder, or once without a PID.
 */
#include "platform/tcp_sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/named_thread.hpp"
#include "platform/procfs.hpp"

namespace platform {

namespace {

// Used both by wanted() and as the bit of the dump request's state mask.
constexpr unsigned kKernelListen = 10;  // the kernel's number for the listening state

// Kernel numbers not listed here, such as 7, come out as CLOSED.
TcpState state_of(unsigned kernel_state) {
  switch (kernel_state) {
    case 1: return TcpState::ESTABLISHED;
    case 2: return TcpState::SYN_SENT;
    case 3: return TcpState::SYN_RECEIVED;
    case 4: return TcpState::FIN_WAIT1;
    case 5: return TcpState::FIN_WAIT2;
    case 6: return TcpState::TIME_WAIT;
    case 8: return TcpState::CLOSE_WAIT;
    case 9: return TcpState::LAST_ACK;
    case 10: return TcpState::LISTEN;
    case 11: return TcpState::CLOSING;
    case 12: return TcpState::SYN_RECEIVED;  // a connection request not yet a socket of its own
    default: return TcpState::CLOSED;
  }
}

std::string address_text(int family, const void* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  // An address inet_ntop cannot render gives empty text.
  if (!::inet_ntop(family, addr, buf, sizeof buf)) return {};
  return buf;
}

bool all_zero(const unsigned char* p, std::size_t n) {
  return std::all_of(p, p + n, [](unsigned char c) { return c == 0; });
}

// The same filter serves both paths, before a record is built; a null port list accepts every
// port.
bool wanted(const TcpQuery& q, unsigned kernel_state, int local_port) {
  if (q.listening_only && kernel_state != kKernelListen) return false;
  if (q.local_ports && std::find(q.local_ports->begin(), q.local_ports->end(), local_port) == q.local_ports->end())
    return false;
  return true;
}

detail::RawSocket make_raw(int family, unsigned kernel_state, const unsigned char* src, int sport,
                           const unsigned char* dst, int dport, unsigned long inode) {
  detail::RawSocket raw;
  TcpSocket& s = raw.socket;
  s.family = family == AF_INET6 ? IpFamily::IPV6 : IpFamily::IPV4;
  s.state = state_of(kernel_state);
  const std::size_t len = family == AF_INET6 ? 16 : 4;
  s.local = Endpoint{address_text(family, src), sport};
  // A remote address of all zeros with port 0, as on a listening socket, leaves the remote
  // endpoint unset.
  if (dport != 0 || !all_zero(dst, len)) s.remote = Endpoint{address_text(family, dst), dport};
  raw.inode = inode;
  return raw;
}

// One dump request of the kernel's socket diagnostics for one address family.
void netlink_dump(int nl, int family, const TcpQuery& q, unsigned seq, std::vector<detail::RawSocket>& out) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } request{};
  // The zero-filled request leaves the socket ID blank, so the dump covers every socket of the
  // family.
  request.nlh.nlmsg_len = sizeof request;
  request.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.nlh.nlmsg_seq = seq;
  request.req.sdiag_family = static_cast<__u8>(family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  // Only bit 10 asks for listening sockets alone; all bits ask for every state. Local ports are
  // still filtered by wanted().
  request.req.idiag_states = q.listening_only ? (1u << kKernelListen) : ~0u;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    throw SocketQueryError(std::string("socket diagnostics request failed: ") + std::strerror(errno));

  // Static and per thread: the 64 KiB buffer stays off the stack and is reused by each thread's
  // later queries.
  alignas(nlmsghdr) static thread_local char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SocketQueryError(std::string("socket diagnostics reply failed: ") + std::strerror(errno));
    }
    if (n == 0) throw SocketQueryError("socket diagnostics reply ended early");
    // len shrinks as NLMSG_NEXT steps from message to message within this read.
    int len = static_cast<int>(n);
    // NLMSG_OK, with its comparison of the unsigned length and the signed rest spelt out.
    const auto whole = [&len](const nlmsghdr* h) {
      return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
             h->nlmsg_len <= static_cast<unsigned>(len);
    };
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); whole(h); h = NLMSG_NEXT(h, len)) {
      // Replies with another sequence number, such as one left from the other family's dump, are
      // skipped.
      if (h->nlmsg_seq != seq) continue;
      // A dump spans several reads; only the DONE message ends it.
      if (h->nlmsg_type == NLMSG_DONE) return;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel puts the error number in nlmsgerr negated.
        throw SocketQueryError(std::string("socket diagnostics refused: ") + std::strerror(-e->error));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const int sport = ntohs(m->id.idiag_sport);
      if (!wanted(q, m->idiag_state, sport)) continue;
      out.push_back(make_raw(m->idiag_family, m->idiag_state, reinterpret_cast<const unsigned char*>(m->id.idiag_src),
                             sport, reinterpret_cast<const unsigned char*>(m->id.idiag_dst), ntohs(m->id.idiag_dport),
                             m->idiag_inode));
    }
  }
}

// "0100007F:1F90": the address as the kernel's words in hex, then the port.
bool parse_hex_endpoint(std::string_view text, int family, unsigned char* addr, int& port) {
  const std::size_t colon = text.find(':');
  const std::size_t words = family == AF_INET6 ? 4 : 1;
  // The colon must follow exactly 8 hex digits for IPv4 or 32 for IPv6; any other layout is
  // rejected.
  if (colon != words * 8) return false;
  for (std::size_t w = 0; w < words; ++w) {
    const std::string word(text.substr(w * 8, 8));
    char* end = nullptr;
    const std::uint32_t v = static_cast<std::uint32_t>(std::strtoul(word.c_str(), &end, 16));
    if (*end) return false;
    std::memcpy(addr + w * 4, &v, 4);  // printed from memory as a native word
  }
  const std::string p(text.substr(colon + 1));
  char* end = nullptr;
  port = static_cast<int>(std::strtol(p.c_str(), &end, 16));
  // An empty port or a trailing character that is not hex rejects the endpoint.
  return !*end && !p.empty();
}

void parse_text_table(const std::string& content, int family, const TcpQuery& q, std::vector<detail::RawSocket>& out) {
  std::size_t pos = content.find('\n');  // skip the heading
  while (pos != std::string::npos && pos + 1 < content.size()) {
    const std::size_t start = pos + 1;
    pos = content.find('\n', start);
    const std::string line = content.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    std::vector<std::string_view> f;
    std::string_view lv(line);
    std::size_t i = 0;
    // Only the first ten fields are needed: local and remote at 1 and 2, the state at 3, the inode
    // at 9.
    while (i < lv.size() && f.size() < 10) {
      while (i < lv.size() && lv[i] == ' ') ++i;
      const std::size_t e = lv.find(' ', i);
      const std::size_t stop = e == std::string_view::npos ? lv.size() : e;
      if (stop > i) f.push_back(lv.substr(i, stop - i));
      i = stop;
    }
    // Short or blank lines, such as a trailing empty one, are skipped.
    if (f.size() < 10) continue;
    unsigned char src[16] = {}, dst[16] = {};
    int sport = 0, dport = 0;
    if (!parse_hex_endpoint(f[1], family, src, sport) || !parse_hex_endpoint(f[2], family, dst, dport)) continue;
    const unsigned st = static_cast<unsigned>(std::strtoul(std::string(f[3]).c_str(), nullptr, 16));
    if (!wanted(q, st, sport)) continue;
    const unsigned long inode = std::strtoul(std::string(f[9]).c_str(), nullptr, 10);
    out.push_back(make_raw(family, st, src, sport, dst, dport, inode));
  }
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // CPU_COUNT is at least 1 after max; an unreadable affinity also counts as one.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

// Whether the size of a process's descriptor folder is its number of open descriptors (Linux
// 6.2 and later). We hold descriptors ourselves, so our own folder is never empty there.
bool descriptor_counts_known(int rootfd) {
  struct stat st {};
  return ::fstatat(rootfd, "self/fd", &st, 0) == 0 && st.st_size > 0;
}

// Every pair (socket inode, PID) for the sockets in `inodes` (sorted), found by looking at the
// open descriptors of every process. This dominates the cost of a query, so it only runs for
// the sockets asked for, and on a busy machine spreads the processes over a few threads.
std::vector<std::pair<unsigned long, int>> find_holders(const std::vector<unsigned long>& inodes) {
  std::vector<std::pair<unsigned long, int>> found;
  Fd root = procfs::open_root();
  if (!root) return found;
  int err = 0;
  const std::vector<int> pids = procfs::list_pids(root.get(), err);
  // A listing that fails or is empty yields no holders, and the error is not reported.
  if (pids.empty()) return found;
  const bool counts = descriptor_counts_known(root.get());

  // Threads take batches of 32 PIDs by fetch_add on this counter, so each PID is handled by
  // exactly one thread.
  std::atomic<std::size_t> next{0};
  constexpr std::size_t kBatch = 32;
  // Most processes hold a few descriptors numbered from 0 on; for those, reading the links one
  // by one costs fewer calls than listing the folder.
  constexpr long kProbeAtMost = 8;
  auto work = [&](std::vector<std::pair<unsigned long, int>>& hits) {
    char rel[48];
    char link[64];
    // first_hit marks where the current process's hits begin, so duplicates are looked for only
    // within one process; an inode held by two processes is recorded for both.
    std::size_t first_hit = 0;
    // Records the descriptor's socket when it is one we look for; the link text is in `link`.
    auto consider = [&](ssize_t n, int pid) {
      // Needs "socket:[" plus at least one digit; a failed read (n < 0) falls out here too. The
      // link buffer keeps one byte free for the terminator.
      if (n < 9 || std::memcmp(link, "socket:[", 8) != 0) return;
      link[n] = '\0';
      const unsigned long ino = std::strtoul(link + 8, nullptr, 10);
      if (!std::binary_search(inodes.begin(), inodes.end(), ino)) return;
      for (std::size_t h = first_hit; h < hits.size(); ++h) {
        if (hits[h].first == ino) return;  // the same socket on two descriptors
      }
      hits.emplace_back(ino, pid);
    };
    for (;;) {
      const std::size_t begin = next.fetch_add(kBatch);
      if (begin >= pids.size()) return;
      const std::size_t end = std::min(pids.size(), begin + kBatch);
      for (std::size_t i = begin; i < end; ++i) {
        const int pid = pids[i];
        first_hit = hits.size();
        const int dir_len = std::snprintf(rel, sizeof rel, "%d/fd", pid);
        long probed = 0;  // descriptors 0 .. probed-1 are done
        if (counts) {
          struct stat st {};
          if (::fstatat(root.get(), rel, &st, 0) != 0) continue;  // ended
          const long count = static_cast<long>(st.st_size);
          if (count == 0) continue;  // kernel threads, ended processes
          // Example: a count of 3 probes 0, 1 and 2; if 1 is missing, probed stays 1 and the
          // listing below reads every entry from 1 up.
          if (count <= kProbeAtMost) {
            bool listing_needed = false;
            for (; probed < count; ++probed) {
              std::snprintf(rel + dir_len, sizeof rel - static_cast<std::size_t>(dir_len), "/%ld", probed);
              const ssize_t n = ::readlinkat(root.get(), rel, link, sizeof link - 1);
              if (n < 0) {
                listing_needed = errno == ENOENT;  // a gap in the numbers; else not ours to read
                break;
              }
              consider(n, pid);
            }
            // Cuts the probed number off rel so it names the folder again for the listing.
            rel[dir_len] = '\0';
            if (!listing_needed) continue;
          }
        }
        Fd dir(::openat(root.get(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) continue;  // ended, or not ours to look at
        procfs::for_each_entry(dir.get(), [&](const char* name) {
          // Descriptors already probed are not read twice.
          if (std::strtol(name, nullptr, 10) < probed) return;
          consider(::readlinkat(dir.get(), name, link, sizeof link - 1), pid);
        });
      }
    }
  };

  constexpr std::size_t kProcessesPerThread = 256;
  constexpr int kMaxThreads = 8;
  // Example: 1000 processes give 1000 / 256 = 3 threads, capped by usable CPUs and 8; under 512
  // processes only the calling thread works.
  const int threads = static_cast<int>(
      std::min<std::size_t>({static_cast<std::size_t>(usable_cpus()), static_cast<std::size_t>(kMaxThreads),
                             std::max<std::size_t>(1, pids.size() / kProcessesPerThread)}));
  // Each thread fills its own vector, so no lock is needed; they are merged after join.
  std::vector<std::vector<std::pair<unsigned long, int>>> hits(static_cast<std::size_t>(threads));
  threading::JoinedThreads helpers;
  for (int t = 1; t < threads; ++t) {
    try {
      helpers.start("mgr-tcp-holders", [&work, &hits, t] { work(hits[static_cast<std::size_t>(t)]); });
    } catch (const std::system_error&) {
      break;  // the calling thread does the rest
    }
  }
  work(hits[0]);
  helpers.join();
  for (auto& h : hits) found.insert(found.end(), h.begin(), h.end());
  // Sorted by inode, then PID, so tcp_sockets can find each socket's holders with equal_range.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

namespace detail {

std::vector<RawSocket> tcp_sockets_netlink(const TcpQuery& query) {
  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) throw SocketQueryError(std::string("socket diagnostics unavailable: ") + std::strerror(errno));
  // The kernel answers at once; the limit only keeps a broken one from stalling us.
  timeval tv{5, 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<RawSocket> out;
  // Distinct sequence numbers keep the two dumps' replies apart on the one socket.
  netlink_dump(nl.get(), AF_INET, query, 1, out);
  netlink_dump(nl.get(), AF_INET6, query, 2, out);
  return out;
}

std::vector<RawSocket> tcp_sockets_text(const TcpQuery& query) {
  Fd root = procfs::open_root();
  if (!root) throw SocketQueryError(std::string("the socket tables are not available: ") + std::strerror(errno));
  std::vector<RawSocket> out;
  std::string content;
  if (const int err = procfs::read_file(root.get(), "net/tcp", content); err != 0)
    throw SocketQueryError(std::string("cannot read the TCP table: ") + std::strerror(err));
  parse_text_table(content, AF_INET, query, out);
  // Without IPv6 the second table is missing.
  if (procfs::read_file(root.get(), "net/tcp6", content) == 0) parse_text_table(content, AF_INET6, query, out);
  return out;
}

}  // namespace detail

std::vector<TcpSocket> tcp_sockets(const TcpQuery& query) {
  std::vector<detail::RawSocket> raw;
  try {
    raw = detail::tcp_sockets_netlink(query);
  } catch (const SocketQueryError& netlink_error) {
    try {
      raw = detail::tcp_sockets_text(query);
    } catch (const SocketQueryError& text_error) {
      // Both causes are kept, the netlink one first.
      throw SocketQueryError(std::string(netlink_error.what()) + "; " + text_error.what());
    }
  }

  std::vector<std::pair<unsigned long, int>> holders;
  if (query.owners) {
    std::vector<unsigned long> inodes;
    for (const auto& r : raw) {
      // Inode 0 has no holder to look for.
      if (r.inode != 0) inodes.push_back(r.inode);
    }
    if (!inodes.empty()) {
      std::sort(inodes.begin(), inodes.end());
      // Duplicates go so find_holders binary-searches a sorted set of distinct inodes.
      inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
      holders = find_holders(inodes);
    }
  }

  std::vector<TcpSocket> out;
  out.reserve(raw.size());
  for (auto& r : raw) {
    // Compares inodes only, so every holder of r.inode falls in the range whatever its PID.
    auto [first, last] = std::equal_range(holders.begin(), holders.end(), std::make_pair(r.inode, 0),
                                          [](const auto& a, const auto& b) { return a.first < b.first; });
    if (r.inode == 0 || first == last) {
      out.push_back(std::move(r.socket));
      continue;
    }
    // A socket held by several processes, such as a parent and its child, comes out once per
    // process, each copy with its PID.
    for (auto it = first; it != last; ++it) {
      TcpSocket s = r.socket;
      s.pid = it->second;
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace platform
