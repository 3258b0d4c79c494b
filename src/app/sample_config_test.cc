// The sample configuration that `cmake --install` ships: it parses, it cannot start with its
// placeholders, and it shows every key the reader knows and no other.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app/app.h"
#include "app/config.h"
#include "testing/support/raised.h"

namespace orvo::app {
namespace {

std::string sample() {
  std::ifstream in(ORVO_SAMPLE_CONFIG);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << "cannot read " << ORVO_SAMPLE_CONFIG;
  return text.str();
}

// The sample with every setting shown in a comment ("#key: ..." at any indentation, as
// opposed to "# explanation") switched on.
std::string uncommented(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos && line[at] == '#' && at + 1 < line.size() && line[at + 1] != ' ' &&
        line[at + 1] != '#') {
      line.erase(at, 1);
    }
    out += line + '\n';
  }
  return out;
}

// The key paths of `node` in the reader's notation: "*" for the names under a path the
// reader takes any name at, "[]" for list items.
void keyPaths(const YAML::Node& node, const std::string& path, const std::set<std::string>& read,
              std::set<std::string>& out) {
  if (node.IsMap()) {
    const std::string any = path + ".*";
    for (const auto& kv : node) {
      const std::string key = read.contains(any) ? any
                              : path.empty()     ? kv.first.Scalar()
                                                 : path + "." + kv.first.Scalar();
      out.insert(key);
      keyPaths(kv.second, key, read, out);
    }
  } else if (node.IsSequence()) {
    for (const auto& item : node) keyPaths(item, path + "[]", read, out);
  }
}

TEST(SampleConfig, ParsesAsShipped) {
  const Config c = ParseConfig(sample());
  EXPECT_EQ(c.server.db, "main");
  EXPECT_TRUE(c.server.http);
  EXPECT_EQ(c.port, 3240);
  EXPECT_EQ(c.logging.path, "/var/log/orvo");  // the unit's LogsDirectory
  EXPECT_EQ(c.database.at("main").name, "orvo");
  EXPECT_TRUE(c.handlers.empty());
  // A copy put to use unedited stops at once instead of signing tokens with a published seed.
  EXPECT_EQ(testing::Raised([&] { CheckConfig(c); }), "missing or invalid 'token_seed'");
}

TEST(SampleConfig, ShowsEveryKeyTheReaderKnows) {
  const std::string all = uncommented(sample());
  std::set<std::string> read;
  const Config c = ParseConfig(all, &read);
  EXPECT_EQ(c.handlers.size(), 1u);  // the commented settings did switch on
  std::set<std::string> shown;
  keyPaths(YAML::Load(all), "", read, shown);
  std::set<std::string> missing, unknown;
  std::ranges::set_difference(read, shown, std::inserter(missing, missing.end()));
  std::ranges::set_difference(shown, read, std::inserter(unknown, unknown.end()));
  EXPECT_THAT(missing, ::testing::IsEmpty()) << "keys the reader knows but the sample leaves out";
  EXPECT_THAT(unknown, ::testing::IsEmpty()) << "keys of the sample the reader passes over";
  EXPECT_GT(read.size(), 40u);  // the walk did reach every section
}

}  // namespace
}  // namespace orvo::app
