#include "core/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/support/raised.h"

namespace orvo {
namespace {

TEST(Assert, MessagesAndFormatting) {
  EXPECT_EQ(testing::Raised([] { Assert(true); }), "<none>");
  EXPECT_EQ(testing::Raised([] { Assert(false); }), "assertion failed");
  // A single message is used as it stands, percent signs and all.
  EXPECT_EQ(testing::Raised([] { Assert(false, "100%d done"); }), "100%d done");
  // An argument after the message selects the formatting overload, so here %d is filled in.
  EXPECT_EQ(testing::Raised([] { Assert(false, "want %d items", 3); }), "want 3 items");
  auto err = std::make_exception_ptr(Error("disk gone"));
  EXPECT_EQ(testing::Raised([&] { Assert(err); }), "disk gone");
  // An empty message counts as none and lets the held failure through; a non-empty one replaces
  // it.
  EXPECT_EQ(testing::Raised([&] { Assert(err, ""); }), "disk gone");
  EXPECT_EQ(testing::Raised([&] { Assert(err, "replaced"); }), "replaced");
  EXPECT_EQ(testing::Raised([] { Assert(std::exception_ptr()); }), "<none>");
}

TEST(Error, KindFormatAndArguments) {
  // The percent sign must survive in both what() and format(), as no argument comes with it.
  Error plain("disk 100% full");
  EXPECT_EQ(plain.kind(), ErrorKind::kInternal);
  EXPECT_STREQ(plain.what(), "disk 100% full");
  EXPECT_EQ(plain.format(), "disk 100% full");
  EXPECT_TRUE(plain.args().empty());

  try {
    Raise(ErrorKind::kNotFound, "device %d of '%s' not found", 12345, "N1");
    FAIL() << "nothing raised";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::kNotFound);
    EXPECT_STREQ(e.what(), "device 12345 of 'N1' not found");
    // Kept for a reply that writes the message in its reader's language.
    EXPECT_EQ(e.format(), "device %d of '%s' not found");
    ASSERT_EQ(e.args().size(), 2u);
    // Arguments are kept typed, not as text: the number in `i`, the string in `s`.
    EXPECT_EQ(e.args()[0].i, 12345);
    EXPECT_EQ(e.args()[1].s, "N1");
  }
  // Without arguments the format is the text as it stands.
  EXPECT_STREQ(Error(ErrorKind::kInvalidInput, "100%d wrong").what(), "100%d wrong");
}

// The deciding last member is dropped from the result, so three values in give two out.
TEST(Ensure, ReturnsLeadingValuesOrRaises) {
  auto [a, b] = Ensure(std::make_tuple(7, std::string("x"), true));
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, "x");
  EXPECT_EQ(testing::Raised([] { Ensure(std::make_tuple(1, false)); }), "ensure not ok");
  // A held failure comes out with its own text, not the fixed one used for false.
  EXPECT_EQ(
      testing::Raised([] { Ensure(std::make_tuple(1, std::make_exception_ptr(Error("e")))); }),
      "e");
}

TEST(Catch, HandlerAndRemainingFailure) {
  int calls = 0;
  ::testing::internal::CaptureStderr();
  auto none = Catch([] {},
                    [&](std::exception_ptr e) {
                      ++calls;
                      return e;
                    });
  EXPECT_EQ(calls, 1);  // called also when nothing was raised
  EXPECT_FALSE(none);

  auto kept = Catch([] { Raise("50% off"); });
  EXPECT_EQ(ErrorText(kept), "50% off");
  // A std::string is no std::exception, yet Catch must stop it too; the null from the handler
  // leaves nothing to log.
  auto swallowed = Catch([] { throw std::string("plain text"); },
                         [](std::exception_ptr) { return std::exception_ptr(); });
  EXPECT_FALSE(swallowed);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "50% off\n");  // logged unchanged, once
}

}  // namespace
}  // namespace orvo
