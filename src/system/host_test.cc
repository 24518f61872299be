/*
 * Pins down how the host readers treat well-formed and odd input. The parser tests hand over
 * literal text, so they don't depend on the devices or interfaces of the machine they run on. The
 * tail tests write a log into a temporary directory through one fixture helper and read it back
 * with TailFile. The cases gather at the edges: figures that don't parse, rows cut short, repeated
 * names, and lines that don't fit into one read window.
 */
#include "system/host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::system {
namespace {

using std::chrono::seconds;

// The time is cut, not rounded: 59999 ms stays "59s". Hours are the largest unit, so 25 hours read
// "25h0m0s" and not a day and an hour.
TEST(HostTest, FormatUptime) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {seconds(0), "0s"},
      {std::chrono::milliseconds(59999), "59s"},
      {seconds(240), "4m0s"},
      {seconds(3599), "59m59s"},
      {seconds(3600), "1h0m0s"},
      {seconds(3605), "1h0m5s"},
      {seconds(25 * 3600), "25h0m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatUptime(c.d), c.want);
  }
}

// A final digit alone doesn't decide: nvme0n1 and mmcblk0 end in one and are whole disks, while
// loop0, sr0 and md0 count as partitions and so drop out of the disk list.
TEST(HostTest, IsPartition) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"sda", false},     {"sda1", true},      {"nvme0n1", false}, {"nvme0n1p2", true},
      {"mmcblk0", false}, {"mmcblk0p1", true}, {"dm-0", false},    {"loop0", true},
      {"sr0", true},      {"md0", true},       {"", false},        {"vdb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPartition(c.name), c.want);
  }
}

TEST(HostTest, DiskStatsKeepWholeDisksInOrder) {
  // Of seven rows three remain. sda1, nvme0n1p1 and loop0 go as partitions, and sdb goes because
  // its row ends after three counters. dm-0 stays although one of its counters is "x".
  const std::string text =
      "   8       0 sda 100 2 300 4 500 6 700 8 0 10 12\n"
      "   8       1 sda1 1 2 3 4 5 6 7 8 0 10 12\n"
      " 259       0 nvme0n1 11 0 33 0 55 0 77 0 0 0 0\n"
      " 259       1 nvme0n1p1 1 0 1 0 1 0 1 0 0 0 0\n"
      " 253       0 dm-0 9 0 x 0 9 0 9 0 0 0 0\n"
      "   7       0 loop0 1 0 1 0 1 0 1 0 0 0 0\n"
      "   8      16 sdb 1 2 3\n";
  const auto disks = ParseDiskStats(text);
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].name, "sda");
  // Counted after the name, the counters used are the first (reads), third (read sectors), fifth
  // (writes) and seventh (write sectors); the small values between them would show a column slip.
  EXPECT_EQ(disks[0].reads, 100u);
  EXPECT_EQ(disks[0].read_sectors, 300u);
  EXPECT_EQ(disks[0].writes, 500u);
  EXPECT_EQ(disks[0].write_sectors, 700u);
  EXPECT_EQ(disks[1].name, "nvme0n1");
  EXPECT_EQ(disks[2].name, "dm-0");
  EXPECT_EQ(disks[2].read_sectors, 0u) << "a field that does not parse counts 0";
  EXPECT_TRUE(ParseDiskStats("").empty());
}

TEST(HostTest, NetDevKeepsLoopbackAndLaterDuplicates) {
  // Received bytes are the first figure after the colon and sent bytes the ninth. "short" has only
  // three figures and is dropped, while the last eth0 row has ten, which is enough, and replaces
  // the earlier eth0 counters.
  const std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
      "    lo: 1000 10 0 0 0 0 0 0 2000 10 0 0 0 0 0 0\n"
      "  eth0: 5 1 0 0 0 0 0 0 7 1 0 0 0 0 0 0\n"
      "  short: 1 2 3\n"
      "  eth0: 50 1 0 0 0 0 0 0 70 1\n";
  const auto ifaces = ParseNetDev(text);
  ASSERT_EQ(ifaces.size(), 2u);
  EXPECT_EQ(ifaces[0].first, "lo");
  EXPECT_EQ(ifaces[0].second.rx_bytes, 1000u);
  EXPECT_EQ(ifaces[0].second.tx_bytes, 2000u);
  EXPECT_EQ(ifaces[1].first, "eth0");
  EXPECT_EQ(ifaces[1].second.rx_bytes, 50u);
  EXPECT_EQ(ifaces[1].second.tx_bytes, 70u);
}

// A number out of range falls back to the default and is not clamped: 1001 gives 100, not 1000.
// The whole text must be a number, so "5x" gives 100 too.
TEST(HostTest, ParseLineCount) {
  struct Case {
    const char* v;
    size_t want;
  } cases[] = {{"", 100},     {"5", 5},   {"1", 1},    {"1000", 1000}, {"0", 100},
               {"1001", 100}, {"x", 100}, {"-3", 100}, {"5x", 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(ParseLineCount(c.v), c.want);
  }
}

class TailTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the content is in the
  // file before TailFile opens it. Truncation keeps one case's text from leaking into the next.
  std::string Write(const std::string& content) {
    const std::string path = dir_.Join("vantrell.log");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  testing::TempDir dir_;
};

TEST_F(TailTest, SmallFiles) {
  struct Case {
    const char* name;
    std::string content;
    size_t n;
    std::vector<std::string> want;
  } cases[] = {
      {"fewer lines than asked", "a\nb\nc\n", 5, {"a", "b", "c"}},
      {"last lines", "a\nb\nc\n", 2, {"b", "c"}},
      {"no final line feed", "a\nb\nlast", 2, {"b", "last"}},
      {"empty lines skipped", "a\n\n\nb\n\n", 2, {"a", "b"}},
      {"empty file", "", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = TailFile(Write(c.content), c.n);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(TailTest, ManyWindowsInFileOrder) {
  std::string content;
  // Each line takes 100 bytes with its line feed, so the 1000 lines asked for fill 100,000 bytes,
  // about 25 windows of 4096. Since 4096 is no multiple of 100, window borders fall inside lines,
  // which must come back whole.
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(99, 'x');
    content += line + "\n";
  }
  auto got = TailFile(Write(content), 1000);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1000u);
  EXPECT_EQ(got->front().substr(0, 10), "line 2000 ");
  EXPECT_EQ(got->back().substr(0, 10), "line 2999 ");
  // Comparing as text works because the numbers 2000 to 2999 all have four digits; the strict
  // comparison also rules out a line returned twice.
  for (size_t i = 1; i < got->size(); ++i) ASSERT_LT((*got)[i - 1], (*got)[i]);
}

TEST_F(TailTest, LongLinesAndMissingFile) {
  // A line longer than a window ends the scan: only the lines after it come back.
  auto got = TailFile(Write("before\n" + std::string(5000, 'L') + "\nafter\n"), 10);
  ASSERT_OK(got);
  EXPECT_EQ(got->back(), "after");
  EXPECT_LE(got->size(), 2u);
  // A final line without a line feed longer than a window comes back in pieces.
  got = TailFile(Write(std::string(9000, 'P')), 10);
  ASSERT_OK(got);
  ASSERT_FALSE(got->empty());
  // 9000 bytes need at least three windows (4096 + 4096 + 808). The test limits the size of a
  // piece but leaves the number of pieces open.
  for (const auto& piece : *got) EXPECT_LE(piece.size(), 4096u);
  // A missing file is an error, unlike an empty one, which gives an empty list.
  EXPECT_FALSE(TailFile(dir_.Join("missing.log"), 10));
}

}  // namespace
}  // namespace vt::system
