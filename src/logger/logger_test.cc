/*
 * Checks the logger by logging entries and comparing the text that comes out. Format and level
 * tests capture standard error, where entries go when the configured path is empty, and blank out
 * the time stamps so that the expected text stays constant. Directory tests log into a temporary
 * directory and read back the live file and its gzip archives. InitLogging changes state shared by
 * the whole process, so a test that logs installs its own configuration first, and the rotation
 * tests install another one before they look at the archives.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>

#include "core/failure.h"
#include "testing/support/sanitizer.h"

namespace fs = std::filesystem;
using namespace orvo::logger;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// An empty `path` selects standard error. RotatedHandler reads a `split` or `keep` of 0 as 10 MiB
// and 10.
LogConfig cfgFor(std::string path, int64_t split = 0, int64_t keep = 0, bool debug = false,
                 uint8_t trace = 0) {
  LogConfig c;
  c.path = std::move(path);
  c.split = split;
  c.keep = keep;
  c.debug = debug;
  c.trace = trace;
  return c;
}

// Each entry's time stamp replaced by "T".
std::string unstamp(const std::string& text) {
  // The multiline flag lets ^ match at each line start. Continuation lines are indented by two
  // spaces, so only the first line of an entry can match.
  static const std::regex stamp(R"(^- \d{8}_\d{6}\.\d{3}\+0800: )", std::regex::multiline);
  return std::regex_replace(text, stamp, "- T: ");
}

// What `fn` writes with logging on standard error under `cfg`.
std::string logged(const std::function<void()>& fn, LogConfig cfg = cfgFor("", 0, 0, true)) {
  // The configuration stays installed after the call. The default one has debug on, so Dbg entries
  // are captured as well.
  InitLogging(&cfg);
  ::testing::internal::CaptureStderr();
  fn();
  return unstamp(::testing::internal::GetCapturedStderr());
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// gzread returns 0 at the end of the data and a negative number on an error; either ends the loop,
// and what was read so far is returned.
std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  EXPECT_NE(gz, nullptr) << p;
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

// Directory iteration has no fixed order, so the names are sorted for comparing by index. In byte
// order "log" comes before "log.2000...", which comes before "log.bak".
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh directory per test; logging goes back to standard error afterwards.
class LoggerDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "logger_test_XXXXXX").string();
    // mkdtemp overwrites the six X in place and so needs the string's own writable buffer. A
    // failed ASSERT in SetUp keeps the test body from running.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Logging leaves the directory before it is deleted; the other way round, a handler could
    // still be working on files in there.
    LogConfig c;
    InitLogging(&c);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace

TEST(LoggerFormat, ConvertsEveryKindOfValue) {
  int n = 7;
  std::string s = "x";
  const int* none = nullptr;
  // Attributes are written in key order, not argument order: "addr" is passed last and printed
  // first. Typed pointers print the value they point at, a null one prints <nil>, and a void
  // pointer prints its address.
  std::string out = logged([&] {
    Log("values", "i8", int8_t(-5), "u64", UINT64_MAX, "h16", Hex16{0xab}, "h64", Hex64{1}, "f64",
        1e6, "f32", 0.1f, "c", std::complex<double>(1, -2), "b", true, "dur", 90s, "t",
        std::chrono::system_clock::from_time_t(0) + 1500ms, "s", "  a\tb \r\n", "err",
        std::runtime_error("disk\nfull"), "ep", std::make_exception_ptr(orvo::Error("boom")),
        "bytes", Bytes{'h', 'i', 0, 0xff}, "nil", nullptr, "p", &n, "ps", &s, "np", none, "addr",
        reinterpret_cast<void*>(0x1234));
  });
  // 0.1f is widened to double, hence the long digits. The text "s" keeps its two leading blanks,
  // has its tab turned into a blank and loses the trailing white space. Time 0 plus 1.5 s reads
  // 08:00:01.5 at offset +08:00.
  EXPECT_EQ(out,
            "- T: values\n"
            "  addr: 0x1234\n"
            "  b: true\n"
            "  bytes: |\n"
            "    00000000  68 69 00 ff                                       |hi..|\n"
            "  c: (1-2i)\n"
            "  dur: 1m30s\n"
            "  ep: boom\n"
            "  err: |\n"
            "    disk\n"
            "    full\n"
            "  f32: 0.10000000149011612\n"
            "  f64: 1e+06\n"
            "  h16: 00ab\n"
            "  h64: 0000000000000001\n"
            "  i8: -5\n"
            "  nil: <nil>\n"
            "  np: <nil>\n"
            "  p: 7\n"
            "  ps: x\n"
            "  s:   a b\n"
            "  t: 1970-01-01T08:00:01.5+08:00\n"
            "  u64: 18446744073709551615\n");
}

TEST(LoggerFormat, FloatsAndDurations) {
  // These values pin where exponent form begins: 123456 is plain and 1e6 is not, 0.0001 is plain
  // and 0.00001 is not. 1234567 keeps all seven digits, where printf's %g would round to six.
  const std::pair<double, const char*> floats[] = {
      {3, "3"},           {123456, "123456"}, {1e6, "1e+06"}, {1234567, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-0.0, "-0"},   {1.5e300, "1.5e+300"},
      {NAN, "NaN"},       {-INFINITY, "-Inf"}};
  for (auto [v, want] : floats) EXPECT_EQ(std::get<std::string>(Convert(v)), want) << v;

  // Hours are the largest unit, so 26 hours do not become a day. Once a larger unit appears the
  // smaller ones are written even when zero, as in 1h0m0s, and the sign stands once in front.
  const std::pair<std::chrono::nanoseconds, const char*> durations[] = {
      {0ns, "0s"},      {1ns, "1ns"},      {1500ns, "1.5\u00b5s"}, {2ms, "2ms"},
      {1500ms, "1.5s"}, {3600s, "1h0m0s"}, {-90s, "-1m30s"},       {26h + 3s, "26h0m3s"}};
  for (auto [d, want] : durations) EXPECT_EQ(std::get<std::string>(Convert(d)), want) << want;
}

TEST(LoggerFormat, CleansText) {
  const std::pair<std::string, Lines> cases[] = {
      {"", {""}},
      {" \t\r\n", {""}},
      {"a \t\r\n", {"a"}},
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\tb\vc\u00a0d\u3000e", {"a b c d e"}},
      {"a\001b\u200bc\177", {"abc"}},  // control and format characters are dropped
      {"\377ok", {"\ufffdok"}},        // a malformed byte becomes U+FFFD
      {"网络'A:nnr.5001'", {"网络'A:nnr.5001'"}},
  };
  for (const auto& [in, want] : cases) {
    Value v = CleanText(in);
    // A single line comes back as a string and several as Lines. std::get throws for the other
    // alternative, so the kind of result is checked along with the text.
    Lines got = want.size() == 1 ? Lines{std::get<std::string>(v)} : std::get<Lines>(v);
    EXPECT_EQ(got, want) << in;
  }
}

TEST(LoggerFormat, FillsPlaceholders) {
  int cnt = 12;
  std::string out = logged([&] {
    // An attribute used by a placeholder is not listed again below the message.
    Log("removed {{cnt}} obsoleted heartbeats", "cnt", 12);
    // {{b}} has no attribute and stays as written, while "other" has no placeholder and is listed
    // as usual.
    Log("{{a}} and {{b}} and {{a}}", "a", "x", "other", 1);
    // Bytes fill in as plain hex, not as a dump, and the pointer gives the value 12. In {{{a}}}
    // the inner {{a}} is replaced by the text {{raw}}, which leaves one brace on either side.
    Log("{{lines}}|{{raw}}|{{ptr}}|{{a-b}}|{{{a}}}", "lines", "l1\nl2", "raw", Bytes{0x0f, 0xa0},
        "ptr", &cnt, "a", "{{raw}}");
  });
  EXPECT_EQ(out,
            "- T: removed 12 obsoleted heartbeats\n"
            "- T: x and {{b}} and x\n"
            "  other: 1\n"
            "- T: |\n"
            "  l1\n"
            "  l2|0fa0|12|{{a-b}}|{{{raw}}}\n");  // inserted text is not expanded again
}

TEST(LoggerFormat, ReadsAttributePairs) {
  std::string out = logged([] {
    // A last key without a value is dropped.
    Log("odd", "a", 1, "dangling");
    // 42 stands where a key is due: it is kept under !BADKEY and reading stops there, so neither
    // "b" nor "c" shows up.
    Log("bad", "a", 1, 42, "b", "c", 2);
    // The later value of a repeated key wins.
    Log("twice", "a", 1, "a", 2);
  });
  EXPECT_EQ(out,
            "- T: odd\n"
            "  a: 1\n"
            "- T: bad\n"
            "  !BADKEY: 42\n"
            "  a: 1\n"
            "- T: twice\n"
            "  a: 2\n");
}

TEST(LoggerFormat, WritesBlocks) {
  // Lines of a message block are indented by two blanks and those of an attribute block by four.
  // An empty value still leaves the blank after its colon.
  std::string out = logged([] { Log("first\nsecond", "note", "one\ntwo", "x", ""); });
  EXPECT_EQ(out,
            "- T: |\n"
            "  first\n"
            "  second\n"
            "  note: |\n"
            "    one\n"
            "    two\n"
            "  x: \n");
}

TEST(LoggerFormat, StampsLocalTimeWithOffset) {
  LogConfig c = cfgFor("");
  InitLogging(&c);
  ::testing::internal::CaptureStderr();
  Log("one line");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("- [0-9]{8}_[0-9]{6}\\.[0-9]{3}\\+0800: one line\n"));

  LogItem item;
  // 86400 s is midnight UTC on 2 January 1970, which is 08:00:00 at +0800; the 7 ms are padded to
  // .007.
  item.When = std::chrono::system_clock::from_time_t(86400) + 7ms;
  item.Mesg = "m";
  std::string text;
  Flush(item, [&](std::string_view s) {
    // Flush may hand over an entry in several pieces, so they are joined before comparing.
    text += s;
    return std::error_code();
  });
  EXPECT_EQ(text, "- 19700102_080000.007+0800: m\n");
}

TEST(LoggerFormat, FlushStopsAtTheFirstWriteError) {
  LogItem item;
  item.Mesg = "m";
  item.Attr["a"] = std::string("1");
  item.Attr["b"] = std::string("2");
  std::vector<std::string> pieces;
  auto err = Flush(item, [&](std::string_view s) {
    pieces.emplace_back(s);
    // The second write fails. If Flush went on after that, a third piece would be recorded and the
    // count of 2 would not hold.
    return pieces.size() == 2 ? std::make_error_code(std::errc::no_space_on_device)
                              : std::error_code();
  });
  EXPECT_EQ(err, std::errc::no_space_on_device);
  EXPECT_EQ(pieces.size(), 2u);
}

TEST(LoggerLevels, DebugEntriesNeedTheDebugFlag) {
  EXPECT_EQ(logged([] { Dbg("hidden"); }, cfgFor("")), "");
  EXPECT_EQ(logged([] { Dbg("shown", "k", 1); }, cfgFor("", 0, 0, true)), "- T: shown\n  k: 1\n");
  InitLogging(nullptr);  // no configuration: debug on, standard error
  ::testing::internal::CaptureStderr();
  Dbg("default");
  EXPECT_EQ(unstamp(::testing::internal::GetCapturedStderr()), "- T: default\n");
}

namespace {
int g_nested_line = 0;
// Kept out of line so that it has a stack frame of its own, between Log and the test body.
[[gnu::noinline]] void logNested() {
  // The + 1 means the Log call must stay on the very next line.
  g_nested_line = __LINE__ + 1;
  Log("all", "trace", "2");  // the entry's own level wins and is not written
}
}  // namespace

TEST(LoggerLevels, CallStacks) {
  if (orvo::testing::kSanitized)
    GTEST_SKIP() << "frames and file names differ under a sanitizer build (runtime frames, "
                    "clang's debug information)";
  // A frame is written as "(file:line) function", so expected lines are put together from __FILE__
  // and the recorded line numbers.
  const std::string here = "(" __FILE__ ":";
  LogConfig c = cfgFor("", 0, 0, false, 1);
  InitLogging(&c);
  ::testing::internal::CaptureStderr();
  Log("one");  // configured level 1: exactly this caller
  // Refers to the line directly above, as `nested_call` does below; nothing may be inserted
  // between a call and its number.
  const int line = __LINE__ - 1;
  logNested();
  const int nested_call = __LINE__ - 1;
  // Level 0 on the entry switches the stack off although level 1 is configured.
  Log("none", "trace", 0);
  Log("kept", "trace", "9");  // not a level: the configured one applies
  std::string out = unstamp(::testing::internal::GetCapturedStderr());

  std::vector<std::string> entries;
  // Splits the output into entries. Stack lines start with blanks, so "\n- " is found only where a
  // new entry begins. The line feed stays with the entry before it: in "- T: a\n- T: b\n" the
  // match is at 6 and the second entry starts at 7.
  for (size_t at = 0, next; at < out.size(); at = next) {
    next = out.find("\n- ", at);
    next = next == std::string::npos ? out.size() : next + 1;
    entries.push_back(out.substr(at, next - at));
  }
  ASSERT_EQ(entries.size(), 4u) << out;
  EXPECT_EQ(entries[0], "- T: one\n  callstack:\n  - " + here + std::to_string(line) +
                            ") LoggerLevels_CallStacks_Test::TestBody()\n");
  // Only the beginning is compared, since level 2 also lists the callers further out, and those
  // depend on the test runner.
  EXPECT_THAT(entries[1], ::testing::StartsWith("- T: all\n  callstack:\n  - " + here +
                                                std::to_string(g_nested_line) + ") "));
  EXPECT_THAT(entries[1], HasSubstr("\n  - " + here + std::to_string(nested_call) +
                                    ") LoggerLevels_CallStacks_Test::TestBody()\n"));
  // The "trace" attribute is consumed as a setting, and frames of the logger itself and of library
  // headers are left out.
  for (const char* absent : {"trace:", "logger.h", "logger.cc", "/usr/include/", "std::"})
    EXPECT_THAT(entries[1], Not(HasSubstr(absent)));
  EXPECT_EQ(entries[2], "- T: none\n");
  EXPECT_THAT(entries[3], ::testing::StartsWith("- T: kept\n  callstack:\n  - " + here));
}

namespace {

// An entry of exactly 100 bytes: 28 of time stamp and separators, 71 of text, a line feed.
std::string hundred(int i) {
  // The prefix takes 11 characters for numbers up to 9999, so 60 dots follow to make 71.
  std::string text = orvo::Sprintf("entry %04d ", i);
  return text + std::string(71 - text.size(), '.');
}

// The numbers of the `hundred` entries in `text`, in order.
std::vector<int> entryNumbers(const std::string& text) {
  std::vector<int> out;
  static const std::regex entry(R"(: entry (\d{4}) )");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// Every entry written in `dir`, the live file's and the generations'.
std::string allEntries(const fs::path& dir) {
  // Anything not named "log" is read as gzip, so callers close the handler first to have every
  // generation compressed. The live file sorts first, so the result is not in time order and
  // callers sort the numbers.
  std::string all;
  for (const std::string& f : names(dir)) all += f == "log" ? readFile(dir / f) : gunzip(dir / f);
  return all;
}

// The three-digit part appears when several rotations share one second. A generation still
// uncompressed does not match.
const std::regex kArchive(R"(log\.\d{8}_\d{6}(_\d{3})?\.gz)");

}  // namespace

TEST_F(LoggerDir, RotatesAtSplitAndKeepsGenerations) {
  LogConfig c = cfgFor(dir_.string(), 1000, 3);
  InitLogging(&c);
  for (int i = 0; i < 9; ++i) Log(hundred(i));
  // Nine entries make 900 bytes, still below the split size of 1000.
  EXPECT_EQ(fs::file_size(dir_ / "log"), 900u);
  Log(hundred(9));  // reaches 1000 bytes: moved aside
  EXPECT_FALSE(fs::exists(dir_ / "log"));
  Log(hundred(10));  // a fresh file
  EXPECT_EQ(entryNumbers(readFile(dir_ / "log")), std::vector<int>{10});

  // Files fill up with ten entries each: 10 to 19 and so on up to 50 to 59, while 60 to 64 stay in
  // the live file. `keep` counts the live file too, so with 3 only the archives for 40 to 49 and
  // 50 to 59 survive.
  for (int i = 11; i < 65; ++i) Log(hundred(i));
  InitLogging(nullptr);  // closes the handler once housekeeping is done

  std::vector<std::string> files = names(dir_);
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  EXPECT_EQ(files[0], "log");
  EXPECT_TRUE(std::regex_match(files[1], kArchive)) << files[1];
  EXPECT_TRUE(std::regex_match(files[2], kArchive)) << files[2];
  // The two newest generations and the live file hold the last entries, in order.
  std::vector<int> want(25);
  std::iota(want.begin(), want.end(), 40);
  EXPECT_EQ(
      entryNumbers(gunzip(dir_ / files[1]) + gunzip(dir_ / files[2]) + readFile(dir_ / "log")),
      want);
}

TEST_F(LoggerDir, HousekeepingTouchesOnlyGenerations) {
  std::ofstream(dir_ / "log.20000101_000000") << "old\n";  // left uncompressed earlier
  std::ofstream(dir_ / "log.bak") << "operator's copy\n";
  std::ofstream(dir_ / "app.20000101_000000") << "another file's generation\n";
  LogConfig c = cfgFor(dir_.string(), 1000, 10);
  InitLogging(&c);
  // Ten entries cause one rotation and five stay in the live file. That single pass also
  // compresses the generation left from before, and with `keep` at 10 nothing is removed.
  for (int i = 0; i < 15; ++i) Log(hundred(i));
  InitLogging(nullptr);

  std::vector<std::string> files = names(dir_);
  ASSERT_EQ(files.size(), 5u) << ::testing::PrintToString(files);
  EXPECT_EQ(files[0], "app.20000101_000000");
  EXPECT_EQ(files[1], "log");
  EXPECT_EQ(files[2], "log.20000101_000000.gz");
  EXPECT_TRUE(std::regex_match(files[3], kArchive)) << files[3];
  EXPECT_EQ(files[4], "log.bak");
  EXPECT_EQ(gunzip(dir_ / files[2]), "old\n");
  EXPECT_EQ(readFile(dir_ / "log.bak"), "operator's copy\n");
}

TEST_F(LoggerDir, ConcurrentEntriesAreNeitherLostNorMixed) {
  // An entry with its "t" line has 107 bytes, so a file is rotated after 19 entries and the
  // threads meet many rotations. The large `keep` prevents pruning, which would look like lost
  // entries.
  LogConfig c = cfgFor(dir_.string(), 2000, 1000);
  InitLogging(&c);
  constexpr int kThreads = 4, kEach = 250;
  {
    // The threads are joined when this vector goes out of scope, so all entries are logged before
    // the handler is closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) Log(hundred(t * kEach + i), "t", t);
      });
  }
  InitLogging(nullptr);

  const std::string all = allEntries(dir_);
  std::vector<int> got = entryNumbers(all);
  std::sort(got.begin(), got.end());
  std::vector<int> want(kThreads * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2 * kThreads * kEach);  // entry + "t"
}

// A handler replaced while others log loses nothing: each entry reaches the old or the new.
TEST_F(LoggerDir, ReplacingTheHandlerWhileLoggingLosesNothing) {
  const fs::path dirs[] = {dir_ / "a", dir_ / "b"};
  for (const auto& d : dirs) fs::create_directory(d);
  // Starts in "b" because the loop below begins with "a"; that way each InitLogging call changes
  // the directory.
  LogConfig first = cfgFor(dirs[1].string());
  InitLogging(&first);
  constexpr int kThreads = 3, kEach = 400;
  // Declared ahead of the threads, which hold a reference to it. The main thread keeps swapping
  // handlers until the last writer has counted itself out.
  std::atomic<int> running{kThreads};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t, &running] {
        for (int i = 0; i < kEach; ++i) Log(hundred(t * kEach + i));
        --running;
      });
    for (int i = 0; running > 0; ++i) {
      LogConfig c = cfgFor(dirs[i % 2].string());
      InitLogging(&c);
    }
  }
  InitLogging(nullptr);

  std::vector<int> got = entryNumbers(allEntries(dirs[0]) + allEntries(dirs[1]));
  std::sort(got.begin(), got.end());
  std::vector<int> want(kThreads * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

TEST_F(LoggerDir, BasenameNamesTheFile) {
  LogConfig c = cfgFor(dir_.string());
  InitLogging(&c);
  // The name is trimmed, may contain a subdirectory, which is created, and is not written as an
  // attribute. A blank name, as in the next call, falls back to "log".
  Log("to app", "basename", " sub/app ", "k", 1);
  Log("to log", "basename", "  ");
  InitLogging(nullptr);
  EXPECT_EQ(unstamp(readFile(dir_ / "sub/app")), "- T: to app\n  k: 1\n");
  EXPECT_EQ(unstamp(readFile(dir_ / "log")), "- T: to log\n");
}

TEST_F(LoggerDir, InitLoggingRaisesForAPathThatIsNoDirectory) {
  // A regular file stands where the directory should be. This is no permission error, so it is
  // raised even with debug off.
  std::ofstream(dir_ / "file") << "x";
  LogConfig c = cfgFor((dir_ / "file").string());
  EXPECT_THROW(InitLogging(&c), orvo::Error);
}

namespace {

// Permission checks do not bind root: death-test children give its rights up first.
void dropRoot() {
  // The group goes first, because after setuid the process may no longer change it. Exit code 2
  // makes the surrounding EXPECT_EXIT fail.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
}

}  // namespace

TEST_F(LoggerDir, PermissionErrorOnTheDirectory) {
  // mkdtemp creates the directory for its owner only; the child must still be able to enter it
  // after dropping root.
  fs::permissions(dir_, fs::perms(0755));
  const fs::path locked = dir_ / "locked";
  fs::create_directory(locked);
  // The directory can be entered but not written to, so creating "logs" in it is what fails.
  fs::permissions(locked, fs::perms(0555));
  // The statement runs in a child process, so neither the dropped rights nor the changed logging
  // reach the other tests.
  EXPECT_EXIT(
      {
        dropRoot();
        LogConfig c = cfgFor((locked / "logs").string());
        InitLogging(&c);  // debug off: entries go to standard error
        Log("still logged");
        c.debug = true;
        try {
          InitLogging(&c);
        } catch (const orvo::Error&) {
          // Only the exception leads to exit code 0; if InitLogging returned, the child would end
          // with 1.
          std::exit(0);
        }
        std::exit(1);
      },
      ::testing::ExitedWithCode(0),
      "ERROR: kelp: mkdir [^\n]*/locked/logs: Permission denied [^\n]*\n- [0-9_.+]+: still "
      "logged\n");
}

TEST_F(LoggerDir, PermissionErrorOnTheFileMovesToTmpdir) {
  fs::permissions(dir_, fs::perms(0755));
  const fs::path logs = dir_ / "logs", tmp = dir_ / "tmp";
  fs::create_directory(logs);
  fs::create_directory(tmp);
  // The directory itself is writable, so InitLogging succeeds and the error comes up only when the
  // first entry opens the file.
  fs::permissions(logs, fs::perms(0777));
  fs::permissions(tmp, fs::perms(0777));
  std::ofstream(logs / "log") << "";
  fs::permissions(logs / "log", fs::perms(0400));
  // The first entry hits the error and goes to standard error, and the failure moves logging to
  // TMPDIR, so only the second entry may be found there.
  EXPECT_EXIT(
      {
        dropRoot();
        ::setenv("TMPDIR", tmp.c_str(), 1);
        LogConfig c = cfgFor(logs.string());
        InitLogging(&c);
        Log("first");  // "log" cannot be opened: reported, written to standard error
        Log("second");
        std::string moved = readFile(tmp / "log");
        std::exit(moved.find("second") != std::string::npos &&
                          moved.find("first") == std::string::npos
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0),
      "ERROR: kelp: open [^\n]*/logs/log: Permission denied\n- [0-9_.+]+: first\n");
}
