/*
 * Exercises the parsers of kernel text, the small helpers for percentages, levels and paths, and
 * the collectors built on them. The parser tests pass literal text in and compare figures or exact
 * error messages. The collector tests go through FixtureHost, whose maps stand in for files, disks
 * and interface states, so a test changes the host by editing a map between calls. The previous
 * CPU and network readings live in the test body and are handed back to the collector each time,
 * which is why the order of the steps decides the expected rates.
 */
#include "telemetry/host.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/assert_ok.h"

namespace vt::telemetry {
namespace {

// Idle time is the fourth figure plus the fifth when there is one, and the total is the sum of the
// figures given: 40 + 50 = 90 idle of 280 in the first row. Fewer than four figures, or a label
// other than exactly "cpu", is refused. The last two rows overflow 64 bits, one in the total and
// one already in the idle sum, and must give an error instead of a small wrapped number.
TEST(HostParsersTest, CPUTimes) {
  struct Case {
    std::string text;
    uint64_t idle, total;
    std::string error;
  } cases[] = {
      {"cpu  10 20 30 40 50 60 70\ncpu0 1 2 3 4\n", 90, 280, ""},
      {"cpu 1 2 3 4\n", 4, 10, ""},  // no I/O wait column
      {"", 0, 0, "empty /proc/stat"},
      {"cpu 1 2 3\n", 0, 0, "unexpected /proc/stat cpu line"},
      {"cpu0 1 2 3 4 5\n", 0, 0, "unexpected /proc/stat cpu line"},
      {"cpu 1 2 x 4 5\n", 0, 0, "parse \"x\": invalid unsigned number"},
      {"cpu 18446744073709551615 1 0 0\n", 0, 0, "/proc/stat cpu figures out of range"},
      {"cpu 1 1 1 18446744073709551615 1\n", 0, 0, "/proc/stat cpu figures out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseCPUTimes(c.text);
    // An empty error text marks a row that must parse; for the other rows the idle and total
    // columns are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
      continue;
    }
    ASSERT_OK(t);
    EXPECT_EQ(t->idle, c.idle);
    EXPECT_EQ(t->total, c.total);
  }
}

TEST(HostParsersTest, MemInfoFallsBackWithoutAvailable) {
  // A MemAvailable of 0 counts as absent, so the estimate is MemFree + Buffers + Cached: 100 + 50
  // + 250 = 400 kB. The line without a colon and the figure "x" are skipped without failing the
  // whole parse.
  auto m = ParseMemInfo(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 0 kB\nBuffers: 50 kB\n"
      "Cached: 250 kB\nbogus line\nSwap: x kB\n");
  ASSERT_OK(m);
  EXPECT_EQ(m->total, 1000u * 1024);
  EXPECT_EQ(m->available, 400u * 1024);
  // A MemAvailable above zero wins over the estimate, whatever MemFree says and wherever it stands
  // in the text.
  auto with = ParseMemInfo("MemTotal: 1000 kB\nMemAvailable: 600 kB\nMemFree: 1 kB\n");
  ASSERT_OK(with);
  EXPECT_EQ(with->available, 600u * 1024);
  // A figure whose byte count does not fit is left out, not wrapped.
  auto huge = ParseMemInfo("MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\n");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "MemTotal missing");
  // Each figure here is the largest kB count that still fits 64 bits once multiplied by 1024, so
  // both are kept, but their sum overflows. The available memory then stays 0 while the total is
  // still reported.
  auto sum = ParseMemInfo(
      "MemTotal: 1000 kB\nMemFree: 18014398509481983 kB\nCached: 18014398509481983 kB\n");
  ASSERT_OK(sum);
  EXPECT_EQ(sum->available, 0u);
  auto missing = ParseMemInfo("MemFree: 1 kB\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "MemTotal missing");
}

TEST(HostParsersTest, LoadAverageAndNetDev) {
  auto l = ParseLoadAverage("0.52 0.58 0.59 1/467 12345\n");
  ASSERT_OK(l);
  EXPECT_DOUBLE_EQ(l->load15, 0.59);
  // Two averages without the third are an error, not a partial result.
  EXPECT_FALSE(ParseLoadAverage("0.5 0.6"));

  const char* dev =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
      "  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0\n"
      " short: 1 2 3\n"
      "morvek0: x 1 0 0 0 0 0 0 5 1 0 0 0 0 0 0\n";
  // The received bytes are the first column after the colon and the sent bytes the ninth. The two
  // heading lines, "lo" and the row with too few columns are dropped, while a row with one bad
  // counter is kept with that counter at 0.
  auto n = ParseNetDev(dev);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].name, "eth0");
  EXPECT_EQ(n[0].rx_bytes, 1000u);
  EXPECT_EQ(n[0].tx_bytes, 2000u);
  EXPECT_EQ(n[1].name, "morvek0");
  EXPECT_EQ(n[1].rx_bytes, 0u);  // unreadable counter
  EXPECT_EQ(n[1].tx_bytes, 5u);
}

TEST(HostHelpersTest, ClampLevelsAndPaths) {
  struct Pct {
    double in, out;
  } pcts[] = {{12.3456, 12.35}, {50.125, 50.13}, {-3, 0}, {250, 100}, {NAN, 0}, {INFINITY, 0}};
  // Percentages are rounded to two decimals, with the half going up in 50.125, and held within 0
  // to 100. Infinity becomes 0 and not 100, because it is no measurement at all, unlike the finite
  // 250.
  for (const Pct& p : pcts) {
    SCOPED_TRACE(p.in);
    EXPECT_DOUBLE_EQ(ClampPercent(p.in), p.out);
  }
  struct Level {
    double pct;
    std::string_view level;
  } levels[] = {{75, "warning"}, {74.99, "ok"}, {90, "critical"}, {0, "unknown"}, {0.01, "ok"}};
  // The thresholds themselves belong to the higher level: exactly 75 is already a warning and
  // exactly 90 critical. Zero means unknown rather than ok, which the storage test below relies on
  // for an unused disk.
  for (const Level& l : levels) {
    SCOPED_TRACE(l.pct);
    EXPECT_EQ(UsageLevel(l.pct), l.level);
  }
  struct Clean {
    std::string in, out;
  } paths[] = {{" /opt/apps/ ", "/opt/apps"},
               {"//a/./b/../c/", "/a/c"},
               {"/..", "/"},
               {"", ""},
               {"a/../../b", "../b"},
               {".", "."}};
  // Cleaning works on the text alone: it trims blanks, folds repeated slashes and resolves "." and
  // "..". An absolute path cannot climb above "/", a relative one keeps its leading "..", and an
  // empty path stays empty instead of turning into ".".
  for (const Clean& c : paths) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

// A host of fixtures: the files' texts and the file-system figures per path.
class FixtureHost final : public HostReader {
 public:
  // The transparent comparator lets ReadProc look up a string_view without building a string
  // first.
  std::map<std::string, std::string, std::less<>> files;
  std::map<std::string, FilesystemUsage> disks;
  std::map<std::string, std::string> oper;

  base::Result<std::string> ReadProc(std::string_view name) override {
    auto it = files.find(name);
    // A file left out of the map reads as a missing file, so erasing an entry is how a test makes
    // a read fail.
    if (it == files.end()) return base::NotFound("open " + std::string(name) + ": missing");
    return it->second;
  }
  std::string OperState(std::string_view iface) override {
    auto it = oper.find(std::string(iface));
    return it == oper.end() ? "" : it->second;
  }
  base::Result<FilesystemUsage> StorageUsage(const std::string& path, bool* exists) override {
    auto it = disks.find(path);
    *exists = it != disks.end();
    // The error text carries the path on purpose: the storage test checks that it does not get
    // through to the notes.
    if (!*exists) return base::NotFound("stat " + path + ": No such file or directory");
    return it->second;
  }
  std::string Hostname() override { return "node-1"; }
  int64_t Cores() override { return 4; }
  ProcessFigures Process() override { return {.threads = 7, .heap_alloc = 4096}; }
};

// Each step is measured against the one before it. From the second to the third the total grows
// from 1000 to 1100 and idle from 900 to 910, so 90 of 100 ticks were busy.
TEST(HostCollectorsTest, CPUReadingsInSequence) {
  FixtureHost host;
  std::optional<CPUTimes> last;
  std::vector<std::string> notes;
  struct Step {
    std::string stat;
    std::string_view sample_status, status;
    double usage;
  } steps[] = {
      {"cpu 100 0 0 900 0\n", "warming", "unknown", 0},      // first reading
      {"cpu 100 0 0 900 0\n", "warming", "unknown", 0},      // no time passed in the counters
      {"cpu 190 0 0 910 0\n", "ready", "critical", 90},      // 90 of 100 ticks busy
      {"cpu 300 0 0 905 0\n", "unavailable", "unknown", 0},  // idle went back
      {"cpu 310 0 0 935 0\n", "ready", "ok", 25},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.stat);
    // The fourth step gives no usage but still becomes the previous reading. The fifth is
    // therefore taken from total 1205 and idle 905: 40 ticks passed, 30 of them idle, which makes
    // 25 percent.
    host.files["/proc/stat"] = s.stat;
    CPUInfo c = CollectCPU(host, last, notes);
    EXPECT_EQ(c.sample_status, s.sample_status);
    EXPECT_EQ(c.status, s.status);
    EXPECT_DOUBLE_EQ(c.usage_percent, s.usage);
    EXPECT_EQ(c.cores, 4);
    EXPECT_FALSE(c.load1);  // no /proc/loadavg: the keys are left out, silently
  }
  // Warming up, a counter that went back and the absent load file are normal states and add no
  // note; only text that cannot be parsed does.
  EXPECT_TRUE(notes.empty());
  host.files["/proc/stat"] = "garbage\n";
  CPUInfo bad = CollectCPU(host, last, notes);
  EXPECT_EQ(bad.status, "unavailable");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "cpu usage unavailable: unexpected /proc/stat cpu line");
  EXPECT_EQ(last->total, 1245u);  // the previous reading stays
}

// With no files in the fixture the read itself fails. The heap figure passed in then stands in for
// the used bytes, and the total stays 0.
TEST(HostCollectorsTest, UnreadableMemoryReportsHeapAsUsed) {
  FixtureHost host;
  std::vector<std::string> notes;
  MemoryInfo m = CollectMemory(host, 4096, notes);
  EXPECT_EQ(m.status, "unavailable");
  EXPECT_EQ(m.used_bytes, 4096u);
  EXPECT_EQ(m.total_bytes, 0u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("host memory unavailable: ")) << notes[0];
}

TEST(HostCollectorsTest, StorageRootsDedupedAndMeasured) {
  config::Config cfg;
  cfg.data_dir = "/srv/data";
  cfg.app_dir = "/opt/apps/";
  // Differs from app_dir only in case and the trailing slash. Roots are compared after cleaning
  // and without regard to case, so this one is folded into "Application root", which came first.
  cfg.compose_dir = "/OPT/APPS";
  cfg.db_path = "/srv/data/vantrell.db";  // same directory as the panel data
  // A blank directory gives no root at all, rather than one with an empty path.
  cfg.log_dir = "  ";
  FixtureHost host;
  host.disks["/"] = {.total = 1000, .free = 50};
  host.disks["/srv/data"] = {.total = 1000, .free = 1000};
  host.disks["/opt/apps"] = {.total = 0, .free = 0};
  std::vector<std::string> notes;
  auto roots = CollectStorage(host, TelemetryPaths(&cfg), notes);
  std::vector<std::string> names;
  for (const auto& r : roots) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Root filesystem", "Panel data", "Application root",
                                             "Backups", "Docker engine data"}));
  EXPECT_TRUE(roots[0].primary);
  // Used is total minus free: 1000 - 50 = 950 of 1000, or 95 percent, above the critical
  // threshold.
  EXPECT_DOUBLE_EQ(roots[0].used_percent, 95);
  EXPECT_EQ(roots[0].status, "critical");
  EXPECT_EQ(roots[1].status, "unknown");  // nothing used
  EXPECT_EQ(roots[2].path, "/opt/apps");
  EXPECT_EQ(roots[3].path, "/srv/data/backups");
  // A root that cannot be found keeps its row, with exists false and an error, so a reader sees
  // that it is configured but missing.
  EXPECT_FALSE(roots[3].exists);
  EXPECT_EQ(roots[3].status, "unavailable");
  EXPECT_FALSE(roots[3].error.empty());
  // Both missing roots give a note; the paths under /srv/ never reach a note.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "storage Backups unavailable: an internal error occurred");
  EXPECT_TRUE(notes[1].starts_with("storage Docker engine data unavailable: ")) << notes[1];
}

TEST(HostCollectorsTest, NetworkRatesOrderAndResets) {
  FixtureHost host;
  NetworkState state;
  std::vector<std::string> notes;
  // Builds the file with eth0's received bytes in the first column and wg0's sent bytes in the
  // ninth; the other counters of these interfaces stay 0.
  auto dev = [](uint64_t eth_rx, uint64_t wg_tx) {
    return "Inter-|\n face |\n lo: 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n eth0: " +
           std::to_string(eth_rx) + " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n wg0: 0 0 0 0 0 0 0 0 " +
           std::to_string(wg_tx) + " 0 0 0 0 0 0 0\n tun0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
  };
  const base::Time t0 = base::Time::FromUnix(1000);
  host.files["/proc/net/dev"] = dev(1000, 500);
  host.oper["eth0"] = "up";
  auto first = CollectNetwork(host, t0, state, notes);
  ASSERT_TRUE(first);
  std::vector<std::string> order;
  for (const auto& n : *first) order.push_back(n.name);
  // The file lists eth0, wg0, tun0, so the result has an order of its own. The index checks below
  // depend on it: 0 is tun0, 1 is wg0 and 2 is eth0.
  EXPECT_EQ(order, (std::vector<std::string>{"tun0", "wg0", "eth0"}));
  EXPECT_EQ((*first)[2].oper_state, "up");
  EXPECT_TRUE((*first)[0].mesh_candidate);
  // A first reading has nothing to be compared with, so the rates are 0 even where the counters
  // are not.
  for (const auto& n : *first) EXPECT_EQ(n.rx_bytes_per_second, 0);

  host.files["/proc/net/dev"] = dev(3000, 100);  // wg0's counter was reset
  auto second = CollectNetwork(host, t0 + std::chrono::seconds(4), state, notes);
  ASSERT_TRUE(second);
  // 2000 more bytes over 4 seconds give 500 per second. For wg0 the counter fell from 500 to 100,
  // and the rate is 0 instead of a huge unsigned difference.
  EXPECT_DOUBLE_EQ((*second)[2].rx_bytes_per_second, 500);
  EXPECT_DOUBLE_EQ((*second)[1].tx_bytes_per_second, 0);

  host.files.erase("/proc/net/dev");
  // A failed read returns no list, which differs from an empty list of interfaces, and adds one
  // note.
  EXPECT_FALSE(CollectNetwork(host, t0 + std::chrono::seconds(8), state, notes));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("network telemetry unavailable: "));
  EXPECT_EQ(state.last.at("eth0").rx_bytes, 3000u);  // the previous reading stays
}

}  // namespace
}  // namespace vt::telemetry
