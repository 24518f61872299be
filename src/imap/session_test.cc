#include "imap/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/time.h"
#include "imap/backend.h"
#include "imap/flags.h"
#include "maildir/login_policy_fixture.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/fault_fs.h"
#include "testing/line_client.h"
#include "testing/settled.h"
#include "testing/temp_dir.h"

namespace vt::imap {
namespace {

namespace fs = std::filesystem;
using Connection = vt::testing::LineClient;

constexpr char kPassword[] = "secret pass";

std::string PlainResponse(std::string_view authz, std::string_view user, std::string_view pass) {
  std::string raw(authz);
  raw += '\0';
  raw += user;
  raw += '\0';
  raw += pass;
  return base::Base64Encode(raw);
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : md_(dir_.path()), backend_(md_, clock_, accounts_) {
    accounts_.Set("Alice@Example.com");
    EXPECT_OK(md_.Init("example.com", "alice"));
    options_.allow_passwords = true;
  }

  std::string Box(const std::string& sub) const {
    return dir_.path() + "/example.com/alice/Maildir/" + sub;
  }
  void Put(const std::string& sub, const std::string& data) {
    fs::create_directories(fs::path(Box(sub)).parent_path());
    std::ofstream(Box(sub), std::ios::binary) << data;
  }
  std::set<std::string> Files(const std::string& sub) const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Box(sub), ec)) {
      if (e.is_regular_file()) out.insert(e.path().filename().string());
    }
    return out;
  }
  // The server side of one session, with the options as they are now.
  std::function<void(net::Conn&)> Serve() {
    return [this, options = options_](net::Conn& c) {
      ServeSession(c, backend_, options, "127.0.0.9");
    };
  }
  std::unique_ptr<Connection> LoggedIn() {
    auto c = std::make_unique<Connection>(Serve());
    c->Line();
    EXPECT_EQ(c->Command("l", "LOGIN alice@example.com \"secret pass\""),
              "l OK LOGIN completed\r\n");
    return c;
  }

  vt::testing::TempDir dir_;
  vt::testing::FakeClock clock_;
  maildir::Maildir md_;
  maildir::FakeLoginPolicy accounts_{kPassword};
  Backend backend_;
  SessionOptions options_;
};

TEST_F(SessionTest, GreetingCapabilityAndProtocolErrors) {
  Connection c(Serve());
  EXPECT_EQ(c.Line(), "* OK IMAP4rev1 ready\r\n");
  struct Case {
    std::string send, tag, want;
  };
  const std::vector<Case> cases = {
      {"a1 capability", "a1",
       "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\na1 OK CAPABILITY completed\r\n"},
      {"a1", "a1", "a1 BAD Invalid command\r\n"},
      {"a2 UID FETCH 1 FLAGS", "a2", "a2 BAD Unknown command: UID\r\n"},
      {"a3  NOOP", "a3", "a3 BAD Unknown command: \r\n"},
      {"a4 noop", "a4", "a4 OK NOOP completed\r\n"},
      {"a5 EXAMINE INBOX", "a5", "a5 NO Not authenticated\r\n"},
      {"a6 FETCH 1 FLAGS", "a6", "a6 NO No mailbox selected\r\n"},
      {"a7 CLOSE", "a7", "a7 OK CLOSE completed\r\n"},
      {"a8 STATUS INBOX", "a8", "a8 NO Not authenticated\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.send);
    c.Send("\r\n");  // empty lines get no response
    c.Send(k.send + "\r\n");
    EXPECT_EQ(c.Until(k.tag), k.want);
  }
  EXPECT_EQ(c.Command("z", "LOGOUT"), "* BYE Logging out\r\nz OK LOGOUT completed\r\n");
  EXPECT_TRUE(c.Closed());
}

TEST_F(SessionTest, PasswordsAreRefusedWithoutTLS) {
  options_.allow_passwords = false;
  Connection c(Serve());
  c.Line();
  EXPECT_EQ(c.Command("a", "CAPABILITY"),
            "* CAPABILITY IMAP4rev1 LOGINDISABLED\r\na OK CAPABILITY completed\r\n");
  EXPECT_EQ(c.Command("b", "LOGIN alice@example.com \"secret pass\""),
            "b NO [PRIVACYREQUIRED] LOGIN disabled without TLS\r\n");
  EXPECT_EQ(
      c.Command("c", "AUTHENTICATE PLAIN " + PlainResponse("", "alice@example.com", kPassword)),
      "c NO [PRIVACYREQUIRED] AUTHENTICATE disabled without TLS\r\n");
  EXPECT_EQ(c.Command("d", "LIST \"\" *"), "d NO Not authenticated\r\n");
}

TEST_F(SessionTest, LoginVariants) {
  struct Case {
    std::string args, want;
  };
  const std::vector<Case> cases = {
      {"ALICE@example.COM \"secret pass\"", "t OK LOGIN completed\r\n"},
      {"\"alice@example.com\" \"secret pass\"", "t OK LOGIN completed\r\n"},
      {"alice@example.com secret pass", "t BAD Invalid LOGIN format\r\n"},
      {"alice@example.com", "t BAD Invalid LOGIN format\r\n"},
      {"alice@example.com wrong", "t NO [AUTHENTICATIONFAILED] LOGIN failed\r\n"},
      {"bob@example.com \"secret pass\"", "t NO [AUTHENTICATIONFAILED] LOGIN failed\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    Connection c(Serve());
    c.Line();
    EXPECT_EQ(c.Command("t", "LOGIN " + k.args), k.want);
    if (k.want == "t OK LOGIN completed\r\n") {
      EXPECT_EQ(c.Command("u", "LOGIN alice@example.com x"), "u NO Already authenticated\r\n");
      EXPECT_NE(c.Command("v", "SELECT INBOX").find("v OK [READ-WRITE]"), std::string::npos);
    }
  }
}

TEST_F(SessionTest, ThirdFailedLoginClosesTheConnection) {
  Connection c(Serve());
  c.Line();
  EXPECT_EQ(c.Command("a", "LOGIN alice@example.com x"),
            "a NO [AUTHENTICATIONFAILED] LOGIN failed\r\n");
  EXPECT_EQ(c.Command("b", "AUTHENTICATE PLAIN " + PlainResponse("", "alice@example.com", "y")),
            "b NO Authentication failed\r\n");
  EXPECT_EQ(c.Command("c", "LOGIN alice@example.com z"),
            "c NO [AUTHENTICATIONFAILED] LOGIN failed\r\n");
  EXPECT_EQ(c.Line(), "* BYE Too many authentication failures\r\n");
  EXPECT_TRUE(c.Closed());
}

TEST_F(SessionTest, AuthenticatePlain) {
  const std::string good = PlainResponse("ignored", "alice@example.com", kPassword);
  struct Case {
    std::vector<std::string> lines;  // the command, then continuation lines
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"t AUTHENTICATE PLAIN " + good}, "t OK AUTHENTICATE succeeded\r\n"},
      {{"t authenticate plain " + good.substr(0, good.find('='))},
       "t OK AUTHENTICATE succeeded\r\n"},
      {{"t AUTHENTICATE PLAIN", good}, "+ \r\nt OK AUTHENTICATE succeeded\r\n"},
      {{"t AUTHENTICATE PLAIN", " * "}, "+ \r\nt NO Authentication cancelled\r\n"},
      {{"t AUTHENTICATE LOGIN"}, "t NO Unsupported mechanism\r\n"},
      {{"t AUTHENTICATE PLAIN %%%"}, "t NO Invalid base64\r\n"},
      {{"t AUTHENTICATE PLAIN " + base::Base64Encode(std::string("a\0b", 3))},
       "t NO Invalid authentication format\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.lines[0]);
    Connection c(Serve());
    c.Line();
    for (const auto& l : k.lines) c.Send(l + "\r\n");
    EXPECT_EQ(c.Until("t"), k.want);
    // The session goes on in the state the result gives.
    const bool in = k.want.find("OK AUTHENTICATE") != std::string::npos;
    EXPECT_EQ(c.Command("u", "LIST \"\" *").find("u NO Not authenticated") == std::string::npos,
              in);
  }
}

TEST_F(SessionTest, OverlongLineEndsTheSession) {
  Connection c(Serve());
  c.Line();
  c.Send("a NOOP " + std::string(8200, 'x') + "\r\n");
  EXPECT_EQ(c.Line(), "* BYE Command line too long\r\n");
  EXPECT_TRUE(c.Closed());
  // A line just under the cap is served.
  Connection d(Serve());
  d.Line();
  EXPECT_EQ(d.Command("a", "NOOP " + std::string(8000, 'x')), "a OK NOOP completed\r\n");
}

TEST_F(SessionTest, ListSelectExamineStatus) {
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("a", "LIST \"\" \"*\""),
            "* LIST (\\Noinferiors) \"/\" \"INBOX\"\r\n* LIST (\\Sent) \"/\" \"Sent\"\r\n"
            "* LIST (\\Drafts) \"/\" \"Drafts\"\r\n* LIST (\\Trash) \"/\" \"Trash\"\r\n"
            "a OK LIST completed\r\n");
  fs::create_directories(Box("Archive"));
  EXPECT_NE(c->Command("b", "LIST \"\" *").find("* LIST () \"/\" \"Archive\"\r\nb OK"),
            std::string::npos);

  Put("new/1.a.host", "A");
  Put("new/2.b.host", "B");
  Put("cur/0.c.host:2,S", "C");
  Put("Sent/9.s.host", "S");
  const std::string select = c->Command("s", "SELECT \"inbox\"");
  const std::string validity = select.substr(select.find("[UIDVALIDITY ") + 13);
  EXPECT_EQ(select, "* FLAGS (\\Seen)\r\n* OK [UIDVALIDITY " +
                        validity.substr(0, validity.find(']')) +
                        "] UIDs valid\r\n* OK [UIDNEXT 4] Predicted next UID\r\n* 3 EXISTS\r\n"
                        "* 2 RECENT\r\ns OK [READ-WRITE] SELECT completed\r\n");
  // Sent reports the inbox's new/ count as RECENT; a folder without a directory is empty.
  EXPECT_NE(c->Command("t", "SELECT Sent").find("* 1 EXISTS\r\n* 2 RECENT\r\nt OK [READ-WRITE]"),
            std::string::npos);
  EXPECT_NE(c->Command("u", "SELECT Nowhere").find("* 0 EXISTS\r\n"), std::string::npos);
  EXPECT_EQ(c->Command("v", "STATUS INBOX"), "v BAD Invalid STATUS\r\n");
  const std::string status = c->Command("w", "STATUS \"Sent\" (MESSAGES)");
  EXPECT_EQ(status.substr(0, status.find("UIDVALIDITY")),
            "* STATUS \"Sent\" (MESSAGES 1 UNSEEN 2 UIDNEXT 2 ");

  // EXAMINE and STATUS report the same UID source as SELECT: nothing is renumbered.
  const std::string examine = c->Command("x", "EXAMINE INBOX");
  EXPECT_NE(examine.find("[UIDVALIDITY " + validity.substr(0, validity.find(']')) + "]"),
            std::string::npos);
  EXPECT_NE(examine.find("[UIDNEXT 4]"), std::string::npos);
  EXPECT_EQ(examine.find("RECENT"), std::string::npos);
  EXPECT_NE(examine.find("x OK [READ-ONLY] EXAMINE completed"), std::string::npos);
  EXPECT_NE(c->Command("y", "STATUS inbox (UIDNEXT)")
                .find("UIDNEXT 4 UIDVALIDITY " + validity.substr(0, validity.find(']'))),
            std::string::npos);
  EXPECT_EQ(c->Command("z", "STORE 1 +FLAGS (\\Seen)"), "z NO Mailbox is read-only\r\n");
  EXPECT_EQ(c->Command("z", "EXPUNGE"), "z NO Mailbox is read-only\r\n");

  // An empty name is refused; refused selections keep nothing selected.
  EXPECT_EQ(c->Command("c", "CLOSE"), "c OK CLOSE completed\r\n");
  EXPECT_EQ(c->Command("e", "SELECT \"\""), "e NO Invalid mailbox name\r\n");
  EXPECT_EQ(c->Command("f", "FETCH 1 FLAGS"), "f NO No mailbox selected\r\n");
}

TEST_F(SessionTest, InvalidFolderNamesAreRefusedAndWriteNothing) {
  Put("new/1.a.host", "A");
  const auto tree = [this] {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      out.insert(e.path().string());
    }
    return out;
  };
  auto c = LoggedIn();
  const auto before = tree();
  for (const std::string name :
       {"../..", "a/b", "/abs", "..", ".", "cur", "new", "tmp", "x..y", "\\x", ""}) {
    SCOPED_TRACE(name);
    const std::string quoted = "\"" + name + "\"";
    EXPECT_EQ(c->Command("s", "SELECT " + quoted), "s NO Invalid mailbox name\r\n");
    EXPECT_EQ(c->Command("e", "EXAMINE " + quoted), "e NO Invalid mailbox name\r\n");
    EXPECT_EQ(c->Command("t", "STATUS " + quoted + " (MESSAGES)"), "t NO Invalid mailbox name\r\n");
    // Refused before the continuation: the client sends no literal.
    EXPECT_EQ(c->Command("a", "APPEND " + quoted + " {1}"),
              name.empty() ? "a BAD Invalid APPEND: missing mailbox\r\n"
                           : "a NO Invalid mailbox name\r\n");
  }
  // A NUL inside the name.
  EXPECT_EQ(c->Command("a", std::string("APPEND \"x\0y\" {1}", 16)),
            "a NO Invalid mailbox name\r\n");
  EXPECT_EQ(c->Command("s", std::string("SELECT x\0y", 10)), "s NO Invalid mailbox name\r\n");
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(c->Command("f", "FETCH 1 FLAGS"), "f NO No mailbox selected\r\n");
  // Valid names still work, the inbox in any case.
  EXPECT_NE(c->Command("s", "SELECT InBox").find("* 1 EXISTS"), std::string::npos);
  EXPECT_NE(c->Command("s", "SELECT \"My Folder.2024\"").find("s OK [READ-WRITE]"),
            std::string::npos);
}

TEST_F(SessionTest, UIDsSurviveSessionsAndFlagChanges) {
  Put("new/1.a.host", "A");
  Put("new/2.b.host", "B");
  std::string first;
  {
    auto c = LoggedIn();
    first = c->Command("s", "SELECT INBOX");
    EXPECT_EQ(c->Command("f", "FETCH 1:* (UID)"),
              "* 1 FETCH (UID 1)\r\n* 2 FETCH (UID 2)\r\nf OK FETCH completed\r\n");
    EXPECT_EQ(c->Command("t", "STORE 1 +FLAGS (\\Seen)"), "t OK STORE completed\r\n");
  }
  Put("new/3.c.host", "C");
  auto c = LoggedIn();
  const std::string again = c->Command("s", "SELECT INBOX");
  EXPECT_EQ(again.substr(0, again.find("[UIDNEXT")), first.substr(0, first.find("[UIDNEXT")));
  EXPECT_NE(again.find("[UIDNEXT 4]"), std::string::npos);
  EXPECT_EQ(c->Command("f", "FETCH 1:* (FLAGS UID)"),
            "* 1 FETCH (FLAGS (\\Seen) UID 1)\r\n* 2 FETCH (FLAGS () UID 2)\r\n"
            "* 3 FETCH (FLAGS () UID 3)\r\nf OK FETCH completed\r\n");
  // The list lies beside Maildir/, not in a message directory.
  EXPECT_TRUE(base::FileExists(dir_.path() + "/example.com/alice/INBOX/dovecot-uidlist"));
}

TEST_F(SessionTest, AKeptUIDListIsReusedUntilItsFolderChangesBehindIt) {
  const std::string file = dir_.path() + "/example.com/alice/INBOX/dovecot-uidlist";
  // The list is kept only once its file's last change is more than a second old.
  auto settle = [&] { ASSERT_TRUE(vt::testing::WaitSettled({file})); };
  auto session = [&](const std::string& want_select, const std::string& want_fetch) {
    auto c = LoggedIn();
    const std::string selected = c->Command("s", "SELECT INBOX");
    EXPECT_NE(selected.find(want_select), std::string::npos) << selected;
    EXPECT_EQ(backend_.KeptLists(), 0u);  // taken, or read afresh
    EXPECT_EQ(c->Command("f", "FETCH 1:* (UID)"), want_fetch + "f OK FETCH completed\r\n");
  };
  const std::string uids_1_2 = "* 1 FETCH (UID 1)\r\n* 2 FETCH (UID 2)\r\n";
  Put("new/1.a.host", "A");
  Put("new/2.b.host", "B");
  // The first session numbers the messages and writes the list: not known to match its file.
  session("[UIDNEXT 3]", uids_1_2);
  EXPECT_EQ(backend_.KeptLists(), 0u);
  settle();
  session("[UIDNEXT 3]", uids_1_2);  // read from the file
  EXPECT_EQ(backend_.KeptLists(), 1u);
  session("[UIDNEXT 3]", uids_1_2);  // the kept one
  EXPECT_EQ(backend_.KeptLists(), 1u);

  // Another program writes the list (a restore, the file manager): it is read again.
  ASSERT_OK(base::WriteFileAtomic(file, "1 4242 9\n7 1.a.host\n8 2.b.host\n", 0640));
  session("[UIDVALIDITY 4242]", "* 1 FETCH (UID 7)\r\n* 2 FETCH (UID 8)\r\n");
  settle();
  session("[UIDNEXT 9]", "* 1 FETCH (UID 7)\r\n* 2 FETCH (UID 8)\r\n");
  EXPECT_EQ(backend_.KeptLists(), 1u);

  // The mailbox deleted and made again: its new messages are numbered afresh.
  ASSERT_OK(md_.Remove("example.com", "alice"));
  ASSERT_OK(md_.Init("example.com", "alice"));
  Put("new/3.c.host", "C");
  auto c = LoggedIn();
  const std::string selected = c->Command("s", "SELECT INBOX");
  EXPECT_EQ(selected.find("[UIDVALIDITY 4242]"), std::string::npos) << selected;
  EXPECT_NE(selected.find("[UIDNEXT 2]"), std::string::npos) << selected;
  EXPECT_EQ(c->Command("f", "FETCH 1:* (UID)"), "* 1 FETCH (UID 1)\r\nf OK FETCH completed\r\n");
}

// Sessions of an unchanged folder share one view of it; each keeps its own changes to itself,
// and every change, the node's or another program's, is seen by the next SELECT.
TEST_F(SessionTest, SessionsSharingAFolderSeeOnlyTheirOwnChangesUntilTheyReselect) {
  // Named to sort before the names the node gives (their time), but for the last one.
  // Of one size, so that only the right line-up of what sessions share gives the right answers.
  Put("cur/01.a.host", "Subject: alpha one\r\n\r\n");
  Put("cur/02.b.host", "Subject: bravo one\r\n\r\n");
  Put("new/03.c.host", "Subject: alpha two\r\n\r\n");
  Put("Archive/09.z.host", "Z");
  ASSERT_TRUE(vt::testing::WaitSettled({Box("new"), Box("cur"), Box("Archive")}));
  auto fetch = [](Connection& c, const std::string& want) {
    EXPECT_EQ(c.Command("f", "FETCH 1:* (FLAGS UID)"), want + "f OK FETCH completed\r\n");
  };
  auto select = [](Connection& c, const std::string& folder, const std::string& want) {
    const std::string reply = c.Command("s", "SELECT " + folder);
    EXPECT_NE(reply.find(want), std::string::npos) << reply;
  };
  auto search = [](Connection& c, const std::string& criteria, const std::string& want) {
    EXPECT_EQ(c.Command("q", "SEARCH " + criteria), want + "q OK SEARCH completed\r\n");
  };
  auto a = LoggedIn();
  auto b = LoggedIn();
  select(*a, "INBOX", "* 3 EXISTS\r\n* 1 RECENT\r\n");
  select(*b, "INBOX", "* 3 EXISTS\r\n* 1 RECENT\r\n");
  // The second session's search starts from what the first one's found.
  search(*a, "SUBJECT alpha", "* SEARCH 1 3\r\n");
  search(*b, "SUBJECT bravo", "* SEARCH 2\r\n");
  EXPECT_EQ(a->Command("t", "STORE 2 +FLAGS (\\Seen)"), "t OK STORE completed\r\n");
  a->Command("t", "STORE 1 +FLAGS (\\Deleted)");
  EXPECT_EQ(a->Command("e", "EXPUNGE"), "* 1 EXPUNGE\r\ne OK EXPUNGE completed\r\n");
  a->Send("p APPEND INBOX {1}\r\nE\r\n");
  EXPECT_NE(a->Until("p").find("p OK APPEND completed"), std::string::npos);
  const std::string changed = "* 1 FETCH (FLAGS (\\Seen) UID 2)\r\n* 2 FETCH (FLAGS () UID 3)\r\n";
  fetch(*a, changed + "* 3 FETCH (FLAGS () UID 4)\r\n");
  search(*a, "SUBJECT alpha", "* SEARCH 2\r\n");
  search(*b, "SUBJECT alpha", "* SEARCH 1 3\r\n");
  fetch(*b,
        "* 1 FETCH (FLAGS () UID 1)\r\n* 2 FETCH (FLAGS () UID 2)\r\n"
        "* 3 FETCH (FLAGS () UID 3)\r\n");
  auto c = LoggedIn();
  select(*c, "INBOX", "* 3 EXISTS\r\n* 2 RECENT\r\n");
  fetch(*c, changed + "* 3 FETCH (FLAGS () UID 4)\r\n");
  search(*c, "NOT SUBJECT alpha", "* SEARCH 1 3\r\n");

  // Another folder's RECENT counts the inbox's new/, also once it changed behind the node.
  select(*b, "Archive", "* 1 EXISTS\r\n* 2 RECENT\r\n");
  Put("new/9.d.host", "D");
  select(*b, "Archive", "* 1 EXISTS\r\n* 3 RECENT\r\n");
  select(*b, "INBOX", "* 4 EXISTS\r\n* 3 RECENT\r\n");
  fetch(*b, changed + "* 3 FETCH (FLAGS () UID 4)\r\n* 4 FETCH (FLAGS () UID 5)\r\n");
}

TEST_F(SessionTest, Append) {
  auto c = LoggedIn();
  c->Send("a APPEND \"Drafts\" (\\Seen) {12}\r\n");
  EXPECT_EQ(c->Line(), "+ Ready for literal data\r\n");
  c->Send(std::string("Hi\r\n\0there!\r", 12) + "\r\n");
  EXPECT_EQ(c->Until("a"), "a OK APPEND completed\r\n");
  const auto drafts = Files("Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_TRUE(drafts.begin()->ends_with(":2,S")) << *drafts.begin();
  EXPECT_EQ(*base::ReadFile(Box("Drafts/" + *drafts.begin())), std::string("Hi\r\n\0there!\r", 12));

  // Refusals come without a continuation.
  EXPECT_EQ(c->Command("b", "APPEND Drafts {26214401}"), "b NO APPEND literal too large\r\n");
  EXPECT_EQ(c->Command("c", "APPEND Drafts"), "c BAD Invalid APPEND: missing literal length\r\n");
  EXPECT_EQ(c->Command("d", "APPEND {3}"), "d BAD Invalid APPEND: missing mailbox\r\n");
  accounts_.Set("alice@example.com", 1);
  EXPECT_EQ(c->Command("e", "APPEND Drafts {1048577}"),
            "e NO [OVERQUOTA] APPEND exceeds the mailbox quota\r\n");
  accounts_.Set("alice@example.com", 0);

  // Appending to the selected folder adds the message with the next UID.
  Put("new/1.a.host", "A");
  EXPECT_NE(c->Command("s", "SELECT INBOX").find("[UIDNEXT 2]"), std::string::npos);
  c->Send("g APPEND inbox {1}\r\n");
  EXPECT_EQ(c->Line(), "+ Ready for literal data\r\n");
  c->Send("Z\r\n");
  EXPECT_EQ(c->Until("g"), "g OK APPEND completed\r\n");
  c->Send("h APPEND Sent {1}\r\nY\r\n");
  EXPECT_EQ(c->Until("h"), "+ Ready for literal data\r\nh OK APPEND completed\r\n");
  EXPECT_EQ(c->Command("f", "FETCH 1:* (UID RFC822.SIZE)"),
            "* 1 FETCH (RFC822.SIZE 1 UID 1)\r\n* 2 FETCH (RFC822.SIZE 1 UID 2)\r\n"
            "f OK FETCH completed\r\n");
  EXPECT_EQ(Files("Sent").size(), 1u);

  // The flags given are kept: an inbox message with flags goes into cur/ and reads them back,
  // also in this selection.
  c->Send("i APPEND INBOX (\\Seen \\Flagged) \"17-Dec-2026 05:00:00 +0000\" {1}\r\n");
  EXPECT_EQ(c->Line(), "+ Ready for literal data\r\n");
  c->Send("F\r\n");
  EXPECT_EQ(c->Until("i"), "i OK APPEND completed\r\n");
  ASSERT_EQ(Files("cur").size(), 1u);
  EXPECT_TRUE(Files("cur").begin()->ends_with(":2,FS")) << *Files("cur").begin();
  EXPECT_EQ(c->Command("j", "FETCH 3 (FLAGS)"),
            "* 3 FETCH (FLAGS (\\Seen \\Flagged))\r\nj OK FETCH completed\r\n");
  c->Send("k APPEND Drafts (\\Draft $Label) {1}\r\nD\r\n");
  EXPECT_EQ(c->Until("k"), "+ Ready for literal data\r\nk OK APPEND completed\r\n");
  EXPECT_EQ(c->Command("l", "APPEND Drafts (\\Seen {1}"),
            "l BAD Invalid APPEND: unclosed flag list\r\n");
  c->Command("s", "SELECT Drafts");
  EXPECT_EQ(c->Command("m", "FETCH 2 (FLAGS)"),
            "* 2 FETCH (FLAGS (\\Draft))\r\nm OK FETCH completed\r\n");
}

TEST_F(SessionTest, FetchItems) {
  const std::string msg = "Subject: hi\r\nFrom: a@b\r\n\r\nbody\r\n";
  Put("cur/1.a.host:2,S", msg);
  Put("cur/2.b.host", "no blank line");
  Put("cur/3.c.host", std::string(20000, 'x'));
  auto c = LoggedIn();
  c->Command("s", "SELECT INBOX");
  struct Case {
    std::string items, want;
  };
  const std::string n = std::to_string(msg.size());
  const std::vector<Case> cases = {
      {"1 (FLAGS)", "* 1 FETCH (FLAGS (\\Seen))\r\n"},
      {"1 (UID RFC822.SIZE)", "* 1 FETCH (RFC822.SIZE " + n + " UID 1)\r\n"},
      {"1 (RFC822)", "* 1 FETCH (RFC822 {" + n + "}\r\n" + msg + ")\r\n"},
      {"1 (RFC822.SIZE RFC822)", "* 1 FETCH (RFC822.SIZE " + n + ")\r\n"},
      {"1 (FLAGS BODY[HEADER] BODY[TEXT])",
       "* 1 FETCH (FLAGS (\\Seen) BODY[HEADER] {26}\r\nSubject: hi\r\nFrom: a@b\r\n\r\n)\r\n"},
      {"1 BODY[TEXT]", "* 1 FETCH (BODY[TEXT] {6}\r\nbody\r\n)\r\n"},
      {"1 (RFC822.HEADER)",
       "* 1 FETCH (RFC822.HEADER {26}\r\nSubject: hi\r\nFrom: a@b\r\n\r\n)\r\n"},
      {"1 (RFC822.TEXT)", "* 1 FETCH (RFC822.TEXT {6}\r\nbody\r\n)\r\n"},
      {"2 (BODY[TEXT])", "* 2 FETCH (BODY[TEXT] {0}\r\n)\r\n"},
      // A BODY.PEEK item is served as its BODY item (reading sets no flag either way).
      {"1 BODY.PEEK[TEXT]", "* 1 FETCH (BODY[TEXT] {6}\r\nbody\r\n)\r\n"},
      {"1 (UID BODY.PEEK[HEADER])",
       "* 1 FETCH (UID 1 BODY[HEADER] {26}\r\nSubject: hi\r\nFrom: a@b\r\n\r\n)\r\n"},
      {"2 (BODY[HEADER])", "* 2 FETCH (BODY[HEADER] {13}\r\nno blank line)\r\n"},
      {"9 (FLAGS)", ""},
      // A set names each message once, in ascending order, however it repeats itself.
      {"2,2 (UID)", "* 2 FETCH (UID 2)\r\n"},
      {"3,1:2,2 (UID)", "* 1 FETCH (UID 1)\r\n* 2 FETCH (UID 2)\r\n* 3 FETCH (UID 3)\r\n"},
      {"3 (RFC822)", "* 3 FETCH (RFC822 {20000}\r\n" + std::string(20000, 'x') + ")\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.items);
    EXPECT_EQ(c->Command("f", "FETCH " + k.items), k.want + "f OK FETCH completed\r\n");
  }
  EXPECT_EQ(c->Command("g", "FETCH 1"), "g BAD Invalid FETCH\r\n");
  // An item that is not served fails the whole command, so no client takes an answer without
  // it for a message without that part.
  for (const std::string items :
       {"1 (ENVELOPE)", "1 BODY.PEEK[TEXT]<0.100>", "1 (UID BODY[])", "1 (FLAGS INTERNALDATE)",
        "1 BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)]", "1 FAST", "1 ()", "1 (UID"}) {
    SCOPED_TRACE(items);
    EXPECT_EQ(c->Command("h", "FETCH " + items).substr(0, 32), "h BAD FETCH item not supported: ");
  }
  // Reading never sets \Seen.
  EXPECT_TRUE(Files("cur").contains("2.b.host"));
}

TEST_F(SessionTest, StoreRenamesAndExpungeRemoves) {
  Put("new/m", "1");
  Put("cur/n:2,S", "2");
  Put("cur/o", "3");
  Put("Sent/y", "4");
  auto c = LoggedIn();
  c->Command("s", "SELECT INBOX");  // m, n:2,S, o
  struct Step {
    std::string store;
    std::set<std::string> cur;
  };
  const std::vector<Step> steps = {
      {"1 +FLAGS (\\Seen)", {"m:2,S", "n:2,S", "o"}},
      {"1 +FLAGS.SILENT (\\Flagged)", {"m:2,FS", "n:2,S", "o"}},
      {"2 +FLAGS (\\Flagged)", {"m:2,FS", "n:2,FS", "o"}},
      {"2 -FLAGS (\\Seen \\Flagged)", {"m:2,FS", "n:2,", "o"}},
      {"3 FLAGS (\\Seen \\Answered)", {"m:2,FS", "n:2,", "o:2,RS"}},
      {"3 FLAGS ()", {"m:2,FS", "n:2,", "o:2,"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.store);
    EXPECT_EQ(c->Command("t", "STORE " + s.store), "t OK STORE completed\r\n");
    EXPECT_EQ(Files("cur"), s.cur);
  }
  EXPECT_TRUE(Files("new").empty());
  EXPECT_EQ(c->Command("f", "FETCH 1:3 (FLAGS)"),
            "* 1 FETCH (FLAGS (\\Seen \\Flagged))\r\n* 2 FETCH (FLAGS ())\r\n"
            "* 3 FETCH (FLAGS ())\r\nf OK FETCH completed\r\n");

  // Deleted 1 and 3, flagged 2: EXPUNGE from the top; 2 keeps its set as the new 1.
  c->Command("a", "STORE 1 +FLAGS (\\Deleted)");
  c->Command("b", "STORE 3 +FLAGS (\\Deleted)");
  c->Command("d", "STORE 2 +FLAGS (\\Flagged)");
  EXPECT_EQ(c->Command("e", "EXPUNGE"), "* 3 EXPUNGE\r\n* 1 EXPUNGE\r\ne OK EXPUNGE completed\r\n");
  EXPECT_EQ(Files("cur"), (std::set<std::string>{"n:2,F"}));
  c->Send("g APPEND INBOX {1}\r\nZ\r\n");
  c->Until("g");
  EXPECT_EQ(c->Command("h", "FETCH 1:2 (FLAGS UID)"),
            "* 1 FETCH (FLAGS (\\Flagged) UID 2)\r\n* 2 FETCH (FLAGS () UID 4)\r\nh OK FETCH "
            "completed\r\n");

  // A message of another folder is renamed in place.
  c->Command("s", "SELECT Sent");
  c->Command("t", "STORE 1 +FLAGS (\\Seen)");
  EXPECT_EQ(Files("Sent"), (std::set<std::string>{"y:2,S"}));
  EXPECT_EQ(Files("cur"), (std::set<std::string>{"n:2,F"}));
}

// What the session answers OK is on disk: after a power cut right after the reply, an appended
// message is whole in its folder, a flag change keeps the message's new name and an expunged
// message stays gone.
TEST_F(SessionTest, WhatIsAnsweredOKSurvivesAPowerCut) {
  Put("cur/d", "delete me");
  Put("new/m", "mark me");
  auto c = LoggedIn();
  c->Command("s", "SELECT INBOX");  // 1 d, 2 m
  {
    vt::testing::FaultFs faults;
    c->Send("a APPEND Drafts (\\Seen) {5}\r\n");
    EXPECT_EQ(c->Line(), "+ Ready for literal data\r\n");
    c->Send("hello\r\n");
    EXPECT_EQ(c->Until("a"), "a OK APPEND completed\r\n");
    faults.PowerCut();
  }
  const auto drafts = Files("Drafts");
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(*base::ReadFile(Box("Drafts/" + *drafts.begin())), "hello");
  EXPECT_TRUE(Files("tmp").empty());
  {
    vt::testing::FaultFs faults;
    EXPECT_EQ(c->Command("b", "STORE 2 +FLAGS (\\Seen)"), "b OK STORE completed\r\n");
    faults.PowerCut();
  }
  EXPECT_EQ(Files("cur"), (std::set<std::string>{"d", "m:2,S"}));
  EXPECT_TRUE(Files("new").empty());
  EXPECT_EQ(c->Command("t", "STORE 1 +FLAGS (\\Deleted)"), "t OK STORE completed\r\n");
  {
    vt::testing::FaultFs faults;
    EXPECT_EQ(c->Command("e", "EXPUNGE"), "* 1 EXPUNGE\r\ne OK EXPUNGE completed\r\n");
    faults.PowerCut();
  }
  EXPECT_EQ(Files("cur"), (std::set<std::string>{"m:2,S"}));
}

// A flag change or an expunge whose directory cannot be synced is not answered OK.
TEST_F(SessionTest, AnUnsyncedChangeIsNotAnsweredOK) {
  using Op = vt::testing::FaultFs::Op;
  Put("new/m", "1");
  auto c = LoggedIn();
  c->Command("s", "SELECT INBOX");
  {
    vt::testing::FaultFs faults;
    faults.FailOn(Op::kSyncDir);
    EXPECT_EQ(c->Command("a", "STORE 1 +FLAGS (\\Deleted)"),
              "a NO STORE failed: flags may not be kept\r\n");
  }
  vt::testing::FaultFs faults;
  faults.FailOn(Op::kSyncDir);
  EXPECT_EQ(c->Command("e", "EXPUNGE"),
            "* 1 EXPUNGE\r\ne NO EXPUNGE failed: removals may not be kept\r\n");
  faults.FailOn(Op::kSync);
  c->Send("f APPEND Drafts {1}\r\n");
  EXPECT_EQ(c->Line(), "+ Ready for literal data\r\n");
  c->Send("x\r\n");
  EXPECT_EQ(c->Until("f"), "f NO APPEND failed\r\n");
  EXPECT_TRUE(Files("Drafts").empty());
}

// EXPUNGE removes what it finds: a message another client moved between new/ and cur/ is found
// in the other directory, one another client removed stays listed and nothing is sent for it;
// the others keep their numbers, UIDs and flags in order.
TEST_F(SessionTest, ExpungeRemovesWhatItFindsAndKeepsTheRest) {
  for (const char* name : {"a", "b", "c", "d", "e"}) Put(std::string("new/") + name, name);
  auto c = LoggedIn();
  c->Command("s", "SELECT INBOX");
  c->Command("t", "STORE 1:3 +FLAGS.SILENT (\\Deleted)");  // a, b, c now in cur/
  c->Command("u", "STORE 5 +FLAGS.SILENT (\\Flagged)");
  fs::rename(Box("cur/b:2,T"), Box("new/b:2,T"));
  fs::remove(Box("cur/c:2,T"));
  EXPECT_EQ(c->Command("e", "EXPUNGE"), "* 2 EXPUNGE\r\n* 1 EXPUNGE\r\ne OK EXPUNGE completed\r\n");
  EXPECT_EQ(Files("new"), (std::set<std::string>{"d"}));
  EXPECT_EQ(Files("cur"), (std::set<std::string>{"e:2,F"}));
  EXPECT_EQ(c->Command("f", "FETCH 1:* (UID FLAGS)"),
            "* 1 FETCH (FLAGS (\\Deleted) UID 3)\r\n* 2 FETCH (FLAGS () UID 4)\r\n"
            "* 3 FETCH (FLAGS (\\Flagged) UID 5)\r\nf OK FETCH completed\r\n");
}

TEST_F(SessionTest, ExpungeLooksOnlyAtThisSessionsFlags) {
  Put("cur/a:2,T", "1");
  Put("cur/b", "2");
  auto c = LoggedIn();
  c->Command("s", "SELECT INBOX");
  EXPECT_EQ(c->Command("t", "STORE 1:2 +FLAGS.SILENT (\\Deleted)"), "t OK STORE completed\r\n");
  c->Command("u", "STORE 1 -FLAGS (\\Deleted)");
  EXPECT_EQ(c->Command("e", "EXPUNGE"), "* 2 EXPUNGE\r\ne OK EXPUNGE completed\r\n");
  EXPECT_EQ(Files("cur"), (std::set<std::string>{"a:2,"}));
  EXPECT_EQ(c->Command("f", "CLOSE"), "f OK CLOSE completed\r\n");
  EXPECT_EQ(c->Command("g", "EXPUNGE"), "g NO No mailbox selected\r\n");
}

TEST_F(SessionTest, Search) {
  Put("cur/1:2,S", "From: Alice <a@x>\r\nSubject: Monthly REPORT\r\n\r\nreport");
  Put("cur/2", "From: bob@x\r\nSubject: lunch\r\n\r\n");
  Put("cur/3:2,FS", "Subject: report two\r\n\r\nFrom: alice");
  auto c = LoggedIn();
  c->Command("s", "SELECT INBOX");
  struct Case {
    std::string criteria, want;
  };
  const std::vector<Case> cases = {
      {"", "* SEARCH 1 2 3\r\n"},
      {"ALL", "* SEARCH 1 2 3\r\n"},
      {"UNSEEN", "* SEARCH 2\r\n"},
      {"SEEN", "* SEARCH 1 3\r\n"},
      {"NOT SEEN", "* SEARCH 2\r\n"},
      {"NOT UNSEEN", "* SEARCH 1 3\r\n"},
      {"FROM alice", "* SEARCH 1\r\n"},
      {"subject report", "* SEARCH 1 3\r\n"},
      {"SUBJECT \"monthly report\"", "* SEARCH 1\r\n"},
      {"NOT SUBJECT report", "* SEARCH 2\r\n"},
      {"SEEN SUBJECT two", "* SEARCH 3\r\n"},
      {"FROM nobody", "* SEARCH \r\n"},
      {"DELETED", "* SEARCH 1 2 3\r\n"},
      {"NOT DELETED", "* SEARCH 1 2 3\r\n"},
      {"UID ALL", "* SEARCH 1 2 3\r\n"},
      {"UID UNSEEN", "* SEARCH 2\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.criteria);
    EXPECT_EQ(c->Command("q", "SEARCH " + k.criteria), k.want + "q OK SEARCH completed\r\n");
  }
}

TEST_F(SessionTest, SearchCacheAgreesWithTheFiles) {
  Put("cur/1:2,S", "From: Alice <a@x>\r\nSubject: report\r\n\r\n");
  Put("cur/2", "From: bob@x\r\nSubject: lunch\r\n\r\n");
  auto a = LoggedIn();
  auto b = LoggedIn();
  a->Command("s", "SELECT INBOX");
  b->Command("s", "SELECT INBOX");
  EXPECT_EQ(a->Command("q", "SEARCH SUBJECT report"), "* SEARCH 1\r\nq OK SEARCH completed\r\n");

  // Same name and size, other bytes (rewritten in place): the file's stamp moved, so the lines
  // are read again.
  Put("cur/1:2,S", "From: Alice <a@x>\r\nSubject: xxxxxx\r\n\r\n");
  EXPECT_EQ(a->Command("q", "SEARCH SUBJECT report"), "* SEARCH \r\nq OK SEARCH completed\r\n");
  EXPECT_EQ(a->Command("q", "SEARCH SUBJECT xxxxxx"), "* SEARCH 1\r\nq OK SEARCH completed\r\n");
  // Another size in a listing read afresh (the directory changed): the entry is stale and the
  // file is read.
  Put("cur/1:2,S", "From: Alice <a@x>\r\nSubject: lunch too\r\n\r\n");
  Put("cur/.touched", "");
  a->Command("s", "SELECT INBOX");
  EXPECT_EQ(a->Command("q", "SEARCH SUBJECT lunch"), "* SEARCH 1 2\r\nq OK SEARCH completed\r\n");

  // Another session changes flags (the file is renamed), adds and removes messages.
  EXPECT_EQ(b->Command("t", "STORE 2 +FLAGS (\\Seen)"), "t OK STORE completed\r\n");
  b->Command("t", "STORE 1 +FLAGS (\\Deleted)");
  b->Command("e", "EXPUNGE");
  b->Send("p APPEND INBOX {34}\r\nFrom: carol@x\r\nSubject: lunch!\r\n\r\n\r\n");
  EXPECT_NE(b->Until("p").find("p OK APPEND completed"), std::string::npos);
  // The new message sorts first (its name begins with the time).
  EXPECT_NE(a->Command("s", "SELECT INBOX").find("* 2 EXISTS"), std::string::npos);
  struct Case {
    std::string criteria, want;
  };
  const std::vector<Case> cases = {
      {"SUBJECT lunch", "* SEARCH 1 2\r\n"}, {"SEEN SUBJECT lunch", "* SEARCH 2\r\n"},
      {"UNSEEN", "* SEARCH 1\r\n"},          {"FROM carol", "* SEARCH 1\r\n"},
      {"FROM alice", "* SEARCH \r\n"},       {"UID FROM bob", "* SEARCH 2\r\n"},
  };
  for (int pass = 0; pass < 2; ++pass) {  // the first fills the cache, the second reads it
    for (const auto& k : cases) {
      SCOPED_TRACE(k.criteria);
      EXPECT_EQ(a->Command("q", "SEARCH " + k.criteria), k.want + "q OK SEARCH completed\r\n");
    }
  }
}

TEST_F(SessionTest, SearchFollowsTheSessionsOwnExpungeAndAppend) {
  // Messages of one size, so that only the right line-up of what the session keeps per message
  // gives the right answers.
  Put("cur/1", "From: a@x\r\nSubject: alpha\r\n\r\n");
  Put("cur/2", "From: b@x\r\nSubject: bravo\r\n\r\n");
  Put("cur/3", "From: c@x\r\nSubject: delta\r\n\r\n");
  auto c = LoggedIn();
  c->Command("s", "SELECT INBOX");
  EXPECT_EQ(c->Command("q", "SEARCH SUBJECT delta"), "* SEARCH 3\r\nq OK SEARCH completed\r\n");
  c->Command("t", "STORE 1 +FLAGS (\\Deleted)");
  c->Command("e", "EXPUNGE");
  // The session appends to its own selection; that message's lines come from the bytes it
  // wrote, the others' from what the earlier search kept.
  c->Send("p APPEND INBOX {29}\r\nFrom: d@x\r\nSubject: gamma\r\n\r\n\r\n");
  EXPECT_NE(c->Until("p").find("p OK APPEND completed"), std::string::npos);
  struct Case {
    std::string criteria, want;
  };
  const std::vector<Case> cases = {
      {"SUBJECT alpha", "* SEARCH \r\n"},  {"SUBJECT bravo", "* SEARCH 1\r\n"},
      {"SUBJECT delta", "* SEARCH 2\r\n"}, {"SUBJECT gamma", "* SEARCH 3\r\n"},
      {"FROM d@x", "* SEARCH 3\r\n"},      {"NOT FROM b@x", "* SEARCH 2 3\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.criteria);
    EXPECT_EQ(c->Command("q", "SEARCH " + k.criteria), k.want + "q OK SEARCH completed\r\n");
  }
}

TEST_F(SessionTest, ConnectionLimits) {
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(backend_.AllowConnection("10.0.0.1").has_value()) << i;
  auto refused = backend_.AllowConnection("10.0.0.1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "IP rate limit exceeded (30 conns/min per IP)");
  EXPECT_OK(backend_.AllowConnection("10.0.0.2"));
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_OK(backend_.AllowConnection("10.0.0.1"));

  // Past the node's budget: probation places while they last, then refusals; an address that
  // logged in is not charged to the node's budget at all.
  Backend small(md_, clock_, accounts_,
                BackendLimits{.connections_per_ip = 5,
                              .connections_per_node = 2,
                              .probation_connections = 1,
                              .trusted_for = std::chrono::hours(1)});
  int failures = 0;
  ASSERT_OK(small.Authenticate("alice@example.com", kPassword, "owner", failures));
  EXPECT_FALSE(small.Authenticate("alice@example.com", "wrong", "guesser", failures).has_value());
  ASSERT_EQ(*small.AllowConnection("a"), Admission::kAdmitted);
  ASSERT_EQ(*small.AllowConnection("b"), Admission::kAdmitted);
  EXPECT_EQ(*small.AllowConnection("c"), Admission::kProbation);
  auto global = small.AllowConnection("guesser");
  ASSERT_FALSE(global.has_value());
  EXPECT_EQ(global.error().message(), "system-wide rate limit exceeded (2 conns/min)");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*small.AllowConnection("owner"), Admission::kAdmitted);
  EXPECT_FALSE(small.AllowConnection("owner").has_value());  // its own limit still holds
  small.EndProbation();
  EXPECT_EQ(*small.AllowConnection("d"), Admission::kProbation);
  // Trust runs out.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_EQ(*small.AllowConnection("e"), Admission::kAdmitted);
  ASSERT_EQ(*small.AllowConnection("f"), Admission::kAdmitted);
  EXPECT_FALSE(small.AllowConnection("owner").has_value());
}

// A connection on probation has one try to log in; a good login ends the probation.
TEST_F(SessionTest, ProbationAllowsOneLoginTry) {
  auto serve = [this](net::Conn& c) {
    ServeSession(c, backend_, options_, "127.0.0.9", Admission::kProbation);
  };
  {
    Connection c(serve);
    c.Line();
    EXPECT_EQ(c.Command("a", "LOGIN alice@example.com wrong"),
              "a NO [AUTHENTICATIONFAILED] LOGIN failed\r\n");
    EXPECT_EQ(c.Line(), "* BYE Too many authentication failures\r\n");
    EXPECT_TRUE(c.Closed());
  }
  Connection c(serve);
  c.Line();
  EXPECT_EQ(c.Command("a", "LOGIN alice@example.com \"secret pass\""), "a OK LOGIN completed\r\n");
  EXPECT_EQ(c.Command("b", "SELECT INBOX").substr(0, 9), "* FLAGS (");
}

// Before a login a session has the account's deadlines: a command line once begun, and the
// login itself (shorter on probation); each ends the connection and is counted. A session that
// has logged in keeps its connection past them.
TEST_F(SessionTest, DeadlinesBeforeLoginComeFromTheAccount) {
  using namespace std::chrono_literals;
  net::AccountLimits limits;
  limits.head = 100ms;
  limits.login = 1500ms;
  net::Account account(limits);
  options_.account = &account;
  auto logged_in = LoggedIn();
  {
    Connection c(Serve());
    c.Line();
    c.Send("a LOGIN alice@exa");
    EXPECT_TRUE(c.Closed());
  }
  {
    Connection c(Serve());
    c.Line();
    EXPECT_EQ(c.Command("a", "NOOP"), "a OK NOOP completed\r\n");
    EXPECT_TRUE(c.Closed());  // the login time ran out
  }
  EXPECT_EQ(logged_in->Command("b", "NOOP"), "b OK NOOP completed\r\n");
  EXPECT_EQ(account.counters().expired_heads, 1u);
  EXPECT_EQ(account.counters().expired_logins, 1u);
}

}  // namespace
}  // namespace vt::imap
