/*
 * Checks the client at two levels. The first tests call ParseArgs, BuildRequest and FormatList
 * directly, with tables of inputs and expected results. The Velmoractl tests then start the built
 * program through runCtl against loopback servers, mostly ones answering through adminLike, and
 * compare exit status, both output streams and the requests the server recorded. Those tests share
 * no server, but within a test the rows may, so recorded requests can pile up from row to row.
 */
#include "ctl.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/testing/http_test_server.h"
#include "testing/subprocess.h"

// POSIX leaves this declaration to the program. runCtl copies the list to build the child's
// environment.
extern char** environ;

namespace velmora::ctl {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The exact error text of a plain usage mistake, and the ending of every help text checked here.
const std::string kUsageLine = std::string(kUsage) + "\n";

// Two mitigations as the daemon lists them.
constexpr const char* kList =
    R"({"mitigations":[)"
    R"({"id":6,"attack_id":3,"target_key":"asset:web","class":"syn-flood",)"
    R"("attack_state":"ongoing","rung":"flowspec","state":"active","gate":"auto",)"
    R"("match":{"dst_prefix":"203.0.113.7/32","proto":6,"tcp_flags":2},"action":{"discard":true},)"
    R"("created_at":"2024-06-01T12:10:00Z","engaged_at":"2024-06-01T12:10:00Z"},)"
    R"({"id":7,"attack_id":3,"target_key":"asset:web","class":"syn-flood",)"
    R"("attack_state":"ongoing","rung":"rtbh","state":"proposed","gate":"approve",)"
    R"("match":{"dst_prefix":"203.0.113.7/32"},"action":{},"created_at":"2024-06-01T12:10:10Z"}]})"
    "\n";
// What FormatList makes of kList: attack_id, attack_state, action and the two timestamps are in
// the reply but have no column, so they must not appear here.
constexpr const char* kListLines =
    "6\tactive/auto\tflowspec\tsyn-flood\ttarget=asset:web\t"
    "match={\"dst_prefix\":\"203.0.113.7/32\",\"proto\":6,\"tcp_flags\":2}\n"
    "7\tproposed/approve\trtbh\tsyn-flood\ttarget=asset:web\tmatch={\"dst_prefix\":\"203.0.113.7/"
    "32\"}\n";

// Fields are compared one by one, since Invocation defines no equality; a new field needs its own
// check in the loop.
TEST(ParseArgs, Invocations) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string env;
    Invocation want;
  };
  // Takes the fields that vary most first and defaults the token and address, so a row names these
  // only when it is about them.
  auto inv = [](Verb v, std::string id, std::string state, std::string note, std::string token = "",
                std::string addr = std::string(kDefaultAddr)) {
    // Aggregate initialization goes by position, so this must follow the order in which Invocation
    // declares its fields.
    return Invocation{addr, token, v, id, state, note};
  };
  // Two rows depend on option parsing stopping at the first plain word. With "approve -note ok 12"
  // the id is "-note" and parsing resumes at "ok", so the note stays empty. With "reject 5 extra
  // -note n" it stops at "extra", so that note is not read either.
  const Row rows[] = {
      {"list", {"mitigations", "list"}, "", inv(Verb::kList, "", "", "")},
      {"list with state",
       {"mitigations", "list", "-state", "proposed"},
       "",
       inv(Verb::kList, "", "proposed", "")},
      {"state with =",
       {"mitigations", "list", "-state=active"},
       "",
       inv(Verb::kList, "", "active", "")},
      {"token from the environment",
       {"mitigations", "list"},
       "envtok",
       inv(Verb::kList, "", "", "", "envtok")},
      {"-token overrides the environment",
       {"-token", "flagtok", "mitigations", "list"},
       "envtok",
       inv(Verb::kList, "", "", "", "flagtok")},
      {"empty -token overrides the environment",
       {"-token=", "mitigations", "list"},
       "envtok",
       inv(Verb::kList, "", "", "")},
      {"addr",
       {"-addr", "http://[::1]:9000", "--token", "t", "mitigations", "list"},
       "",
       inv(Verb::kList, "", "", "", "t", "http://[::1]:9000")},
      {"approve", {"mitigations", "approve", "12"}, "", inv(Verb::kApprove, "12", "", "")},
      {"approve with note",
       {"mitigations", "approve", "12", "-note", "ok"},
       "",
       inv(Verb::kApprove, "12", "", "ok")},
      {"reject with note",
       {"mitigations", "reject", "12", "-note", "not ours"},
       "",
       inv(Verb::kReject, "12", "", "not ours")},
      {"options before the id are the id",
       {"mitigations", "approve", "-note", "ok", "12"},
       "",
       inv(Verb::kApprove, "-note", "", "")},
      {"the unused option is accepted",
       {"mitigations", "list", "-note", "x"},
       "",
       inv(Verb::kList, "", "", "x")},
      {"trailing words are ignored",
       {"mitigations", "reject", "5", "extra", "-note", "n"},
       "",
       inv(Verb::kReject, "5", "", "")},
      {"id not checked", {"mitigations", "approve", "abc"}, "", inv(Verb::kApprove, "abc", "", "")},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseArgs(r.args, r.env);
    // The streamed message is evaluated only when the assertion fails, which is when the variant
    // does hold an Exit; otherwise std::get would throw.
    ASSERT_TRUE(std::holds_alternative<Invocation>(got)) << std::get<Exit>(got).err;
    const Invocation& i = std::get<Invocation>(got);
    EXPECT_EQ(i.addr, r.want.addr);
    EXPECT_EQ(i.token, r.want.token);
    EXPECT_EQ(i.verb, r.want.verb);
    EXPECT_EQ(i.id, r.want.id);
    EXPECT_EQ(i.state, r.want.state);
    EXPECT_EQ(i.note, r.want.note);
  }
}

// Covers both sources of an Exit: the usage line for a wrong or incomplete command, and the option
// parser's own message for a bad option or a help request.
TEST(ParseArgs, ExitsBeforeAnyRequest) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string errStart;  // "" for exactly the usage line
  };
  // The title after "Usage of" shows which option set refused: velmoractl for options before the
  // noun, the verb for those after it. Help has status 0, every mistake 2.
  const Row rows[] = {
      {"no arguments", {}, 2, ""},
      {"mitigations alone", {"mitigations"}, 2, ""},
      {"other noun", {"attacks", "list"}, 2, ""},
      {"other verb", {"mitigations", "withdraw", "1"}, 2, ""},
      {"approve without id", {"mitigations", "approve"}, 2, ""},
      {"reject without id", {"-token", "t", "mitigations", "reject"}, 2, ""},
      {"undefined option before",
       {"-x", "mitigations", "list"},
       2,
       "flag provided but not defined: -x\nUsage of velmoractl:\n"},
      {"option without value", {"-addr"}, 2, "flag needs an argument: -addr\n"},
      {"undefined option after the verb",
       {"mitigations", "list", "-x"},
       2,
       "flag provided but not defined: -x\nUsage of list:\n"},
      {"undefined option after the id",
       {"mitigations", "approve", "1", "-y", "2"},
       2,
       "flag provided but not defined: -y\nUsage of approve:\n"},
      {"help", {"-h"}, 0, "Usage of velmoractl:\n"},
      {"help after the verb", {"mitigations", "list", "-help"}, 0, "Usage of list:\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = ParseArgs(r.args, "");
    ASSERT_TRUE(std::holds_alternative<Exit>(got));
    const Exit& e = std::get<Exit>(got);
    EXPECT_EQ(e.status, r.status);
    // An empty errStart has to be a special case: as a prefix it would match any text and prove
    // nothing.
    if (r.errStart.empty()) {
      EXPECT_EQ(e.err, kUsageLine);
    } else {
      EXPECT_THAT(e.err, StartsWith(r.errStart));
    }
  }
  // auto moves the Exit out of the temporary variant, so help stays valid after this statement.
  auto help = std::get<Exit>(ParseArgs(std::vector<std::string>{"-h"}, ""));
  EXPECT_THAT(help.err, HasSubstr("admin token (or $VELMORA_ADMIN_TOKEN)"));
  EXPECT_THAT(help.err, HasSubstr("velmorad admin address"));
  // Help names the commands too; mistakes give the summary alone.
  EXPECT_THAT(help.err, ::testing::EndsWith("\n" + kUsageLine));
  // The same ending must come from the verb's option set, which reaches optionsExit through the
  // second ParseFlags call.
  auto verbHelp =
      std::get<Exit>(ParseArgs(std::vector<std::string>{"mitigations", "list", "-help"}, ""));
  EXPECT_THAT(verbHelp.err, ::testing::EndsWith("\n" + kUsageLine));
  auto mistake = std::get<Exit>(ParseArgs(std::vector<std::string>{"-x"}, ""));
  EXPECT_THAT(mistake.err, ::testing::Not(HasSubstr(kUsage)));
}

// Compares whole URLs and bodies, so a change in escaping, in the order of parts or in JSON
// spacing shows up here.
TEST(BuildRequest, MethodPathHeadersAndBody) {
  struct Row {
    std::string name;
    Invocation inv;
    std::string method, url, body;
  };
  const std::string a = "http://127.0.0.1:8185";
  // The hostile-looking values show what escaping keeps in place: the id "5/reject?x=" becomes
  // 5%2Freject%3Fx%3D and stays one path segment before /approve, and the "&" and "=" in a state
  // become %26 and %3D. The address is not normalized, so its trailing slash gives "//v0".
  const Row rows[] = {
      {"list", {a, "t", Verb::kList, "", "", ""}, "GET", a + "/v0/mitigations", ""},
      {"list by state",
       {a, "t", Verb::kList, "", "proposed", ""},
       "GET",
       a + "/v0/mitigations?state=proposed",
       ""},
      {"a state cannot add arguments",
       {a, "t", Verb::kList, "", "x&y=1 z", ""},
       "GET",
       a + "/v0/mitigations?state=x%26y%3D1%20z",
       ""},
      {"approve",
       {a, "t", Verb::kApprove, "12", "", "ok"},
       "POST",
       a + "/v0/mitigations/12/approve",
       R"({"note":"ok"})"},
      {"reject without note",
       {a, "t", Verb::kReject, "12", "", ""},
       "POST",
       a + "/v0/mitigations/12/reject",
       R"({"note":""})"},
      {"note escaped",
       {a, "t", Verb::kReject, "1", "", "say \"no\"\n"},
       "POST",
       a + "/v0/mitigations/1/reject",
       R"({"note":"say \"no\"\n"})"},
      {"an id cannot change the route",
       {a, "t", Verb::kApprove, "5/reject?x=", "", ""},
       "POST",
       a + "/v0/mitigations/5%2Freject%3Fx%3D/approve",
       R"({"note":""})"},
      {"address with a trailing slash is used as given",
       {a + "/", "t", Verb::kList, "", "", ""},
       "GET",
       a + "//v0/mitigations",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    http::Request req = BuildRequest(r.inv);
    EXPECT_EQ(req.method, r.method);
    EXPECT_EQ(req.url, r.url);
    EXPECT_EQ(req.body, r.body);
    // Stops before the indexing below if a header is missing. The checks also fix the order,
    // Authorization first.
    ASSERT_EQ(req.headers.size(), 2u);
    EXPECT_EQ(req.headers[0].name, "Authorization");
    EXPECT_EQ(req.headers[0].value, "Bearer t");
    EXPECT_EQ(req.headers[1].name, "Content-Type");
    EXPECT_EQ(req.headers[1].value, "application/json");
  }
  // The header is sent without a token too; its value then ends in the space after "Bearer".
  Invocation empty{a, "", Verb::kList, "", "", ""};
  EXPECT_EQ(BuildRequest(empty).headers[0].value, "Bearer ");
}

TEST(FormatList, Lines) {
  struct Row {
    std::string name;
    std::string body;
    std::string want;
  };
  // The id 12345678901 is above the 32-bit limit of 4294967295, so it would show a narrowing or a
  // switch to floating point. With only an id, state and gate leave a bare "/", rung and class
  // leave empty columns, and the absent match prints as null.
  const Row rows[] = {
      {"two mitigations", kList, kListLines},
      {"empty list", R"({"mitigations":[]})", "no mitigations\n"},
      {"null list", R"({"mitigations":null})", "no mitigations\n"},
      {"no list", R"({})", "no mitigations\n"},
      {"match keys sorted, spacing dropped",
       R"({"mitigations":[{"id":1,"state":"active","gate":"auto","rung":"flowspec","class":"reflection",)"
       R"("target_key":"198.51.100.9","match":{ "src_port" : 123, "proto": 17, "dst_prefix": "198.51.100.9/32" }}]})",
       "1\tactive/auto\tflowspec\treflection\ttarget=198.51.100.9\t"
       "match={\"dst_prefix\":\"198.51.100.9/32\",\"proto\":17,\"src_port\":123}\n"},
      {"large id as an integer",
       R"({"mitigations":[{"id":12345678901,"state":"proposed","gate":"approve","rung":"rtbh",)"
       R"("class":"volumetric-bps","target_key":"k","match":{}}]})",
       "12345678901\tproposed/approve\trtbh\tvolumetric-bps\ttarget=k\tmatch={}\n"},
      {"missing members print empty", R"({"mitigations":[{"id":2}]})",
       "2\t/\t\t\ttarget=\tmatch=null\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = FormatList(r.body);
    // Must come before *got, which has no value to give when decoding failed.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, r.want);
  }
}

// Each row breaks one expectation, and the message tells which. Bodies that do not parse get the
// hint about -addr; valid JSON of another shape gets "unexpected reply".
TEST(FormatList, RefusesOtherShapes) {
  struct Row {
    std::string name;
    std::string body;
    std::string wantStart;
  };
  // Entries are counted from 0, so the text id in the second entry is reported as mitigation 1,
  // and the good first entry yields no output. The 50-byte body is shown as 40 bytes and dots. The
  // deep row closes all its 100 brackets, so depth is the one reason to refuse it.
  const Row rows[] = {
      {"not JSON", "<html>",
       "the reply is not the admin API's JSON (it begins \"<html>\"); check -addr"},
      {"empty", "", "the reply is not the admin API's JSON (it is empty); check -addr"},
      {"cut short", R"({"mitigations":[{"id":1)",
       R"(the reply is not the admin API's JSON (it begins "{\"mitigations\":[{\"id\":1"); check -addr)"},
      {"long, shown in part", std::string(50, 'x'),
       "the reply is not the admin API's JSON (it begins \"" + std::string(40, 'x') +
           "\"...); check -addr"},
      {"an array", "[]", "unexpected reply: not a JSON object"},
      {"list not a list", R"({"mitigations":{"id":1}})",
       "unexpected reply: \"mitigations\" is not a list"},
      {"entry not an object", R"({"mitigations":[1]})",
       "unexpected reply: mitigation 0 is not an object"},
      {"id a text", R"({"mitigations":[{"id":1},{"id":"2"}]})",
       "unexpected reply: mitigation 1: \"id\" is not an integer"},
      {"id a fraction", R"({"mitigations":[{"id":1.5}]})",
       "unexpected reply: mitigation 0: \"id\" is not an integer"},
      {"state not a text", R"({"mitigations":[{"id":1,"state":3}]})",
       "unexpected reply: mitigation 0: \"state\" is not a text"},
      {"deep nesting",
       R"({"mitigations":[{"id":1,"match":)" + std::string(100, '[') + std::string(100, ']') +
           "}]}",
       "unexpected reply: nesting deeper than 64 levels"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = FormatList(r.body);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), StartsWith(r.wantStart));
  }
}

// The real program against a real loopback server.
struct Ran {
  // Differs from the statuses 0, 1 and 2 that the tests expect, so a default Ran cannot pass for a
  // finished run.
  int status = -1;
  std::string out, err;
};

// Runs the program once and waits for it, with its two output streams sent to temporary files. A
// null envToken leaves the variable unset, which differs from setting it to an empty text.
Ran runCtl(const std::vector<std::string>& args, const char* envToken = nullptr) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Drops a token inherited from the shell running the tests, which would otherwise decide the
    // outcome of the rows that give none.
    if (!std::string_view(*e).starts_with("VELMORA_ADMIN_TOKEN=")) env.emplace_back(*e);
  }
  if (envToken != nullptr) env.push_back(std::string("VELMORA_ADMIN_TOKEN=") + envToken);
  // VELMORACTL_PATH is a macro the build has to define as the path of the program under test.
  std::vector<std::string> argv = {VELMORACTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = tools::testing::TestTempPath("ctl_out.txt");
  const std::string err = tools::testing::TestTempPath("ctl_err.txt");
  const pid_t pid = tools::testing::SpawnWithEnv(argv, out, err, env);
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
  // void.
  EXPECT_GT(pid, 0);
  Ran r;
  // The wait comes before the files are read; until the program has ended they may be incomplete.
  r.status = tools::testing::WaitExit(pid);
  r.out = tools::testing::ReadFile(out);
  r.err = tools::testing::ReadFile(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

// A stand-in for the admin API: answers 401 without "Bearer tok", the list
// for GET, {"id":N,"ok":true} for approve/reject of id 12 and 404 otherwise.
httptest::Server::Handler adminLike(std::string listBody) {
  // The body is captured by value, so the handler does not depend on the caller's string once
  // adminLike has returned.
  return [listBody](const httplib::Request& req, httplib::Response& res, size_t) {
    // Checked before method and path, so a wrong token gives 401 even for a known id.
    if (req.get_header_value("Authorization") != "Bearer tok") {
      res.status = 401;
      res.set_content("unauthorized\n", "text/plain; charset=utf-8");
    } else if (req.method == "GET") {
      // The query is not looked at: a request with ?state=proposed still gets the whole list, so
      // tests of the filter must check the recorded target.
      res.set_content(listBody, "application/json");
    } else if (req.path.starts_with("/v0/mitigations/12/")) {
      res.set_content("{\"id\":12,\"ok\":true}\n", "application/json");
    } else {
      res.status = 404;
      // The leading spaces and the line break are there for Run to trim; the expected error has a
      // single space between "Not Found:" and "mitigation 99".
      res.set_content("  mitigation 99: no rows in result set\n", "text/plain; charset=utf-8");
    }
  };
}

// No -token is given, so the Bearer value the server sees can only come from the environment. Both
// entries are printed despite the filter, since the program does not filter the reply itself.
TEST(Velmoractl, ListsWithTheTokenFromTheEnvironment) {
  httptest::Server srv(adminLike(kList));
  Ran r = runCtl({"-addr", srv.url(), "mitigations", "list", "-state", "proposed"}, "tok");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kListLines);
  EXPECT_EQ(r.err, "");
  // One run must make exactly one request. As an assertion, it also guards the [0] below.
  ASSERT_EQ(srv.count(), 1u);
  auto req = srv.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/v0/mitigations?state=proposed");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
}

// Here the token comes from the option, with the variable unset. The exact target shows that an
// empty state adds no "?state=".
TEST(Velmoractl, ListWithoutStateHasNoQueryAndAnEmptyListSaysSo) {
  httptest::Server srv(adminLike("{\"mitigations\":[]}\n"));
  Ran r = runCtl({"-addr", srv.url(), "-token", "tok", "mitigations", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no mitigations\n");
  ASSERT_EQ(srv.count(), 1u);
  EXPECT_EQ(srv.requests()[0].target, "/v0/mitigations");
}

TEST(Velmoractl, ApproveAndRejectSendTheNote) {
  struct Row {
    std::vector<std::string> args;
    std::string path, body;
  };
  const Row rows[] = {
      {{"mitigations", "approve", "12", "-note", "ok"},
       "/v0/mitigations/12/approve",
       R"({"note":"ok"})"},
      {{"mitigations", "approve", "12"}, "/v0/mitigations/12/approve", R"({"note":""})"},
      {{"mitigations", "reject", "12", "-note=customer asked"},
       "/v0/mitigations/12/reject",
       R"({"note":"customer asked"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " " + row.body);
    // A new server for each row, so the count is 1 and the first recorded request belongs to this
    // row.
    httptest::Server srv(adminLike(kList));
    // The global options must precede "mitigations": parsing of that set ends at the first plain
    // word, and the verb's set does not know -addr.
    std::vector<std::string> args = {"-addr", srv.url(), "-token", "tok"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Ran r = runCtl(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The reply is passed on as received, since it already ends in one line break and has no other
    // white space around it.
    EXPECT_EQ(r.out, "{\"id\":12,\"ok\":true}\n");
    ASSERT_EQ(srv.count(), 1u);
    auto req = srv.requests()[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, row.path);
    EXPECT_EQ(req.body, row.body);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }
}

TEST(Velmoractl, RefusalsAndFailuresExitWith1) {
  httptest::Server srv(adminLike(kList));
  // Answers with success and HTML, so the failure comes from decoding the list and not from the
  // status check.
  httptest::Server garbage([](const httplib::Request&, httplib::Response& res, size_t) {
    res.set_content("<html>oops</html>", "text/html");
  });
  httptest::RefusingPort down;
  struct Row {
    std::string name;
    std::vector<std::string> args;
    const char* env;
    std::string errStart;
  };
  // The first row must stay first: the check after the loop reads the server's first recorded
  // request as the one sent without a token. For the daemon that is not running, the expected text
  // stops after the URL, leaving the wording of the connection error open.
  const Row rows[] = {
      {"empty token still sends Bearer",
       {"-addr", srv.url(), "mitigations", "list"},
       nullptr,
       "velmoractl: 401 Unauthorized: unauthorized\n"},
      {"-token overrides a right environment token",
       {"-addr", srv.url(), "-token", "wrong", "mitigations", "list"},
       "tok",
       "velmoractl: 401 Unauthorized: unauthorized\n"},
      {"unknown id",
       {"-addr", srv.url(), "mitigations", "approve", "99"},
       "tok",
       "velmoractl: 404 Not Found: mitigation 99: no rows in result set\n"},
      {"daemon not running",
       {"-addr", down.url(), "mitigations", "list"},
       "tok",
       "velmoractl: GET \"" + down.url() + "/v0/mitigations\": "},
      {"reply not JSON",
       {"-addr", garbage.url(), "mitigations", "list"},
       "tok",
       "velmoractl: the reply is not the admin API's JSON"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Ran got = runCtl(r.args, r.env);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_THAT(got.err, StartsWith(r.errStart));
  }
  // The empty token went out as "Bearer " and nothing else.
  auto first = srv.requests().at(0);
  // Both forms are accepted because white space at the end of a header value is not significant in
  // HTTP and may be dropped on the way.
  EXPECT_THAT(first.Header("Authorization"), ::testing::AnyOf("Bearer ", "Bearer"));
}

// Compares the whole of standard error, unlike the prefixes in the test above, so a missing or an
// extra hint line fails.
TEST(Velmoractl, FailuresNameTheFix) {
  httptest::Server srv(adminLike(kList));
  httptest::Server other([](const httplib::Request&, httplib::Response& res, size_t) {
    res.set_content("<html>oops</html>", "text/html");
  });
  struct Row {
    std::string name;
    std::vector<std::string> args;
    const char* env;
    std::string err;
  };
  // The first two rows differ only in the ending "(no token was given)", which appears when the
  // token is empty. The last shows that a refusal other than 401 gets no second line.
  const Row rows[] = {
      {"no token",
       {"-addr", srv.url(), "mitigations", "list"},
       nullptr,
       "velmoractl: 401 Unauthorized: unauthorized\n"
       "velmoractl: check -token or VELMORA_ADMIN_TOKEN (no token was given)\n"},
      {"a wrong token",
       {"-addr", srv.url(), "mitigations", "approve", "12"},
       "wrong",
       "velmoractl: 401 Unauthorized: unauthorized\n"
       "velmoractl: check -token or VELMORA_ADMIN_TOKEN\n"},
      {"another server at -addr",
       {"-addr", other.url(), "mitigations", "list"},
       "tok",
       "velmoractl: the reply is not the admin API's JSON (it begins \"<html>oops</html>\"); "
       "check -addr\n"},
      {"other refusals are as they were",
       {"-addr", srv.url(), "mitigations", "approve", "99"},
       "tok",
       "velmoractl: 404 Not Found: mitigation 99: no rows in result set\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Ran got = runCtl(r.args, r.env);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, r.err);
  }
}

TEST(Velmoractl, UsageErrorsExitWith2WithoutARequest) {
  httptest::Server srv(adminLike(kList));
  // Where an address is given it is that of a working server, and the token passed below is the
  // right one, so nothing but the usage check keeps a request from being sent.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"mitigations"},
      {"-addr", srv.url(), "mitigations", "approve"},
      {"-addr", srv.url(), "mitigations", "list", "-x"},
      {"-addr", srv.url(), "mitigations", "delete", "3"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Ran r = runCtl(args, "tok");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(runCtl({}).err, kUsageLine);
  // Checked after all the rows, so it covers every run that was given this server's address.
  EXPECT_EQ(srv.count(), 0u);
  // Help also goes to standard error, but with status 0, and needs neither a token nor a server.
  Ran help = runCtl({"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.err, StartsWith("Usage of velmoractl:"));
  EXPECT_THAT(help.err, ::testing::EndsWith("\n" + kUsageLine));
}

}  // namespace
}  // namespace velmora::ctl
