// A minimal IPFIX reader for the tools' tests.
//
// It reads what the generator writes, independently of the writer: the message
// header, template sets (kept across messages by template id, as a collector
// does) and data sets of fixed-length fields, mapping the ten elements octets
// (1), packets (2), protocol (4), TCP flags (6), ports (7, 11) and addresses (8,
// 12, 27, 28; told apart by length) into FlowSpec. Anything malformed fails
// the read. Test code only.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "ipfix_writer.h"

namespace velmora::tools::testing {

// The content of one message. templateSets counts sets, not templates, so one set with two
// templates adds 1. dataSetIds has one entry per data set, while records joins the records of all
// data sets in message order.
struct ReadMessage {
  uint16_t version = 0;
  uint32_t export_time = 0;
  uint32_t sequence = 0;
  uint32_t domain = 0;
  int templateSets = 0;
  std::vector<uint16_t> dataSetIds;
  std::vector<FlowSpec> records;
};

// Use one reader for a whole stream, since later messages may rely on templates from earlier ones.
// Templates are keyed by id alone, not by domain, and those stored before a failed Read stay.
class IpfixReader {
 public:
  Result<ReadMessage> Read(std::span<const uint8_t> m) {
    // Reads n bytes at off as a big-endian number, so 01 02 gives 258. It checks no bounds; each
    // caller must have done so, and n above 8 would lose the leading bytes.
    auto u = [&](size_t off, size_t n) {
      uint64_t v = 0;
      for (size_t i = 0; i < n; ++i) v = v << 8 | m[off + i];
      return v;
    };
    if (m.size() < 16) return Failf("short message ({} bytes)", m.size());
    ReadMessage out;
    out.version = uint16_t(u(0, 2));
    if (out.version != 10) return Failf("version {}", out.version);
    size_t len = u(2, 2);
    // The span must hold exactly one message. From here on, checks against len are also checks
    // against the buffer.
    if (len != m.size()) return Failf("header length {} for {} bytes", len, m.size());
    out.export_time = uint32_t(u(4, 4));
    out.sequence = uint32_t(u(8, 4));
    out.domain = uint32_t(u(12, 4));
    size_t off = 16;
    while (off < len) {
      if (off + 4 > len) return Failf("set header cut at {}", off);
      uint16_t id = uint16_t(u(off, 2));
      size_t slen = u(off + 2, 2);
      // A set's length includes its own 4-byte header. Without the lower limit, a length of 0
      // would leave off unchanged and the loop would never end.
      if (slen < 4 || off + slen > len) return Failf("bad set length {} at {}", slen, off);
      size_t body = off + 4, end = off + slen;
      if (id == 2) {
        ++out.templateSets;
        // One set may hold several templates. Fewer than 4 bytes left over can't start another and
        // are ignored.
        while (body + 4 <= end) {
          uint16_t tid = uint16_t(u(body, 2));
          size_t count = u(body + 2, 2);
          body += 4;
          std::vector<std::pair<uint16_t, uint16_t>> fields;
          for (size_t i = 0; i < count; ++i) {
            if (body + 4 > end) return Failf("template {} cut", tid);
            fields.emplace_back(uint16_t(u(body, 2)), uint16_t(u(body + 2, 2)));
            body += 4;
          }
          // A template sent again under the same id replaces the earlier one.
          templates_[tid] = fields;
        }
      } else if (id >= 256) {
        out.dataSetIds.push_back(id);
        auto t = templates_.find(id);
        if (t == templates_.end()) return Failf("data set {} before its template", id);
        // The record length is the sum of the field lengths: fields of 4, 4 and 2 bytes make 10,
        // so a body of 30 bytes is three records and one of 32 fails. The zero check prevents a
        // division by zero.
        size_t rlen = 0;
        for (auto [ie, flen] : t->second) rlen += flen;
        if (rlen == 0 || (end - body) % rlen != 0)
          return Failf("data set {} not whole records", id);
        for (; body < end; body += rlen) {
          FlowSpec f;
          size_t p = body;
          for (auto [ie, flen] : t->second) {
            // A 16-byte address doesn't fit in v, so it stays 0 here and the address cases read
            // the bytes at p instead.
            uint64_t v = flen <= 8 ? u(p, flen) : 0;
            switch (ie) {
              case 1:
                f.Bytes = v;
                break;
              case 2:
                f.Pkts = v;
                break;
              case 4:
                f.Proto = uint8_t(v);
                break;
              case 6:
                f.TCPFlags = uint8_t(v);
                break;
              case 7:
                f.SPort = uint16_t(v);
                break;
              case 11:
                f.DPort = uint16_t(v);
                break;
              case 8:
              case 27:
              case 12:
              case 28: {
                // The length alone picks the family, not the element number; a length other than 4
                // or 16 gives a default IpAddr.
                IpAddr a = flen == 4    ? IpAddr::V4(&m[p])
                           : flen == 16 ? IpAddr::V6(&m[p])
                                        : IpAddr();
                (ie == 8 || ie == 27 ? f.Src : f.Dst) = a;
                break;
              }
              default:
                break;
            }
            // Elements that the switch ignores must still be stepped over, or each later field
            // would be read from the wrong place.
            p += flen;
          }
          out.records.push_back(f);
        }
      } else {
        return Failf("unexpected set id {}", id);
      }
      off = end;
    }
    return out;
  }

 private:
  std::map<uint16_t, std::vector<std::pair<uint16_t, uint16_t>>> templates_;
};

}  // namespace velmora::tools::testing
