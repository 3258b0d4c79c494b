#include "core/call_stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "testing/support/sanitizer.h"

namespace orvo {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

const int kInlinedLine = __LINE__ + 3;
// Takes the stack where it is inlined: its frame and its caller's come from one address.
[[gnu::always_inline]] inline size_t captureInlined(std::span<const void*> out) {
  return CaptureStack(0, out);
}

int g_outer_line = 0;

[[gnu::noinline]] size_t captureOuter(std::span<const void*> out) {
  g_outer_line = __LINE__ + 1;
  size_t n = captureInlined(out);
  asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
  return n;
}

TEST(CallStack, ResolvesCallLinesAndInlinedCalls) {
  const void* returns[64];
  const int line = __LINE__ + 1;
  size_t n = captureOuter(returns);
  ASSERT_GE(n, 2u);
  std::vector<SourceFrame> frames = ResolveStack({returns, n});
  ASSERT_GE(frames.size(), 3u);
  struct Want {
    int line;
    const char* function;
  };
  const Want want[] = {
      {kInlinedLine, "captureInlined"}, {g_outer_line, "captureOuter"}, {line, "TestBody"}};
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(frames[i].file, EndsWith("core/call_stack_test.cc"));
    EXPECT_EQ(frames[i].line, want[i].line);
    EXPECT_THAT(frames[i].function, HasSubstr(want[i].function));
    EXPECT_TRUE(frames[i].program);
  }
  EXPECT_EQ(frames[0].address, frames[1].address);
  EXPECT_EQ(frames[2].address, returns[1]);
}

std::vector<SourceFrame> g_in_qsort;

int compareAndCapture(const void* a, const void* b) {
  if (g_in_qsort.empty()) {
    const void* returns[64];
    g_in_qsort = ResolveStack({returns, CaptureStack(0, returns)});
  }
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

TEST(CallStack, MarksFramesOfSharedLibraries) {
  if (orvo::testing::kSanitized)
    GTEST_SKIP() << "frames and file names differ under a sanitizer build (runtime frames, "
                    "clang's debug information)";
  int values[] = {3, 1, 2};
  const int line = __LINE__ + 1;
  std::qsort(values, 3, sizeof(int), compareAndCapture);
  ASSERT_GE(g_in_qsort.size(), 3u);
  EXPECT_THAT(g_in_qsort[0].function, HasSubstr("compareAndCapture"));
  EXPECT_TRUE(g_in_qsort[0].program);
  // The C library's sorting calls the comparison: its frames lie between it and this test.
  EXPECT_FALSE(g_in_qsort[1].program);
  auto test = std::find_if(g_in_qsort.begin() + 1, g_in_qsort.end(),
                           [](const SourceFrame& f) { return f.program; });
  ASSERT_NE(test, g_in_qsort.end());
  EXPECT_EQ(test->line, line);
  // Frames are named also without line information (the test library's main has none here).
  EXPECT_TRUE(std::any_of(g_in_qsort.begin(), g_in_qsort.end(),
                          [](const SourceFrame& f) { return f.function == "main"; }));
}

TEST(CallStack, ConcurrentResolutionsAgree) {
  const void* returns[64];
  const std::vector<const void*> stack(returns, returns + captureOuter(returns));
  auto text = [&] {
    std::string out;
    for (const SourceFrame& f : ResolveStack(stack))
      out += f.file + ":" + std::to_string(f.line) + " " + f.function + "\n";
    return out;
  };
  // Threads resolving at once through the one symbol table read what one thread reads.
  std::vector<std::string> seen(8);
  {
    std::vector<std::jthread> threads;
    for (std::string& s : seen) threads.emplace_back([&] { s = text(); });
  }
  const std::string want = text();
  EXPECT_THAT(want, HasSubstr("captureOuter"));
  for (const std::string& s : seen) EXPECT_EQ(s, want);
}

}  // namespace
}  // namespace orvo
