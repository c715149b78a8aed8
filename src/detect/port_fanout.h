// PortFanout: fan-out of one source (or group) towards many destinations on a
// configured list of destination ports. The common body of the SMTP and
// Bruteforce detectors, which differ only in their class name, the evidence
// member that carries the port list and the configuration record they are
// built from. Immutable after construction; see detect.h for the threading
// rules.
#pragma once

#include "detect/detect.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::detect {

class PortFanout : public Detector {
 public:
  // Reports when the distinct destinations summed over the configured ports
  // (in list order; a port listed twice counts twice) reach the (per-kind)
  // threshold.
  std::optional<Finding> Eval(const groups::Key& key, const window::KeyStats& stats) const final;

 protected:
  // What sets one port fan-out detector apart from another.
  struct Options {
    // The finding's class, e.g. "smtp-fanout".
    std::string Class;
    // The evidence member that carries the configured port list, e.g. "ports".
    std::string PortsName;
    // The ports, as configured; each is used as its low 16 bits.
    std::vector<int64_t> Ports;
    int64_t DistinctDstThreshold = 0;
    // For group keys; 0 or less: DistinctDstThreshold.
    int64_t GroupDistinctDstThreshold = 0;
  };

  explicit PortFanout(Options opts);

 private:
  std::string class_;
  std::string portsName_;
  std::vector<int64_t> ports_;
  std::vector<uint16_t> portKeys_;
  int64_t threshold_;
  int64_t groupThreshold_;
};

}  // namespace velmora::detect
