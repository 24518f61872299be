// Whole FTP control sessions as a client sends them, over a socket pair, against a server whose
// home lies in a temporary directory (on /dev/shm when it can). An input whose first byte is odd
// first protects the connection (AUTH TLS and a TLS handshake run here) and logs in as the FTP
// user "alice", so most of the input runs logged in; every PASV or PORT line becomes a PORT to a
// data listener of this harness, which sends a few bytes to whatever connects and keeps what it
// receives (no data connection ever goes anywhere else). The user's root is laid out afresh
// for every input: a file, a directory, and links that point out of the root. Properties: the
// server writes only well-formed replies (lines ended by CR LF, each a three-digit code from
// 1xx to 5xx, multi-line replies closed by their code), and nothing outside the root is read,
// changed or created.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "auth/service.h"
#include "base/strings.h"
#include "crypto/bcrypt.h"
#include "ftp/server.h"
#include "ftp/session.h"
#include "gateway/cert_x509.h"
#include "store/ftp.h"
#include "store/users.h"
#include "support.h"
#include "testing/fake_clock.h"

namespace {

using namespace vt;
namespace fs = std::filesystem;

constexpr std::string_view kSecret = "OUTSIDE-SECRET-7f3a";

// Under TMPDIR when it is set (fuzz/run.sh points it at a directory on /dev/shm that it removes
// afterwards), else on /dev/shm when it can.
std::string MakeBase() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = tmp != nullptr && *tmp != '\0'    ? std::string(tmp)
                     : ::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm")
                                                       : std::string("/tmp");
  tmpl += "/vt-fuzz-ftp.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) fuzz::Fail("mkdtemp", tmpl);
  return tmpl;
}

// Accepts the data connections that the server opens on PORT: sends a few bytes (an upload's
// contents), ends its side and keeps what the server sends until it closes.
class DataPeer {
 public:
  DataPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      fuzz::Fail("data listener", "");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { Accept(); }).detach();
  }
  // "PORT 127,0,0,1,p1,p2"
  std::string PortLine() const {
    return "PORT 127,0,0,1," + std::to_string(port_ >> 8) + "," + std::to_string(port_ & 0xff);
  }
  std::string TakeReceived() {
    std::lock_guard lock(mu_);
    return std::exchange(received_, {});
  }

 private:
  void Accept() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      static constexpr std::string_view kUpload = "uploaded bytes\r\n";
      (void)::send(c, kUpload.data(), kUpload.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      char buf[8192];
      for (;;) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        if (received_.size() < (1 << 20)) received_.append(buf, n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string received_;  // Guarded by mu_.
};

struct Node {
  Node() : base(MakeBase()) {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(base + "/outside");
    std::ofstream(base + "/outside/secret") << kSecret;
    auto key = gateway::internal::GenerateP256Key();
    auto serial = gateway::internal::RandomSerial([](unsigned char* out, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i + 1);
      return base::Ok();
    });
    if (!key || !serial) fuzz::Fail("key", "");
    auto cert =
        gateway::internal::CreateCACertificate(key->get(), "ftp.fuzz", clock.Now(), *serial);
    auto key_pem = gateway::internal::EncodeECPrivateKey(key->get());
    if (!cert || !key_pem) fuzz::Fail("certificate", "");
    std::ofstream(base + "/cert.pem") << gateway::internal::EncodePem(
        "CERTIFICATE", gateway::internal::CertificateDER(cert->get()));
    std::ofstream(base + "/key.pem") << *key_pem;
    auto opened = store::Store::Open(base + "/db/vt.db", {.clock = &clock});
    if (!opened) fuzz::Fail("store", opened.error().message());
    db = std::move(*opened);
    store::User user;
    user.id = "u1";
    user.username = "alice";
    user.password_hash = *crypto::HashPasswordWithCost("secret pass", 4);
    user.role = "user";
    if (!store::CreateUser(*db, user)) fuzz::Fail("user", "");
    if (!store::CreateFTPUser(*db, {.user_id = "u1", .home_dir = base + "/home/alice"})) {
      fuzz::Fail("ftp user", "");
    }
    auth = std::make_unique<auth::Service>(*db, clock);
    ftp::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.home_dir = base + "/home";
    o.cert_file = base + "/cert.pem";
    o.key_file = base + "/key.pem";
    o.max_upload_bytes = 1 << 16;
    server = std::make_unique<ftp::Server>(o, *db, ftp::LoginServices{*auth});
    client_tls = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client_tls, SSL_VERIFY_NONE, nullptr);
    // The store's clock, which the sessions wait on, runs fast: ten seconds every millisecond,
    // so that a transfer without a data connection gives up at once and every input finds the
    // login limit's window passed.
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock.Advance(std::chrono::seconds(10));
      }
    }).detach();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Get().base, ec);
    });
  }
  static Node& Get();

  // The user's root as every input finds it.
  void LayOut() const {
    const std::string root = base + "/home/alice";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root + "/sub");
    std::ofstream(root + "/index.html") << "hello\n";
    std::ofstream(root + "/sub/a.txt") << "a\n";
    fs::create_symlink("../../outside", root + "/escape");
    fs::create_symlink("../../outside/secret", root + "/secret");
    fs::create_symlink("../../outside/new", root + "/dangling");
    fs::create_symlink("/", root + "/top");
  }

  // Nothing outside the home has changed: the base holds what it was given, and the directory
  // outside the root holds its one file, unchanged.
  void CheckOutside(std::string_view input) const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(base)) names.insert(e.path().filename().string());
    if (names != std::set<std::string>{"cert.pem", "db", "home", "key.pem", "outside"}) {
      fuzz::Fail("something was made next to the home", input);
    }
    names.clear();
    for (const auto& e : fs::directory_iterator(base + "/home")) {
      names.insert(e.path().filename().string());
    }
    if (names != std::set<std::string>{"alice"})
      fuzz::Fail("something was made in the home", input);
    names.clear();
    for (const auto& e : fs::directory_iterator(base + "/outside")) {
      names.insert(e.path().filename().string());
    }
    std::ifstream in(base + "/outside/secret");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (names != std::set<std::string>{"secret"} || text != kSecret) {
      fuzz::Fail("the directory outside the root was changed", input);
    }
  }

  const std::string base;
  testing::FakeClock clock;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<auth::Service> auth;
  std::unique_ptr<ftp::Server> server;
  SSL_CTX* client_tls = nullptr;
  DataPeer data;
};

Node& Node::Get() {
  static Node* node = new Node();
  return *node;
}

// The input's lines with every PASV and PORT command turned into a PORT to the data peer.
std::string Rewrite(std::string_view input, const std::string& port_line) {
  std::string out;
  for (std::string_view line : fuzz::SplitParts(input, '\n')) {
    const std::string_view text = base::TrimSpace(line);
    const std::string verb = base::AsciiUpper(text.substr(0, text.find(' ')));
    if (verb == "PASV" || verb == "PORT") {
      out += port_line + "\r";
    } else {
      out.append(line);
    }
    out += '\n';
  }
  out.pop_back();
  return out;
}

// Reads plain lines from `fd` until one begins with `code` and a blank; false at the end of the
// stream. What was read goes to *log.
bool AwaitReply(int fd, std::string_view code, std::string* log) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    log->push_back(c);
    line.push_back(c);
    if (c != '\n') continue;
    if (line.size() > 4 && line.starts_with(code) && line[3] == ' ') return true;
    line.clear();
  }
  return false;
}

// The client side of a protected session: AUTH TLS, the handshake, then `input` and the end of
// the TLS stream; gives everything the server wrote, in plain text.
std::string ExchangeTLS(int fd, std::string_view input) {
  Node& node = Node::Get();
  std::string log;
  static constexpr std::string_view kAuth = "AUTH TLS\r\n";
  if (!AwaitReply(fd, "220", &log)) fuzz::Fail("no greeting", log);
  (void)::send(fd, kAuth.data(), kAuth.size(), MSG_NOSIGNAL);
  if (!AwaitReply(fd, "234", &log)) fuzz::Fail("AUTH TLS refused", log);
  SSL* ssl = SSL_new(node.client_tls);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) fuzz::Fail("the TLS handshake failed", log);
  std::string_view rest = input;
  while (!rest.empty()) {
    const int n = SSL_write(ssl, rest.data(), static_cast<int>(rest.size()));
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The end of the TLS stream, then of the socket's: a transfer that waits for a data
  // connection gives up once the client has gone.
  SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    if (log.size() < (1 << 20)) log.append(buf, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  ::close(fd);
  return log;
}

// Every line ends in CR LF and is a reply line: "ddd text" or "ddd-text", with the lines between
// "ddd-" and "ddd " of a multi-line reply free.
void CheckReplies(std::string_view out, std::string_view input) {
  int open = 0;  // the code of a multi-line reply under way
  while (!out.empty()) {
    const size_t eol = out.find("\r\n");
    if (eol == std::string_view::npos) fuzz::Fail("a reply line without CR LF", out);
    const std::string_view line = out.substr(0, eol);
    out.remove_prefix(eol + 2);
    // TYPE echoes its argument as it came, so a CR may stand inside a line; a LF may not.
    if (line.find('\n') != std::string_view::npos) {
      fuzz::Fail("a line feed inside a reply line", input);
    }
    const bool coded = line.size() >= 4 && line[0] >= '1' && line[0] <= '5' && line[1] >= '0' &&
                       line[1] <= '9' && line[2] >= '0' && line[2] <= '9' &&
                       (line[3] == ' ' || line[3] == '-');
    const int code = coded ? std::atoi(std::string(line.substr(0, 3)).c_str()) : 0;
    if (open != 0) {
      if (code == open && line[3] == ' ') open = 0;
      continue;
    }
    if (!coded) fuzz::Fail("a reply line without a code", line);
    if (line[3] == '-') open = code;
  }
  if (open != 0) fuzz::Fail("a multi-line reply left open", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Node& node = Node::Get();
  if (size == 0 || size > 16384) return 0;
  node.LayOut();
  const bool login = data[0] & 1;
  std::string input = Rewrite(fuzz::Text(data + 1, size - 1), node.data.PortLine());
  if (login) input = "USER alice\r\nPASS secret pass\r\n" + input;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Fail("socketpair", "");
  for (int fd : fds) {
    const int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  std::string out;
  std::thread client([&, fd = fds[1]] {
    out = login ? ExchangeTLS(fd, input) : fuzz::Exchange(fd, input, 1 << 20);
  });
  {
    net::Conn conn(fds[0], "127.0.0.1:21", "127.0.0.1:40000");
    ftp::Session(*node.server, conn).Run();
  }
  client.join();
  CheckReplies(out, input);
  if (node.data.TakeReceived().find(kSecret) != std::string::npos) {
    fuzz::Fail("a transfer sent a file from outside the root", input);
  }
  node.CheckOutside(input);
  return 0;
}
