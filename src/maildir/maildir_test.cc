#include "maildir/maildir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/time.h"
#include "maildir/message_cache.h"
#include "testing/assert_ok.h"
#include "testing/fault_fs.h"
#include "testing/settled.h"
#include "testing/temp_dir.h"

namespace vt::maildir {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// "<decimal nanoseconds>.<32 hex digits, each pair "30".."39" or "61".."66">.<host>".
bool IsMessageName(const std::string& name) {
  const size_t a = name.find('.');
  if (a == 0 || a == std::string::npos) return false;
  if (name.find_first_not_of("0123456789") != a) return false;
  if (name.size() < a + 34 || name[a + 33] != '.' || name.size() == a + 34) return false;
  for (size_t i = a + 1; i < a + 33; i += 2) {
    const char hi = name[i], lo = name[i + 1];
    const bool digit = hi == '3' && lo >= '0' && lo <= '9';
    const bool letter = hi == '6' && lo >= '1' && lo <= '6';
    if (!digit && !letter) return false;
  }
  return name.find_first_of("/:", a + 34) == std::string::npos;
}

class MaildirTest : public ::testing::Test {
 protected:
  MaildirTest() : md_(dir_.path()) {}

  std::string Box(const std::string& sub = "") const {
    return dir_.path() + "/example.com/alice/Maildir" + (sub.empty() ? "" : "/" + sub);
  }
  void Put(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }

  testing::TempDir dir_;
  Maildir md_;
};

TEST_F(MaildirTest, InitCreatesTheTreeWithModes) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  for (const char* d : {"new", "cur", "tmp", "Sent", "Drafts", "Trash"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Box(d).c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0750u) << d;
  }
  // Existing directories are kept with what they hold.
  Put(Box("new/keep"), "x");
  ASSERT_OK(md_.Init("example.com", "alice"));
  EXPECT_TRUE(base::FileExists(Box("new/keep")));
}

TEST_F(MaildirTest, DeliverWritesBytesExactlyIntoNewWithTheNamePattern) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  const std::string msg = "Subject: hi\r\n\r\nline one\r\n.leading dot\nbare lf\r\n\x00\xff"s;
  auto name = md_.Deliver("example.com", "alice", msg, 0);
  ASSERT_OK(name);
  EXPECT_TRUE(IsMessageName(*name)) << *name;
  EXPECT_EQ(*base::ReadFile(Box("new/" + *name)), msg);
  EXPECT_TRUE(fs::is_empty(Box("tmp")));
  struct stat st {};
  ASSERT_EQ(::stat(Box("new/" + *name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Two deliveries never share a name.
  auto second = md_.Deliver("example.com", "alice", msg, 0);
  ASSERT_OK(second);
  EXPECT_NE(*name, *second);
}

// A delivered message is on disk once Deliver returns, so a power cut right after it keeps it;
// a delivery whose write or sync fails is refused and leaves nothing in new/ or tmp/.
TEST_F(MaildirTest, ADeliveredMessageSurvivesAPowerCutAndAFailedOneLeavesNothing) {
  using Op = testing::FaultFs::Op;
  ASSERT_OK(md_.Init("example.com", "alice"));
  const std::string msg = "Subject: hi\r\n\r\nbody\r\n";
  std::string name;
  {
    testing::FaultFs faults;
    auto delivered = md_.Deliver("example.com", "alice", msg, 0);
    ASSERT_OK(delivered);
    name = *delivered;
    faults.PowerCut();
  }
  EXPECT_EQ(*base::ReadFile(Box("new/" + name)), msg);
  for (const Op op : {Op::kOpen, Op::kWrite, Op::kSync, Op::kSyncDir}) {
    SCOPED_TRACE(static_cast<int>(op));
    testing::FaultFs faults;
    faults.FailOn(op);
    EXPECT_FALSE(md_.Deliver("example.com", "alice", msg, 0).has_value());
    EXPECT_EQ(std::distance(fs::directory_iterator(Box("new")), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(Box("tmp")));
  }
}

// A removal and a message stored into a folder are on disk once the call returns.
TEST_F(MaildirTest, RemovalsAndFolderCopiesSurviveAPowerCut) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  Put(Box("new/a"), "A");
  {
    testing::FaultFs faults;
    ASSERT_OK(md_.DeleteMessage("example.com", "alice", "INBOX", "a"));
    faults.PowerCut();
  }
  EXPECT_FALSE(base::FileExists(Box("new/a")));
  std::string name;
  {
    testing::FaultFs faults;
    auto stored = md_.DeliverToFolder("example.com", "alice", "Sent", "sent copy");
    ASSERT_OK(stored);
    name = *stored;
    faults.PowerCut();
  }
  EXPECT_EQ(*base::ReadFile(Box("Sent/" + name)), "sent copy");
  EXPECT_TRUE(fs::is_empty(Box("tmp")));
}

TEST_F(MaildirTest, AddressesAreLowerCasedInPaths) {
  ASSERT_OK(md_.Init("Example.COM", "Alice"));
  EXPECT_TRUE(fs::is_directory(Box("new")));
  auto name = md_.Deliver("EXAMPLE.com", "ALICE", "m", 0);
  ASSERT_OK(name);
  EXPECT_TRUE(base::FileExists(Box("new/" + *name)));
}

TEST_F(MaildirTest, DeliverWithoutTreeFailsAndLeavesNothing) {
  auto name = md_.Deliver("example.com", "nobody", "m", 0);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message().rfind("create temp file: ", 0), 0u) << name.error().message();
}

TEST_F(MaildirTest, QuotaBoundary) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  // 104857599 bytes spread over two folders and tmp/: under 100 MB accepts any message.
  const std::string big(60 * 1024 * 1024, 'a');
  Put(Box("cur/a"), big);
  Put(Box("Sent/b"), std::string(104857599 - big.size() - 1, 'b'));
  Put(Box("tmp/c"), "c");
  EXPECT_EQ(*md_.Quota("example.com", "alice"), 104857599);
  auto ok = md_.Deliver("example.com", "alice", "m", 100);
  ASSERT_OK(ok);
  // Now over: refused, nothing written.
  auto before = md_.ListMessages("example.com", "alice", "INBOX");
  auto refused = md_.Deliver("example.com", "alice", "m", 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "mailbox quota exceeded (100 MB used of 100 MB)");
  EXPECT_EQ(refused.error().code(), base::ErrorCode::kResourceExhausted);
  EXPECT_EQ(md_.ListMessages("example.com", "alice", "INBOX")->size(), before->size());
  // No quota, no limit.
  EXPECT_OK(md_.Deliver("example.com", "alice", "m", 0));
  // The figure follows this object's own changes without walking the tree again.
  const int64_t used = *md_.Quota("example.com", "alice");
  ASSERT_OK(md_.DeliverToFolder("example.com", "alice", "Sent", "12345"));
  EXPECT_EQ(*md_.Quota("example.com", "alice"), used + 5);
  ASSERT_OK(md_.DeleteMessage("example.com", "alice", "Sent", "b"));
  EXPECT_EQ(*md_.Quota("example.com", "alice"),
            used + 5 - static_cast<int64_t>(104857599 - big.size() - 1));
  // A file written by another is counted by a fresh measure, which Quota then keeps.
  Put(Box("cur/other"), "123");
  const int64_t kept = *md_.Quota("example.com", "alice");
  EXPECT_EQ(*md_.MeasureQuota("example.com", "alice"), kept + 3);
  EXPECT_EQ(*md_.Quota("example.com", "alice"), kept + 3);
  ASSERT_OK(md_.Remove("example.com", "alice"));
  EXPECT_FALSE(md_.Quota("example.com", "alice").has_value());
}

TEST_F(MaildirTest, UsageStaysCurrentAndOthersFilesCountAfterABackgroundWalk) {
  // Every figure is due for its correction at once.
  Maildir md(dir_.path(), std::chrono::seconds(0));
  ASSERT_OK(md.Init("example.com", "alice"));
  Put(Box("cur/a"), "12345");
  ASSERT_EQ(*md.Quota("example.com", "alice"), 5);
  // A file written by another is not walked for on the caller's path: the kept figure comes
  // back, this object's own changes in it at once ...
  Put(Box("cur/other"), "123");
  ASSERT_OK(md.Deliver("example.com", "alice", "1234567", 0));
  EXPECT_EQ(*md.Quota("example.com", "alice"), 12);
  // ... and the walk in the background brings the other's file in.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (*md.Quota("example.com", "alice") != 15) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A removed mailbox keeps no figure, whatever walk was under way.
  ASSERT_OK(md.Remove("example.com", "alice"));
  EXPECT_FALSE(md.Quota("example.com", "alice").has_value());
}

TEST_F(MaildirTest, BadMailboxNamesNeverTouchTheFileSystem) {
  for (const char* bad : {"", ".", "..", "a/b", "/abs"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(md_.Init("example.com", bad).has_value());
    EXPECT_FALSE(md_.Init(bad, "alice").has_value());
    EXPECT_FALSE(md_.Deliver("example.com", bad, "m", 0).has_value());
    EXPECT_FALSE(md_.ListMessages(bad, "alice", "INBOX").has_value());
    EXPECT_FALSE(md_.ListFolders("example.com", bad).has_value());
    EXPECT_FALSE(md_.Quota("example.com", bad).has_value());
    EXPECT_FALSE(md_.Remove("example.com", bad).has_value());
    EXPECT_FALSE(md_.NewPath(bad, "x").has_value());
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  // A message name that is a path is refused as well.
  ASSERT_OK(md_.Init("example.com", "alice"));
  EXPECT_FALSE(md_.GetMessage("example.com", "alice", "INBOX", "../../x").has_value());
  EXPECT_FALSE(md_.DeleteMessage("example.com", "alice", "INBOX", "..").has_value());
}

TEST_F(MaildirTest, ListingsAndLookup) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  Put(Box("new/b"), "B");
  Put(Box("cur/a:2,S"), "A");
  Put(Box("new/.hidden"), "h");
  fs::create_directories(Box("new/subdir"));
  EXPECT_EQ(*md_.ListMessages("example.com", "alice", "INBOX"),
            (std::vector<std::string>{"a:2,S", "b"}));
  // A folder without a directory lists empty; a bad name lists new/ only.
  EXPECT_TRUE(md_.ListMessages("example.com", "alice", "Archive")->empty());
  EXPECT_EQ(*md_.ListMessages("example.com", "alice", "../x"), (std::vector<std::string>{"b"}));
  // Counted, the same names, for every kind of folder name.
  fs::create_symlink(Box("gone"), Box("new/dangling"));
  for (const char* folder : {"INBOX", "new", "cur", "Archive", "../x"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(*md_.CountMessages("example.com", "alice", folder),
              md_.ListMessages("example.com", "alice", folder)->size());
  }
  EXPECT_EQ(*md_.CountMessages("example.com", "alice", "INBOX"), 3u);
  fs::remove(Box("new/dangling"));
  // The inbox lookup prefers cur/, falls back to new/; "../other" means INBOX.
  Put(Box("cur/b"), "B in cur");
  EXPECT_EQ(*md_.GetMessage("example.com", "alice", "INBOX", "b"), "B in cur");
  EXPECT_EQ(*md_.GetMessage("example.com", "alice", "../other", "a:2,S"), "A");
  EXPECT_EQ(*md_.GetMessagePrefix("example.com", "alice", "INBOX", "a:2,S", 0), "");
  Put(Box("Sent/long"), "0123456789");
  EXPECT_EQ(*md_.GetMessagePrefix("example.com", "alice", "Sent", "long", 4), "0123");
  EXPECT_EQ(*md_.GetMessagePrefix("example.com", "alice", "Sent", "long", 400), "0123456789");
  ASSERT_OK(md_.DeleteMessage("example.com", "alice", "INBOX", "b"));
  EXPECT_EQ(*md_.GetMessage("example.com", "alice", "INBOX", "b"), "B");  // new/ still has one
}

TEST_F(MaildirTest, ListingWithSizesAndPlaces) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  Put(Box("new/c"), "CCC");
  Put(Box("cur/a:2,S"), "A");
  Put(Box("new/.hidden"), "h");
  fs::create_directories(Box("cur/subdir"));
  fs::create_symlink(Box("new/c"), Box("cur/link"));
  fs::create_symlink(Box("nowhere"), Box("cur/dangling"));
  auto files = md_.ListMessageFiles("example.com", "alice", "INBOX");
  ASSERT_OK(files);
  ASSERT_EQ(files->size(), 3u);
  const MessageFile want[] = {{"a:2,S", 1, true}, {"c", 3, false}, {"link", 3, true}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*files)[i].name, want[i].name);
    EXPECT_EQ((*files)[i].size, want[i].size);
    EXPECT_EQ((*files)[i].in_cur, want[i].in_cur);
  }
  // The names alone, as before: a dangling link is still listed there.
  EXPECT_EQ(*md_.ListMessages("example.com", "alice", "INBOX"),
            (std::vector<std::string>{"a:2,S", "c", "dangling", "link"}));
  EXPECT_TRUE(md_.ListMessageFiles("example.com", "alice", "Nowhere")->empty());
}

TEST_F(MaildirTest, ListingReusedWhileTheDirectoryIsUnchanged) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  Put(Box("new/a"), "A");
  // A listing is kept only once its directory's last change is more than a second old.
  ASSERT_TRUE(testing::WaitSettled({Box("new"), Box("cur")}));
  MessageCache cache;
  EXPECT_EQ(md_.ListMessageFiles("example.com", "alice", "INBOX", &cache)->at(0).size, 1);
  // A file that grows in place leaves its directory unchanged: the listing is reused.
  std::ofstream(Box("new/a"), std::ios::app) << "A";
  EXPECT_EQ(md_.ListMessageFiles("example.com", "alice", "INBOX", &cache)->at(0).size, 1);
  EXPECT_EQ(md_.ListMessageFiles("example.com", "alice", "INBOX")->at(0).size, 2);
  // A file added is seen even when the directory's modification time is put back (as a copy
  // or restore tool does): the change time moves on all the same.
  const auto mtime = fs::last_write_time(Box("new"));
  Put(Box("new/b"), "B");
  fs::last_write_time(Box("new"), mtime);
  EXPECT_EQ(md_.ListMessageFiles("example.com", "alice", "INBOX", &cache)->size(), 2u);
}

TEST_F(MaildirTest, ASharedListingIsOneObjectUntilAFolderDirectoryChanges) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  Put(Box("new/b"), "B");
  Put(Box("cur/a:2,S"), "A");
  Put(Box("cur/c"), "C");
  Put(Box("Archive/x"), "X");
  ASSERT_TRUE(testing::WaitSettled({Box("new"), Box("cur"), Box("Archive")}));
  struct Case {
    std::string folder;
    std::vector<std::string> names;  // listed, in order
    std::string changed;             // a file put behind the node
  };
  const std::vector<Case> cases = {
      {"INBOX", {"a:2,S", "b", "c"}, "cur/d"},
      {"INBOX", {"a:2,S", "b", "c", "d"}, "new/e"},
      {"Archive", {"x"}, "Archive/y"},
  };
  MessageCache cache;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + c.changed);
    auto first = md_.ShareMessageFiles("example.com", "alice", c.folder, &cache);
    ASSERT_OK(first);
    std::vector<std::string> names;
    for (const MessageFile& f : **first) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(*md_.ShareMessageFiles("example.com", "alice", c.folder, &cache), *first);
    Put(Box(c.changed), "Z");
    auto after = md_.ShareMessageFiles("example.com", "alice", c.folder, &cache);
    ASSERT_OK(after);
    EXPECT_EQ((*after)->size(), c.names.size() + 1);
    ASSERT_TRUE(testing::WaitSettled({Box("new"), Box("cur"), Box("Archive")}));
  }
  auto inbox = md_.ShareMessageFiles("example.com", "alice", "INBOX", &cache);
  ASSERT_OK(inbox);
  std::vector<bool> in_cur;
  for (const MessageFile& f : **inbox) in_cur.push_back(f.in_cur);
  EXPECT_EQ(in_cur, (std::vector<bool>{true, false, true, true, false}));
  // Counted from the held listing of new/ while it holds, and from the directory once it moved.
  EXPECT_EQ(*md_.CountMessages("example.com", "alice", "new", &cache), 2u);
  Put(Box("new/f"), "F");
  EXPECT_EQ(*md_.CountMessages("example.com", "alice", "new", &cache), 3u);
}

TEST(FolderNameTest, ClientFolders) {
  const std::vector<std::string> refused = {"../..", "a/b", "/abs", "..", ".",
                                            "cur",   "new", "tmp",  "",   std::string("x\0y", 3)};
  for (const std::string& bad : refused) {
    EXPECT_FALSE(ValidateClientFolder(bad).has_value()) << bad;
  }
  for (const std::string good : {"INBOX", "Sent", "Drafts", "Trash", "Archive", "a.b", "Cur"}) {
    EXPECT_OK(ValidateClientFolder(good)) << good;
  }
}

TEST_F(MaildirTest, FoldersList) {
  EXPECT_TRUE(md_.ListFolders("example.com", "alice")->empty());
  ASSERT_OK(md_.Init("example.com", "alice"));
  fs::create_directories(Box("Zeta"));
  fs::create_directories(Box("Archive"));
  Put(Box("notes"), "n");
  EXPECT_EQ(*md_.ListFolders("example.com", "alice"),
            (std::vector<std::string>{"INBOX", "Sent", "Drafts", "Trash", "Archive", "Zeta"}));
}

TEST(FolderNameTest, Rules) {
  struct Case {
    std::string name;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"", "folder name cannot be empty"},
      {"a..b", "folder name cannot contain '..'"},
      {"/x", "folder name cannot be absolute"},
      {"\\x", "folder name cannot be absolute"},
      {"x/y", "folder name contains invalid character: /"},
      {"\xc3\x84rger", "folder name contains invalid character: \xc3\x84"},
      {std::string(255, 'a'), ""},
      {std::string(256, 'a'), "folder name too long (max 255 characters)"},
      {"My Folder-1_x.y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    auto st = ValidateFolderName(c.name);
    if (c.error.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(LocalPartTest, DotAtoms) {
  for (const char* good : {"alice", "a.b", "a+tag", "o'neil", "x_y-z", "A1"}) {
    EXPECT_TRUE(IsValidLocalPart(good)) << good;
  }
  for (const char* bad : {"", ".a", "a.", "a..b", "a/b", "a b", "a@b", "..", "\xc3\xa4", "a\r"}) {
    EXPECT_FALSE(IsValidLocalPart(bad)) << bad;
  }
  EXPECT_TRUE(IsValidLocalPart(std::string(64, 'a')));
  EXPECT_FALSE(IsValidLocalPart(std::string(65, 'a')));
}

TEST_F(MaildirTest, DeliverToFolder) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  // INBOX means new/ directly, with no quota and nothing in tmp/.
  auto name = md_.DeliverToFolder("example.com", "alice", "INBOX", "m1");
  ASSERT_OK(name);
  EXPECT_TRUE(base::FileExists(Box("new/" + *name)));
  EXPECT_TRUE(fs::is_empty(Box("tmp")));
  auto archived = md_.DeliverToFolder("example.com", "alice", "Archive", "m2");
  ASSERT_OK(archived);
  EXPECT_EQ(*base::ReadFile(Box("Archive/" + *archived)), "m2");
  EXPECT_EQ(*md_.MessagePath("example.com", "alice", "Archive", *archived),
            Box("Archive/" + *archived));
}

TEST_F(MaildirTest, ConcurrentDeliveriesAllLand) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_OK(md_.Deliver("example.com", "alice", std::to_string(t * 100 + i), 0));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(md_.ListMessages("example.com", "alice", "INBOX")->size(), 200u);
}

TEST_F(MaildirTest, RemoveDeletesTheMailbox) {
  ASSERT_OK(md_.Init("example.com", "alice"));
  ASSERT_OK(md_.Deliver("example.com", "alice", "m", 0));
  ASSERT_OK(md_.Remove("example.com", "alice"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/example.com/alice"));
  EXPECT_OK(md_.Remove("example.com", "alice"));
}

}  // namespace
}  // namespace vt::maildir
