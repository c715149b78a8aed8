// libFuzzer target: any bytes give either a valid configuration or one error
// that names the file; nothing throws, crashes or hangs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.h"

namespace {

// A broken invariant aborts instead of returning, so that libFuzzer records the input as a crash.
// Unlike assert, this also works in a build with NDEBUG.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = velmora::config::LoadFromString(text, "fuzz.yaml");
  if (!got.has_value()) {
    const std::string& m = got.error().Message();
    // The two beginnings stand for the two stages of a load: text that does not parse as YAML, and
    // a parsed document with a setting that fails. No file is opened here, so a read failure needs
    // no form of its own.
    check(m.rfind("parse fuzz.yaml", 0) == 0 || m.rfind("fuzz.yaml: ", 0) == 0,
          "error names the file");
    return 0;
  }
  const auto& c = *got;
  check(!c.Instance.empty() && !c.ListenAddr.empty() && !c.Senders.empty(), "required settings");
  check(c.Grouping.V6FoldLen >= 1 && c.Grouping.V6FoldLen <= 128, "v6_fold_len range");
  check(c.Attack.Mode == "advise", "attack mode");
  // Just 0 is ruled out, because it is replaced by the default; a negative count passes this
  // check.
  check(c.Attack.MaxKeys != 0, "max_keys default");
  check(!c.Attack.Reflection.Ports.empty(), "reflection ports default");
  check(c.Attack.Tracker.EndAfter > c.Attack.Tracker.DormantAfter &&
            c.Attack.Tracker.DormantAfter.count() > 0,
        "tracker durations");
  check(c.Respond.Linger.count() > 0 && c.Respond.ReconcileInterval.count() > 0 &&
            c.Respond.HoldDown.count() > 0,
        "respond durations");
  // The lower bound on the attack window is asserted just when the axis is on. With floor_mbps at
  // 0 a shorter window passes.
  check(!c.Attack.Enabled() || c.Attack.Window >= std::chrono::seconds(10), "attack window");
  check(c.Decision.Window >= std::chrono::seconds(10), "decision window");
  check(!c.Respond.Enabled || c.Attack.Enabled(), "respond needs the attack axis");
  for (const auto& [cls, p] : c.Decision.Classes) {
    check(p.Mode == "enforce" || p.Mode == "advise", "decision mode");
    check(!p.Action.empty(), "decision action");
  }
  for (const auto& a : c.Assets) {
    for (const auto& [k, v] : a.DefaultRates)
      check(velmora::config::ParseRate(v).has_value(), "rate");
  }
  return 0;
}
