#include "process/group_ledger.h"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "base/dropped.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace vt::process {
namespace {

template <typename T>
bool Number(std::string_view s, T* out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

struct Member {
  int64_t pid = 0;
  ProcIdentity id;
};

// Every process of `proc_dir` by its process group.
std::map<int64_t, std::vector<Member>> ProcessesByGroup(const std::string& proc_dir) {
  std::map<int64_t, std::vector<Member>> out;
  DIR* d = opendir(proc_dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    int64_t pid = 0;
    if (!Number(std::string_view(e->d_name), &pid) || pid <= 0) continue;
    auto text = base::ReadFile(fmt::format("{}/{}/stat", proc_dir, pid));
    if (!text) continue;
    if (auto id = ParseProcIdentity(*text)) out[id->pgrp].push_back({pid, *id});
  }
  closedir(d);
  return out;
}

bool Live(const std::vector<Member>& members) {
  return std::any_of(members.begin(), members.end(),
                     [](const Member& m) { return m.id.state != 'Z' && m.id.state != 'X'; });
}

}  // namespace

std::optional<ProcIdentity> ParseProcIdentity(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> f = base::Fields(stat.substr(close + 1));
  // After ")": state is field 0, the process group 2 and the start time 19 (fields 3, 5 and 22
  // of proc(5)).
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
  ProcIdentity id{.state = f[0][0]};
  if (!Number(f[2], &id.pgrp) || !Number(f[19], &id.start)) return std::nullopt;
  return id;
}

GroupLedger::GroupLedger(std::string path, std::string proc_dir)
    : path_(std::move(path)), proc_dir_(std::move(proc_dir)) {}

std::string GroupLedger::BootID() const {
  auto text = base::ReadFile(proc_dir_ + "/sys/kernel/random/boot_id");
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

int GroupLedger::EndLeftovers(const base::Clock& clock, base::Duration wait) {
  if (path_.empty()) return 0;
  std::vector<Group> recorded;
  std::vector<std::string> tags;
  if (auto text = base::ReadFile(path_)) {
    auto doc = base::ParseJSON(*text);
    if (doc && doc->is_object() && doc->contains("groups") && (*doc)["groups"].is_array()) {
      // Start times count from boot: a record of another boot names no process of this one,
      // though its tags still tell what was cut short.
      const bool this_boot = doc->value("boot_id", std::string()) == BootID();
      for (const base::Json& g : (*doc)["groups"]) {
        if (!g.is_object() || !g.contains("pgid") || !g.contains("start")) continue;
        if (!g["pgid"].is_number_unsigned() || !g["start"].is_number_unsigned()) continue;
        Group got{g["pgid"].get<int64_t>(), g["start"].get<uint64_t>(), ""};
        const std::string tag = g.value("tag", std::string());
        if (!tag.empty()) tags.push_back(tag);
        if (this_boot && got.pgid > 1) recorded.push_back(std::move(got));
      }
    }
  }
  std::vector<int64_t> ended;
  if (!recorded.empty()) {
    const auto groups = ProcessesByGroup(proc_dir_);
    for (const Group& g : recorded) {
      auto it = groups.find(g.pgid);
      if (it == groups.end() || !Live(it->second)) continue;
      const std::vector<Member>& members = it->second;
      auto leader = std::find_if(members.begin(), members.end(),
                                 [&](const Member& m) { return m.pid == g.pgid; });
      // A leader that started at another moment leads another group with the same id. Without
      // a leader, the kernel has not handed the id out again while the group kept a member;
      // members older than the recorded leader cannot be of its group.
      if (leader != members.end()
              ? leader->id.start != g.start
              : std::any_of(members.begin(), members.end(),
                            [&](const Member& m) { return m.id.start < g.start; })) {
        continue;
      }
      if (kill(-static_cast<pid_t>(g.pgid), SIGKILL) == 0) ended.push_back(g.pgid);
    }
  }
  const int killed = static_cast<int>(ended.size());
  // The members are not our children: they are gone once no live one is listed any more.
  const base::Clock::MonoTime deadline = clock.Monotonic() + wait;
  while (!ended.empty() && clock.Monotonic() < deadline) {
    const auto groups = ProcessesByGroup(proc_dir_);
    std::erase_if(ended, [&](int64_t pgid) {
      auto it = groups.find(pgid);
      return it == groups.end() || !Live(it->second);
    });
    if (ended.empty()) break;
    clock.SleepUntil(clock.Monotonic() + std::chrono::milliseconds(20), std::stop_token());
  }
  base::MutexLock lock(mu_);
  groups_.clear();
  leftover_tags_ = std::move(tags);
  // An unwritable record also fails the first Add, which says so.
  base::DropError("process group ledger", Save());
  return killed;
}

std::vector<std::string> GroupLedger::TakeLeftoverTags(std::string_view prefix) {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  std::erase_if(leftover_tags_, [&](std::string& tag) {
    if (!tag.starts_with(prefix)) return false;
    out.push_back(std::move(tag));
    return true;
  });
  return out;
}

base::Status GroupLedger::Add(pid_t pgid, std::string tag) {
  if (path_.empty()) return {};
  auto text = base::ReadFile(fmt::format("{}/{}/stat", proc_dir_, pgid));
  if (!text) return base::Wrap(text.error(), "read the start time of the process group");
  const std::optional<ProcIdentity> id = ParseProcIdentity(*text);
  if (!id) return base::Internal(fmt::format("unreadable stat of process {}", pgid));
  base::MutexLock lock(mu_);
  groups_.push_back({pgid, id->start, std::move(tag)});
  return Save();
}

void GroupLedger::Remove(pid_t pgid) {
  if (path_.empty()) return;
  base::MutexLock lock(mu_);
  const size_t before = groups_.size();
  std::erase_if(groups_, [&](const Group& g) { return g.pgid == pgid; });
  if (groups_.size() != before) base::DropError("process group ledger", Save());
}

base::Status GroupLedger::Save() const {
  base::Json list = base::Json::array();
  for (const Group& g : groups_) {
    base::Json entry{{"pgid", g.pgid}, {"start", g.start}};
    if (!g.tag.empty()) entry["tag"] = g.tag;
    list.push_back(std::move(entry));
  }
  const base::Json doc{{"boot_id", BootID()}, {"groups", std::move(list)}};
  if (base::Status st = base::WriteFileAtomic(path_, doc.dump() + "\n", 0600); !st) {
    return base::Wrap(st.error(), "record process groups");
  }
  return {};
}

}  // namespace vt::process
