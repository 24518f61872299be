#include "workload/account.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace vt::workload
