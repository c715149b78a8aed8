#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"

namespace velmora::config {
namespace {

// The annotated example that operators start from must always load.
TEST(Example, Loads) {
  auto got = Load(VELMORA_EXAMPLE_CONFIG);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const Config& c = *got;
  EXPECT_EQ(c.ListenAddr, ":4739");
  EXPECT_EQ(c.MetricsAddr, "127.0.0.1:9108");
  ASSERT_EQ(c.Senders.size(), 1u);
  EXPECT_EQ(c.Senders[0].IP, "127.0.0.1");
  EXPECT_EQ(c.Enactor.URL, "http://127.0.0.1:8080");
  EXPECT_TRUE(c.Attack.Enabled());
  EXPECT_TRUE(c.Respond.Enabled);
  EXPECT_EQ(c.Decision.Classes.size(), 4u);
  EXPECT_EQ(c.Respond.Templates.size(), 4u);
  EXPECT_EQ(c.Assets.size(), 2u);
  EXPECT_FALSE(c.Detectors.RateOverage.Profiles.empty());
  EXPECT_EQ(c.Respond.AdminListen, "127.0.0.1:8185");  // velmoractl's default address
}

// Both examples are clean: every key is known and nothing is negative.
TEST(Example, NoWarnings) {
  Loaded example = LoadWithWarnings(VELMORA_EXAMPLE_CONFIG);
  ASSERT_TRUE(example.config.has_value()) << example.config.error().Message();
  for (const Warning& w : example.warnings) ADD_FAILURE() << "line " << w.line << ": " << w.text;
  Loaded demo = LoadWithWarnings(VELMORA_DEMO_CONFIG);  // the database is a placeholder
  ASSERT_TRUE(demo.config.has_value()) << demo.config.error().Message();
  for (const Warning& w : demo.warnings) ADD_FAILURE() << "line " << w.line << ": " << w.text;
}

// The demo's configuration loads once the demo has put its database in.
TEST(Example, DemoLoads) {
  std::ifstream in(VELMORA_DEMO_CONFIG);
  ASSERT_TRUE(in) << VELMORA_DEMO_CONFIG;
  std::stringstream text;
  text << in.rdbuf();
  std::string doc = text.str();
  const std::string placeholder = "@DSN@";
  const size_t at = doc.find(placeholder);
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, placeholder.size(), "postgres://velmora@127.0.0.1:5432/velmora");
  auto got = LoadFromString(doc, "demo.yaml");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->Attack.Enabled());
  EXPECT_TRUE(got->Respond.Enabled);
  EXPECT_FALSE(got->Respond.DryRun);
  EXPECT_EQ(got->Respond.Templates.at("syn-flood").size(), 2u);
  EXPECT_EQ(got->Respond.AdminListen, "127.0.0.1:8185");
}

}  // namespace
}  // namespace velmora::config
