#include "agent/host/backup/backup_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "agent/host/backup/backup_store_files.h"
#include "base/base64.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kGuest = "10.0.0.2";
constexpr std::string_view kSecret = "s3cret";
const std::string kName(64, 'a');
const std::string kOther = std::string(62, '0') + "ff";

// The body as a client reads it, streamed or whole.
std::string bodyOf(const http::Response& response) {
  if (!response.body_source) return response.body;
  base::Result<std::string> read = http::ReadAll(response.body_source);
  return read ? *read : read.error().message();
}

std::string basic(std::string_view user, std::string_view password) {
  return "Basic " + base::kBase64Std.Encode(std::string(user) + ":" + std::string(password));
}

class BackupStoreTest : public ::testing::Test {
 protected:
  BackupStoreTest() {
    fs::create_directories(live_.path() + "/repo");
    fs::create_directories(candidate_dir_.path() + "/repo");
    store_.folder = [this] { return folder_; };
    store_.candidate = [this] { return candidate_; };
    store_.client = std::string(kGuest);
    store_.secret = std::string(kSecret);
    store_.own = [this](const std::string& folder, const std::string& path) -> base::Status {
      owned_.push_back(path.substr(folder.size()));
      if (fail_own_ > 0) {
        --fail_own_;
        return base::Fail(base::Error("chown: injected"));
      }
      return {};
    };
    folder_ = Live();
  }

  std::string Live() const { return live_.path() + "/repo"; }

  http::Response Ask(std::string method, std::string target, std::string body = "",
                     std::string peer = "10.0.0.2:40000", std::string auth = "") {
    http::Request request = http::Request::Make(std::move(method), target, std::move(body));
    request.remote_addr = std::move(peer);
    request.header.Set("Authorization", auth.empty() ? basic("pelmor", kSecret) : auth);
    for (auto& [key, value] : extra_headers_) request.header.Set(key, value);
    return store_.ServeHTTP(request);
  }

  testing::TempDir live_;
  testing::TempDir candidate_dir_;
  BackupStore store_;
  std::string folder_;
  std::string candidate_;
  std::vector<std::string> owned_;
  int fail_own_ = 0;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
};

TEST_F(BackupStoreTest, TheAddressIsCheckedBeforeTheCredentialsAndBeforeEverythingElse) {
  candidate_ = candidate_dir_.path() + "/repo";
  struct Case {
    std::string peer;
    std::string auth;
    std::string path;
    bool backup_on;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", "", "/config", true, 403, "forbidden\n"},
      {"10.0.0.3:5000", "", "/candidate/keys/", true, 403, "forbidden\n"},
      {"10.0.0.3:5000", "", "/config", false, 403, "forbidden\n"},
      {"10.0.0.2", "", "/config", true, 403, "forbidden\n"},  // no port: not an address
      {"[10.0.0.2]:1", "", "/keys/", true, 200, "[]\n"},
      {"10.0.0.2:1", basic("pelmor", "wrong"), "/config", true, 401, "unauthorized\n"},
      {"10.0.0.2:1", basic("root", kSecret), "/candidate/keys/", true, 401, "unauthorized\n"},
      {"10.0.0.2:1", "Bearer s3cret", "/config", false, 401, "unauthorized\n"},
      {"10.0.0.2:1", basic("pelmor", kSecret), "/config", false, 503, "the backup is turned off\n"},
  };
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  for (const Case& c : cases) {
    folder_ = c.backup_on ? Live() : "";
    http::Response response = Ask("GET", c.path, "", c.peer, c.auth);
    EXPECT_EQ(response.status, c.status) << c.peer << " " << c.path;
    EXPECT_EQ(response.body, c.body) << c.peer << " " << c.path;
    if (c.status == 401) {
      EXPECT_EQ(response.header.Get("WWW-Authenticate"), "Basic realm=\"Pelmor backup\"");
    }
  }
}

TEST_F(BackupStoreTest, AnEmptySecretOpensNothing) {
  store_.secret = "";
  EXPECT_EQ(Ask("GET", "/keys/", "", "10.0.0.2:1", basic("pelmor", "")).status, 401);
}

TEST_F(BackupStoreTest, CreateMakesTheLayoutOnceAndKeepsTheNote) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  for (std::string_view type : kBackupObjectTypes) {
    struct stat info {};
    ASSERT_EQ(::stat((Live() + "/" + std::string(type)).c_str(), &info), 0) << type;
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  EXPECT_TRUE(fs::is_directory(Live() + "/data/00"));
  EXPECT_TRUE(fs::is_directory(Live() + "/data/ff"));
  EXPECT_EQ(std::distance(fs::directory_iterator(Live() + "/data"), fs::directory_iterator()), 256);
  EXPECT_EQ(live_.ReadFile("repo/README.txt"), BackupStoreReadme());
  // Every directory made and the note's temporary file went through the ownership hook.
  EXPECT_THAT(owned_, ::testing::Contains("/data"));
  EXPECT_THAT(owned_, ::testing::Contains("/data/ab"));
  EXPECT_THAT(owned_, ::testing::Contains(::testing::StartsWith("/.tmp-")));

  live_.WriteFile("repo/README.txt", "the household's own words");
  size_t before = owned_.size();
  EXPECT_EQ(Ask("POST", "/?create=true").status, 200);
  EXPECT_EQ(live_.ReadFile("repo/README.txt"), "the household's own words");
  EXPECT_EQ(owned_.size(), before);
  EXPECT_EQ(Ask("POST", "/").status, 404);
  EXPECT_EQ(Ask("GET", "/?create=true").status, 404);
}

TEST_F(BackupStoreTest, CreateRefusesAFolderThatLostOnlyItsConfig) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  // Keys alone are what an interrupted init leaves: a new init may go on.
  ASSERT_EQ(Ask("POST", "/keys/" + kName, "key").status, 200);
  EXPECT_EQ(Ask("POST", "/?create=true").status, 200);
  for (std::string_view type : {"snapshots", "index", "data"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(Ask("POST", "/" + std::string(type) + "/" + kOther, "x").status, 200);
    http::Response refused = Ask("POST", "/?create=true");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body,
              "the folder holds backups but no config: refusing to start a second repository "
              "over them\n");
    ASSERT_EQ(Ask("POST", "/config", "cfg").status, 200);
    EXPECT_EQ(Ask("POST", "/?create=true").status, 200);
    ASSERT_EQ(Ask("DELETE", "/config").status, 200);
    ASSERT_EQ(Ask("DELETE", "/" + std::string(type) + "/" + kOther).status, 200);
  }
}

TEST_F(BackupStoreTest, ObjectsAreSavedOnceReadBackAndDeleted) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  EXPECT_EQ(Ask("POST", "/data/" + kName, "pack bytes").status, 200);
  EXPECT_EQ(live_.ReadFile("repo/data/aa/" + kName), "pack bytes");
  struct stat info {};
  ASSERT_EQ(::stat((Live() + "/data/aa/" + kName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  http::Response again = Ask("POST", "/data/" + kName, "other bytes");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "exists\n");
  EXPECT_EQ(live_.ReadFile("repo/data/aa/" + kName), "pack bytes");

  http::Response got = Ask("GET", "/data/" + kName);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(bodyOf(got), "pack bytes");
  EXPECT_FALSE(got.header.Get("Last-Modified").empty());
  http::Response head = Ask("HEAD", "/data/" + kName);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "10");

  extra_headers_ = {{"Range", "bytes=5-"}};
  http::Response part = Ask("GET", "/data/" + kName);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 5-9/10");
  EXPECT_EQ(bodyOf(part), "bytes");
  extra_headers_.clear();

  EXPECT_EQ(Ask("PUT", "/data/" + kName).status, 405);
  EXPECT_EQ(Ask("DELETE", "/data/" + kName).status, 200);
  EXPECT_EQ(Ask("DELETE", "/data/" + kName).status, 404);
  EXPECT_EQ(Ask("GET", "/data/" + kName).status, 404);

  ASSERT_EQ(Ask("POST", "/config", "cfg").status, 200);
  EXPECT_EQ(Ask("POST", "/config", "cfg").status, 403);
  EXPECT_EQ(Ask("DELETE", "/config").status, 200);
  EXPECT_EQ(Ask("GET", "/config").status, 404);
}

TEST_F(BackupStoreTest, BadNamesAndUnknownPaths) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  const std::string upper(64, 'A');
  struct Case {
    std::string method, path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/keys/" + upper, 400},
      {"DELETE", "/keys/" + upper, 400},
      {"GET", "/keys/" + std::string(63, 'a'), 400},
      {"POST", "/keys/" + std::string(65, 'a'), 400},
      {"DELETE", "/data/" + kName + "/more", 400},
      {"PATCH", "/keys/" + std::string(63, 'a'), 400},
      {"GET", "/nothing/" + kName, 404},
      {"GET", "/configs", 404},
      {"HEAD", "/keys/", 404},
      {"POST", "/keys/", 404},
      {"GET", "/candidate", 404},  // without the slash it is the live folder's path
      {"GET", "//keys//", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Ask(c.method, c.path).status, c.status) << c.method << " " << c.path;
  }
  EXPECT_EQ(Ask("GET", "/keys/" + upper).body, "bad object name\n");
}

TEST_F(BackupStoreTest, ListingsOfBothVersions) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  EXPECT_EQ(Ask("GET", "/keys/").body, "[]\n");
  EXPECT_EQ(Ask("GET", "/keys/").header.Get("Content-Type"), "application/vnd.x.restic.rest.v1");
  ASSERT_EQ(Ask("POST", "/data/" + kOther, "12345").status, 200);
  ASSERT_EQ(Ask("POST", "/data/" + kName, "1").status, 200);
  // An unexpected subfolder is listed too; names that are not objects never are.
  const std::string odd = "zz/" + std::string(63, 'b') + "c";
  live_.WriteFile("repo/data/" + odd, "22");
  live_.WriteFile("repo/data/aa/.tmp-123", "half");
  live_.WriteFile("repo/data/aa/" + std::string(64, 'A'), "upper");

  extra_headers_ = {{"Accept", "application/vnd.x.restic.rest.v2"}};
  http::Response v2 = Ask("GET", "/data/");
  EXPECT_EQ(v2.header.Get("Content-Type"), "application/vnd.x.restic.rest.v2");
  EXPECT_EQ(v2.body, "[{\"name\":\"" + kOther + "\",\"size\":5},{\"name\":\"" + kName +
                         "\",\"size\":1},{\"name\":\"" + std::string(63, 'b') +
                         "c\",\"size\":2}]\n");
  extra_headers_ = {{"Accept", "application/json"}};
  EXPECT_EQ(Ask("GET", "/data/").body,
            "[\"" + kOther + "\",\"" + kName + "\",\"" + std::string(63, 'b') + "c\"]\n");

  fs::remove_all(Live() + "/locks");
  EXPECT_EQ(Ask("GET", "/locks/").status, 404);
}

TEST_F(BackupStoreTest, TheCandidateIsOnlyRead) {
  EXPECT_EQ(Ask("GET", "/candidate/keys/").status, 404);  // none proposed
  candidate_ = candidate_dir_.path() + "/repo";
  candidate_dir_.WriteFile("repo/keys/" + kName, "old key");
  folder_ = "";  // the backup off: the candidate is still served
  EXPECT_EQ(Ask("GET", "/candidate/keys/").body, "[\"" + kName + "\"]\n");
  EXPECT_EQ(bodyOf(Ask("GET", "/candidate/keys/" + kName)), "old key");
  EXPECT_EQ(Ask("GET", "/candidate/").status, 404);
  http::Response create = Ask("POST", "/candidate/?create=true");
  EXPECT_EQ(create.status, 405);
  EXPECT_EQ(create.body, "the folder is only being read\n");
  EXPECT_EQ(Ask("DELETE", "/candidate/keys/" + kName).status, 405);
  EXPECT_TRUE(fs::exists(candidate_dir_.path() + "/repo/keys/" + kName));
  // A missing candidate folder is 404 on each read, not examined first.
  candidate_ = candidate_dir_.path() + "/gone";
  EXPECT_EQ(Ask("GET", "/candidate/keys/").status, 404);
}

TEST_F(BackupStoreTest, AMissingFolderIsUnavailableWithTheReason) {
  folder_ = live_.path() + "/unplugged";
  http::Response response = Ask("GET", "/config");
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body,
            "the backup folder is not there: stat " + folder_ + ": no such file or directory\n");
}

TEST_F(BackupStoreTest, AFailedSaveLeavesNoTemporaryFile) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  fail_own_ = 1;
  http::Response failed = Ask("POST", "/snapshots/" + kName, "snap");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, HasSubstr("injected"));
  EXPECT_TRUE(fs::is_empty(Live() + "/snapshots"));
  // A body that breaks off mid-way fails the save the same way.
  http::Request request = http::Request::Make("POST", "/index/" + kName);
  request.remote_addr = "10.0.0.2:1";
  request.header.Set("Authorization", basic("pelmor", kSecret));
  int calls = 0;
  request.body = [&calls](std::span<char> buffer) -> base::Result<size_t> {
    if (calls++ == 0) {
      buffer[0] = 'x';
      return 1;
    }
    return base::Fail(base::Error("unexpected EOF"));
  };
  EXPECT_EQ(store_.ServeHTTP(request).status, 500);
  EXPECT_TRUE(fs::is_empty(Live() + "/index"));
  // Then the retry lands.
  EXPECT_EQ(Ask("POST", "/snapshots/" + kName, "snap").status, 200);
}

TEST(ServeBackupStoreTest, NothingIsServedWithoutBothAddresses) {
  testing::LogCapture log;
  for (auto [host, guest] : {std::pair{"", "10.0.0.2"}, std::pair{"127.0.0.1", ""}}) {
    // Returns at once, even under a context that never ends.
    ServeBackupStore(
        base::Context::Background(), [] { return std::string("/x"); }, {}, host, guest, "s",
        log.log());
  }
  EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
}

TEST(BackupStoreURLTest, CarriesTheSecretAndBracketsIPv6) {
  EXPECT_EQ(BackupStoreURL("10.1.2.1", "abc", false), "http://pelmor:abc@10.1.2.1:7791/");
  EXPECT_EQ(BackupStoreURL("10.1.2.1", "abc", true), "http://pelmor:abc@10.1.2.1:7791/candidate/");
  EXPECT_EQ(BackupStoreURL("fd00::1", "abc", false), "http://pelmor:abc@[fd00::1]:7791/");
  base::Result<std::string> first = MintBackupStoreSecret(), second = MintBackupStoreSecret();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace pelmor::host
