#include "base/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct Opts {
  std::string name = "default";
  bool verbose = false;
  std::string count;
};

std::vector<Flag> table(Opts& o) {
  return {
      {"name", "string", "who",
       [&o](std::string_view v) -> Status {
         o.name = v;
         return {};
       }},
      {"verbose", "", "talk more",
       [&o](std::string_view v) -> Status {
         o.verbose = v == "true";
         return {};
       }},
      {"count", "n", "how many",
       [&o](std::string_view v) -> Status {
         if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) {
           return Fail(Error("want a number"));
         }
         o.count = v;
         return {};
       }},
  };
}

TEST(ParseFlags, Table) {
  const std::string usage = "Usage of prog:\n";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int status;       // -1: no exit
    std::string err;  // the problem line, or the usage for -h
    std::string wantName;
    bool wantVerbose;
    std::vector<std::string> rest;
  } rows[] = {
      {"nothing", {}, -1, "", "default", false, {}},
      {"separate value", {"-name", "a"}, -1, "", "a", false, {}},
      {"equals value", {"-name=b"}, -1, "", "b", false, {}},
      {"double dash", {"--name", "c"}, -1, "", "c", false, {}},
      {"empty value", {"-name="}, -1, "", "", false, {}},
      {"boolean alone", {"-verbose", "x"}, -1, "", "default", true, {"x"}},
      {"boolean false", {"-verbose=false"}, -1, "", "default", false, {}},
      {"boolean T", {"--verbose=T"}, -1, "", "default", true, {}},
      {"stops at a non-flag", {"x", "-nope"}, -1, "", "default", false, {"x", "-nope"}},
      {"stops after --", {"--", "-nope"}, -1, "", "default", false, {"-nope"}},
      {"lone dash is an argument",
       {"-", "-name", "a"},
       -1,
       "",
       "default",
       false,
       {"-", "-name", "a"}},
      {"help", {"-h"}, 0, usage, "default", false, {}},
      {"long help", {"--help"}, 0, usage, "default", false, {}},
      {"unknown",
       {"-nope"},
       2,
       "flag provided but not defined: -nope\n" + usage,
       "default",
       false,
       {}},
      {"missing value",
       {"-name"},
       2,
       "flag needs an argument: -name\n" + usage,
       "default",
       false,
       {}},
      {"bad syntax", {"---name"}, 2, "bad flag syntax: ---name\n" + usage, "default", false, {}},
      {"bad boolean",
       {"-verbose=maybe"},
       2,
       "invalid boolean value \"maybe\" for -verbose\n" + usage,
       "default",
       false,
       {}},
      {"setter refuses",
       {"-count", "many"},
       2,
       "invalid value \"many\" for flag -count: want a number\n" + usage,
       "default",
       false,
       {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Opts o;
    std::vector<Flag> flags = table(o);
    FlagsOutcome got = ParseFlags(flags, r.args, usage);
    EXPECT_EQ(got.Exit, r.status >= 0);
    if (r.status >= 0) {
      EXPECT_EQ(got.Status, r.status);
    }
    EXPECT_EQ(got.Err, r.err);
    EXPECT_EQ(o.name, r.wantName);
    EXPECT_EQ(o.verbose, r.wantVerbose);
    if (r.status < 0) {
      EXPECT_EQ(got.Args, r.rest);
    }
  }
}

TEST(FlagDefaults, GoLayout) {
  Opts o;
  EXPECT_EQ(FlagDefaults(table(o)),
            "  -name string\n    \twho\n"
            "  -verbose\n    \ttalk more\n"
            "  -count n\n    \thow many\n");
}

}  // namespace
}  // namespace velmora
