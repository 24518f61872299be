#include "maildir/folder_caches.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/time.h"
#include "testing/assert_ok.h"
#include "testing/temp_dir.h"

namespace vt::maildir {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<const CachedHeaders> Lines(int64_t size, std::string line) {
  return std::make_shared<const CachedHeaders>(CachedHeaders{size, {std::move(line)}});
}

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

base::Time ChangeTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return base::Time::FromUnix(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// Waits until the last change of every file is more than a second old, so that a list read
// now may be kept.
void WaitSettled(const std::vector<std::string>& paths) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const std::string& path : paths) {
    while (base::Time::Now() - ChangeTime(path) <= std::chrono::milliseconds(1100)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

TEST(FolderCachesTest, KeepsTheMostRecentlyUsedWithinTheirBounds) {
  FolderCaches kept(/*max_folders=*/2, /*max_weight=*/10);
  auto a = kept.Get("/a");
  a->Store("m", Lines(1, "SUBJECT: A"));
  // The same folder asked for again gets the same cache, with what it held.
  EXPECT_EQ(kept.Get("/a"), a);
  EXPECT_NE(kept.Get("/a")->Find("m", 1), nullptr);

  // Past two folders the least recently asked for goes: /b, since /a was asked for after it.
  auto b = kept.Get("/b");
  EXPECT_EQ(kept.Get("/a"), a);
  kept.Get("/c");
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.Get("/a"), a);
  EXPECT_NE(kept.Get("/b"), b);  // a fresh, empty one
  EXPECT_EQ(kept.Get("/b")->size(), 0u);

  // Past the weight (entries, listed files and the names of kept lists) the oldest go, but
  // never the one asked for, however heavy.
  FolderCaches light(/*max_folders=*/8, /*max_weight=*/3);
  light.Get("/x")->Store("m", Lines(1, ""));
  light.Get("/y")->StoreListing("/y", 0, 0, {{"p", 1, false}, {"q", 1, false}});
  EXPECT_EQ(light.size(), 2u);  // 1 + 2
  auto z = light.Get("/z");
  for (const char* name : {"1", "2", "3", "4"}) z->Store(name, Lines(1, ""));
  EXPECT_EQ(light.Get("/z"), z);
  EXPECT_EQ(light.size(), 1u);
  EXPECT_EQ(z->size(), 4u);

  testing::TempDir dir;
  auto list = UIDList::Open(dir.Join("w"), base::RealClock::Get(), light.Get("/w"));
  ASSERT_OK(list);
  for (const char* name : {"a", "b"}) (*list)->GetUID(name);
  const std::shared_ptr<MessageCache> cache = (*list)->shared_cache();
  EXPECT_FALSE((*list)->Park());  // it wrote its file, so TakeList would not give it back
  light.KeepList("/w", std::move(*list));
  EXPECT_EQ(light.lists(), 1u);
  EXPECT_EQ(light.size(), 1u);  // /z went: 4 + 2 is past the weight
  EXPECT_EQ(light.Get("/w"), cache);
}

class KeptListTest : public ::testing::Test {
 protected:
  std::string Dir(const std::string& folder) const { return dir_.Join("example.com/" + folder); }
  std::string File(const std::string& folder) const { return Dir(folder) + "/dovecot-uidlist"; }

  testing::TempDir dir_;
  FolderCaches kept_{8, 1000};
};

TEST_F(KeptListTest, AKeptListIsReusedOnlyWhileItsFileIsUnchanged) {
  const std::string text = "1 77 3\n1 a\n2 b\n";
  struct Case {
    std::string name;
    std::function<void(const std::string& dir, const std::string& file)> change;
    bool reused;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](auto&, auto&) {}, true},
      // A tool that restores a file and its times (a copy, an archive, a backup restore).
      {"rewritten_in_place_with_its_times_put_back",
       [](auto&, const std::string& file) {
         const auto mtime = fs::last_write_time(file);
         WriteText(file, "1 77 3\n1 a\n2 c\n");
         fs::last_write_time(file, mtime);
       },
       false},
      {"replaced_by_a_copy_of_itself",
       [&](auto&, const std::string& file) {
         WriteText(file + ".new", text);
         fs::rename(file + ".new", file);
       },
       false},
      {"grown_by_another_writer",
       [](auto&, const std::string& file) { std::ofstream(file, std::ios::app) << "3 c\n"; },
       false},
      {"removed", [](auto&, const std::string& file) { fs::remove(file); }, false},
      // The mailbox deleted and made again, its list with the same bytes.
      {"folder_made_again",
       [&](const std::string& dir, const std::string& file) {
         fs::remove_all(dir);
         WriteText(file, text);
       },
       false},
  };
  std::vector<std::string> files;
  for (const Case& k : cases) {
    WriteText(File(k.name), text);
    files.push_back(File(k.name));
  }
  WaitSettled(files);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto list = UIDList::Open(Dir(k.name), base::RealClock::Get(), kept_.Get(Dir(k.name)));
    ASSERT_OK(list);
    EXPECT_EQ((*list)->GetUID("a"), 1u);
    EXPECT_TRUE((*list)->Unchanged());
    const UIDList* kept = list->get();
    ASSERT_TRUE((*list)->Park());
    kept_.KeepList(Dir(k.name), std::move(*list));
    k.change(Dir(k.name), File(k.name));
    const auto changed = base::ReadFile(File(k.name));
    std::unique_ptr<UIDList> again = kept_.TakeList(Dir(k.name));
    EXPECT_EQ(again.get(), k.reused ? kept : nullptr);
    // Taken or dropped, it is kept no longer; a stale one wrote nothing on its way out.
    EXPECT_EQ(kept_.TakeList(Dir(k.name)), nullptr);
    const auto after = base::ReadFile(File(k.name));
    EXPECT_EQ(after.has_value(), changed.has_value());
    if (after && changed) {
      EXPECT_EQ(*after, *changed);
    }
  }
  EXPECT_EQ(kept_.lists(), 0u);
}

TEST_F(KeptListTest, ListsThatDoNotMatchTheirFileAreNotKept) {
  // Read within a second of the file's change: a change may share its time.
  WriteText(File("fresh"), "1 77 3\n1 a\n2 b\n");
  auto fresh = UIDList::Open(Dir("fresh"));
  ASSERT_OK(fresh);
  EXPECT_FALSE((*fresh)->Park());
  EXPECT_FALSE((*fresh)->Unchanged());
  // No file, or one without a valid header: a fresh validity, which a file does not hold.
  WriteText(File("damaged"), "garbage\n1 a\n");
  WriteText(File("written"), "1 77 3\n1 a\n2 b\n");
  WaitSettled({File("damaged"), File("written")});
  for (const char* folder : {"missing", "damaged"}) {
    SCOPED_TRACE(folder);
    auto list = UIDList::Open(Dir(folder));
    ASSERT_OK(list);
    EXPECT_FALSE((*list)->Park());
  }
  // A list that wrote its file since it read it: the file may have changed since.
  auto written = UIDList::Open(Dir("written"));
  ASSERT_OK(written);
  EXPECT_TRUE((*written)->Unchanged());
  EXPECT_EQ((*written)->GetUID("c"), 3u);
  EXPECT_FALSE((*written)->Unchanged());  // pending
  EXPECT_FALSE((*written)->Park());       // written now, by the park itself
  EXPECT_EQ((*written)->saves(), 1);
  // A parked list still saves what is assigned after.
  EXPECT_EQ((*written)->GetUID("d"), 4u);
  written->reset();
  EXPECT_NE(base::ReadFile(File("written"))->find("4 d\n"), std::string::npos);
}

}  // namespace
}  // namespace vt::maildir
