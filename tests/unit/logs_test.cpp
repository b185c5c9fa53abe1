/*
 * Tests the server backend's log helpers on real files in a temporary folder. list_log_files names
 * a folder's .log entries, and tail_file returns the end of a file with the byte offset to resume
 * from. filter_log_lines splits text into lines and keeps those that match a level word and a
 * search term. A caller passes each returned offset into the next tail_file call, and the sequence
 * test follows that through rotation and growth. Permission cases run the call through
 * run_unprivileged, and the large-file cases size their content from TAIL_MAX_BYTES, the window
 * one call reads.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

#include "server_backend/server_backend.hpp"

namespace fs = std::filesystem;
using server_backend::filter_log_lines;
using server_backend::list_log_files;
using server_backend::tail_file;
using server_backend::TailResult;
using server_backend::detail::TAIL_MAX_BYTES;

namespace {

// A private folder, readable by an unprivileged user, removed at the end.
struct TempDir : kxtest::TempDir {
  TempDir() : kxtest::TempDir("kx-logs", Reach::everyone) {}
};

using kxtest::append_file;
using kxtest::run_unprivileged;
using kxtest::write_file;

// Bytes this process has read through read-like system calls so far.
long long bytes_read_so_far() {
  // Linux per-process I/O counters: rchar counts bytes asked for through read-like calls,
  // page-cache hits included, so it measures what the code read rather than disk traffic.
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = -1;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  // -1 when the file or the key is missing; the huge-file test asserts against that.
  return -1;
}

// ---------------------------------------------------------------------------------------------
// list_log_files

struct ListCase {
  const char* name;
  std::vector<std::string> files;    // created as empty files
  std::vector<std::string> folders;  // created as sub-folders
  std::vector<std::string> expected;
};
// Lets gtest print the case name instead of a byte dump of the struct when a case fails.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ListLogFiles : public ::testing::TestWithParam<ListCase> {};

// The whole listing is compared. Known names come first, sorted by byte value
// ("install-verify.log" before "install.log", since '-' sorts below '.'), followed by other
// matches in byte order.
TEST_P(ListLogFiles, ListsMatchingEntriesKnownNamesFirst) {
  const ListCase& c = GetParam();
  TempDir dir;
  for (const auto& f : c.files) write_file(dir.path() / f, "");
  for (const auto& d : c.folders) fs::create_directory(dir.path() / d);
  EXPECT_EQ(list_log_files(dir.path()), c.expected);
}

// The generator makes each case's name its test-name suffix. gtest accepts only letters, digits
// and underscores there, hence the case names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListLogFiles,
    ::testing::Values(
        ListCase{"empty_folder", {}, {}, {"kestrix.log"}},
        // Names here are case-sensitive: ".LOG" is not "*.log"; rotated copies do not match.
        ListCase{"no_match", {"notes.txt", "kestrix.log.1", "old.log~", "CAPS.LOG"}, {}, {"kestrix.log"}},
        ListCase{"known_names_first_in_name_order",
                 {"service.log", "install.log", "install-verify.log", "bootstrap.log", "zeta.log", "alpha.log"},
                 {},
                 {"bootstrap.log", "install-verify.log", "install.log", "service.log", "alpha.log", "zeta.log"}},
        ListCase{"case_variant_of_known_name_is_other",
                 {"Service.log", "kestrix.log", "KESTRIX.log"},
                 {},
                 {"kestrix.log", "KESTRIX.log", "Service.log"}},
        ListCase{"code_point_order_capitals_first",
                 {"b.log", "Zeta.log", "\xc3\xa9t\xc3\xa9.log", "a.log"},
                 {},
                 {"Zeta.log", "a.log", "b.log", "\xc3\xa9t\xc3\xa9.log"}},
        ListCase{
            "sub_folder_listed_like_a_file", {"server.log"}, {"archive.log", "other"}, {"archive.log", "server.log"}},
        ListCase{"odd_names",
                 {"a b.log", "line\nbreak.log", ".log", ".hidden.log", "-dash.log", "[x]*?.log", "\xff\xfe.log"},
                 {},
                 {"-dash.log", ".hidden.log", ".log", "[x]*?.log", "a b.log", "line\nbreak.log", "\xff\xfe.log"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing path, a regular file and an empty path all give the single default name rather than an
// empty list.
TEST(ListLogFilesFolder, MissingOrNotAFolderGivesDefaultName) {
  TempDir dir;
  write_file(dir.path() / "plain.log", "x");
  for (const fs::path& p : {dir.path() / "missing", dir.path() / "plain.log", fs::path()}) {
    EXPECT_EQ(list_log_files(p), std::vector<std::string>{"kestrix.log"}) << p;
  }
}

// The link is listed by its own name although its target is gone, so an entry is matched on its
// name without resolving it.
TEST(ListLogFilesFolder, DanglingLinkIsListed) {
  TempDir dir;
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling.log");
  EXPECT_EQ(list_log_files(dir.path()), std::vector<std::string>{"dangling.log"});
}

TEST(ListLogFilesFolder, UnlistableFolderGivesDefaultName) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  fs::create_directory(logs);
  write_file(logs / "server.log", "x");
  // With only execute bits set, a user other than the owner can reach files inside by name but
  // cannot read the folder's entries.
  fs::permissions(logs, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
  // The listing runs without privileges and comes back as one string of names, each ended by "|".
  const std::string got = run_unprivileged([&] {
    std::string joined;
    for (const auto& n : list_log_files(logs)) joined += n + "|";
    return joined;
  });
  EXPECT_EQ(got, "kestrix.log|");
}

// ---------------------------------------------------------------------------------------------
// tail_file on small files

struct TailCase {
  const char* name;
  std::string content;
  int max_lines;
  // Offset passed in: where the previous call stopped, or 0 for a first read.
  std::uint64_t offset;
  std::string expected_text;
  // Offset returned; in every case below it equals the file size.
  std::uint64_t expected_offset;
};
void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class TailSmallFile : public ::testing::TestWithParam<TailCase> {};

TEST_P(TailSmallFile, ReadsAsExpected) {
  const TailCase& c = GetParam();
  TempDir dir;
  const fs::path file = dir.path() / "server.log";
  write_file(file, c.content);
  EXPECT_EQ(tail_file(file, c.max_lines, c.offset), (TailResult{c.expected_text, c.expected_offset}));
}

const std::string REPL = "\xef\xbf\xbd";  // U+FFFD

// An offset inside the file returns everything after it and ignores max_lines, while an offset
// past the end counts as a first read. CR LF becomes LF but a lone CR stays. Here each undecodable
// byte becomes one replacement character while NUL passes through, and max_lines 0 returns nothing
// yet still advances the offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, TailSmallFile,
    ::testing::Values(TailCase{"empty_first_read", "", 400, 0, "", 0},
                      TailCase{"offset_at_size_gives_nothing", "abc\n", 400, 4, "", 4},
                      TailCase{"whole_small_file_crlf_made_lf", "a\r\nb\r\nc", 400, 0, "a\nb\nc", 7},
                      TailCase{"lone_cr_kept", "a\rb\n", 400, 0, "a\rb\n", 4},
                      TailCase{"last_max_lines", "1\n2\n3\n4\n", 2, 0, "3\n4\n", 8},
                      TailCase{"half_written_last_line", "a\nb", 1, 0, "b", 3},
                      TailCase{"incremental_from_line_start", "hello\nworld\n", 400, 6, "world\n", 12},
                      TailCase{"incremental_from_mid_line", "hello\nworld\n", 400, 3, "lo\nworld\n", 12},
                      TailCase{"incremental_ignores_max_lines", "a\nb\nc\n", 1, 2, "b\nc\n", 6},
                      TailCase{"incremental_crlf_made_lf", "a\nb\r\nc\r\n", 400, 2, "b\nc\n", 8},
                      TailCase{"offset_beyond_size_is_first_read", "x\ny\n", 1, 100, "y\n", 4},
                      TailCase{"undecodable_bytes_replaced", "ok \xff\xfe end\n\xc3(\n", 400, 0,
                               "ok " + REPL + REPL + " end\n" + REPL + "(\n", 13},
                      TailCase{"nul_bytes_kept", std::string("a\0b\n", 4), 400, 0, std::string("a\0b\n", 4), 4},
                      TailCase{"zero_max_lines_gives_nothing", "a\nb\n", 0, 0, "", 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Each boundary splits "first" from "second", so only the last line survives max_lines 1;
// the non-boundaries keep the text whole.
struct BoundaryCase {
  const char* name;
  std::string separator;
  bool is_boundary;
};
void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class LineBoundaries : public ::testing::TestWithParam<BoundaryCase> {};

// The separator sits between a long first line and "second\n". In the expected whole text only CR
// LF is shown as LF; any other separator appears as written.
TEST_P(LineBoundaries, SplitFirstReadAndFilter) {
  const BoundaryCase& c = GetParam();
  TempDir dir;
  const fs::path file = dir.path() / "server.log";
  const std::string first = "first line, long enough";
  write_file(file, first + c.separator + "second\n");
  const std::string shown_sep = c.separator == "\r\n" ? "\n" : c.separator;
  const std::string whole = first + shown_sep + "second\n";
  // A first read with max_lines 1 keeps only "second\n" when the separator ends a line.
  const TailResult r = tail_file(file, 1, 0);
  EXPECT_EQ(r.text, c.is_boundary ? "second\n" : whole);
  // The filter drops terminators and ends each line with LF.
  EXPECT_EQ(filter_log_lines(whole), c.is_boundary ? first + "\nsecond\n" : whole);
  // Searching for "first" keeps only the first line when the text splits, and the whole text,
  // which contains "first", when it does not.
  EXPECT_EQ(filter_log_lines(whole, "", "first"), c.is_boundary ? first + "\n" : whole);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineBoundaries,
                         ::testing::Values(BoundaryCase{"lf", "\n", true}, BoundaryCase{"cr", "\r", true},
                                           BoundaryCase{"crlf", "\r\n", true}, BoundaryCase{"vt", "\x0b", true},
                                           BoundaryCase{"ff", "\x0c", true}, BoundaryCase{"fs", "\x1c", true},
                                           BoundaryCase{"gs", "\x1d", true}, BoundaryCase{"rs", "\x1e", true},
                                           BoundaryCase{"nel", "\xc2\x85", true},
                                           BoundaryCase{"line_sep", "\xe2\x80\xa8", true},
                                           BoundaryCase{"para_sep", "\xe2\x80\xa9", true},
                                           BoundaryCase{"unit_sep", "\x1f", false}, BoundaryCase{"tab", "\t", false},
                                           BoundaryCase{"nbsp", "\xc2\xa0", false},
                                           BoundaryCase{"u2027", "\xe2\x80\xa7", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// CR LF is a single boundary, so "a\r\n\r\nb\r\n" holds three lines with an empty middle one.
// max_lines 2 yields that empty line and "b", and the filter keeps the empty line too.
TEST(TailFileBoundaries, CrLfCountsAsOneBoundary) {
  TempDir dir;
  const fs::path file = dir.path() / "server.log";
  write_file(file, "a\r\n\r\nb\r\n");  // two lines before "b", one of them empty
  EXPECT_EQ(tail_file(file, 2, 0).text, "\nb\n");
  EXPECT_EQ(filter_log_lines("a\r\n\r\nb"), "a\n\nb\n");
}

// ---------------------------------------------------------------------------------------------
// tail_file on files larger than one read

TEST(TailLargeFile, FirstReadDropsFirstLineOfWindowEvenOnLineStart) {
  TempDir dir;
  const fs::path file = dir.path() / "server.log";
  // 999 'h' bytes and a newline make the file exactly 1000 bytes longer than the window, so the
  // window begins at "complete\n".
  const std::string head = std::string(999, 'h') + "\n";
  // The window starts exactly at "complete\n"; it still counts as partial.
  std::vector<std::string> lines{"complete\n"};
  std::size_t total = lines[0].size();
  // Adds short numbered lines while more than 32 bytes remain, then one 'z' line pads the window
  // to exactly TAIL_MAX_BYTES. The margin keeps the padding length positive.
  for (int i = 0; total + 32 < TAIL_MAX_BYTES; ++i) {
    lines.push_back("line " + std::to_string(i) + "\n");
    total += lines.back().size();
  }
  lines.push_back(std::string(TAIL_MAX_BYTES - total - 1, 'z') + "\n");
  std::string window;
  for (const auto& l : lines) window += l;
  ASSERT_EQ(window.size(), TAIL_MAX_BYTES);
  write_file(file, head + window);
  const std::uint64_t size = head.size() + window.size();

  // With a huge max_lines, the result is every line after "complete\n", and the offset is the full
  // file size.
  EXPECT_EQ(tail_file(file, 1000000, 0), (TailResult{window.substr(lines[0].size()), size}));
  // With max_lines 2, only the last numbered line and the padding line remain.
  EXPECT_EQ(tail_file(file, 2, 0), (TailResult{lines[lines.size() - 2] + lines.back(), size}));
}

TEST(TailLargeFile, WindowWithoutBoundaryGivesNothing) {
  TempDir dir;
  const fs::path file = dir.path() / "server.log";
  write_file(file, "start\n" + std::string(TAIL_MAX_BYTES + 10, 'x'));
  // Six bytes of "start\n" plus TAIL_MAX_BYTES + 10 'x' bytes with no final newline. The window
  // lies inside the one long line, which counts as the partial first line, so nothing is returned
  // while the offset moves to TAIL_MAX_BYTES + 16.
  EXPECT_EQ(tail_file(file, 400, 0), (TailResult{"", TAIL_MAX_BYTES + 16}));
}

TEST(TailLargeFile, IncrementalAfterLargeGrowthReturnsOnlyLastWindow) {
  TempDir dir;
  const fs::path file = dir.path() / "server.log";
  const std::string e_acute = "\xc3\xa9";
  const std::size_t prefix = 37856;
  std::string content(prefix, 'a');
  // The window begins on the second byte of the first "é".
  for (std::size_t i = 0; i < TAIL_MAX_BYTES / 2; ++i) content += e_acute;
  content += "\n";
  write_file(file, content);
  // The file is prefix 'a' bytes, TAIL_MAX_BYTES/2 two-byte characters and a newline, so it is
  // prefix + 1 bytes longer than one window.
  ASSERT_EQ(content.size() - TAIL_MAX_BYTES, prefix + 1);

  // The lone trailing byte of the split character at the window's start decodes as one replacement
  // character. The remaining TAIL_MAX_BYTES/2 - 1 whole characters and the newline follow.
  std::string expected = REPL;
  for (std::size_t i = 0; i < TAIL_MAX_BYTES / 2 - 1; ++i) expected += e_acute;
  expected += "\n";
  // Offset 10 is inside the file, but the growth since then exceeds one window, so only the last
  // window is returned. Unlike a first read, its first line is kept.
  EXPECT_EQ(tail_file(file, 400, 10), (TailResult{expected, content.size()}));
  // A first read of the same file drops that partial (and only) line.
  EXPECT_EQ(tail_file(file, 400, 0), (TailResult{"", content.size()}));
}

// A sparse file of 1 << 30 bytes ends in "\n" and two short lines. The zero bytes before that
// first newline form the window's partial first line, which is dropped. rchar must grow by no more
// than one window plus 4096 bytes of slack.
TEST(TailLargeFile, FirstReadOfHugeFileReadsOneWindowOnly) {
  TempDir dir;
  const fs::path file = dir.path() / "huge.log";
  const std::uint64_t size = 1ull << 30;
  const std::string tail = "\nlast-but-one\nlast\n";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size - tail.size())), 0);  // sparse: cheap to make
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  const long long before = bytes_read_so_far();
  const TailResult r = tail_file(file, 400, 0);
  const long long after = bytes_read_so_far();
  EXPECT_EQ(r, (TailResult{"last-but-one\nlast\n", size}));
  // Checked after the call, because if /proc/self/io were unreadable both readings would be -1 and
  // their difference would pass the byte limit.
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, static_cast<long long>(TAIL_MAX_BYTES) + 4096);
}

// ---------------------------------------------------------------------------------------------
// tail_file across several reads of a changing file

TEST(TailSequence, RotationGrowthAndSplitCrLf) {
  TempDir dir;
  const fs::path file = dir.path() / "server.log";
  write_file(file, "old1\nold2\nold3\n");
  // The first read of a small file returns everything, with offset 15, its size.
  TailResult r = tail_file(file, 400, 0);
  EXPECT_EQ(r, (TailResult{"old1\nold2\nold3\n", 15}));

  write_file(file, "new\n");  // rotated: shorter than the offset, so read afresh
  r = tail_file(file, 400, r.offset);
  EXPECT_EQ(r, (TailResult{"new\n", 4}));

  append_file(file, "more\r");
  r = tail_file(file, 400, r.offset);
  // The lone CR at the end is returned as written, since the byte after it has not been written
  // yet.
  EXPECT_EQ(r, (TailResult{"more\r", 9}));

  append_file(file, "\nend\r\n");  // the CR LF split over two reads is not joined
  r = tail_file(file, 400, r.offset);
  // The LF that completes the earlier CR comes back on its own; only the CR LF that lies wholly in
  // this read becomes LF.
  EXPECT_EQ(r, (TailResult{"\nend\n", 15}));

  r = tail_file(file, 400, r.offset);  // nothing new
  EXPECT_EQ(r, (TailResult{"", 15}));
}

// ---------------------------------------------------------------------------------------------
// tail_file on paths that are not readable files

TEST(TailFileTrouble, NotARegularFileIsNotFound) {
  // Opening a FIFO for reading blocks until a writer appears, so it must be turned away before any
  // read. The folder, the dangling link, the missing path and the never-created odd name get the
  // same answer.
  TempDir dir;
  const fs::path folder = dir.path() / "folder.log";
  fs::create_directory(folder);
  const fs::path fifo = dir.path() / "pipe.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling.log");
  const fs::path odd = dir.path() / "we\xff ird\nname.log";

  for (const fs::path& p : {dir.path() / "missing.log", folder, fifo, dir.path() / "dangling.log", odd}) {
    for (std::uint64_t offset : {0ull, 5ull}) {
      // Each path yields the same line, embedding the path as string() gives it, with offset 0
      // whatever offset was passed.
      EXPECT_EQ(tail_file(p, 400, offset), (TailResult{"(file not found: " + p.string() + ")\n", 0}))
          << p << " offset " << offset;
    }
  }
}

// A link to a regular file is followed and read like the file itself.
TEST(TailFileTrouble, LinkToFileIsRead) {
  TempDir dir;
  write_file(dir.path() / "real.log", "a\nb\n");
  fs::create_symlink(dir.path() / "real.log", dir.path() / "link.log");
  EXPECT_EQ(tail_file(dir.path() / "link.log", 400, 0), (TailResult{"a\nb\n", 4}));
}

// With all permissions removed, the unprivileged reader cannot open the file. The text starts with
// "(read error: " and ends with ")\n". The offset is kept for 0 and 3 but becomes 0 for 50, which
// lies past the 10-byte file.
TEST(TailFileTrouble, UnreadableFileGivesReadErrorWithOffset) {
  TempDir dir;
  const fs::path file = dir.path() / "locked.log";
  write_file(file, "0123456789");
  fs::permissions(file, fs::perms::none);
  struct Case {
    std::uint64_t offset, expected_offset;
  };
  for (const Case c : {Case{0, 0}, Case{3, 3}, Case{50, 0}}) {
    const std::string got = run_unprivileged([&] {
      const TailResult r = tail_file(file, 400, c.offset);
      // The result comes back from run_unprivileged as text@offset and is split at the last '@'.
      return r.text + "@" + std::to_string(r.offset);
    });
    EXPECT_EQ(got.rfind("(read error: ", 0), 0u) << got;
    EXPECT_NE(got.find(")\n@"), std::string::npos) << got;
    EXPECT_EQ(got.substr(got.rfind('@') + 1), std::to_string(c.expected_offset)) << got;
  }
}

// ---------------------------------------------------------------------------------------------
// filter_log_lines

struct FilterCase {
  const char* name;
  std::string text, level, search, expected;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterLogLines : public ::testing::TestWithParam<FilterCase> {};

// An empty level or search applies no filter on that side.
TEST_P(FilterLogLines, KeepsMatchingLines) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(filter_log_lines(c.text, c.level, c.search), c.expected);
}

// Level words in mixed case, with "error" also appearing as an ordinary word in a DEBUG line, so
// the level test is a case-insensitive substring match over the whole line.
const std::string LOG =
    "2024 INFO started\n"
    "2024 WARNING disk low\n"
    "2024 warn: retrying connection\n"
    "2024 ERROR Connection TIMEOUT\n"
    "2024 DEBUG the word error inside\n";

// Level and search are both case-insensitive substring tests: the level is matched after
// upper-casing and the search after lower-casing, as the sharp-s and dotted-I cases show. Only
// "ALL" in capitals disables the level filter, and a line with undecodable bytes is still matched
// on its readable parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterLogLines,
    ::testing::Values(
        FilterCase{"empty_text", "", "", "", ""}, FilterCase{"empty_text_with_filters", "", "ERROR", "x", ""},
        FilterCase{"no_filter_normalises_ends", "a\r\nb\rc\n\nd", "", "", "a\nb\nc\n\nd\n"},
        FilterCase{"final_terminator_makes_no_empty_line", "x\n", "", "", "x\n"},
        FilterCase{"blank_lines_kept", "\n\n", "", "", "\n\n"}, FilterCase{"all_filters_nothing", LOG, "ALL", "", LOG},
        // Only the exact word "ALL" means everything; in lower case it is a level like any other.
        FilterCase{"lower_all_is_a_substring", "INFO all good\nERROR x\nsmall\n", "all", "", "INFO all good\nsmall\n"},
        FilterCase{"warn_is_a_substring", LOG, "WARN", "", "2024 WARNING disk low\n2024 warn: retrying connection\n"},
        FilterCase{"level_in_lower_case", LOG, "error", "",
                   "2024 ERROR Connection TIMEOUT\n2024 DEBUG the word error inside\n"},
        FilterCase{"search_ignores_case", LOG, "", "TimeOut", "2024 ERROR Connection TIMEOUT\n"},
        FilterCase{"both_filters_apply", LOG, "WARN", "connection", "2024 warn: retrying connection\n"},
        FilterCase{"nothing_passes", LOG, "CRITICAL", "", ""},
        // The letters at both ends of the alphabet map; the characters beside them do not.
        FilterCase{"ascii_alphabet_ends", "Azure zone\nquiet\nAZ\nmid\n", "z", "A", "Azure zone\nAZ\n"},
        FilterCase{"ascii_neighbours_level", "`tick\n@at\n{brace\n[bracket\n", "[", "", "[bracket\n"},
        FilterCase{"ascii_neighbours_search", "`tick\n@at\n{brace\n[bracket\n", "", "@", "@at\n"},
        FilterCase{"level_then_search_nothing_passes", LOG, "INFO", "disk", ""},
        // Upper-casing "ß" gives "SS": it matches "PASS" and "Straße" alike.
        FilterCase{"sharp_s_level",
                   "PASS ok\nStra\xc3\x9f"
                   "e\nfoo\n",
                   "\xc3\x9f", "",
                   "PASS ok\nStra\xc3\x9f"
                   "e\n"},
        // Lower-casing keeps "ß", so "STRASSE" finds only the spelled-out form.
        FilterCase{"sharp_s_search",
                   "Stra\xc3\x9f"
                   "e\nstrasse\n",
                   "", "STRASSE", "strasse\n"},
        // "İ" lower-cases to "i" plus a combining dot above, so it contains a plain "i" ...
        FilterCase{"dotted_capital_i_contains_i", "\xc4\xb0stanbul\nAnkara\n", "", "i", "\xc4\xb0stanbul\n"},
        // ... but a plain "i" does not contain the dot.
        FilterCase{"dotted_capital_i_search", "\xc4\xb0ZM\xc4\xb0R\nizmir\n", "", "\xc4\xb0", "\xc4\xb0ZM\xc4\xb0R\n"},
        // Dotless "ı" upper-cases to "I", no locale involved.
        FilterCase{"dotless_i_level", "info line\nwarn\n", "\xc4\xb1", "", "info line\n"},
        // A capital sigma at the end of a word lower-cases to the final form "ς".
        FilterCase{"final_sigma", "\xce\x9f\xce\x94\xce\x9f\xce\xa3\n\xce\xbf\xce\xb4\xce\xbf\xcf\x83\n", "",
                   "\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\x9f\xce\x94\xce\x9f\xce\xa3\n"},
        FilterCase{"ligature_upper_cases_to_two_letters", "\xef\xac\x81le error\nfile\nflame\n", "FI", "",
                   "\xef\xac\x81le error\nfile\n"},
        FilterCase{"accented_level", "CAF\xc3\x89\ncafe\ncaf\xc3\xa9\n", "\xc3\xa9", "", "CAF\xc3\x89\ncaf\xc3\xa9\n"},
        FilterCase{"cyrillic_search", "\xd0\x9e\xd0\xa8\xd0\x98\xd0\x91\xd0\x9a\xd0\x90\nok\n", "",
                   "\xd0\xbe\xd1\x88\xd0\xb8\xd0\xb1\xd0\xba\xd0\xb0",
                   "\xd0\x9e\xd0\xa8\xd0\x98\xd0\x91\xd0\x9a\xd0\x90\n"},
        // ASCII level words and searches against lines whose characters map to ASCII letters.
        FilterCase{"dotless_i_line_ascii_level", "\xc4\xb1nfo x\nwarn\n", "INFO", "", "\xc4\xb1nfo x\n"},
        FilterCase{"long_s_line_ascii_level", "\xc5\xbftatus ok\nstate\n", "STATUS", "", "\xc5\xbftatus ok\n"},
        FilterCase{"kelvin_line_ascii_search",
                   "\xe2\x84\xaa"
                   "estrix up\nother\n",
                   "", "kestrix",
                   "\xe2\x84\xaa"
                   "estrix up\n"},
        FilterCase{"ligature_line_ascii_search_and_level", "\xef\xac\x80 WARN\nff warn\n", "FF", "ff", "ff warn\n"},
        FilterCase{"non_ascii_lines_ascii_filters",
                   "Gr\xc3\xb6\xc3\x9f"
                   "e WARN slow\n\xc3\x9c"
                   "ber warn\nWARN fast\n",
                   "warn", "SLOW",
                   "Gr\xc3\xb6\xc3\x9f"
                   "e WARN slow\n"},
        FilterCase{"undecodable_bytes_pass_through", "\xff ERROR x\nINFO\n", "error", "", "\xff ERROR x\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Twelve numbers separated by each boundary in turn, with CR LF counting as one. Each number comes
// back on its own LF-ended line, and the last one gains the terminator it lacked.
TEST(FilterLogLinesBoundaries, EveryBoundaryEndsALine) {
  const std::string text =
      "1\n2\r3\r\n4\x0b"
      "5\x0c"
      "6\x1c"
      "7\x1d"
      "8\x1e"
      "9\xc2\x85"
      "10\xe2\x80\xa8"
      "11\xe2\x80\xa9"
      "12";
  EXPECT_EQ(filter_log_lines(text), "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
}

}  // namespace
