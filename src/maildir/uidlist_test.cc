#include "maildir/uidlist.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/fault_fs.h"
#include "testing/invariant.h"
#include "testing/temp_dir.h"

namespace vt::maildir {

// Sets what no outside input can: a next UID at or below a given one.
class UIDListTestPeer {
 public:
  static void SetNextUID(UIDList& list, uint32_t next) {
    base::WriterLock lock(list.mu_);
    list.next_uid_ = next;
  }
};

namespace {

namespace fs = std::filesystem;

class UIDListTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir_.Join("example.com/alice/INBOX"); }
  std::string File() const { return Dir() + "/dovecot-uidlist"; }
  void Write(const std::string& text) {
    fs::create_directories(Dir());
    std::ofstream(File(), std::ios::binary) << text;
  }
  // The file's header line and its entries, whatever their order.
  std::pair<std::string, std::set<std::string>> ReadBack() {
    auto text = base::ReadFile(File());
    EXPECT_OK(text);
    std::istringstream in(text.value_or(""));
    std::string header, line;
    std::getline(in, header);
    std::set<std::string> entries;
    while (std::getline(in, line)) entries.insert(line);
    return {header, entries};
  }

  testing::TempDir dir_;
};

TEST_F(UIDListTest, ReadsAssignsAndSavesTheFile) {
  Write("1 77 5\n1 a\n2 b\n");
  {
    auto list = UIDList::Open(Dir());
    ASSERT_OK(list);
    UIDList& l = **list;
    EXPECT_EQ(l.Validity(), 77u);
    EXPECT_EQ(l.NextUID(), 5u);
    EXPECT_EQ(l.GetUID("a"), 1u);
    EXPECT_EQ(l.GetUID("b"), 2u);
    EXPECT_EQ(l.GetUID("c"), 5u);
    EXPECT_EQ(l.NextUID(), 6u);
    ASSERT_OK(l.Flush());
    EXPECT_EQ(l.saves(), 1);
  }
  auto [header, entries] = ReadBack();
  EXPECT_EQ(header, "1 77 6");
  EXPECT_EQ(entries, (std::set<std::string>{"1 a", "2 b", "5 c"}));
}

TEST_F(UIDListTest, AFlagChangeKeepsTheUID) {
  auto list = UIDList::Open(Dir());
  ASSERT_OK(list);
  UIDList& l = **list;
  const uint32_t uid = l.GetUID("1718.abc.host");
  EXPECT_EQ(l.GetUID("1718.abc.host:2,S"), uid);
  EXPECT_EQ(l.GetUID("1718.abc.host:2,FS"), uid);
  EXPECT_EQ(l.GetUID("1718.abd.host:2,S"), uid + 1);
  EXPECT_EQ(MessageBaseName("x:2,S:2,T"), "x");
  EXPECT_EQ(MessageBaseName("x"), "x");
}

TEST_F(UIDListTest, EntryLinesAndDamagedFiles) {
  struct Case {
    std::string text;
    bool fresh;  // a new list: next UID 1, validity now, no entries
    uint32_t next;
    std::vector<std::pair<std::string, uint32_t>> known;
  };
  const std::vector<Case> cases = {
      {"1 9 10\n7 my file\nx a\n a\na\n", false, 10, {{"my file", 7}, {"a", 10}}},
      {"1 9 10\n3 a\n4 a\n", false, 10, {{"a", 4}}},
      // A UID that two names claim stays with the first; the other is numbered anew.
      {"1 9 10\n3 a\n3 b\n3 a\n", false, 10, {{"a", 3}, {"b", 10}}},
      {"1 9 4\n3 m:2,S\n3 n\n", false, 4, {{"m", 3}, {"n", 4}}},
      // A listed UID at or above the next UID moves the next UID past it.
      {"1 9 2\n5 a\n", false, 6, {{"a", 5}, {"b", 6}}},
      // Entries written with a suffix are known by their base name.
      {"1 9 4\n3 m:2,S\n", false, 4, {{"m:2,FS", 3}}},
      {"", true, 1, {{"a", 1}}},
      {"garbage\n1 a\n", true, 1, {{"b", 1}}},
      {"1 0 5\n1 a\n", true, 1, {{"b", 1}}},
      {"1 9 0\n1 a\n", true, 1, {{"b", 1}}},
      {"2 9 5\n1 a\n", true, 1, {{"b", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Write(c.text);
    const auto before = static_cast<uint32_t>(base::Time::Now().Unix());
    auto list = UIDList::Open(Dir());
    ASSERT_OK(list);
    UIDList& l = **list;
    EXPECT_EQ(l.NextUID(), c.next);
    if (c.fresh) {
      EXPECT_GE(l.Validity(), before);
    } else {
      EXPECT_EQ(l.Validity(), 9u);
    }
    for (const auto& [name, uid] : c.known) EXPECT_EQ(l.GetUID(name), uid) << name;
  }
}

TEST_F(UIDListTest, ExhaustedUIDsNumberTheFolderAfreshInsteadOfWrapping) {
  // A list whose next UID is the last one hands out UINT32_MAX - 1 and then, rather than
  // UINT32_MAX followed by 0, 1, ... again, starts over under a new validity.
  Write("1 9 4294967294\n7 old\n");
  auto list = UIDList::Open(Dir());
  ASSERT_OK(list);
  UIDList& l = **list;
  EXPECT_EQ(l.GetUID("a"), 4294967294u);
  EXPECT_EQ(l.NextUID(), 4294967295u);
  EXPECT_EQ(l.Validity(), 9u);
  EXPECT_EQ(l.GetUID("b"), 1u);
  EXPECT_NE(l.Validity(), 9u);
  EXPECT_EQ(l.GetUID("old"), 2u);
  EXPECT_EQ(l.GetUID("a"), 3u);
  EXPECT_EQ(l.GetUID("b"), 1u);
  EXPECT_EQ(l.NextUID(), 4u);
  ASSERT_OK(l.Flush());
  const auto [header, entries] = ReadBack();
  EXPECT_EQ(header, "1 " + std::to_string(l.Validity()) + " 4");
  EXPECT_EQ(entries, (std::set<std::string>{"1 b", "2 old", "3 a"}));
}

TEST_F(UIDListTest, ANumberingIsSharedPerListingAndFollowsARenumbering) {
  Write("1 9 4294967293\n7 old\n");
  auto list = UIDList::Open(Dir());
  ASSERT_OK(list);
  UIDList& l = **list;
  using Files = std::vector<MessageFile>;
  const auto listing = std::make_shared<const Files>(Files{{"old:2,S", 1, true}, {"new", 1}});
  auto first = l.Number(listing);
  EXPECT_EQ(first->uids, (std::vector<uint32_t>{7, 4294967293u}));
  EXPECT_EQ(first->validity, 9u);
  EXPECT_EQ(l.Number(listing), first);
  // Another listing of the same names is numbered alike, and UIDs given out later (an APPEND)
  // leave a numbering as it is.
  const auto again = std::make_shared<const Files>(*listing);
  EXPECT_EQ(l.Number(again)->uids, first->uids);
  EXPECT_EQ(l.GetUID("appended"), 4294967294u);
  EXPECT_EQ(l.Number(again)->uids, first->uids);
  // Every UID taken: the folder is numbered afresh, and the listing with it.
  EXPECT_EQ(l.GetUID("last"), 1u);
  auto renumbered = l.Number(again);
  EXPECT_EQ(renumbered->uids, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(renumbered->validity, l.Validity());
  EXPECT_NE(renumbered->validity, 9u);
}

TEST_F(UIDListTest, MissingDirectoryIsCreatedAndOverlongLineFails) {
  {
    auto list = UIDList::Open(Dir());
    ASSERT_OK(list);
    EXPECT_EQ((*list)->NextUID(), 1u);
    EXPECT_EQ((*list)->GetUID("a"), 1u);
  }  // destruction saves
  EXPECT_EQ(ReadBack().second, (std::set<std::string>{"1 a"}));

  Write("1 9 10\n1 " + std::string(70000, 'x') + "\n");
  auto list = UIDList::Open(Dir());
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message().rfind("load UID list: ", 0), 0u) << list.error().message();
}

TEST_F(UIDListTest, ConcurrentCallersGetOneUIDPerName) {
  auto list = UIDList::Open(Dir());
  ASSERT_OK(list);
  UIDList& l = **list;
  std::vector<uint32_t> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&l, &got, i] {
        for (int n = 0; n < 200; ++n) l.GetUID("m" + std::to_string(n));
        got[i] = l.GetUID("same");
      });
    }
  }
  for (uint32_t uid : got) EXPECT_EQ(uid, got[0]);
  EXPECT_EQ(l.NextUID(), 202u);
}

TEST_F(UIDListTest, ABurstIsSavedOnceAfterItsLastAssignment) {
  using std::chrono::milliseconds;
  testing::FakeClock clock;
  auto list = UIDList::Open(Dir(), clock);
  ASSERT_OK(list);
  UIDList& l = **list;
  const base::Clock::MonoTime start = clock.Monotonic();
  l.GetUID("a");
  ASSERT_TRUE(clock.AwaitSleeps(1));
  EXPECT_EQ(clock.LastSleepDeadline(), start + UIDList::kSaveDelay);
  clock.Advance(milliseconds(60));
  l.GetUID("b");  // the save moves to 160 ms
  clock.Advance(milliseconds(40));
  ASSERT_TRUE(clock.AwaitSleeps(2));
  EXPECT_EQ(clock.LastSleepDeadline(), start + milliseconds(60) + UIDList::kSaveDelay);
  EXPECT_EQ(l.saves(), 0);
  clock.Advance(milliseconds(60));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (l.saves() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(l.saves(), 1);
  EXPECT_EQ(ReadBack().second, (std::set<std::string>{"1 a", "2 b"}));
}

TEST_F(UIDListTest, FlushWritesOnlyPendingAssignments) {
  auto list = UIDList::Open(Dir());
  ASSERT_OK(list);
  UIDList& l = **list;
  for (int n = 0; n < 10; ++n) l.GetUID("m" + std::to_string(n));
  ASSERT_OK(l.Flush());
  const int saves = l.saves();
  EXPECT_GE(saves, 1);
  ASSERT_OK(l.Flush());  // nothing pending: no write
  EXPECT_EQ(l.saves(), saves);
  EXPECT_EQ(ReadBack().second.size(), 10u);
}

// A write that fails keeps its assignments pending: a UID a client has seen is never handed to
// another message after the list is opened again, whether the retry comes from the next Flush,
// the saver or the destructor.
TEST_F(UIDListTest, AFailedSaveIsWrittenLaterSoNoUIDIsGivenTwice) {
  using Op = testing::FaultFs::Op;
  enum class Retry { kFlush, kSaver, kDestructor };
  for (const Retry retry : {Retry::kFlush, Retry::kSaver, Retry::kDestructor}) {
    SCOPED_TRACE(static_cast<int>(retry));
    fs::remove_all(dir_.Join("example.com"));
    testing::FakeClock clock;
    {
      testing::FaultFs faults;
      auto list = UIDList::Open(Dir(), clock);
      ASSERT_OK(list);
      UIDList& l = **list;
      EXPECT_EQ(l.GetUID("a"), 1u);
      faults.FailOn(Op::kWrite, 1, ENOSPC);
      EXPECT_FALSE(l.Flush().has_value());
      EXPECT_FALSE(fs::exists(File()));
      if (retry == Retry::kFlush) {
        ASSERT_OK(l.Flush());
        EXPECT_TRUE(fs::exists(File()));
      } else if (retry == Retry::kSaver) {
        // The saver's own write fails too, then succeeds a retry delay later.
        faults.FailOn(Op::kWrite, 1, EIO);
        ASSERT_TRUE(clock.AwaitSleeps(1));  // the saver waits for the save's time
        clock.Advance(UIDList::kSaveDelay);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (faults.Count(Op::kWrite) < 2 && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(clock.AwaitSleeps(2));
        EXPECT_FALSE(fs::exists(File()));
        clock.Advance(UIDList::kRetryDelay);
        while (!fs::exists(File()) && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(fs::exists(File()));
      }
    }  // the destructor writes what is still pending
    auto reopened = UIDList::Open(Dir(), clock);
    ASSERT_OK(reopened);
    EXPECT_EQ((*reopened)->GetUID("b"), 2u);
    EXPECT_EQ((*reopened)->GetUID("a"), 1u);
  }
}

// A list whose writes keep failing after it handed out UIDs (an immutable file, a full disk)
// leaves its unsaved mark: opened again, by this process or the next, it takes a new validity,
// so a UID a client saw is never given to another message under the old one, even when that
// message is gone by then. The first write that succeeds removes the mark.
TEST_F(UIDListTest, AListThatCouldNotBeSavedTakesANewValidity) {
  using Op = testing::FaultFs::Op;
  Write("1 77 2\n1 a\n");
  const std::string mark = Dir() + "/" + std::string(kUnsavedMark);
  testing::FakeClock clock;
  {
    testing::FaultFs faults;
    auto list = UIDList::Open(Dir(), clock);
    ASSERT_OK(list);
    EXPECT_EQ((*list)->GetUID("x"), 2u);
    faults.FailOn(Op::kWrite, 1, ENOSPC);
    EXPECT_FALSE((*list)->Flush().has_value());
    EXPECT_TRUE(fs::exists(mark));
    faults.FailOn(Op::kWrite, 1, ENOSPC);  // the destructor's write fails too
  }
  EXPECT_EQ(ReadBack().first, "1 77 2");  // "x" is not in the file
  auto reopened = UIDList::Open(Dir(), clock);
  ASSERT_OK(reopened);
  UIDList& l = **reopened;
  EXPECT_NE(l.Validity(), 77u);
  EXPECT_EQ(l.GetUID("a"), 1u);
  EXPECT_FALSE(fs::exists(mark));  // the new validity is in the file
  EXPECT_EQ(ReadBack().first, fmt::format("1 {} 2", l.Validity()));
  EXPECT_FALSE(l.Unchanged());
}

// Save checks that no UID it writes is at or above the next UID it writes.
TEST_F(UIDListTest, SavingANextUIDAtOrBelowAGivenOneIsABrokenInvariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the list's saver is a thread
  testing::FakeClock clock;
  auto list = UIDList::Open(Dir(), clock);
  ASSERT_OK(list);
  UIDList& l = **list;
  EXPECT_EQ(l.GetUID("a"), 1u);
  EXPECT_EQ(l.GetUID("b"), 2u);
  ASSERT_OK(l.Flush());
  UIDListTestPeer::SetNextUID(l, 1);
  EXPECT_EQ(l.GetUID("c"), 1u);
  EXPECT_BROKEN_INVARIANT((void)l.Flush(), "UID list next UID at or below a given UID");
  UIDListTestPeer::SetNextUID(l, 3);  // so that the destructor's save holds
}

}  // namespace
}  // namespace vt::maildir
