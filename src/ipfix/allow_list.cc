/*
 * Turns configured sender addresses into parsed ones, index for index with the entries; the first
 * bad address fails the whole list.
 */
#include "ipfix/allow_list.h"

namespace velmora::ipfix {

Result<std::vector<IpAddr>> ParseSenderAddresses(std::span<const SenderEntry> senders) {
  std::vector<IpAddr> addrs;
  addrs.reserve(senders.size());
  for (const SenderEntry& s : senders) {
    auto ip = IpAddr::Parse(s.IP);
    if (!ip) return Fail(Wrapf(ip.error(), "sender {}", Quote(s.IP)));
    addrs.push_back(*ip);
  }
  return addrs;
}

}  // namespace velmora::ipfix
