// The backup store on Linux: its folder opened beneath one descriptor (modes, owners, links,
// FIFOs and umasks included), which the Windows half does not open yet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "agent/host/backup/backup_store.h"
#include "agent/host/backup/backup_store_files.h"
#include "base/base64.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kGuest = "10.0.0.2";
constexpr std::string_view kSecret = "s3cret";
// Well formed as an object name, for cases where only the form counts and no upload has to match
// it.
const std::string kName(64, 'a');

// An object's name: the SHA-256 of its content.
std::string nameOf(std::string_view content) { return crypto::HexEncode(crypto::Sha256(content)); }
// Where an object of `type` lies in the repository.
std::string placeOf(std::string_view type, const std::string& name) {
  // Data objects lie one level deeper, in a folder named by their first two digits: "ab12..." is
  // at repo/data/ab/ab12.... The other types are flat.
  if (type == "data") return "repo/data/" + name.substr(0, 2) + "/" + name;
  return "repo/" + std::string(type) + "/" + name;
}

// The body as a client reads it, streamed or whole.
std::string bodyOf(const http::Response& response) {
  // Small answers carry their text in `body`, streamed ones in `body_source`. If the stream fails,
  // its error message is returned, so a comparison fails and shows the reason.
  if (!response.body_source) return response.body;
  base::Result<std::string> read = http::ReadAll(response.body_source);
  return read ? *read : read.error().message();
}

std::string basic(std::string_view user, std::string_view password) {
  return "Basic " + base::kBase64Std.Encode(std::string(user) + ":" + std::string(password));
}

// Runs a BackupStore over two temporary folders, one live and one candidate, and calls ServeHTTP
// directly without a network. The store gets both paths through callbacks that read folder_ and
// candidate_, so a test can move, switch off or propose a folder between two requests just by
// assigning the member.
class BackupStoreTest : public ::testing::Test {
 protected:
  BackupStoreTest() {
    fs::create_directories(live_.path() + "/repo");
    fs::create_directories(candidate_dir_.path() + "/repo");
    store_.folder = [this] { return folder_; };
    store_.candidate = [this] { return candidate_; };
    store_.client = std::string(kGuest);
    store_.secret = std::string(kSecret);
    // Stands in for the change of owner: it notes each path relative to the repository, such as
    // "/data/ab", and changes nothing on disk. The path is noted before a failure is injected, so
    // failed calls are in owned_ too.
    store_.own = [this](const RepositoryDir& dir, int, const std::string& path) -> base::Status {
      owned_.push_back(path.substr(dir.Folder().size()));
      if (fail_own_ > 0) {
        --fail_own_;
        return base::Fail(base::Error("chown: injected"));
      }
      return {};
    };
    folder_ = Live();
  }

  std::string Live() const { return live_.path() + "/repo"; }

  // Sends one request as the guest. An `auth` left out means the right credentials, not a request
  // without any, so a test of bad credentials has to pass its own header.
  http::Response Ask(std::string method, std::string target, std::string body = "",
                     std::string peer = "10.0.0.2:40000", std::string auth = "") {
    http::Request request = http::Request::Make(std::move(method), target, std::move(body));
    request.remote_addr = std::move(peer);
    request.header.Set("Authorization", auth.empty() ? basic("pelmor", kSecret) : auth);
    // Set last, so an entry here replaces a header of the same name set above. The entries stay
    // for later requests until the test changes or clears them.
    for (auto& [key, value] : extra_headers_) request.header.Set(key, value);
    return store_.ServeHTTP(request);
  }

  testing::TempDir live_;
  testing::TempDir candidate_dir_;
  BackupStore store_;
  std::string folder_;
  std::string candidate_;
  std::vector<std::string> owned_;
  // How many of the next ownership calls fail; each failure takes one off.
  int fail_own_ = 0;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
};

// Each row breaks a rule at one stage while later stages may be broken too, and the status tells
// which stage answered first.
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
  // A row with no credentials of its own sends the right ones, so its 403 comes from the address
  // alone. The rows with the backup off show the order: a wrong address still gets 403 and a wrong
  // login 401, and only a request that passes both learns that the backup is off.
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
  // Makes the layout first, so that the one row that passes every check has an empty keys folder
  // to list.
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
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
    // special bit fails the test as well.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
  }
  EXPECT_TRUE(fs::is_directory(Live() + "/data/00"));
  EXPECT_TRUE(fs::is_directory(Live() + "/data/ff"));
  // One subfolder for each pair of hexadecimal digits, 00 to ff: 16 times 16 is 256.
  EXPECT_EQ(std::distance(fs::directory_iterator(Live() + "/data"), fs::directory_iterator()), 256);
  EXPECT_EQ(live_.ReadFile("repo/README.txt"), BackupStoreReadme());
  // Every directory made and the note's temporary file went through the ownership hook.
  EXPECT_THAT(owned_, ::testing::Contains("/data"));
  EXPECT_THAT(owned_, ::testing::Contains("/data/ab"));
  EXPECT_THAT(owned_, ::testing::Contains(::testing::StartsWith("/.tmp-")));

  // Changes the note by hand, so the second create would show if it wrote the note again.
  live_.WriteFile("repo/README.txt", "the household's own words");
  size_t before = owned_.size();
  EXPECT_EQ(Ask("POST", "/?create=true").status, 200);
  EXPECT_EQ(live_.ReadFile("repo/README.txt"), "the household's own words");
  // Nothing new went through the hook, so the second create made neither a folder nor a temporary
  // file.
  EXPECT_EQ(owned_.size(), before);
  // Creating takes both the POST method and the query; either one alone is an unknown path.
  EXPECT_EQ(Ask("POST", "/").status, 404);
  EXPECT_EQ(Ask("GET", "/?create=true").status, 404);
}

TEST_F(BackupStoreTest, CreateRefusesAFolderThatLostOnlyItsConfig) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  // Keys alone are what an interrupted init leaves: a new init may go on.
  ASSERT_EQ(Ask("POST", "/keys/" + nameOf("key"), "key").status, 200);
  EXPECT_EQ(Ask("POST", "/?create=true").status, 200);
  // One type at a time holds the only object, so each of the three is shown to be enough for the
  // refusal by itself.
  for (std::string_view type : {"snapshots", "index", "data"}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(Ask("POST", "/" + std::string(type) + "/" + nameOf("x"), "x").status, 200);
    http::Response refused = Ask("POST", "/?create=true");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.body,
              "the folder holds backups but no config: refusing to start a second repository "
              "over them\n");
    // With a config in place the same objects are no obstacle, and create succeeds again.
    ASSERT_EQ(Ask("POST", "/config", "cfg").status, 200);
    EXPECT_EQ(Ask("POST", "/?create=true").status, 200);
    // The config goes only by a hand on the folder itself.
    fs::remove(Live() + "/config");
    // Clears the object so that the next round's refusal can come only from its own type.
    ASSERT_EQ(Ask("DELETE", "/" + std::string(type) + "/" + nameOf("x")).status, 200);
  }
}

TEST_F(BackupStoreTest, ObjectsAreSavedOnceReadBackAndDeleted) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  const std::string name = nameOf("pack bytes");
  const std::string place = placeOf("data", name);
  EXPECT_EQ(Ask("POST", "/data/" + name, "pack bytes").status, 200);
  EXPECT_EQ(live_.ReadFile(place), "pack bytes");
  struct stat info {};
  ASSERT_EQ(::stat(live_.Path(place).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // These bytes do not match the name either, yet the answer is "exists": a name already taken is
  // reported ahead of a wrong digest.
  http::Response again = Ask("POST", "/data/" + name, "other bytes");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, "exists\n");
  EXPECT_EQ(live_.ReadFile(place), "pack bytes");

  http::Response got = Ask("GET", "/data/" + name);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(bodyOf(got), "pack bytes");
  EXPECT_FALSE(got.header.Get("Last-Modified").empty());
  http::Response head = Ask("HEAD", "/data/" + name);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "10");

  // The object has ten bytes, so a range open from byte 5 covers bytes 5 to 9, the word "bytes".
  extra_headers_ = {{"Range", "bytes=5-"}};
  http::Response part = Ask("GET", "/data/" + name);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 5-9/10");
  EXPECT_EQ(bodyOf(part), "bytes");
  // Without this the requests below would still ask for a range.
  extra_headers_.clear();

  EXPECT_EQ(Ask("PUT", "/data/" + name).status, 405);
  EXPECT_EQ(Ask("DELETE", "/data/" + name).status, 200);
  EXPECT_EQ(Ask("DELETE", "/data/" + name).status, 404);
  EXPECT_EQ(Ask("GET", "/data/" + name).status, 404);

  ASSERT_EQ(Ask("POST", "/config", "cfg").status, 200);
  // Even the same content is refused: the config is written once and a repeat does not count as
  // success.
  EXPECT_EQ(Ask("POST", "/config", "cfg").status, 403);
  EXPECT_EQ(bodyOf(Ask("GET", "/config")), "cfg");
}

TEST_F(BackupStoreTest, ConfigAndKeysAreNeverDeleted) {
  // restic adds keys and never deletes the config; one stolen credential must not be enough to
  // erase the repository, nor to swap its config for one of its own.
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  ASSERT_EQ(Ask("POST", "/config", "cfg").status, 200);
  for (std::string_view type : kBackupObjectTypes) {
    SCOPED_TRACE(type);
    // Uploads are checked against their digest, so each type needs content of its own and the name
    // made from it.
    const std::string name = nameOf("object of " + std::string(type));
    ASSERT_EQ(
        Ask("POST", "/" + std::string(type) + "/" + name, "object of " + std::string(type)).status,
        200);
    http::Response deleted = Ask("DELETE", "/" + std::string(type) + "/" + name);
    if (type == "keys") {
      EXPECT_EQ(deleted.status, 403);
      EXPECT_EQ(deleted.body, "the repository's config and keys are never deleted\n");
      EXPECT_TRUE(fs::exists(live_.Path(placeOf(type, name))));
    } else {
      // Forgetting and pruning run in the guest: these go as restic asks.
      EXPECT_EQ(deleted.status, 200);
      EXPECT_FALSE(fs::exists(live_.Path(placeOf(type, name))));
    }
  }
  http::Response config = Ask("DELETE", "/config");
  EXPECT_EQ(config.status, 403);
  EXPECT_EQ(config.body, "the repository's config and keys are never deleted\n");
  // Replacing the config by an upload is closed as well, and the read below shows that the first
  // content stays.
  EXPECT_EQ(Ask("POST", "/config", "another").status, 403);
  EXPECT_EQ(live_.ReadFile("repo/config"), "cfg");
  // Even a key that is not there is refused, not looked for.
  EXPECT_EQ(Ask("DELETE", "/keys/" + kName).status, 403);
}

// Runs the same steps for each object type: a damaged upload is refused and leaves the name free,
// the right content then takes it, and a later damaged upload cannot displace it.
TEST_F(BackupStoreTest, AnUploadMustMatchItsName) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  for (std::string_view type : kBackupObjectTypes) {
    SCOPED_TRACE(type);
    const std::string content = "the bytes of " + std::string(type);
    const std::string name = nameOf(content);
    const std::string path = "/" + std::string(type) + "/" + name;
    // Damaged on the way: one byte off.
    std::string damaged = content;
    // Flips the lowest bit of the fourth byte, turning the space after "the" into "!". The length
    // stays the same, so only the digest can tell the two apart.
    damaged[3] ^= 1;
    http::Response refused = Ask("POST", path, damaged);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "the content does not match its name\n");
    EXPECT_FALSE(fs::exists(live_.Path(placeOf(type, name))));
    EXPECT_EQ(Ask("GET", path).status, 404);
    // The whole object then lands, and stays.
    EXPECT_EQ(Ask("POST", path, content).status, 200);
    EXPECT_EQ(live_.ReadFile(placeOf(type, name)), content);
    // The object is in place by now, so the damaged bytes are answered with "exists" and not with
    // the mismatch.
    EXPECT_EQ(Ask("POST", path, damaged).body, "exists\n");
  }
  // A body that arrives in pieces is hashed whole.
  const std::string whole(600 * 1024, 'p');
  http::Request request = http::Request::Make("POST", "/data/" + nameOf(whole));
  request.remote_addr = "10.0.0.2:1";
  request.header.Set("Authorization", basic("pelmor", kSecret));
  size_t sent = 0;
  request.body = [&](std::span<char> buffer) -> base::Result<size_t> {
    // Once everything is sent, the middle term is 0 and so is `n`, which is how the source reports
    // its end.
    size_t n = std::min({buffer.size(), whole.size() - sent, size_t{1000}});
    std::copy_n(whole.data() + sent, n, buffer.data());
    sent += n;
    return n;
  };
  EXPECT_EQ(store_.ServeHTTP(request).status, 200);
  // The config's name is no digest: any content goes.
  EXPECT_EQ(Ask("POST", "/config", "anything").status, 200);
  // Looks through the whole tree after the refused and the accepted uploads alike, since both went
  // through a temporary file.
  for (const auto& entry : fs::recursive_directory_iterator(Live())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-")) << entry.path();
  }
}

TEST_F(BackupStoreTest, LinksAndSpecialFilesPlantedInTheFolderAreNeverFollowed) {
  // The store runs as root; the folder is a person's, who may put anything in it.
  testing::TempDir outside;
  outside.WriteFile("shadow", "root's secret");
  ::chmod(outside.Path("shadow").c_str(), 0600);
  const std::string key = nameOf("key");
  outside.WriteFile("keys/" + key, "someone else's key");
  outside.WriteFile("locks/" + key, "someone else's lock");
  fs::create_directories(outside.Path("empty"));
  // Replaces whatever is at `link`, a folder with its content included, by a symbolic link to
  // `target`. remove_all does not follow links, so a link already there is removed without
  // touching what it points to.
  auto swap = [](const std::string& link, const std::string& target) {
    fs::remove_all(link);
    fs::create_symlink(target, link);
  };
  const std::string pack = nameOf("pack");
  // The folders of the layout the cases touch, each time anew.
  auto fresh = [&] {
    // Also takes away the link the previous case planted; the files outside survive because links
    // are not followed.
    fs::remove_all(Live());
    const std::vector<std::string> folders = {
        "keys", "locks", "data/ab", "data/" + pack.substr(0, 2), "data/" + key.substr(0, 2)};
    for (const std::string& rel : folders) {
      fs::create_directories(Live() + "/" + rel);
    }
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string method, path, body;
  };
  // Links stand in turn for the config, a type's folder, a data subfolder, an object and the note,
  // reached by reading, listing, uploading and deleting. The pipe has no writer, so an ordinary
  // blocking open for reading would hang the test instead of failing it.
  const Case cases[] = {
      {"config is a link to a root-only file",
       [&] { swap(Live() + "/config", outside.Path("shadow")); }, "GET", "/config", ""},
      {"config is a link, read for its size",
       [&] { swap(Live() + "/config", outside.Path("shadow")); }, "HEAD", "/config", ""},
      {"keys is a link: read", [&] { swap(Live() + "/keys", outside.Path("keys")); }, "GET",
       "/keys/" + key, ""},
      {"keys is a link: listed", [&] { swap(Live() + "/keys", outside.Path("keys")); }, "GET",
       "/keys/", ""},
      {"keys is a link: upload", [&] { swap(Live() + "/keys", outside.Path("empty")); }, "POST",
       "/keys/" + nameOf("new key"), "new key"},
      {"locks is a link: delete", [&] { swap(Live() + "/locks", outside.Path("locks")); }, "DELETE",
       "/locks/" + key, ""},
      {"data/xx is a link: upload",
       [&] { swap(Live() + "/data/" + pack.substr(0, 2), outside.Path("empty")); }, "POST",
       "/data/" + pack, "pack"},
      {"an object in data/xx is a link: read",
       [&] { swap(live_.Path(placeOf("data", key)), outside.Path("shadow")); }, "GET",
       "/data/" + key, ""},
      {"an object in data/xx is a link: delete",
       [&] { swap(live_.Path(placeOf("data", key)), outside.Path("shadow")); }, "DELETE",
       "/data/" + key, ""},
      {"an object is a pipe: read",
       [&] { ASSERT_EQ(::mkfifo(live_.Path(placeOf("data", key)).c_str(), 0600), 0); }, "GET",
       "/data/" + key, ""},
      {"the note is a link", [&] { swap(Live() + "/README.txt", outside.Path("shadow")); }, "POST",
       "/?create=true", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from real folders, so only its own planted entry can cause the answer.
    fresh();
    c.plant();
    http::Response response = Ask(c.method, c.path, c.body);
    std::string body = bodyOf(response);
    // The files outside hold these words, so finding one in an answer would mean that a link had
    // been followed.
    EXPECT_THAT(body, ::testing::Not(HasSubstr("secret"))) << response.status;
    EXPECT_THAT(body, ::testing::Not(HasSubstr("someone else"))) << response.status;
    if (c.path == "/?create=true") {
      // A note of the household's making, whatever it is, stays as it is.
      EXPECT_EQ(response.status, 200);
    } else {
      EXPECT_EQ(response.status, 403) << body;
      EXPECT_THAT(body, HasSubstr("not a regular file or folder"));
    }
  }
  // Outside, nothing was read, written or removed.
  EXPECT_EQ(outside.ReadFile("shadow"), "root's secret");
  EXPECT_EQ(outside.ReadFile("keys/" + key), "someone else's key");
  EXPECT_EQ(outside.ReadFile("locks/" + key), "someone else's lock");
  // The upload cases pointed their links at this folder, so a followed link would have left a file
  // here.
  EXPECT_TRUE(fs::is_empty(outside.Path("empty")));
  // A link is never listed as an object, nor is a linked folder of data.
  fresh();
  // Followed, this link would list the key file outside as a data object, because its name is a
  // valid one. The link made next has a valid name too, but is not a regular file.
  swap(Live() + "/data/ab", outside.Path("keys"));
  fs::create_symlink(outside.Path("shadow"), live_.Path(placeOf("data", key)));
  EXPECT_EQ(Ask("GET", "/data/").body, "[]\n");
}

TEST_F(BackupStoreTest, BadNamesAndUnknownPaths) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  const std::string upper(64, 'A');
  struct Case {
    std::string method, path;
    int status;
  };
  // A malformed name under a known type gives 400 whatever the method, as PATCH shows, while an
  // unknown first part gives 404 even with a good name. A listing answers only GET, so HEAD and
  // POST on "/keys/" find nothing. Doubled slashes are read as one.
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
  // Sent without an Accept header, so the first version is the default.
  EXPECT_EQ(Ask("GET", "/keys/").header.Get("Content-Type"), "application/vnd.x.restic.rest.v1");
  std::vector<std::pair<std::string, int>> objects = {{nameOf("12345"), 5}, {nameOf("1"), 1}};
  for (const auto& [name, size] : objects) {
    ASSERT_EQ(Ask("POST", "/data/" + name, size == 5 ? "12345" : "1").status, 200);
  }
  // Sorting by name gives the listing's order too: an object's folder is the start of its name, so
  // going folder by folder gives the same sequence.
  std::ranges::sort(objects);
  // An unexpected subfolder is listed too; names that are not objects never are.
  const std::string odd = std::string(63, 'b') + "c";
  // The name is valid although its folder does not match its first digits. It is added after the
  // sort because "zz" comes after every hexadecimal folder name.
  live_.WriteFile("repo/data/zz/" + odd, "22");
  objects.push_back({odd, 2});
  live_.WriteFile("repo/data/aa/.tmp-123", "half");
  live_.WriteFile("repo/data/aa/" + std::string(64, 'A'), "upper");

  std::string v1 = "[", v2 = "[";
  for (const auto& [name, size] : objects) {
    // A length of 1 means only the bracket has been written, so the first object gets no comma.
    // The comma operator extends both texts under the one condition.
    if (v1.size() > 1) v1 += ",", v2 += ",";
    v1 += "\"" + name + "\"";
    v2 += "{\"name\":\"" + name + "\",\"size\":" + std::to_string(size) + "}";
  }
  extra_headers_ = {{"Accept", "application/vnd.x.restic.rest.v2"}};
  http::Response listed = Ask("GET", "/data/");
  EXPECT_EQ(listed.header.Get("Content-Type"), "application/vnd.x.restic.rest.v2");
  EXPECT_EQ(listed.body, v2 + "]\n");
  // An Accept value other than that of the second version falls back to names alone.
  extra_headers_ = {{"Accept", "application/json"}};
  EXPECT_EQ(Ask("GET", "/data/").body, v1 + "]\n");

  // A listing of a type whose folder is gone is an error to the client, whereas
  // HoldsObjectsWithoutConfig takes the same state for an empty type.
  fs::remove_all(Live() + "/locks");
  EXPECT_EQ(Ask("GET", "/locks/").status, 404);
}

TEST_F(BackupStoreTest, TheCandidateIsOnlyRead) {
  EXPECT_EQ(Ask("GET", "/candidate/keys/").status, 404);  // none proposed
  candidate_ = candidate_dir_.path() + "/repo";
  // The content's digest is not this name, and it is still served below: names are checked against
  // content on upload, not on reading.
  candidate_dir_.WriteFile("repo/keys/" + kName, "old key");
  folder_ = "";  // the backup off: the candidate is still served
  EXPECT_EQ(Ask("GET", "/candidate/keys/").body, "[\"" + kName + "\"]\n");
  EXPECT_EQ(bodyOf(Ask("GET", "/candidate/keys/" + kName)), "old key");
  EXPECT_EQ(Ask("GET", "/candidate/").status, 404);
  // Writes to the candidate get 405 and a reason of their own, so they can be told from a path
  // that does not exist.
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
  // Nothing was ever made at this path. Unlike a folder that is turned off, it is configured but
  // absent, and the answer names the path and the system's error.
  folder_ = live_.path() + "/unplugged";
  http::Response response = Ask("GET", "/config");
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body,
            "the backup folder is not there: stat " + folder_ + ": no such file or directory\n");
}

TEST_F(BackupStoreTest, AFailedSaveLeavesNoTemporaryFile) {
  ASSERT_EQ(Ask("POST", "/?create=true").status, 200);
  // The layout exists already, so Save's Mkdir makes no folder and skips the hook; the one
  // injected failure therefore hits the temporary file after its content was written and its
  // digest matched.
  fail_own_ = 1;
  http::Response failed = Ask("POST", "/snapshots/" + nameOf("snap"), "snap");
  EXPECT_EQ(failed.status, 500);
  EXPECT_THAT(failed.body, HasSubstr("injected"));
  EXPECT_TRUE(fs::is_empty(Live() + "/snapshots"));
  // A body that breaks off mid-way fails the save the same way.
  http::Request request = http::Request::Make("POST", "/index/" + kName);
  request.remote_addr = "10.0.0.2:1";
  request.header.Set("Authorization", basic("pelmor", kSecret));
  int calls = 0;
  // Gives one byte and then an error, so the temporary file already holds data when the read
  // fails. The save ends there, before the digest is compared, which is why the name need not
  // match.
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
  EXPECT_EQ(Ask("POST", "/snapshots/" + nameOf("snap"), "snap").status, 200);
}

}  // namespace
}  // namespace pelmor::host
