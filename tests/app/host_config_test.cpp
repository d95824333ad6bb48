/*
 * Tests the host configuration store: which data directory is chosen, how a first load creates and
 * saves a new identity, the exact text a save writes, which files load untouched, and how
 * unusable, unreadable or unsaveable files are handled. Each case runs in its own temporary
 * directory. A recovery is expected to log exactly one line saying what happened. A clean load
 * logs nothing and leaves the file byte for byte as it was.
 */
#include "app/host_config.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;
using ::testing::HasSubstr;

// Sixty-four lower-case hex digits, the length and form a loaded secret must have.
constexpr const char* kSecret = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type bits, so
// a private file compares as 0600. A failed stat is recorded, but the zeroed mode is still
// returned.
unsigned permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// An empty text passes, so callers check the length separately.
bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The table fixes the precedence. An override comes first, then a non-empty environment value,
// then the current name in home if it exists, then the older name if only that exists. Otherwise
// the current name is used.
TEST(DataDirectory, ResolutionOrder) {
  const struct {
    const char* label;
    bool override;
    const char* environment;
    std::vector<const char*> existing;
    const char* expected;  // relative to the temporary root
  } cases[] = {
      {"nothing exists", false, nullptr, {}, "home/.nimbrel"},
      {"only the older name", false, nullptr, {"home/.vantaframe"}, "home/.vantaframe"},
      {"both names", false, nullptr, {"home/.vantaframe", "home/.nimbrel"}, "home/.nimbrel"},
      {"empty environment ignored", false, "", {"home/.vantaframe"}, "home/.vantaframe"},
      {"environment wins over home", false, "env", {"home/.nimbrel"}, "env"},
      {"override wins over all", true, "env", {"home/.nimbrel"}, "override"},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const char* dir : c.existing) fs::create_directories(root / dir);
    // A null environment pointer and an empty value are separate cases. The empty one passes "" so
    // the test shows it is ignored rather than used as a path.
    const std::string environment =
        c.environment && *c.environment ? (root / c.environment).string() : "";
    const auto override = c.override ? std::optional<fs::path>(root / "override") : std::nullopt;
    EXPECT_EQ(resolveDataDirectory(override, c.environment ? environment.c_str() : nullptr,
                                   root / "home"),
              root / c.expected)
        << c.label;
  }
  // A plain file of the current name counts as present too.
  TempDir root;
  writeFile(root / "home/.nimbrel", "");
  fs::create_directories(root / "home/.vantaframe");
  EXPECT_EQ(resolveDataDirectory(std::nullopt, nullptr, root / "home"), root / "home/.nimbrel");
}

TEST(HostConfigStore, FirstLoadCreatesAndSavesANewIdentity) {
  TempDir root;
  const fs::path dir = root / ".nimbrel";
  // Loading from a directory that doesn't exist yields a new identity: a 16-digit host ID, a
  // 64-digit secret, default port 7300, cloud on and the default API.
  const HostConfig created = loadConfig(dir);
  EXPECT_EQ(created.hostID.size(), 16u);
  EXPECT_TRUE(isLowerHex(created.hostID));
  EXPECT_EQ(created.secret.size(), 64u);
  EXPECT_TRUE(isLowerHex(created.secret));
  EXPECT_EQ(created.port, 7300);
  EXPECT_TRUE(created.cloud);
  EXPECT_EQ(created.api, kDefaultApiBase);
  EXPECT_FALSE(created.name.empty());
  EXPECT_FALSE(created.enrolled());
  EXPECT_EQ(permissions(dir / "config.json"), 0600u);
  // Loading again returns the same values, which shows the first load saved them. A second new
  // identity gets a different secret.
  EXPECT_EQ(loadConfig(dir), created);
  EXPECT_NE(newIdentity().secret, created.secret);
}

TEST(HostConfigStore, FileFormIsIndentedSortedWithEscapedSlashes) {
  HostConfig config;
  config.hostID = "0123456789abcdef";
  config.secret = kSecret;
  config.name = "Zoë's \"desk\"";
  config.port = 7300;
  config.api = "https://api.nimbrel.invalid/v1";
  config.cloud = false;
  config.cloudID = "c/1";
  config.hostToken = "tok";
  config.allowedOrigins = {"https://desk.example.org"};
  config.refuseVersion1 = true;
  // The expected text has keys in alphabetical order, two-space indentation and " : " between key
  // and value. Each '/' is escaped as \/ and quotes are escaped, while the non-ASCII letter is
  // written as is.
  EXPECT_EQ(encodeConfig(config),
            "{\n"
            "  \"allowed_origins\" : [\n"
            "    \"https:\\/\\/desk.example.org\"\n"
            "  ],\n"
            "  \"api\" : \"https:\\/\\/api.nimbrel.invalid\\/v1\",\n"
            "  \"cloud\" : false,\n"
            "  \"cloud_id\" : \"c\\/1\",\n"
            "  \"host_id\" : \"0123456789abcdef\",\n"
            "  \"host_token\" : \"tok\",\n"
            "  \"name\" : \"Zoë's \\\"desk\\\"\",\n"
            "  \"port\" : 7300,\n"
            "  \"refuse_v1\" : true,\n"
            "  \"secret\" : \"" + std::string(kSecret) + "\"\n"
            "}");

  TempDir root;
  saveConfig(config, root.path());
  EXPECT_EQ(permissions(root / "config.json"), 0600u);
  EXPECT_EQ(loadConfig(root.path()), config);
}

TEST(HostConfigStore, UsableFilesLoadWithoutBeingRewritten) {
  // A file with only host_id and secret is usable; the other fields take defaults such as port
  // 7300 and cloud on.
  const std::string minimal =
      std::string("{\"host_id\":\"feedfacecafebeef\",\"secret\":\"") + kSecret + "\"}";
  const struct {
    const char* label;
    std::string file;
    std::int64_t port;
    bool cloud;
  } cases[] = {
      {"only host_id and secret", minimal, 7300, true},
      {"upper-case secret",
       "{\"host_id\":\"feedfacecafebeef\",\"secret\":\"" +
           std::string("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF") + "\"}",
       7300, true},
      {"origins that are not texts are left out",
       std::string("{\"host_id\":\"feedfacecafebeef\",\"secret\":\"") + kSecret +
           "\",\"allowed_origins\":[\"https://a.example\",7]}",
       7300, true},
      {"nulls count as absent, unknown keys ignored",
       std::string("{\"host_id\":\"feedfacecafebeef\",\"secret\":\"") + kSecret +
           "\",\"port\":null,\"cloud\":null,\"extra\":[1,2]}",
       7300, true},
      {"any whitespace, plain slash, integral port with a fraction",
       std::string("\n\t{ \"api\" : \"https://x.invalid\", \"port\": 8000.0, \"cloud\":false,\r\n"
                   "\"host_id\":\"feedfacecafebeef\",\"secret\":\"") + kSecret + "\"}",
       8000, false},
  };
  // For each usable file, the load must not rewrite it, keep a .bad copy or log anything. An
  // upper-case secret, non-text origins, nulls and a port of 8000.0 are all accepted.
  for (const auto& c : cases) {
    TempDir root;
    writeFile(root / "config.json", c.file);
    test::LogCapture log;
    const HostConfig config = loadConfig(root.path());
    EXPECT_EQ(config.hostID, "feedfacecafebeef") << c.label;
    EXPECT_EQ(config.port, c.port) << c.label;
    EXPECT_EQ(config.cloud, c.cloud) << c.label;
    EXPECT_EQ(config.cloudID, "") << c.label;
    EXPECT_EQ(config.hostToken, "") << c.label;
    EXPECT_EQ(readFile(root / "config.json"), c.file) << c.label;
    EXPECT_FALSE(fs::exists(root / "config.json.bad")) << c.label;
    EXPECT_TRUE(log.lines().empty()) << c.label;
  }
}

TEST(HostConfigStore, UnusableFileIsKeptAsBadAndReplacedByANewIdentity) {
  // The first 62 characters of the secret, two short of a valid one.
  const std::string secret62(kSecret, 62);
  const struct {
    const char* label;
    std::string file;
    const char* reason;
  } cases[] = {
      {"62-character secret", "{\"host_id\":\"a\",\"secret\":\"" + secret62 + "\"}", "secret"},
      {"non-hex secret",
       "{\"secret\":\"zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff\"}",
       "secret"},
      {"port as a string",
       std::string("{\"secret\":\"") + kSecret + "\",\"port\":\"7300\"}", "\"port\""},
      {"fractional port", std::string("{\"secret\":\"") + kSecret + "\",\"port\":7300.5}",
       "\"port\""},
      {"cloud as a number", std::string("{\"secret\":\"") + kSecret + "\",\"cloud\":1}",
       "\"cloud\""},
      {"truncated JSON", std::string("{\"secret\":\"") + kSecret, "not JSON"},
      {"not an object", "[1,2,3]", "not a JSON object"},
      {"empty file", "", "not JSON"},
  };
  // Each unusable file is renamed to config.json.bad with its bytes intact and replaced by a fresh
  // identity saved with mode 0600. One log line names the reason and the .bad file. A port of
  // "7300" or 7300.5 is refused here, unlike 8000.0 above.
  for (const auto& c : cases) {
    TempDir root;
    writeFile(root / "config.json", c.file);
    test::LogCapture log;
    const HostConfig fresh = loadConfig(root.path());
    EXPECT_EQ(fresh.secret.size(), 64u) << c.label;
    EXPECT_NE(fresh.hostID, "feedfacecafebeef") << c.label;
    EXPECT_EQ(readFile(root / "config.json.bad"), c.file) << c.label;
    EXPECT_EQ(loadConfig(root.path()), fresh) << c.label;  // the new identity was saved
    EXPECT_EQ(permissions(root / "config.json"), 0600u) << c.label;
    ASSERT_EQ(log.lines().size(), 1u) << c.label;
    EXPECT_THAT(log.lines()[0], HasSubstr(c.reason)) << c.label;
    EXPECT_THAT(log.lines()[0], HasSubstr("config.json.bad")) << c.label;
  }
}

TEST(HostConfigStore, UnreadableFileIsKeptToo) {
  TempDir root;
  // A directory named config.json can't be read as a file. It is moved aside whole, so its
  // contents appear under config.json.bad.
  fs::create_directories(root / "config.json/inside");  // a directory cannot be read as a file
  test::LogCapture log;
  const HostConfig fresh = loadConfig(root.path());
  EXPECT_TRUE(fs::is_directory(root / "config.json.bad/inside"));
  EXPECT_EQ(loadConfig(root.path()), fresh);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("unreadable"));
}

TEST(HostConfigStore, DamagedFileThatCannotBeKeptIsLeftAlone) {
  TempDir root;
  writeFile(root / "config.json", "{damaged");
  // A non-empty directory already at config.json.bad makes the rename fail. The damaged file stays
  // in place, the fresh identity is only returned, and the log says it was not saved.
  writeFile(root / "config.json.bad/occupied", "x");  // rename onto a full directory fails
  test::LogCapture log;
  const HostConfig fresh = loadConfig(root.path());
  EXPECT_EQ(fresh.secret.size(), 64u);
  EXPECT_EQ(readFile(root / "config.json"), "{damaged");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("not saved"));
}

TEST(HostConfigStore, FailedSaveIsLogged) {
  TempDir root;
  // A regular file where a directory is needed makes creating the data directory fail, so the save
  // can only log.
  writeFile(root / "blocker", "a file where the data directory should be");
  test::LogCapture log;
  HostConfig config = newIdentity();
  saveConfig(config, root / "blocker/.nimbrel");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("Couldn't save the configuration"));
  // and Load in an unwritable place still returns a usable identity
  const HostConfig loaded = loadConfig(root / "blocker/.nimbrel");
  EXPECT_EQ(loaded.secret.size(), 64u);
}

TEST(HostConfigStore, SaveLeavesNoTemporaryFilesBehind) {
  TempDir root;
  HostConfig config = newIdentity();
  // Three saves in a row use ports 7300 to 7302. Afterwards only config.json is in the directory,
  // and it holds the last port, 7302.
  for (int i = 0; i < 3; ++i) {
    config.port = 7300 + i;
    saveConfig(config, root.path());
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  EXPECT_EQ(loadConfig(root.path()).port, 7302);
}

}  // namespace
}  // namespace nimbrel
