// Store commit benchmark: what a durable commit costs the node. Three workloads run on real
// database files, each once with the write-ahead log synced on every commit (synchronous=FULL,
// as the node runs) and once without (synchronous=NORMAL, synced only at checkpoints):
//
//   mutations   single-row commits as the API makes them (create, update, delete a domain)
//   smtp        a message to one local and one remote recipient: the staged queue rows, the
//               Maildir copy (file and directory synced) and the release, as submission does
//   telemetry   one collection pass: 40 samples in one transaction
//
// The two modes run side by side in one process on two files in the same directory, rounds
// interleaved (the mode that goes first alternates), and the machine's load is printed with
// every round. The figures are medians over the rounds.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/time.h"
#include "maildir/maildir.h"
#include "outbound/queue.h"
#include "store/domains.h"
#include "store/store.h"
#include "store/telemetry.h"
#include "store/value.h"

namespace vt {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string dir;
  int rounds = 5;
  int mutations = 300;  // per round and mode
  int messages = 100;
  int passes = 100;
};

struct Mode {
  const char* name;  // the PRAGMA's value
  std::string dir;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<maildir::Maildir> mail;
  std::vector<double> mutations, messages, pass_ms;  // per round
  int64_t made = 0;                                  // names handed out so far
};

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename R>
bool Check(const R& st, const char* step) {
  if (st) return true;
  std::fprintf(stderr, "%s: %s\n", step, st.error().message().c_str());
  return false;
}

// The connection of this thread runs the mode's setting; it is read back, since a benchmark
// that measured the wrong setting would say nothing.
bool SetMode(Mode& m) {
  if (!Check(m.db->Exec(std::string("PRAGMA synchronous=") + m.name, {}), "set synchronous")) {
    return false;
  }
  auto v = m.db->QueryInt("PRAGMA synchronous");
  const int64_t want = std::strcmp(m.name, "FULL") == 0 ? 2 : 1;
  if (!v || *v != want) {
    std::fprintf(stderr, "synchronous is not %s on this connection\n", m.name);
    return false;
  }
  return true;
}

bool RunMutations(Mode& m, int n) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; i += 3) {
    const std::string id = "d" + std::to_string(m.made++);
    store::Domain d{.id = id,
                    .name = id + ".example",
                    .type = "mail",
                    .status = "active",
                    .created_at = base::Time::FromUnix(1'800'000'000)};
    if (!Check(store::CreateDomain(*m.db, d), "create domain")) return false;
    if (!Check(m.db->Exec("UPDATE domains SET status = 'paused' WHERE id = ?", {id}),
               "update domain")) {
      return false;
    }
    if (!Check(store::DeleteDomain(*m.db, id), "delete domain")) return false;
  }
  m.mutations.push_back((n / 3 * 3) / Seconds(Clock::now() - t0));
  return true;
}

bool RunMessages(Mode& m, int n) {
  outbound::Queue queue(*m.db);
  const std::string message(4096, 'x');
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::vector<std::string> remote{"someone@remote.example"};
    const std::vector<std::string> local{"box@local.example"};
    auto st = queue.EnqueueWithLocal(
        "From: a@local.example\r\nSubject: bench\r\n\r\n" + message, "a@local.example", remote,
        local, "", "", [&](size_t) -> base::Status {
          auto made = m.mail->Deliver("local.example", "box", message, 0);
          if (!made) return made.error();
          return base::Ok();
        });
    if (!Check(st, "enqueue")) return false;
  }
  m.messages.push_back(n / Seconds(Clock::now() - t0));
  return true;
}

bool RunTelemetry(Mode& m, int passes) {
  Clock::duration spent{};
  for (int p = 0; p < passes; ++p) {
    std::vector<store::TelemetrySample> batch;
    for (int k = 0; k < 40; ++k) {
      store::TelemetrySample s;
      s.timestamp = base::Time::FromUnix(1'800'000'000 + m.made++);
      s.name = "figure_" + std::to_string(k);
      s.value = k;
      batch.push_back(std::move(s));
    }
    const auto t0 = Clock::now();
    if (!Check(store::RecordTelemetrySamples(*m.db, batch), "telemetry")) return false;
    spent += Clock::now() - t0;
  }
  m.pass_ms.push_back(Seconds(spent) * 1000 / passes);
  return true;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || i + 1 >= argc) return false;
    const std::string v = argv[++i];
    const int n = std::atoi(v.c_str());
    if (arg == "--dir") {
      o->dir = v;
    } else if (n <= 0) {
      return false;
    } else if (arg == "--rounds") {
      o->rounds = n;
    } else if (arg == "--mutations") {
      o->mutations = n;
    } else if (arg == "--messages") {
      o->messages = n;
    } else if (arg == "--passes") {
      o->passes = n;
    } else {
      return false;
    }
  }
  return !o->dir.empty();
}

int Main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: vt_store_commit_bench --dir DIR [--rounds N] [--mutations N]\n"
                 "         [--messages N] [--passes N]\n");
    return 2;
  }
  Mode modes[2] = {{.name = "NORMAL"}, {.name = "FULL"}};
  for (Mode& m : modes) {
    m.dir = o.dir + "/" + m.name;
    std::filesystem::create_directories(m.dir + "/mail");
    auto opened = store::Store::Open(m.dir + "/bench.db");
    if (!opened) {
      std::fprintf(stderr, "open store: %s\n", opened.error().message().c_str());
      return 1;
    }
    m.db = std::move(opened).value();
    m.mail = std::make_unique<maildir::Maildir>(m.dir + "/mail");
    if (!Check(m.mail->Init("local.example", "box"), "init mailbox")) return 1;
  }
  std::printf("store commit cost in %s: %d rounds of %d mutations, %d messages, %d passes\n",
              o.dir.c_str(), o.rounds, o.mutations, o.messages, o.passes);
  for (int r = 0; r < o.rounds; ++r) {
    std::printf("round %d: load %s\n", r + 1, LoadAverage().c_str());
    for (int k = 0; k < 2; ++k) {
      Mode& m = modes[(r + k) % 2];
      if (!SetMode(m) || !RunMutations(m, o.mutations) || !RunMessages(m, o.messages) ||
          !RunTelemetry(m, o.passes) || !SetMode(m)) {
        return 1;
      }
      std::printf("  %-6s  %8.0f mutations/s  %7.0f messages/s  %7.2f ms/telemetry pass\n", m.name,
                  m.mutations.back(), m.messages.back(), m.pass_ms.back());
    }
  }
  std::printf("load at the end: %s\n", LoadAverage().c_str());
  std::printf("medians:\n");
  for (const Mode& m : modes) {
    std::printf("  %-6s  %8.0f mutations/s  %7.0f messages/s  %7.2f ms/telemetry pass\n", m.name,
                Median(m.mutations), Median(m.messages), Median(m.pass_ms));
  }
  std::printf("FULL/NORMAL: mutations %.2f, messages %.2f, telemetry pass time %.2f\n",
              Median(modes[1].mutations) / Median(modes[0].mutations),
              Median(modes[1].messages) / Median(modes[0].messages),
              Median(modes[1].pass_ms) / Median(modes[0].pass_ms));
  return 0;
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) { return vt::Main(argc, argv); }
