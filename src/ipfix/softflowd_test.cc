// Decodes what a real exporter sends: softflowd reads a capture file written by
// this test and exports its flows as IPFIX, and as NetFlow v9, to a collector
// on loopback. The decoded records must agree with the capture.
//
// softflowd (1.1) reading a capture waits on its control socket and reads a
// batch of packets each time a control command wakes it; on "shutdown", or
// when a wake-up finds the end of the file, it expires every flow, exports them
// in one burst and exits.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ipfix/collector.h"
#include "ipfix/testing/udp.h"

extern char** environ;

namespace velmora::ipfix {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Finds an executable in PATH or the system's sbin folders.
std::optional<std::string> findProgram(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string p = dir + "/" + name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Starts a program with its output sent to logFile; returns its pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Waits for pid to end within timeout; true when it did.
bool waitExit(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = st;
      return true;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// One flow of the capture: its 5-tuple and the IP-layer size of each packet.
struct CapFlow {
  IpAddr src, dst;
  uint8_t proto;
  uint16_t sport, dport;
  std::vector<uint16_t> payloads;  // transport payload bytes per packet

  uint64_t ipBytes() const {
    const uint64_t ipHeader = src.Is4() ? 20 : 40;
    const uint64_t l4Header = proto == 6 ? 20 : 8;
    uint64_t total = 0;
    for (uint16_t p : payloads) total += ipHeader + l4Header + p;
    return total;
  }
};

class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path) : out_(path, std::ios::binary) {
    put32(0xa1b2c3d4);  // written little-endian: microsecond timestamps
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(1);  // Ethernet
  }

  // Writes packet i of flow f at the given time.
  void Packet(const CapFlow& f, size_t i, uint32_t sec, uint32_t usec) {
    std::vector<uint8_t> l4;
    const uint16_t payload = f.payloads[i];
    be16(l4, f.sport);
    be16(l4, f.dport);
    if (f.proto == 6) {
      be32(l4, 1000 + uint32_t(i));        // sequence
      be32(l4, 0);                         // acknowledgement
      l4.push_back(0x50);                  // header length 20
      l4.push_back(i == 0 ? 0x02 : 0x18);  // SYN, then PSH|ACK
      be16(l4, 65535);
      be16(l4, 0);
      be16(l4, 0);
    } else {
      be16(l4, uint16_t(8 + payload));
      be16(l4, 0);
    }
    l4.insert(l4.end(), payload, uint8_t('v'));

    std::vector<uint8_t> pkt(12, 0x02);  // destination and source MAC
    if (f.src.Is4()) {
      be16(pkt, 0x0800);
      size_t ip = pkt.size();
      pkt.push_back(0x45);
      pkt.push_back(0);
      be16(pkt, uint16_t(20 + l4.size()));
      be16(pkt, 1);
      be16(pkt, 0x4000);  // don't fragment
      pkt.push_back(64);
      pkt.push_back(f.proto);
      be16(pkt, 0);
      pkt.insert(pkt.end(), f.src.data(), f.src.data() + 4);
      pkt.insert(pkt.end(), f.dst.data(), f.dst.data() + 4);
      uint32_t sum = 0;
      for (size_t k = ip; k < ip + 20; k += 2) sum += uint32_t(pkt[k] << 8 | pkt[k + 1]);
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      pkt[ip + 10] = uint8_t(~sum >> 8);
      pkt[ip + 11] = uint8_t(~sum);
    } else {
      be16(pkt, 0x86dd);
      be32(pkt, 0x60000000);
      be16(pkt, uint16_t(l4.size()));
      pkt.push_back(f.proto);
      pkt.push_back(64);
      pkt.insert(pkt.end(), f.src.data(), f.src.data() + 16);
      pkt.insert(pkt.end(), f.dst.data(), f.dst.data() + 16);
    }
    pkt.insert(pkt.end(), l4.begin(), l4.end());
    put32(sec);
    put32(usec);
    put32(uint32_t(pkt.size()));
    put32(uint32_t(pkt.size()));
    out_.write(reinterpret_cast<const char*>(pkt.data()), std::streamsize(pkt.size()));
  }
  bool Close() {
    out_.close();
    return !out_.fail();
  }

 private:
  static void be16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
  }
  static void be32(std::vector<uint8_t>& b, uint32_t v) {
    be16(b, uint16_t(v >> 16));
    be16(b, uint16_t(v));
  }
  void put16(uint16_t v) { out_.write(reinterpret_cast<const char*>(&v), 2); }
  void put32(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  std::ofstream out_;
};

// 20 TCP and 12 UDP flows over IPv4, 4 UDP and 2 TCP flows over IPv6, each
// with one to four packets of different sizes, all in one direction.
std::vector<CapFlow> captureFlows() {
  std::vector<CapFlow> v;
  auto payloads = [](size_t i) {
    std::vector<uint16_t> p;
    for (size_t k = 0; k <= i % 4; ++k) p.push_back(uint16_t((i * 37 + k * 101) % 1200));
    return p;
  };
  for (size_t i = 0; i < 20; ++i) {
    v.push_back({IpAddr::V4(0x0A000001 + uint32_t(i)), IpAddr::V4(0xC6336407), 6,
                 uint16_t(30000 + i), uint16_t(i % 2 ? 443 : 22), payloads(i)});
  }
  for (size_t i = 0; i < 12; ++i) {
    v.push_back({IpAddr::V4(0x0A000101), IpAddr::V4(0xCB007100 + uint32_t(i)), 17,
                 uint16_t(5000 + i), 53, payloads(i + 1)});
  }
  uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  uint8_t b6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  for (size_t i = 0; i < 6; ++i) {
    a6[15] = uint8_t(i + 1);
    v.push_back({IpAddr::V6(a6), IpAddr::V6(b6), uint8_t(i < 4 ? 17 : 6), uint16_t(6000 + i),
                 uint16_t(i < 4 ? 4789 : 80), payloads(i + 2)});
  }
  return v;
}

// softflowd exports the capture with protocol version `version` ("10" for
// IPFIX, "9" for NetFlow v9); every flow must arrive once, as captured.
void exportCapture(const std::string& version) {
  const auto softflowd = findProgram("softflowd");
  const auto softflowctl = findProgram("softflowctl");
  if (!softflowd || !softflowctl) GTEST_SKIP() << "softflowd is not installed";

  char tmpl[] = "velmora-softflowd-XXXXXX";
  const std::string base = (fs::temp_directory_path() / tmpl).string();
  std::vector<char> dirBuf(base.begin(), base.end());
  dirBuf.push_back('\0');
  ASSERT_NE(::mkdtemp(dirBuf.data()), nullptr);
  const fs::path dir(dirBuf.data());
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{dir};

  // The capture: packets of all flows interleaved over three seconds.
  const std::vector<CapFlow> cap = captureFlows();
  const std::string pcap = (dir / "flows.pcap").string();
  size_t packets = 0;
  {
    PcapWriter w(pcap);
    const uint32_t t0 = 1700000000;
    for (size_t k = 0; k < 4; ++k) {
      for (size_t i = 0; i < cap.size(); ++i) {
        if (k < cap[i].payloads.size()) {
          w.Packet(cap[i], k, t0 + uint32_t(k), uint32_t(i * 1000));
          ++packets;
        }
      }
    }
    ASSERT_TRUE(w.Close());
  }

  BoundedQueue<FlowRecord> q(4096);
  std::vector<SenderEntry> senders = {{"127.0.0.1", "softflowd"}};
  auto c = NewCollector("127.0.0.1:0", senders, q, CollectorOptions{.rcvbuf = 4 << 20});
  ASSERT_TRUE(c) << c.error().Message();
  testing::RunningCollector run(**c);

  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string ctl = (dir / "ctl").string();
  const std::string log = (dir / "softflowd.log").string();
  pid_t pid = spawn(
      {*softflowd, "-d", "-r", pcap, "-v", version, "-n",
       "127.0.0.1:" + std::to_string((*c)->LocalPort()), "-c", ctl, "-p", (dir / "pid").string()},
      log);
  ASSERT_GT(pid, 0);
  struct Reaper {
    pid_t pid;
    bool done = false;
    ~Reaper() {
      if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{pid};

  // Runs one softflowctl command; its output when it succeeded.
  auto control = [&](const char* cmd) -> std::optional<std::string> {
    const std::string outFile = (dir / "ctl.out").string();
    std::error_code ec;
    fs::remove(outFile, ec);
    pid_t ctlPid = spawn({*softflowctl, "-c", ctl, cmd}, outFile);
    int st = 0;
    if (ctlPid <= 0 || !waitExit(ctlPid, 5s, &st) || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      return std::nullopt;
    }
    std::ifstream in(outFile);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // Every control command lets softflowd read a batch of the capture; ask for
  // statistics until all packets are read, then shut it down, which exports
  // every flow.
  const std::string allRead = "Packets processed: " + std::to_string(packets) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool read = false;
  while (!read && std::chrono::steady_clock::now() < deadline) {
    auto out = control("statistics");
    read = out && out->find(allRead) != std::string::npos;
    if (!read) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(read) << "softflowd did not read the capture";
  // softflowd may already be on its way out: a wake-up after the last packet
  // finds the end of the capture, which also ends it with a full export.
  control("shutdown");
  ASSERT_TRUE(waitExit(pid, 10s)) << "softflowd did not exit";
  reaper.done = true;

  auto got = testing::DrainN(q, cap.size(), 5000ms);
  const auto after = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_EQ(got.size(), cap.size());
  // Nothing beyond the capture's flows.
  std::vector<FlowRecord> extra;
  q.TryDrain(extra, 100);
  EXPECT_TRUE(extra.empty());
  EXPECT_EQ((*c)->Dropped(), 0u);

  using Tuple = std::tuple<IpAddr, IpAddr, uint8_t, uint16_t, uint16_t>;
  std::map<Tuple, const CapFlow*> want;
  for (const CapFlow& f : cap) want[{f.src, f.dst, f.proto, f.sport, f.dport}] = &f;
  size_t v6 = 0;
  for (const FlowRecord& r : got) {
    SCOPED_TRACE(fmt::format("{} {} {} {} {}", r.Src, r.Dst, r.Proto, r.SPort, r.DPort));
    auto it = want.find({r.Src, r.Dst, r.Proto, r.SPort, r.DPort});
    ASSERT_NE(it, want.end()) << "record for a flow not in the capture";
    const CapFlow& f = *it->second;
    EXPECT_EQ(r.Pkts, f.payloads.size());
    EXPECT_EQ(r.Bytes, f.ipBytes());
    EXPECT_EQ(r.Sender, "softflowd");
    EXPECT_GE(r.TS, before);
    EXPECT_LE(r.TS, after);
    if (f.proto == 6) {
      EXPECT_TRUE(r.HasFlags);
      EXPECT_EQ(r.TCPFlags, f.payloads.size() > 1 ? 0x1a : 0x02);
    }
    if (r.Src.Is6()) ++v6;
    want.erase(it);  // each flow once
  }
  EXPECT_EQ(v6, 6u);
  EXPECT_TRUE((*c)->Errors().empty());
}

TEST(Softflowd, IpfixFlowsMatchTheCapture) { exportCapture("10"); }

TEST(Softflowd, NetflowV9FlowsMatchTheCapture) { exportCapture("9"); }

}  // namespace
}  // namespace velmora::ipfix
