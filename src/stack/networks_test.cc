#include "stack/networks.h"

#include <gtest/gtest.h>

#include "testing/assert_ok.h"

namespace vt::stack {
namespace {

// True when `labels` carry every label of `plan`: what a network the engine holds must carry to
// be the plan's.
bool NetworkOwned(const NetworkPlan& plan, const std::map<std::string, std::string>& labels) {
  for (const auto& [k, v] : plan.labels) {
    auto it = labels.find(k);
    if (it == labels.end() || it->second != v) return false;
  }
  return true;
}

// Whatever a stack file names, the engine is only handed the stack's own network or its own
// project's; the engine's modes and other projects' networks are refused in any spelling.
TEST(PlanNetworkTest, MapsOwnNamesAndRefusesEveryOther) {
  struct Case {
    std::string stack, network;
    std::string engine_name;  // "" when refused
    std::string label_key, label_value;
    std::string error_part;
  };
  const Case cases[] = {
      {"shop", "front", "mv_stack_shop.front", "morvek.stack", "shop", ""},
      {"shop", "a.b-c_d", "mv_stack_shop.a.b-c_d", "morvek.stack", "shop", ""},
      // Another stack's network or a project network's identifier is just a name of this
      // stack's own.
      {"b", "mv_stack_a.front", "mv_stack_b.mv_stack_a.front", "morvek.stack", "b", ""},
      {"b", "4f2c9a01d7e3", "mv_stack_b.4f2c9a01d7e3", "morvek.stack", "b", ""},
      {"project-shop", "mv_proj_shop", "mv_proj_shop", "morvek.project", "shop", ""},
      {"project-my-shop", "mv_proj_my_shop", "mv_proj_my_shop", "morvek.project", "my-shop", ""},
      {"project-shop", "mv_proj_other", "", "", "", "only the network of the stack's own project"},
      {"shop", "mv_proj_shop", "", "", "", "only the network of the stack's own project"},
      {"project", "mv_proj_", "", "", "", "only the network of the stack's own project"},
      {"shop", "host", "", "", "", "engine's own network modes"},
      {"shop", "HOST", "", "", "", "engine's own network modes"},
      {"shop", "None", "", "", "", "engine's own network modes"},
      {"shop", "bridge", "", "", "", "engine's own network modes"},
      {"shop", "default", "", "", "", "engine's own network modes"},
      {"shop", "container:stack-x-app", "", "", "", "engine's own network modes"},
      {"shop", "Container:abc", "", "", "", "engine's own network modes"},
      {"shop", "", "", "", "", "must be 1 to 64"},
      {"shop", "-front", "", "", "", "must be 1 to 64"},
      {"shop", "a/b", "", "", "", "must be 1 to 64"},
      {"shop", "a b", "", "", "", "must be 1 to 64"},
      {"shop", std::string(65, 'n'), "", "", "", "must be 1 to 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack + " " + c.network);
    auto plan = PlanNetwork(c.stack, c.network);
    if (c.engine_name.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_NE(plan.error().message().find(c.error_part), std::string::npos)
          << plan.error().message();
      continue;
    }
    ASSERT_OK(plan);
    EXPECT_EQ(plan->engine_name, c.engine_name);
    EXPECT_EQ(plan->labels, (std::map<std::string, std::string>{{c.label_key, c.label_value}}));
    EXPECT_TRUE(NetworkOwned(*plan, plan->labels));
  }
  EXPECT_EQ(PlanNetwork("shop", std::string(64, 'n'))->engine_name,
            "mv_stack_shop." + std::string(64, 'n'));
}

// Two stacks whose names run into each other ("a" with "b.c", "a.b" cannot exist) get apart
// engine names, and a network labelled for one is not the other's.
TEST(PlanNetworkTest, OwnershipFollowsTheLabels) {
  auto a = PlanNetwork("h51c", "net");
  auto b = PlanNetwork("h51c-a", "net");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(a->engine_name, b->engine_name);
  EXPECT_FALSE(NetworkOwned(*a, b->labels));
  EXPECT_FALSE(NetworkOwned(*a, {}));
  EXPECT_TRUE(NetworkOwned(*a, {{"morvek.stack", "h51c"}, {"other", "x"}}));
}

TEST(CheckNetworksTest, NamesTheServiceAndSkipsOtherTypes) {
  StackFile f{.version = "1", .name = "shop"};
  f.services["web"] = Service{.type = "static", .networks = {"host"}};
  f.services["api"] = Service{.type = "docker", .image = "i", .networks = {"front", "back"}};
  EXPECT_OK(CheckNetworks(f));
  EXPECT_EQ(EngineNetworks(f),
            (std::vector<std::string>{"mv_stack_shop.front", "mv_stack_shop.back"}));
  f.services["db"] = Service{.type = "docker", .image = "i", .networks = {"back", "HOST"}};
  auto st = CheckNetworks(f);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "service \"db\": network \"HOST\": the engine's own network modes are not allowed");
  EXPECT_EQ(EngineNetworks(f),
            (std::vector<std::string>{"mv_stack_shop.front", "mv_stack_shop.back"}));
}

}  // namespace
}  // namespace vt::stack
