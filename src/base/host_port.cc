#include "base/host_port.h"

namespace velmora {

Result<HostPort> SplitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Failf("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Failf("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return Failf("unexpected bracket in address");
  } else if (host.find(':') != std::string_view::npos) {
    return Failf("too many colons in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return Failf("invalid port {}", Quote(text));
  uint32_t p = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Failf("invalid port {}", Quote(text));
    p = p * 10 + uint32_t(c - '0');
  }
  if (p > 65535) return Failf("invalid port {}", Quote(text));
  return uint16_t(p);
}

}  // namespace velmora
