/*
 * Turns a stored mitigation row into the entry announced for it and into one sentence for a
 * person. AnnouncementOf and ApprovalText both ask AnnouncedKind whether a rung announces
 * anything, so the entry and the sentence agree on that. They part ways on a stored rule that does
 * not decode: AnnouncementOf returns the error, while ApprovalText still produces a sentence. The
 * functions share no state and depend only on their arguments.
 */
#include "respond/announcement.h"

#include <utility>

#include <fmt/format.h>

namespace velmora::respond {
namespace {

// "TCP SYN", "UDP from port 123", "" for the destination alone.
std::string signature(const Match& m) {
  std::string proto;
  switch (m.Proto) {
    case 0:
      break;
    case 1:
      proto = "ICMP";
      break;
    case 6:
      proto = "TCP";
      break;
    case 17:
      proto = "UDP";
      break;
    default:
      proto = fmt::format("protocol {}", m.Proto);
  }
  std::string out = proto;
  auto add = [&out](std::string part) {
    // The space goes in only after earlier text, so a match with no protocol gives "from port 123"
    // without a leading blank.
    if (!out.empty()) out += ' ';
    out += part;
  };
  // The whole flag value is compared, not the SYN bit alone: 0x12 (SYN and ACK) with protocol 6
  // reads "TCP with TCP flags 0x12".
  if (m.TCPFlags == 0x02) {
    add("SYN");
  } else if (m.TCPFlags != 0) {
    add(fmt::format("with TCP flags 0x{:02x}", m.TCPFlags));
  }
  // Zero counts as "not set" for ports, as for protocol and flags. When all of them are zero the
  // result is empty, which traffic() words as "all traffic".
  if (m.SrcPort != 0) add(fmt::format("from port {}", m.SrcPort));
  if (m.DstPort != 0) add(fmt::format("to port {}", m.DstPort));
  return out;
}

// "1.5 Gbit/s", "500 Mbit/s", "64 kbit/s", "900 bit/s".
std::string bitRate(uint64_t bps) {
  struct Unit {
    double scale;
    const char* name;
  };
  // Must stay largest first, because the loop returns at the first scale that fits; with kbit/s in
  // front, every rate from 1000 up would be shown in kbit/s.
  static constexpr Unit kUnits[] = {{1e9, "Gbit/s"}, {1e6, "Mbit/s"}, {1e3, "kbit/s"}};
  for (const Unit& u : kUnits) {
    if (static_cast<double>(bps) >= u.scale) {
      // The unit is chosen before rounding to four significant digits, so 999999 becomes "1000
      // kbit/s", not "1 Mbit/s".
      return fmt::format("{:.4g} {}", static_cast<double>(bps) / u.scale, u.name);
    }
  }
  return fmt::format("{} bit/s", bps);
}

// The traffic a flow rule matches, e.g. "TCP SYN traffic to 203.0.113.10/32".
std::string traffic(const Match& m) {
  const std::string sig = signature(m);
  if (sig.empty()) return fmt::format("all traffic to {}", m.DstPrefix);
  return fmt::format("{} traffic to {}", sig, m.DstPrefix);
}

}  // namespace

std::string_view AnnouncedKind(std::string_view rung) {
  if (rung == "flowspec" || rung == "flowspec-rate") return "flowspec";
  if (rung == "rtbh") return "rtbh";
  return "";
}

Result<std::optional<Announcement>> AnnouncementOf(const store::MitigationRow& row) {
  const std::string_view kind = AnnouncedKind(row.Rung);
  if (kind.empty()) return std::optional<Announcement>();
  ASSIGN_OR_RETURN(Match match, ParseMatch(row.Match));
  Announcement a{std::to_string(row.ID), std::string(kind), std::move(match), {}};
  // The stored action is not parsed for this rung, so only an undecodable match can fail it, and
  // the entry's action stays default.
  if (row.Rung == "rtbh") {
    // A blackhole route carries the destination only.
    a.Match = Match{.DstPrefix = std::move(a.Match.DstPrefix)};
  } else {
    ASSIGN_OR_RETURN(a.Action, ParseAction(row.Action));
  }
  return std::optional<Announcement>(std::move(a));
}

void WriteAnnouncement(JsonWriter& w, const Announcement& a) {
  w.BeginObject();
  w.Key("id").String(a.ID);
  w.Key("kind").String(a.Kind);
  w.Key("match");
  WriteMatch(w, a.Match);
  w.Key("action");
  WriteAction(w, a.Action);
  w.EndObject();
}

std::string AnnouncementJSON(const Announcement& a) {
  JsonWriter w;
  WriteAnnouncement(w, a);
  // Texts and integers only: nothing JSON cannot carry.
  return std::move(w).Finish().value();
}

std::string ApprovalText(const store::MitigationRow& row) {
  // A failed parse is kept rather than returned, since several rungs below need only a target;
  // TargetKey then stands in for the prefix.
  auto match = ParseMatch(row.Match);
  const std::string target =
      match.has_value() && !match->DstPrefix.empty() ? match->DstPrefix : row.TargetKey;
  if (row.Rung == "rtbh") {
    return fmt::format("blackhole {}: all traffic to it is dropped", target);
  }
  if (row.Rung == "bng-acl") {
    return fmt::format(
        "mitigate-attack command for {} to the policy service, which filters the attack at the "
        "subscriber edge; nothing is announced",
        target);
  }
  if (row.Rung == "dst-block") {
    return fmt::format("dst-block for {}: recorded only; nothing is sent or announced", target);
  }
  // Catches rungs not named above. Past this point the rung is "flowspec" or "flowspec-rate", the
  // two whose sentence needs the decoded rule.
  if (AnnouncedKind(row.Rung).empty()) {
    return fmt::format("{} for {}: nothing is announced", row.Rung, target);
  }
  auto action = ParseAction(row.Action);
  if (!match.has_value() || !action.has_value()) {
    return fmt::format("flow rule for {} (stored rule unreadable)", target);
  }
  // Tested before Discard, so an action carrying both is described as a limit.
  if (action->RateLimitBps != 0) {
    return fmt::format("flow rule: {} is limited to {}", traffic(*match),
                       bitRate(action->RateLimitBps));
  }
  if (action->Discard) return fmt::format("flow rule: {} is dropped", traffic(*match));
  return fmt::format("flow rule for {} with no action: nothing is dropped", traffic(*match));
}

}  // namespace velmora::respond
