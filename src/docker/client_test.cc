#include "docker/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "docker/engine.h"
#include "testing/assert_ok.h"
#include "testing/canned_engine.h"
#include "testing/temp_dir.h"

namespace vt::docker {
namespace {

using testing::CannedEngine;

std::unique_ptr<Client> ClientOf(const CannedEngine& engine) {
  auto c = NewClient({.socket_path = engine.path()});
  EXPECT_OK(c);
  return std::move(c).value();
}

// Numbers the engine sends are converted only when they are integers that fit: anything else
// makes the reply malformed, where a plain conversion of 1e300 would be undefined behaviour.
TEST(ClientNumbersTest, OutOfRangeOrFractionalNumbersAreAMalformedReply) {
  struct Case {
    std::string name;
    std::string images;  // the image list reply
    bool ok;
  } cases[] = {
      {"integers", R"([{"Id":"i","Size":1024,"Created":1700000000}])", true},
      {"integral float", R"([{"Id":"i","Size":2048.0,"Created":1.7e9}])", true},
      {"no numbers", R"([{"Id":"i"}])", true},
      {"huge float", R"([{"Id":"i","Size":1e300}])", false},
      {"negative huge", R"([{"Id":"i","Size":-1e300}])", false},
      {"just past int64", R"([{"Id":"i","Size":9223372036854775808.0}])", false},
      {"unsigned past int64", R"([{"Id":"i","Size":18446744073709551615}])", false},
      {"fraction", R"([{"Id":"i","Created":1.5}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedEngine engine(c.images);
    auto list = ClientOf(engine)->ListImages(Ctx::Timeout(std::chrono::seconds(20)));
    if (c.ok) {
      ASSERT_OK(list);
      ASSERT_EQ(list->size(), 1u);
    } else {
      ASSERT_FALSE(list.has_value());
      EXPECT_TRUE(list.error().message().starts_with("decode image list: member "))
          << list.error().message();
    }
  }

  const struct {
    std::string name;
    std::string containers;
    bool ok;
  } ports[] = {
      {"port in range", R"([{"Id":"c","Ports":[{"PrivatePort":80,"PublicPort":65535}]}])", true},
      {"port 65536", R"([{"Id":"c","Ports":[{"PrivatePort":65536}]}])", false},
      {"port 1e300", R"([{"Id":"c","Ports":[{"PublicPort":1e300}]}])", false},
      {"negative port", R"([{"Id":"c","Ports":[{"PublicPort":-1}]}])", false},
  };
  for (const auto& c : ports) {
    SCOPED_TRACE(c.name);
    CannedEngine engine(c.containers);
    auto list = ClientOf(engine)->ListContainers(Ctx::Timeout(std::chrono::seconds(20)));
    EXPECT_EQ(list.has_value(), c.ok) << (list ? "" : list.error().message());
  }

  CannedEngine stats(R"({"memory_stats":{"usage":1e300,"limit":1},"cpu_stats":{}})");
  CPUSample cpu;
  auto sample =
      ClientOf(stats)->ContainerStatsSample(Ctx::Timeout(std::chrono::seconds(20)), "c", &cpu);
  ASSERT_FALSE(sample.has_value());
  EXPECT_TRUE(sample.error().message().starts_with("decode stats: member usage"))
      << sample.error().message();
}

// An engine that accepts and never answers: a call under the caller's deadline ends by it,
// and one whose caller went away ends soon after.
TEST(ClientDeadlineTest, SilentEngineCallsEnd) {
  CannedEngine silent("");
  auto client = ClientOf(silent);
  auto began = std::chrono::steady_clock::now();
  auto st = client->Ping(Ctx::Timeout(std::chrono::milliseconds(300)));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(base::ErrorReason::kTimeout)) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));

  // The caller goes away once the call has started waiting (its second look).
  std::atomic<int> looks{0};
  began = std::chrono::steady_clock::now();
  st = client->Ping(Ctx::Background().WithCancel([&] { return ++looks > 1; }));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

// The caller's failures are the engine's refusals and texts that call the request invalid; the
// node's own checks, whatever their code, and the engine's other failures are not.
TEST(ClientErrorsTest, OnlyTheEnginesRefusalsAndInvalidRequestsAreTheCallers) {
  struct Case {
    std::string name;
    base::Error err;
    bool callers;
  } cases[] = {
      {"engine 404", DaemonError(404, R"({"message":"No such container: c"})"), true},
      {"engine 409", DaemonError(409, R"({"message":"name in use"})"), true},
      {"engine 500", DaemonError(500, R"({"message":"driver failed"})"), false},
      {"engine 500 invalid", DaemonError(500, R"({"message":"invalid reference format"})"), true},
      {"own check", base::InvalidArgument("memory limit too large"), false},
      {"own check naming the engine's words",
       base::NotFound("mount source says Error response from daemon"), false},
      {"bad parameter", base::Internal("bad parameter: port"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsClientError(c.err), c.callers) << c.err.message();
  }
}

// What the daemon or its absence says reaches the caller in the daemon's words, for whole
// calls and streams alike.
TEST(ClientErrorsTest, DaemonAnswersAndAbsenceKeepTheirTexts) {
  constexpr std::string_view kSays = "Error response from daemon: No such container: c";
  struct Case {
    std::string name;
    int status;
    bool stream;  // a container's log, else a volume create
    base::ErrorCode code;
  } cases[] = {
      {"stream refused", 404, true, base::ErrorCode::kNotFound},
      {"call refused", 409, false, base::ErrorCode::kAlreadyExists},
      {"call failed", 500, false, base::ErrorCode::kInternal},
  };
  const auto failure = [](Client& client, bool stream) -> std::optional<base::Error> {
    const Ctx ctx = Ctx::Timeout(std::chrono::seconds(20));
    if (stream) {
      auto logs = client.ContainerLogs(ctx, "c", base::Time(), true, false);
      if (logs) return std::nullopt;
      return logs.error();
    }
    auto st = client.CreateVolume(ctx, "v", "local");
    if (st) return std::nullopt;
    return st.error();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedEngine engine(R"({"message":"No such container: c"})", c.status);
    const auto err = failure(*ClientOf(engine), c.stream);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), kSays);
    EXPECT_TRUE(err->Is(c.code)) << err->message();
  }

  testing::TempDir dir;
  const std::string gone = dir.Join("none.sock");
  auto client = NewClient({.socket_path = gone});
  ASSERT_TRUE(client.has_value());
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "call");
    const auto err = failure(**client, stream);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), "Cannot connect to the Docker daemon at unix://" + gone +
                                  ". Is the docker daemon running?");
  }
}

}  // namespace
}  // namespace vt::docker
