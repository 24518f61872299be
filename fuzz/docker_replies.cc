// Replies of the Docker engine to the client, over a unix socket. The input's first line is the
// status code, the rest the body every request is answered with; the client's listing,
// inspection, statistics, network and stream calls read it. The log frames of a container's
// output are taken apart from the same body, in pieces of varying size.
#include "docker/client.h"
#include "docker/logframes.h"
#include "support.h"
#include "testing/temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  static testing::TempDir* dir = new testing::TempDir();
  static fuzz::ReplyServer* engine = new fuzz::ReplyServer(dir->Join("docker.sock"));
  static auto client = docker::NewClient({.socket_path = dir->Join("docker.sock")});
  if (!client) fuzz::Fail("new client", client.error().message());
  const std::string_view text = fuzz::Text(data, size);
  const size_t lf = text.find('\n');
  int status = std::atoi(std::string(text.substr(0, lf)).c_str());
  if (status < 200 || status > 599) status = 200;
  const std::string body(lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1));
  engine->SetReply(status, "application/json", body);

  // The demuxer's output may not depend on how the bytes arrive: fed in pieces of varying size
  // it gives what it gives fed all at once.
  std::string whole;
  docker::LogDemuxer at_once;
  at_once.Feed(body, whole);
  std::string pieces;
  docker::LogDemuxer piecewise;
  for (size_t at = 0; at < body.size();) {
    const size_t n = std::min(body.size() - at, size_t{1} + (at * 13 + size) % 23);
    piecewise.Feed(std::string_view(body).substr(at, n), pieces);
    at += n;
  }
  if (pieces != whole) fuzz::Fail("log frames fed in pieces read otherwise", body);
  if (whole.size() > body.size()) fuzz::Fail("log frames yield more than they hold", body);

  auto& c = **client;
  const auto ctx = docker::Ctx::Timeout(std::chrono::seconds(10));
  (void)c.Ping(ctx);
  (void)c.ListContainers(ctx);
  (void)c.InspectContainer(ctx, "c1");
  docker::CPUSample cpu;
  (void)c.ContainerStatsSample(ctx, "c1", &cpu);
  (void)c.ListImages(ctx);
  (void)c.ListVolumes(ctx);
  (void)c.ListNetworks(ctx);
  (void)c.CreateNetwork(ctx, "vantrell", "bridge");
  (void)c.ImagePull(ctx, "busybox:latest");
  for (int which = 0; which < 2; ++which) {
    auto stream = which == 0 ? c.ContainerLogs(ctx, "c1", base::Time(), false, false)
                             : c.ImagePullStream(ctx, "busybox");
    if (!stream) continue;
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
      auto n = (*stream)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    (*stream)->Close();
  }
  return 0;
}
