/*
 * Exercises the path from request text to typed value and pins the exact English wording of each
 * failure tried here. Three tests call Param::Parse directly, covering conversion first and then
 * rules; the last goes through ValidateArgs and reads the results back from Args. Failures are
 * compared after formatting, so a changed message, argument order or number format shows up as a
 * mismatch.
 */
#include "endpoint/args.h"

#include <gtest/gtest.h>

namespace orvo::endpoint {
namespace {

// Parses one text with a parameter; returns the value's text or the first message's text.
template <class T>
std::string parseOne(const Param& p, const std::string& text) {
  std::vector<std::string> texts{text};
  std::vector<std::any> values;
  auto messages = p.Parse(&texts, values);
  // A failed rule yields its description first and the failure itself last, so back() picks the
  // failure.
  if (!messages.empty()) return "error: " + EnglishPrinter().Format(messages.back());
  if (values.empty()) return "none";
  // T must be the stored type (int64_t, std::string or bool); any_cast throws on a mismatch.
  return Sprintf("%v", std::any_cast<T>(values[0]));
}

TEST(ParamTest, IntegerTexts) {
  // A prefix selects the base, and a bare leading 0 means octal: "010" is 8, while "08" fails
  // because 8 is no octal digit. An underscore may stand between digits or after a prefix ("0x_ff"
  // is 255), never doubled or at either end. Blanks are not trimmed.
  const std::pair<std::string, std::string> cases[] = {
      {"42", "42"},
      {"-42", "-42"},
      {"+7", "7"},
      {"0x1F", "31"},
      {"-0X10", "-16"},
      {"010", "8"},
      {"0o17", "15"},
      {"0b101", "5"},
      {"1_000", "1000"},
      {"0x_ff", "255"},
      {"0", "0"},
      {"", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808",
       "error: argument 'n' is not valid (parsing \"9223372036854775808\": value out of range)"},
      {"1__0", "error: argument 'n' is not valid (parsing \"1__0\": invalid syntax)"},
      {"_1", "error: argument 'n' is not valid (parsing \"_1\": invalid syntax)"},
      {"1_", "error: argument 'n' is not valid (parsing \"1_\": invalid syntax)"},
      {"08", "error: argument 'n' is not valid (parsing \"08\": invalid syntax)"},
      {"0x", "error: argument 'n' is not valid (parsing \"0x\": invalid syntax)"},
      {" 1", "error: argument 'n' is not valid (parsing \" 1\": invalid syntax)"},
      {"1.5", "error: argument 'n' is not valid (parsing \"1.5\": invalid syntax)"},
  };
  Param p = Param::Int("n");
  for (const auto& [text, want] : cases) EXPECT_EQ(parseOne<int64_t>(p, text), want) << text;
  // An empty text takes the default before the zero seen in the table.
  EXPECT_EQ(parseOne<int64_t>(Param::Int("n").Default(7), ""), "7");
}

TEST(ParamTest, BooleanAndTextTexts) {
  Param b = Param::Bool("b");
  // An empty text counts as true, so a name sent without a value switches the flag on.
  for (std::string t : {"", "1", "t", "T", "TRUE", "true", "True"})
    EXPECT_EQ(parseOne<bool>(b, t), "true") << t;
  for (std::string t : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_EQ(parseOne<bool>(b, t), "false") << t;
  // Mixed case is refused; just lower, upper and capitalised spellings convert.
  EXPECT_EQ(parseOne<bool>(b, "tRUE"),
            "error: argument 'b' is not valid (parsing \"tRUE\": invalid syntax)");
  EXPECT_EQ(parseOne<std::string>(Param::Text("s"), " kept as sent "), " kept as sent ");
  // Without a default, an empty text yields no value at all, unlike integers (0) and booleans
  // (true).
  EXPECT_EQ(parseOne<std::string>(Param::Text("s"), ""), "none");
  EXPECT_EQ(parseOne<std::string>(Param::Text("s").Default("d"), ""), "d");
}

TEST(ParamTest, RulesRunInOrderAndMayReplaceValues) {
  // A rule of the endpoint's own turning "1,2" into a sum, then a range over the result.
  Param p = Param::Text("list")
                .Rule(
                    [](const std::any& v) {
                      int64_t sum = 0;
                      for (char c : std::any_cast<std::string>(v))
                        if (c >= '0' && c <= '9') sum += c - '0';
                      // From here on the value is an int64_t, so the next rule must cast to that
                      // and not to std::string.
                      return CheckResult::Replace(sum);
                    },
                    "")
                .Rule(
                    [](const std::any& v) {
                      int64_t n = std::any_cast<int64_t>(v);
                      // The parameter's name takes index 1, so the rule's own arguments start at
                      // 2: n is %[2]d and 5 is %[3]d.
                      return n > 5 ? CheckResult::Fail("sum %[2]d over %[3]d", n, 5)
                                   : CheckResult::Pass();
                    },
                    "at most five");
  std::vector<std::string> texts{"1,2", "2,2"};
  std::vector<std::any> values;
  EXPECT_TRUE(p.Parse(&texts, values).empty());
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(std::any_cast<int64_t>(values[1]), 4);

  // The first text sums to 3 and passes; the second sums to 7, and that one failure fails the
  // whole parameter.
  texts = {"1,2", "3,4"};
  auto messages = p.Parse(&texts, values);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(EnglishPrinter().Format(messages[0]), "at most five");
  EXPECT_EQ(EnglishPrinter().Format(messages[1]), "sum 7 over 5 (arg: list)");

  Param one = Param::Text("kind").ValueIsOneOf({"a", "b"});
  texts = {"c"};
  messages = one.Parse(&texts, values);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(EnglishPrinter().Format(messages[0]), "one of: 'a', 'b'");
  EXPECT_EQ(EnglishPrinter().Format(messages[1]), "value (c) is not allowed (arg: kind)");
}

TEST(ArgsTest, TypedAccess) {
  Args args;
  ASSERT_TRUE(ValidateArgs({Param::Text("list"), Param::Int("n")},
                           {{"list", {",a,,b"}}, {"n", {"3"}}, {"other", {"x"}}}, args)
                  .empty());
  // The lookup ignores case, and ",a,,b" keeps its empty first and third parts.
  EXPECT_EQ(args.GetCSV("LIST"), (std::vector<std::string>{"", "a", "", "b"}));
  EXPECT_EQ(args.Get<int64_t>("n"), 3);
  EXPECT_EQ(args.Get<int64_t>("absent"), 0);
  EXPECT_EQ(args.Extra().at("other"), std::vector<std::string>{"x"});
  try {
    args.Gets<std::string>("n");
    // Reached only if Gets did not raise.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "arg.gets: type of 'n' is 'int64', not 'string'");
  }
  // The literal is stored as an int, so it must be read back as int; asking for another type gives
  // null where Gets would raise.
  args.SetContext("_user", 5);
  EXPECT_EQ(*args.GetContext<int>("_user"), 5);
  EXPECT_EQ(args.GetContext<std::string>("_user"), nullptr);
}

}  // namespace
}  // namespace orvo::endpoint
