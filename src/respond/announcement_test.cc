// What each rung puts on the wire, and what approving it says in words.
#include "respond/announcement.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora::respond {
namespace {

// The id and target key are fixed: 42 returns as the string "42" in the expected JSON, and
// "asset:web" is no prefix, so a sentence shows whether it used the match or fell back to the key.
store::MitigationRow rowOf(std::string rung, std::string match, std::string action) {
  store::MitigationRow r;
  r.ID = 42;
  r.Rung = std::move(rung);
  r.Match = std::move(match);
  r.Action = std::move(action);
  r.TargetKey = "asset:web";
  return r;
}

TEST(Announcement, EveryRungAsAnnouncedAndInWords) {
  // Shared by four of the cases below. The two that announce nothing also carry a discard action,
  // which shows that the rung, not the stored rule, decides whether there is an entry.
  const std::string syn = R"({"dst_prefix": "203.0.113.10/32", "proto": 6, "tcp_flags": 2})";
  struct Row {
    const char* name;
    store::MitigationRow row;
    const char* announces;  // "" for none
    const char* does;
  };
  const Row rows[] = {
      {"blackhole drops the signature", rowOf("rtbh", syn, "{}"),
       R"({"id":"42","kind":"rtbh","match":{"dst_prefix":"203.0.113.10/32"},"action":{}})",
       "blackhole 203.0.113.10/32: all traffic to it is dropped"},
      {"discard rule", rowOf("flowspec", syn, R"({"discard": true})"),
       R"({"id":"42","kind":"flowspec","match":{"dst_prefix":"203.0.113.10/32","proto":6,"tcp_flags":2},"action":{"discard":true}})",
       "flow rule: TCP SYN traffic to 203.0.113.10/32 is dropped"},
      {"rate limit",
       rowOf("flowspec-rate", R"({"dst_prefix": "2001:db8::7/128"})",
             R"({"rate_limit_bps": 1500000000})"),
       R"({"id":"42","kind":"flowspec","match":{"dst_prefix":"2001:db8::7/128"},"action":{"rate_limit_bps":1500000000}})",
       "flow rule: all traffic to 2001:db8::7/128 is limited to 1.5 Gbit/s"},
      {"reflection signature",
       rowOf("flowspec", R"({"dst_prefix": "203.0.113.20/32", "proto": 17, "src_port": 123})",
             R"({"discard": true})"),
       R"({"id":"42","kind":"flowspec","match":{"dst_prefix":"203.0.113.20/32","proto":17,"src_port":123},"action":{"discard":true}})",
       "flow rule: UDP from port 123 traffic to 203.0.113.20/32 is dropped"},
      {"command only", rowOf("bng-acl", syn, R"({"discard": true})"), "",
       "mitigate-attack command for 203.0.113.10/32 to the policy service, which filters the "
       "attack at the subscriber edge; nothing is announced"},
      {"recorded only", rowOf("dst-block", syn, R"({"discard": true})"), "",
       "dst-block for 203.0.113.10/32: recorded only; nothing is sent or announced"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto a = AnnouncementOf(r.row);
    // Must come before the dereferences below. A failure here ends the whole test, so later rows
    // are not tried, while the EXPECT checks let the loop go on.
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    // Two layers are unwrapped: the outer result says the row decoded, the inner optional whether
    // it announces anything. The comparison is on exact text, so member order and spacing count
    // too.
    EXPECT_EQ(a->has_value() ? AnnouncementJSON(**a) : "", r.announces);
    EXPECT_EQ(ApprovalText(r.row), r.does);
  }
}

TEST(Announcement, AnUnreadableStoredRuleIsAnErrorNotAGuess) {
  // The action is valid here, so the error can only come from the truncated match.
  auto a = AnnouncementOf(rowOf("flowspec", "{", R"({"discard": true})"));
  ASSERT_FALSE(a.has_value());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check that leaves the rest of the message free.
  EXPECT_EQ(a.error().Message().rfind("decode match", 0), 0u) << a.error().Message();
  // Now the match is valid and the negative rate has to be refused by the action's decoding.
  EXPECT_FALSE(AnnouncementOf(rowOf("flowspec-rate", R"({"dst_prefix": "203.0.113.10/32"})",
                                    R"({"rate_limit_bps": -1})"))
                   .has_value());
  // With no prefix to read from the match, the sentence names the row's target key.
  EXPECT_EQ(ApprovalText(rowOf("flowspec", "{", "{}")),
            "flow rule for asset:web (stored rule unreadable)");
}

}  // namespace
}  // namespace velmora::respond
