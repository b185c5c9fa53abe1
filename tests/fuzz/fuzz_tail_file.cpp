// tail_file on fuzzed file contents, line counts and offsets, against a plain reference of the
// reading rules: a first read, a read at a given offset, and an incremental read after the file
// grew. Some inputs are repeated past the read bound so the window starts inside the file.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "server_backend/logs.hpp"

namespace fs = std::filesystem;

namespace {

// The reference starts reading no earlier than this many bytes before the end of the file; the
// past_bound inputs below are grown beyond it.
constexpr std::uint64_t READ_BOUND = 262144;
// Set once in LLVMFuzzerInitialize; every input rewrites the same server.log inside it.
fs::path g_dir;

void write_file(const fs::path& p, const std::string& bytes, bool append) {
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One pass only, and a lone CR is kept: "a\r\r\nb" becomes "a\r\nb", which again holds a CR LF
// pair.
std::string replace_crlf(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Undecodable bytes are replaced before CR LF pairs are joined; an offset past the end restarts at
// 0, and a nonzero offset returns everything from start with no line limit.
server_backend::TailResult reference_tail(const std::string& file, int max_lines, std::uint64_t offset) {
  const std::uint64_t size = file.size();
  if (offset > size) offset = 0;
  const std::uint64_t floor = size > READ_BOUND ? size - READ_BOUND : 0;
  const std::uint64_t start = std::max(offset, floor);
  const std::string text = replace_crlf(kxfuzz::decode_replace(file.substr(start)));
  if (offset != 0) return {text, size};
  auto lines = kxfuzz::split_lines(text);
  // A window that begins inside the file drops its first line, which may be cut short; e.g. size
  // 300000 gives start 37856.
  std::size_t first = (start > 0 && !lines.empty()) ? 1 : 0;
  if (lines.size() - first > static_cast<std::size_t>(max_lines)) first = lines.size() - max_lines;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) out += lines[i].content + lines[i].terminator;
  return {out, size};
}

void check(const fs::path& path, const std::string& file, int max_lines, std::uint64_t offset) {
  const server_backend::TailResult got = server_backend::tail_file(path, max_lines, offset);
  const server_backend::TailResult want = reference_tail(file, max_lines, offset);
  // The whole result is compared, the offset as well as the text.
  if (kxfuzz::valid_utf8(got.text) && got == want) return;
  kxfuzz::fail("tail_file agrees with the reference and gives well-formed text",
               "size " + std::to_string(file.size()) + " max_lines " + std::to_string(max_lines) + " offset " +
                   std::to_string(offset) + "\ngot  " + kxfuzz::show(got.text) + " @" + std::to_string(got.offset) +
                   "\nwant " + kxfuzz::show(want.text) + " @" + std::to_string(want.offset));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A pid-named folder keeps parallel fuzz jobs from sharing a file; /dev/shm keeps the writes in
  // memory.
  const char* shm = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  g_dir = fs::path(shm) / ("kxfuzz-tail-" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  // The error_code overload keeps cleanup at exit from throwing.
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int max_lines = in.ConsumeBool() ? 400 : in.ConsumeIntegralInRange(1, 40);
  const int mode = in.ConsumeIntegralInRange(0, 2);                // first read, given offset, after growing
  const bool past_bound = in.ConsumeIntegralInRange(0, 15) == 15;  // short inputs give 0s
  const std::uint32_t offset_seed = in.ConsumeIntegral<std::uint32_t>();
  std::string file = in.ConsumeRandomLengthString(4096);
  const std::string growth = in.ConsumeRemainingBytesAsString();
  // A 4096-byte unit repeats while the size is at most 266240, so it stops at 66 units (270336
  // bytes), with the read floor two units in.
  if (past_bound && !file.empty()) {
    const std::string unit = file;
    while (file.size() <= READ_BOUND + unit.size()) file += unit;
  }
  const fs::path path = g_dir / "server.log";
  write_file(path, file, false);

  switch (mode) {
    case 0: check(path, file, max_lines, 0); break;
    // Offsets range up to 15 bytes past the end, so the restart at offset 0 is reached too.
    case 1: check(path, file, max_lines, offset_seed % (file.size() + 16)); break;
    case 2: {
      // The first read must report the whole file as read; the growth is then appended and read
      // from that offset.
      const auto first = server_backend::tail_file(path, max_lines, 0);
      KX_FUZZ_CHECK(first.offset == file.size(), std::to_string(first.offset));
      write_file(path, growth, true);
      check(path, file + growth, max_lines, first.offset);
      break;
    }
  }
  return 0;
}
