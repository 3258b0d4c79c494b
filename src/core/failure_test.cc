#include "core/failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvo {
namespace {

std::string raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

TEST(Assert, MessagesAndFormatting) {
  EXPECT_EQ(raised([] { Assert(true); }), "<none>");
  EXPECT_EQ(raised([] { Assert(false); }), "assertion failed");
  // A single message is used as it stands, percent signs and all.
  EXPECT_EQ(raised([] { Assert(false, "100%d done"); }), "100%d done");
  EXPECT_EQ(raised([] { Assert(false, "want %d items", 3); }), "want 3 items");
  auto err = std::make_exception_ptr(Error("disk gone"));
  EXPECT_EQ(raised([&] { Assert(err); }), "disk gone");
  EXPECT_EQ(raised([&] { Assert(err, ""); }), "disk gone");
  EXPECT_EQ(raised([&] { Assert(err, "replaced"); }), "replaced");
  EXPECT_EQ(raised([] { Assert(std::exception_ptr()); }), "<none>");
}

TEST(Ensure, ReturnsLeadingValuesOrRaises) {
  auto [a, b] = Ensure(std::make_tuple(7, std::string("x"), true));
  EXPECT_EQ(a, 7);
  EXPECT_EQ(b, "x");
  EXPECT_EQ(raised([] { Ensure(std::make_tuple(1, false)); }), "ensure not ok");
  EXPECT_EQ(raised([] { Ensure(std::make_tuple(1, std::make_exception_ptr(Error("e")))); }), "e");
}

TEST(Catch, HandlerAndRemainingFailure) {
  int calls = 0;
  testing::internal::CaptureStderr();
  auto none = Catch([] {},
                    [&](std::exception_ptr e) {
                      ++calls;
                      return e;
                    });
  EXPECT_EQ(calls, 1);  // called also when nothing was raised
  EXPECT_FALSE(none);

  auto kept = Catch([] { Raise("50% off"); });
  EXPECT_EQ(ErrorText(kept), "50% off");
  auto swallowed = Catch([] { throw std::string("plain text"); },
                         [](std::exception_ptr) { return std::exception_ptr(); });
  EXPECT_FALSE(swallowed);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "50% off\n");  // logged unchanged, once
}

}  // namespace
}  // namespace orvo
