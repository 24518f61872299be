#include "workload/account.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "store/store_fixture.h"
#include "testing/assert_ok.h"
#include "workload/group.h"
#include "workload/handover.h"

namespace vt::workload {
namespace {

class AccountsTest : public store::StoreFixture {};

// Each operator gets an id of its own from the range, once: asked again, or by a second record
// over the same store (a restarted node), it is the same id. Nobody's id or group 0 is never
// an operator's, and the empty owner is the shared account.
TEST_F(AccountsTest, AllocatesOncePerOperatorAndKeepsIt) {
  Accounts accounts(db());
  auto a_r = accounts.For("alice");
  ASSERT_OK(a_r);
  const Account a = *a_r;
  auto b_r = accounts.For("bob");
  ASSERT_OK(b_r);
  const Account b = *b_r;
  auto a2_r = accounts.For("alice");
  ASSERT_OK(a2_r);
  const Account a2 = *a2_r;
  EXPECT_EQ(a.uid, a2.uid);
  EXPECT_NE(a.uid, b.uid);
  for (const Account& acc : {a, b}) {
    EXPECT_GE(acc.uid, kFirstOperatorUID);
    EXPECT_LE(acc.uid, kLastOperatorUID);
    EXPECT_EQ(acc.gid, WorkloadGroupID());
    EXPECT_NE(acc.gid, 0u);
    EXPECT_EQ(acc.tenant, TenantOf(acc.uid));
  }
  Accounts restarted(db());
  auto again_r = restarted.For("bob");
  ASSERT_OK(again_r);
  const Account again = *again_r;
  EXPECT_EQ(again.uid, b.uid);
  auto shared_r = restarted.For("");
  ASSERT_OK(shared_r);
  const Account shared = *shared_r;
  EXPECT_EQ(shared.uid, SharedAccount().uid);
  EXPECT_EQ(shared.tenant, "");
  EXPECT_NE(shared.uid, a.uid);
}

// A store that forgot the ids it handed out (a restore of an older one) never makes the next
// operator get one of them: the high-water mark outside the store only grows, and an id that
// owns a file in a tenant tree or a process is passed over. A mark that cannot be read gives
// no id at all.
TEST_F(AccountsTest, NeverHandsAnIdOutTwice) {
  const std::string tree = dir_.Join("apps");
  const std::string proc = dir_.Join("proc");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(proc.c_str(), 0755), 0);
  const Accounts::Options options{
      .high_water_file = dir_.Join("high-water"), .trees = {tree}, .proc_dir = proc};
  Accounts accounts(db(), options);
  auto c = accounts.For("carol");
  ASSERT_OK(c);
  EXPECT_EQ(c->uid, kFirstOperatorUID);
  ASSERT_OK(db().Exec("DELETE FROM workload_accounts"));  // the restore
  auto d = Accounts(db(), options).For("dave");
  ASSERT_OK(d);
  EXPECT_EQ(d->uid, kFirstOperatorUID + 1);

  // Without the mark (a node that kept none), what the host still holds counts.
  ASSERT_OK(db().Exec("DELETE FROM workload_accounts"));
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir((tree + "/left").c_str(), 0700), 0);
    ASSERT_EQ(chown((tree + "/left").c_str(), kFirstOperatorUID, 0), 0);
  }
  ASSERT_EQ(mkdir((proc + "/77").c_str(), 0755), 0);
  ASSERT_OK(
      base::WriteFileAtomic(proc + "/77/status",
                            fmt::format("Name:\tsh\nUid:\t{0}\t{1}\t{0}\t{0}\nGid:\t0\t0\t0\t0\n",
                                        kFirstOperatorUID + 1, kFirstOperatorUID + 2),
                            0644));
  Accounts unmarked(db(), {.trees = {tree}, .proc_dir = proc});
  auto e = unmarked.For("erin");
  ASSERT_OK(e);
  EXPECT_EQ(e->uid, geteuid() == 0 ? kFirstOperatorUID + 3 : kFirstOperatorUID);

  ASSERT_OK(base::WriteFileAtomic(options.high_water_file, "garbage", 0600));
  EXPECT_FALSE(Accounts(db(), options).For("frank"));
  ASSERT_OK(base::WriteFileAtomic(options.high_water_file, "3000500\n", 0600));
  auto f = Accounts(db(), options).For("frank");
  ASSERT_OK(f);
  EXPECT_EQ(f->uid, 3000501u);
}

// The hand-over gives what the former owner held in a service's directory to the service's
// recorded account, once: a link is never followed out of the tree, a file with a second name
// and whatever another account owns stay as they are, and a later start changes nothing.
TEST_F(AccountsTest, HandsOverServiceDirectoriesOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files to another owner";
  const std::string root = dir_.Join("apps");
  const std::string site = root + "/site";
  const std::string outside = dir_.Join("outside");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(site.c_str(), 0750), 0);
  ASSERT_EQ(mkdir((site + "/sub").c_str(), 0750), 0);
  for (const std::string& f : {site + "/sub/app.py", outside, site + "/other", site + "/twice"}) {
    const int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_EQ(link((site + "/twice").c_str(), dir_.Join("twice-elsewhere").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (site + "/escape").c_str()), 0);
  for (const std::string& p :
       {site, site + "/sub", site + "/sub/app.py", outside, site + "/twice"}) {
    ASSERT_EQ(chown(p.c_str(), 4600, 0), 0);
  }
  ASSERT_EQ(chown((site + "/other").c_str(), 4700, 0), 0);
  ASSERT_OK(
      db().Exec("INSERT INTO services (id, name, type, working_dir, owner_id) "
                "VALUES ('s1', 'web', 'python', ?, 'alice')",
                {site}));
  Accounts accounts(db());
  auto alice_r = accounts.For("alice");
  ASSERT_OK(alice_r);
  const Account alice = *alice_r;

  auto first_r = HandOverOnce(db(), accounts, {root});
  ASSERT_OK(first_r);
  const Handover first = *first_r;
  EXPECT_TRUE(first.done);
  EXPECT_EQ(first.services, 1);
  EXPECT_EQ(first.entries, 3);
  auto owner = [](const std::string& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  };
  EXPECT_EQ(owner(site), alice.uid);
  EXPECT_EQ(owner(site + "/sub"), alice.uid);
  EXPECT_EQ(owner(site + "/sub/app.py"), alice.uid);
  EXPECT_EQ(owner(outside), 4600u);
  EXPECT_EQ(owner(site + "/twice"), 4600u);
  EXPECT_EQ(owner(site + "/other"), 4700u);

  ASSERT_EQ(chown((site + "/sub").c_str(), 4600, 0), 0);
  auto second_r = HandOverOnce(db(), accounts, {root});
  ASSERT_OK(second_r);
  const Handover second = *second_r;
  EXPECT_FALSE(second.done);
  EXPECT_EQ(owner(site + "/sub"), 4600u);
}

// A folder on the way to a service's directory swapped for a link (to another account's 0700
// tree inside the roots, or the directory itself swapped) is never walked: that tree keeps its
// owner, while the walk by components still reaches a plain directory.
TEST_F(AccountsTest, HandOverFollowsNoLinkOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "only root gives files to another owner";
  const std::string root = dir_.Join("apps");
  const std::string victim = root + "/victim";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((victim + "/site").c_str(), 0700), 0);
  const int f = open((victim + "/site/secret").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(f, 0);
  close(f);
  for (const std::string& p : {victim, victim + "/site", victim + "/site/secret"}) {
    ASSERT_EQ(chown(p.c_str(), 4700, 0), 0);
  }
  // Each was the operator's own folder when the node checked it, then became a link.
  ASSERT_EQ(symlink(victim.c_str(), (root + "/mallory").c_str()), 0);
  ASSERT_EQ(symlink((victim + "/site").c_str(), (root + "/last").c_str()), 0);
  ASSERT_OK(
      db().Exec("INSERT INTO services (id, name, type, working_dir, owner_id) VALUES "
                "('s1', 'a', 'python', ?, 'alice'), ('s2', 'b', 'python', ?, 'alice')",
                {root + "/mallory/site", root + "/last"}));
  Accounts accounts(db());
  auto handed = HandOverOnce(db(), accounts, {root});
  ASSERT_OK(handed);
  EXPECT_TRUE(handed->done);
  EXPECT_EQ(handed->services, 0);
  for (const std::string& p : {victim, victim + "/site", victim + "/site/secret"}) {
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4700u) << p;
  }

  const int rfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  for (const char* rel : {"mallory/site", "last", "victim/../mallory/site"}) {
    SCOPED_TRACE(rel);
    EXPECT_LT(OpenDirNoLinks(rfd, rel), 0);
    EXPECT_LT(OpenDirNoLinksByComponents(rfd, rel), 0);
  }
  const int plain = OpenDirNoLinksByComponents(rfd, "victim//site/");
  EXPECT_GE(plain, 0);
  struct stat st;
  ASSERT_EQ(fstat(plain, &st), 0);
  EXPECT_EQ(st.st_uid, 4700u);
  close(plain);
  close(rfd);
}

}  // namespace
}  // namespace vt::workload
