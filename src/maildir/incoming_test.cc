/*
 * Drives streamed messages through a real Maildir in a temporary directory and checks the result
 * on disk and in the usage figure. The fixture creates one mailbox before the tests begin messages
 * in it, and its helpers look straight into the mailbox's directories. The cases follow a message
 * to its three ends: committed into a folder, refused at the quota, or dropped without a commit.
 */
#include "maildir/incoming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::maildir {
namespace {

namespace fs = std::filesystem;

class IncomingMessageTest : public ::testing::Test {
 protected:
  IncomingMessageTest() : md_(dir_.path()) {}
  void SetUp() override { ASSERT_OK(md_.Init("example.com", "alice")); }

  std::string Box(const std::string& sub) const {
    return dir_.path() + "/example.com/alice/Maildir/" + sub;
  }
  std::set<std::string> Files(const std::string& sub) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(Box(sub))) out.insert(e.path().filename());
    return out;
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A failed begin is recorded without stopping the test and comes back as null, so callers assert
  // on the pointer before they use it.
  std::unique_ptr<IncomingMessage> Begin(std::string_view folder, std::string_view info,
                                         int64_t quota) {
    auto m = md_.BeginMessage("example.com", "alice", folder, info, quota);
    EXPECT_OK(m);
    return m ? std::move(*m) : nullptr;
  }

  testing::TempDir dir_;
  Maildir md_;
};

TEST_F(IncomingMessageTest, PiecesLandAsOneMessageWhereDeliverToFolderPutsIt) {
  // For the inbox the info suffix picks the directory: none means new/, ":2,S" means cur/. Other
  // folders have a single directory, whatever the suffix.
  struct Case {
    const char* folder;
    const char* info;
    const char* dir;
  } cases[] = {{"INBOX", "", "new"},
               {"INBOX", ":2,S", "cur"},
               {"Sent", ":2,S", "Sent"},
               {"Projects", "", "Projects"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + c.info);
    auto m = Begin(c.folder, c.info, 0);
    ASSERT_NE(m, nullptr);
    ASSERT_OK(m->Write("Subject: x\r\n\r\n"));
    ASSERT_OK(m->Write("body"));
    // Until it is committed the message is in tmp/ only.
    EXPECT_EQ(Files("tmp").size(), 1u);
    auto name = m->Commit();
    ASSERT_OK(name);
    EXPECT_TRUE(name->ends_with(c.info)) << *name;
    EXPECT_EQ(Read(Box(c.dir) + "/" + *name), "Subject: x\r\n\r\nbody");
    EXPECT_TRUE(Files("tmp").empty());
  }
}

TEST_F(IncomingMessageTest, MessagesArrivingAtOnceStopAtTheQuotaTogether) {
  // The quota is 1,048,576 bytes and a piece is 307,200. Three pieces make 921,600 and fit; a
  // fourth would make 1,228,800.
  const int64_t quota = 1 << 20;
  const std::string piece(300 << 10, 'x');
  auto a = Begin("INBOX", "", quota);
  auto b = Begin("INBOX", "", quota);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // 600 KiB each would fit alone; together the third piece goes past the quota.
  ASSERT_OK(a->Write(piece));
  ASSERT_OK(b->Write(piece));
  ASSERT_OK(a->Write(piece));
  auto over = b->Write(piece);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), base::ErrorCode::kResourceExhausted);
  // It gives its bytes back at once, not once the rest of it has been read: a third piece of a
  // fits in what b held.
  EXPECT_EQ(Files("tmp").size(), 1u);
  // Both counted pieces are a's: b's refused write also took back the piece b had written earlier.
  EXPECT_EQ(*md_.Quota("example.com", "alice"), static_cast<int64_t>(2 * piece.size()));
  ASSERT_OK(a->Write(piece));
  EXPECT_FALSE(b->Write(piece));
  EXPECT_FALSE(b->Commit());
  b.reset();
  // The refused message left nothing behind and no longer counts.
  EXPECT_EQ(Files("tmp").size(), 1u);
  // Still three pieces, all a's: destroying b must not subtract its bytes a second time.
  EXPECT_EQ(*md_.Quota("example.com", "alice"), static_cast<int64_t>(3 * piece.size()));
  ASSERT_OK(a->Commit());
  EXPECT_EQ(Files("new").size(), 1u);
  // The writes have already counted the bytes, so Commit must leave the figure as it is.
  EXPECT_EQ(*md_.Quota("example.com", "alice"), static_cast<int64_t>(3 * piece.size()));
}

TEST_F(IncomingMessageTest, AnUncommittedMessageIsRemovedAndUncounted) {
  const int64_t before = *md_.Quota("example.com", "alice");
  {
    // The block ends the message's life without a Commit, so the checks below see what its
    // destructor did.
    auto m = Begin("Drafts", "", 0);
    ASSERT_NE(m, nullptr);
    ASSERT_OK(m->Write(std::string(10000, 'y')));
    EXPECT_EQ(*md_.Quota("example.com", "alice"), before + 10000);
  }
  EXPECT_TRUE(Files("tmp").empty());
  EXPECT_TRUE(Files("Drafts").empty());
  EXPECT_EQ(*md_.Quota("example.com", "alice"), before);
}

}  // namespace
}  // namespace vt::maildir
