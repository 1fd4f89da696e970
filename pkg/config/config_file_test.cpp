#include "pkg/config/config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quelta::config {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quelta-config-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  fs::path dir_;
};

TEST_F(ConfigFileTest, EveryFormatGivesTheSameTextValues) {
  const std::map<std::string, std::string> want = {
      {"db_host", "db.internal"}, {"db_port", "6432"}, {"enable_cors", "true"}, {"data_dir", ""}};
  const std::pair<std::string, std::string> files[] = {
      {"c.yaml", "DB_HOST: db.internal\ndb_port: 6432\nenable_cors: true\ndata_dir:\n"},
      {"c.yml", "---\ndb_host: \"db.internal\"\ndb_port: 6432\nEnable_Cors: true\ndata_dir: ''\n"},
      {"c.json", R"({"db_host": "db.internal", "DB_PORT": 6432, "enable_cors": true, "data_dir": null})"},
      {"c.toml", "db_host = \"db.internal\"\ndb_port = 6432\nenable_cors = true\ndata_dir = ''\n"},
      {"c.env", "# comment\nexport DB_HOST=db.internal\ndb_port=6432 # port\nenable_cors=\"true\"\ndata_dir=\n"},
      {"c.dotenv", "db_host='db.internal'\n\ndb_port=6432\nenable_cors=true\ndata_dir=''\n"},
      // Dotfiles: the name after the dot is the type.
      {".env", "db_host=db.internal\ndb_port=6432\nenable_cors=true\ndata_dir=\n"},
      {".dotenv", "db_host=db.internal\ndb_port=6432\nenable_cors=true\ndata_dir=\n"},
      {".quelta.yaml", "db_host: db.internal\ndb_port: 6432\nenable_cors: true\ndata_dir:\n"},
  };
  for (const auto& [name, text] : files) {
    auto values = ReadConfigFile(Write(name, text));
    ASSERT_TRUE(values) << name << ": " << values.error().message;
    EXPECT_EQ(*values, want) << name;
  }
}

TEST_F(ConfigFileTest, QuotedDotenvValuesKeepBlanksAndHashes) {
  auto values = ReadConfigFile(Write("q.env", "db_password=\"a b # c\\\"d\"\ntelemetry_auth='x#y'\n"));
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_EQ(values->at("db_password"), "a b # c\"d");
  EXPECT_EQ(values->at("telemetry_auth"), "x#y");
}

TEST_F(ConfigFileTest, RefusesUnknownExtensionsAndBadContent) {
  const std::pair<std::string, std::string> bad[] = {
      {"c.ini", "db_host=x\n"},
      {"c.hcl", "db_host = \"x\"\n"},
      {"c.YAML", "db_host: x\n"},
      {"config", "db_host: x\n"},
      {"m.json", "{\"db_host\": "},
      {"m.yaml", "db_host: [unclosed\n"},
      {"m.toml", "db_host = \n"},
      {"m.env", "just words\n"},
      {"list.yaml", "- a\n- b\n"},
      {"nested.json", R"({"db_host": {"a": 1}})"},
      {"nested.toml", "[db_host]\na = 1\n"},
  };
  for (const auto& [name, text] : bad) {
    EXPECT_FALSE(ReadConfigFile(Write(name, text))) << name;
  }
  EXPECT_EQ(ReadConfigFile(Write("c.ini", "")).error().message,
            "unsupported configuration file type \"ini\"");
  EXPECT_FALSE(ReadConfigFile((dir_ / "missing.yaml").string()));
  fs::create_directories(dir_ / "dir.yaml");
  EXPECT_FALSE(ReadConfigFile((dir_ / "dir.yaml").string()));
}

}  // namespace
}  // namespace quelta::config
