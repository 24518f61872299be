// Backup throughput: one full backup (SQL dump of the store, the mail tree, gzip, checksum) of
// a database with many telemetry rows and a large mail tree, beside the shell tools doing the
// same work one after the other: `sqlite3 DB .dump | gzip` and `tar czf` of the mail tree. The
// figure is bytes of input (database file plus mail files) per second; the target is at least
// 0.8 of the tools' combined throughput. All data lives in one temporary directory, removed at
// the end.
#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "backup/manager.h"
#include "base/log.h"
#include "store/store.h"
#include "store/telemetry.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  int64_t rows = 1'000'000;
  // Counted in units of 1024 * 1024 bytes, while the report prints units of 1e6: the default 500
  // gives 5120 files and shows as 524.3 MB.
  int64_t mail_mb = 500;
  std::string dir;
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

int64_t TreeBytes(const fs::path& root) {
  int64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) total += static_cast<int64_t>(e.file_size());
  }
  return total;
}

// Mail-like text: words from a small vocabulary, so it compresses about as real mail does.
void MakeMail(const fs::path& root, int64_t megabytes) {
  static const std::vector<std::string> words = {
      "the", "meeting", "invoice", "attached", "please", "regards", "server", "deploy",
      "tomorrow", "project", "update", "thanks", "customer", "order", "shipping", "hello",
      "report", "quarter", "budget", "review", "schedule", "support", "ticket", "urgent"};
  // The fixed seed makes a given size yield the same tree on every run, so the figures of two runs
  // compare the same input.
  std::mt19937 rng(42);
  const int64_t file_size = 100 * 1024;
  // Whole files only: 1 MB gives 1048576 / 102400 = 10 files, or 1024000 bytes, and the rest is
  // dropped.
  const int64_t files = megabytes * 1024 * 1024 / file_size;
  for (int64_t i = 0; i < files; ++i) {
    // Files are dealt out in turn over at most 50 mailboxes, so message 51 lands in user1. Only
    // the first round creates directories; later calls find them there.
    const fs::path box = root / "example.com" / fmt::format("user{}", i % 50) / "Maildir" / "cur";
    fs::create_directories(box);
    std::string body = fmt::format("From: a@example.com\nSubject: message {}\n\n", i);
    while (static_cast<int64_t>(body.size()) < file_size) {
      body += words[rng() % words.size()];
      body += (rng() % 12 == 0) ? '\n' : ' ';
      // A raw random number after about one word in 97 breaks up the repeating vocabulary, which
      // gzip would otherwise shrink further.
      if (rng() % 97 == 0) body += fmt::format("{} ", rng());
    }
    // The last word may run past the limit; cutting it makes every file exactly 102400 bytes.
    body.resize(file_size);
    std::ofstream(box / fmt::format("{}.msg", i), std::ios::binary) << body;
  }
}

int Run(const Options& opt) {
  const fs::path dir = opt.dir;
  const fs::path db_path = dir / "data" / "vantrell.db";
  const fs::path mail = dir / "mail";
  vt::base::SetLogSink([](vt::base::LogStream, std::string_view) {});
  auto store = vt::store::Store::Open(db_path.string());
  if (!store) {
    std::fprintf(stderr, "open store: %s\n", store.error().message().c_str());
    return 1;
  }
  std::printf("preparing %lld telemetry rows and %lld MB of mail in %s\n",
              static_cast<long long>(opt.rows), static_cast<long long>(opt.mail_mb),
              dir.c_str());
  std::fflush(stdout);
  const vt::base::Time t0 = vt::base::Time::FromUnix(1'800'000'000);
  // The inner loop advances done, so a batch ends at 5000 samples or at the row total: 12000 rows
  // go in as 5000, 5000 and 2000. Zero rows skip the loop.
  for (int64_t done = 0; done < opt.rows;) {
    std::vector<vt::store::TelemetrySample> batch;
    for (int i = 0; i < 5000 && done < opt.rows; ++i, ++done) {
      batch.push_back({.timestamp = t0 + std::chrono::seconds(done),
                       .name = done % 2 ? "vantrell_cpu_percent" : "vantrell_memory_bytes",
                       .labels = {{"host", "node-1"}},
                       .value = static_cast<double>(done % 1000) / 7.0});
    }
    if (auto st = vt::store::RecordTelemetrySamples(**store, batch); !st) {
      std::fprintf(stderr, "insert: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  (void)(*store)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  MakeMail(mail, opt.mail_mb);
  // Read after the checkpoint, which moves committed rows from the write-ahead log into the main
  // file; before it, rows still in the log would be missing from the count.
  const int64_t db_bytes = static_cast<int64_t>(fs::file_size(db_path));
  const int64_t mail_bytes = TreeBytes(mail);
  const double input = static_cast<double>(db_bytes + mail_bytes);
  std::printf("input: database %.1f MB, mail %.1f MB\n", db_bytes / 1e6, mail_bytes / 1e6);

  // The tools, one after the other, reading the same (cached) files.
  auto shell = [](const std::string& cmd) {
    const auto start = Clock::now();
    const int rc = std::system(cmd.c_str());
    if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
    return Seconds(start);
  };
  // Warm the page cache for both sides alike.
  shell(fmt::format("cat '{}' > /dev/null && tar cf - -C '{}' . > /dev/null", db_path.string(),
                    mail.string()));
  const double t_dump = shell(fmt::format("sqlite3 '{}' .dump | gzip > '{}'", db_path.string(),
                                          (dir / "tool-dump.sql.gz").string()));
  const double t_tar = shell(fmt::format("tar czf '{}' -C '{}' mail", (dir / "tool-mail.tar.gz").string(),
                                         dir.string()));
  // The tools run in sequence, so their times add up. Both throughputs divide the same input, so
  // the final ratio is simply (t_dump + t_tar) / t_ours: 8 s and 12 s against 25 s give 0.80.
  const double tools = input / (t_dump + t_tar);

  // The backups go under data, outside the mail tree named in data_dirs, so the backup does not
  // read its own output.
  vt::backup::Config cfg{.backup_dir = (dir / "data" / "backups").string(),
                         .db_path = db_path.string(),
                         .data_dirs = {mail.string()}};
  auto manager = vt::backup::Manager::New(cfg, **store, vt::base::RealClock::Get());
  if (!manager) {
    std::fprintf(stderr, "manager: %s\n", manager.error().message().c_str());
    return 1;
  }
  const auto start = Clock::now();
  auto info = (*manager)->CreateFull();
  const double t_ours = Seconds(start);
  if (!info) {
    std::fprintf(stderr, "backup: %s\n", info.error().message().c_str());
    return 1;
  }
  const double ours = input / t_ours;
  const int64_t tool_out = static_cast<int64_t>(fs::file_size(dir / "tool-dump.sql.gz") +
                                                fs::file_size(dir / "tool-mail.tar.gz"));
  std::printf("%-34s %8.2f s\n", "sqlite3 .dump | gzip", t_dump);
  std::printf("%-34s %8.2f s\n", "tar czf mail", t_tar);
  std::printf("%-34s %8.1f MB/s  (output %.1f MB)\n", "tools combined", tools / 1e6, tool_out / 1e6);
  std::printf("%-34s %8.2f s  %8.1f MB/s  (output %.1f MB)\n", "backup (dump, tar, gzip, sha256)",
              t_ours, ours / 1e6, info->size / 1e6);
  // A missed target changes only the printed word: the exit code stays 0, and 1 is for a store,
  // insert, manager or backup error.
  std::printf("ratio %.2f (target 0.80): %s\n", ours / tools, ours / tools >= 0.8 ? "met" : "missed");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and advances i past it, so the loop does not read the value as
    // a flag. With none left it returns an empty string, which atoll turns into 0.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--rows") {
      opt.rows = std::atoll(value().c_str());
    } else if (a == "--mail-mb") {
      opt.mail_mb = std::atoll(value().c_str());
    } else {
      std::printf("usage: %s [--rows N (1000000)] [--mail-mb N (500)]\n", argv[0]);
      return a == "--help" ? 0 : 2;
    }
  }
  char tmpl[] = "/tmp/vt-backup-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  opt.dir = tmpl;
  const int rc = Run(opt);
  std::error_code ec;
  // Run has returned, so its store and manager are already destroyed when the tree goes. The
  // error_code form reports a failed removal without throwing, and the exit code stays Run's
  // result.
  fs::remove_all(opt.dir, ec);
  return rc;
}
