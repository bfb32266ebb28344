/*
 * Tests the reflection-driven flag parser: each tagged field becomes a flag named by its env tag.
 * A value is resolved as tag default, then the environment variable of the same name, then the
 * command line, each later source winning. Cases cover the accepted command-line forms, error and
 * help outcomes, usage text, unsupported field kinds and the process exit codes of the all-in-one
 * parse helper.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/flags/flags.h"

namespace {

struct Flags {
  std::string ApiPort;
  std::string Empty;
  int Count = 0;
  int64_t Big = 0;
  bool Verbose = false;
  // Has no tag, so it is not registered as a flag and never appears in usage.
  std::string NotAFlag;
};
REFLECT_RECORD(Flags,
    RF(ApiPort, R"(env:"t_api_port" default:"8080" desc:"api port")"),
    RF(Empty, R"(env:"t_empty" desc:"no default")"),
    RF(Count, R"(env:"t_count" default:"7" desc:"a count")"),
    RF(Big, R"(env:"t_big" default:"x9" desc:"unparsable default")"),
    RF(Verbose, R"(env:"t_verbose" desc:"verbose")"),
    RF(NotAFlag))

struct BadKind {
  double Ratio = 0;
};
// A double field is not a supported flag kind, so adding this record fails.
REFLECT_RECORD(BadKind, RF(Ratio, R"(env:"t_ratio" desc:"x")"))

class FlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears variables an outer shell might have set, the upper-case T_API_PORT included, so
    // defaults are predictable.
    for (const char* n : {"t_api_port", "T_API_PORT", "t_empty", "t_count", "t_big", "t_verbose"}) unsetenv(n);
  }
  // Builds a fresh FlagSet for each parse so that no state carries over between cases.
  flags::FlagSet::ParseResult Parse(Flags& f, std::vector<std::string> args) {
    flags::FlagSet set("prog");
    EXPECT_TRUE(set.Add(f).has_value());
    return set.Parse(args);
  }
};

TEST_F(FlagsTest, FormsOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string api_port;
    int count;
    bool verbose;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, "8080", 7, false, {}},
      {{"-t_api_port", "9090"}, "9090", 7, false, {}},
      {{"-t_api_port=9091"}, "9091", 7, false, {}},
      {{"--t_api_port", "9092"}, "9092", 7, false, {}},
      {{"--t_api_port=9093"}, "9093", 7, false, {}},
      {{"-t_verbose"}, "8080", 7, true, {}},
      {{"-t_verbose=false", "-t_count", "0x10"}, "8080", 16, false, {}},
      {{"-t_count=3", "run", "-t_api_port", "1"}, "8080", 3, false, {"run", "-t_api_port", "1"}},
      {{"-t_verbose", "false"}, "8080", 7, true, {"false"}},  // a lone boolean does not take the next argument
      {{"--", "-t_count", "1"}, "8080", 7, false, {"-t_count", "1"}},
      {{"-t_api_port", ""}, "", 7, false, {}},
  };
  for (const auto& c : cases) {
    Flags f;
    auto r = Parse(f, c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ASSERT_EQ(r.outcome, flags::FlagSet::Outcome::kOk) << r.message;
    EXPECT_EQ(f.ApiPort, c.api_port);
    EXPECT_EQ(f.Count, c.count);
    EXPECT_EQ(f.Verbose, c.verbose);
    EXPECT_EQ(r.rest, c.rest);
    EXPECT_EQ(f.Big, 0);  // an unparsable default gives 0
  }
}

TEST_F(FlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    flags::FlagSet::Outcome outcome;
    std::string message;
  };
  const Case cases[] = {
      {{"-nope"}, flags::FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-t_count", "abc"}, flags::FlagSet::Outcome::kError, "invalid value \"abc\" for flag -t_count: parse error"},
      {{"-t_verbose=maybe"}, flags::FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -t_verbose: parse error"},
      {{"-t_api_port"}, flags::FlagSet::Outcome::kError, "flag needs an argument: -t_api_port"},
      {{"---x"}, flags::FlagSet::Outcome::kError, "bad flag syntax: ---x"},
      {{"-h"}, flags::FlagSet::Outcome::kHelp, ""},
      {{"--help"}, flags::FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Flags f;
    auto r = Parse(f, c.args);
    EXPECT_EQ(r.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(FlagsTest, EnvironmentBetweenDefaultAndCommandLine) {
  setenv("t_api_port", "7000", 1);
  setenv("T_COUNT", "99", 1);  // names are case-sensitive: this sets nothing
  setenv("t_empty", "", 1);
  {
    Flags f;
    // The environment value 7000 replaces the default 8080, while Count keeps its default 7.
    ASSERT_EQ(Parse(f, {}).outcome, flags::FlagSet::Outcome::kOk);
    EXPECT_EQ(f.ApiPort, "7000");
    EXPECT_EQ(f.Count, 7);
    EXPECT_EQ(f.Empty, "");
  }
  {
    Flags f;
    ASSERT_EQ(Parse(f, {"-t_api_port", "9090"}).outcome, flags::FlagSet::Outcome::kOk);
    // The command line wins over the environment.
    EXPECT_EQ(f.ApiPort, "9090");
  }
  // An empty environment value overrides a non-empty default.
  setenv("t_api_port", "", 1);
  Flags f;
  ASSERT_EQ(Parse(f, {}).outcome, flags::FlagSet::Outcome::kOk);
  EXPECT_EQ(f.ApiPort, "");
  // SetUp does not clear T_COUNT, so it is removed here.
  unsetenv("T_COUNT");
}

TEST_F(FlagsTest, UsageListsFlagsSortedWithDefaults) {
  Flags f;
  flags::FlagSet set("prog");
  ASSERT_TRUE(set.Add(f).has_value());
  // Flags are sorted by name; string defaults are quoted and int defaults are not, a bool shows no
  // type word, and a flag with no usable default shows none.
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n"
            "  -t_api_port string\n    \tapi port (default \"8080\")\n"
            "  -t_big int\n    \tunparsable default\n"
            "  -t_count int\n    \ta count (default 7)\n"
            "  -t_empty string\n    \tno default\n"
            "  -t_verbose\n    \tverbose\n");
}

TEST_F(FlagsTest, UnsupportedFieldKindIsAnError) {
  BadKind b;
  flags::FlagSet set("prog");
  auto st = set.Add(b);
  ASSERT_FALSE(st.has_value());
  // The message names the kind as float64.
  EXPECT_EQ(st.error().Text(), "parse flag kind invalid,must be string/int/int64/bool, not float64");
}

TEST_F(FlagsTest, ExitStatusesOfTheProcess) {
  // Runs inside the death-test child: ParseWithStructPointers exits by itself on help (0) and on
  // errors (2); if it returns, 42 or 43 records whether it succeeded.
  auto run = [](std::vector<std::string> args) {
    Flags f;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    auto st = flags::ParseWithStructPointers({flags::Ref(f)}, static_cast<int>(argv.size()), argv.data());
    std::exit(st.has_value() ? 42 : 43);
  };
  EXPECT_EXIT(run({"prog", "-h"}), ::testing::ExitedWithCode(0), "Usage of prog:");
  // The error line is printed before the usage text, both on stderr.
  EXPECT_EXIT(run({"prog", "-nope"}), ::testing::ExitedWithCode(2), "flag provided but not defined: -nope\nUsage of prog:");
  EXPECT_EXIT(run({"prog", "-t_count=1"}), ::testing::ExitedWithCode(42), "");
}

}  // namespace
