// The small pure pieces of the Docker layer: log frames, the allow-list, the CPU percentage.
#include <gtest/gtest.h>

#include "docker/client.h"
#include "docker/logframes.h"
#include "docker/registry.h"
#include "testing/assert_ok.h"

namespace vt::docker {
namespace {

// Builds one log frame: the kind byte, three zero bytes, the payload size as four bytes with the
// highest first, then the payload. A size of 70000 (0x11170) is written as 00 01 11 70.
std::string Frame(char kind, std::string_view payload) {
  std::string h(8, '\0');
  h[0] = kind;
  h[4] = static_cast<char>((payload.size() >> 24) & 0xff);
  h[5] = static_cast<char>((payload.size() >> 16) & 0xff);
  h[6] = static_cast<char>((payload.size() >> 8) & 0xff);
  h[7] = static_cast<char>(payload.size() & 0xff);
  return h + std::string(payload);
}

TEST(LogDemuxer, PayloadsInOrderWhateverThePieces) {
  // Longer than 65535 bytes, so the size needs more than its two low bytes.
  const std::string big(70000, 'x');
  const std::string stream = Frame(1, "out line\n") + Frame(2, "err line\n") + Frame(1, big);
  // Pieces of 1 and 3 bytes split the 8-byte header, 8 ends the first piece exactly after it, 9
  // adds one payload byte, and the last size feeds everything at once.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{9}, stream.size()}) {
    SCOPED_TRACE(piece);
    LogDemuxer d;
    std::string out;
    for (size_t i = 0; i < stream.size(); i += piece) {
      d.Feed(std::string_view(stream).substr(i, piece), out);
    }
    EXPECT_EQ(out, "out line\nerr line\n" + big);
  }
}

TEST(LogDemuxer, UnframedStreamPassesWhole) {
  LogDemuxer d;
  std::string out;
  d.Feed("hello\n", out);
  // The second piece looks like the start of a header, yet it must pass through because the stream
  // already began unframed. The explicit length keeps the zero bytes: 6 + 4 = 10 expected.
  d.Feed(std::string("\x01\0\0\0", 4), out);
  EXPECT_EQ(out, std::string("hello\n\x01\0\0\0", 10));
}

// A first path part counts as a registry here when it has a dot or a port, so "localhost/app"
// falls to the default. Matching is case-sensitive, and bare hex IDs are refused.
TEST(Registry, ParseAndValidate) {
  RegistryValidator v({"docker.io", "localhost:5000"}, "docker.io");
  struct Case {
    const char* ref;
    const char* registry;
    const char* error;  // "" accepted
  } cases[] = {
      {"nginx", "docker.io", ""},
      {"nginx:alpine", "docker.io", ""},
      {"library/nginx@sha256:abc", "docker.io", ""},
      {"localhost:5000/app:1", "localhost:5000", ""},
      {"localhost:5000/app", "localhost:5000", ""},
      {"localhost/app", "docker.io", ""},
      {"ghcr.io/x/y:1", "ghcr.io", "registry \"ghcr.io\" is not in the allowed whitelist"},
      {"LOCALHOST:5000/app", "LOCALHOST:5000",
       "registry \"LOCALHOST:5000\" is not in the allowed whitelist"},
      {"", "docker.io", "image name cannot be empty"},
      {"sha256:0123456789ab", "docker.io",
       "image \"sha256:0123456789ab\" is given by ID; name it by repository and tag"},
      {"0123456789abcdef", "docker.io",
       "image \"0123456789abcdef\" is given by ID; name it by repository and tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    // The empty reference is checked through ValidateImage alone.
    if (*c.ref != '\0') {
      EXPECT_EQ(v.ParseRegistry(c.ref), c.registry);
    }
    auto st = v.ValidateImage(c.ref);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
  }
}

// Blank entries are skipped and names trimmed. The list outlives each call, so the second call
// must replace the first before "nginx" passes.
TEST(Registry, ConfiguredListReplacesTheBuiltIn) {
  InitAllowedRegistries(" , ,registry.test , ");
  EXPECT_OK(ValidateImageRegistry("registry.test/a:1"));
  EXPECT_FALSE(ValidateImageRegistry("nginx").has_value());  // the default registry is not added
  InitAllowedRegistries("docker.io");
  EXPECT_OK(ValidateImageRegistry("nginx"));
}

// Each sample holds container usage, system usage and CPU count. The third row gives 50/100 * 1 *
// 100 = 50; the last would divide by zero without its guard.
TEST(ComputeCPUPercent, BetweenTwoSamples) {
  struct Case {
    CPUSample prev, cur;
    double want;
  } cases[] = {
      {{100, 1000, 2}, {150, 1100, 2}, 100.0},  // 50/100 * 2 * 100
      {{100, 0, 2}, {150, 1100, 2}, 0},         // no previous system usage
      {{100, 1000, 0}, {150, 1100, 0}, 50.0},   // 0 CPUs counts as 1
      {{150, 1000, 1}, {150, 1100, 1}, 0},      // no CPU delta
      {{100, 1100, 1}, {150, 1100, 1}, 0},      // no system delta
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(ComputeCPUPercent(c.prev, c.cur), c.want);
  }
}

}  // namespace
}  // namespace vt::docker
