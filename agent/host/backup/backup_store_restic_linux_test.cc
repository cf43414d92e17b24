// The backup store against the real backup tool and curl, on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent/host/backup/backup_store.h"
#include "base/context.h"
#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"
#include "base/http/server.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "testing/forky_restic.h"
#include "testing/free_port.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool haveTool(std::string_view name) { return base::LookPath(name).has_value(); }

// The guest's restic first on PATH, or the test skips (fails under PELMOR_REQUIRE_PEERS).
#define PELMOR_NEED_GUESTS_RESTIC()                                                \
  do {                                                                             \
    if (base::Status forky = testing::UseForkyRestic(); !forky) {                  \
      PELMOR_SKIP_WITHOUT_PEER("the guest's restic: " << forky.error().message()); \
    }                                                                              \
  } while (0)

// restic with the repository location in a file, as the guest passes it: never on a command line.
class Restic {
 public:
  // Writes the repository address and two passwords as files, since restic is given their paths.
  // The file called wrong opens nothing until a test registers it with key add; from then on it is
  // a valid key.
  Restic(const testing::TempDir& dir, const std::string& url) : dir_(dir) {
    dir_.WriteFile("repository", url);
    dir_.WriteFile("password", "household key");
    dir_.WriteFile("wrong", "not the key");
  }

  // Returns the result, success or not, for tests that expect a refusal. The password argument
  // names a file in the folder, not the password itself. The cache lies there too, so a run leaves
  // the user's own restic cache alone.
  base::RunResult Run(std::vector<std::string> args, std::string_view password = "password") {
    std::vector<std::string> argv = {
        "restic",          "--repository-file", dir_.Path("repository"),
        "--password-file", dir_.Path(password), "--cache-dir",
        dir_.Path("cache")};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunOptions options;
    // Standard output must stay free of restic's messages, because callers parse it as JSON or
    // compare it with a file's exact contents.
    options.output = base::OutputMode::kSeparate;
    return base::Run(base::Context::Background(), argv, options);
  }

  std::string Ok(std::vector<std::string> args) {
    base::RunResult result = Run(args);
    EXPECT_TRUE(result.ok()) << base::Join(args, " ") << ": " << result.error_output;
    return result.output;
  }

 private:
  const testing::TempDir& dir_;
};

// Fills a file with xorshift output, seeded from the size, so equal sizes give equal bytes in each
// run. Whole 8-byte words are written: 3 << 20 bytes take 393216 of them, while a size of 10 would
// yield 16 bytes.
void writeRandom(const std::string& path, size_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  uint64_t x = 0x9e3779b97f4a7c15ull ^ bytes;
  for (size_t i = 0; i < bytes; i += sizeof x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.write(reinterpret_cast<const char*>(&x), sizeof x);
  }
}

// An app's folder to back up: a small state file and 3 MiB that do not compress.
void appTree(const testing::TempDir& dir) {
  dir.WriteFile("tree/app/state.json", "{\"lights\":3}");
  writeRandom(dir.Path("tree/app/blob"), 3 << 20);
}

// Lists files left under a temporary name anywhere below the repository. Uploads are staged under
// names that begin with .tmp-, so an empty list after restic is done shows that each was renamed
// or removed.
std::vector<std::string> strayTemporaries(const std::string& repo) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(repo)) {
    if (entry.path().filename().string().starts_with(".tmp-")) found.push_back(entry.path());
  }
  return found;
}

// The SHA-256 of a file, as an object's name.
std::string fileDigest(const std::string& path) {
  crypto::Sha256Hasher hasher;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  // The last, short read sets the stream's fail state yet still delivers bytes, so the count is
  // tested as well. A 128 MiB file takes 128 full reads, then one that returns nothing and ends
  // the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    hasher.Update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  return crypto::HexEncode(hasher.Finish());
}

// curl's status code and what it read (the body, or with -D the headers), for requests restic
// never sends.
std::pair<std::string, std::string> curl(std::vector<std::string> args) {
  // The response goes to standard error and the status code to standard output, so keeping the two
  // streams apart yields both from one run. curl writes 000 as the code when no HTTP response
  // came.
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/stderr", "-w", "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::RunOptions separate;
  separate.output = base::OutputMode::kSeparate;
  base::RunResult result = base::Run(base::Context::Background(), argv, separate);
  return {result.output, result.error_output};
}

// A store on its own server, for the tests that inject faults through the ownership hook.
struct StoreServer {
  // Binds before it returns, so a test can use the address at once while Serve runs in the task
  // group. The handler and the task point to this object, which must stay where it was built.
  explicit StoreServer(BackupStore given) : store(std::move(given)) {
    server = std::make_unique<http::Server>(
        [this](http::Request& request) { return store.ServeHTTP(request); },
        http::ServerOptions{.threads = 2, .max_body_bytes = -1});
    base::Result<std::string> bound = server->ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(bound) << bound.error().message();
    address = bound ? *bound : "";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop = cancel;
    tasks.Go([this, ctx] { (void)server->Serve(ctx); });
  }
  // Cancels the context that Serve runs under. The members then go in reverse order, the task
  // group first, while the server and store that its task uses still exist.
  ~StoreServer() { stop(); }

  BackupStore store;
  std::unique_ptr<http::Server> server;
  std::string address;
  std::function<void()> stop;
  base::TaskGroup tasks;
};

// The live folder `repo` served to this machine's loopback address as user "pelmor", password
// "s3cret", with no ownership hook.
BackupStore loopbackStore(const std::string& repo) {
  return BackupStore{.folder = [repo] { return repo; },
                     .candidate = [] { return std::string(); },
                     .client = "127.0.0.1",
                     .secret = "s3cret",
                     .own = {}};
}

// Covers ServeBackupStore from a refused bind to shutdown, with init, backups, reading back, a
// second key and pruning in between.
TEST(BackupStoreResticTest, WaitsForItsAddressThenCarriesAWholeBackupCycle) {
  PELMOR_NEED_GUESTS_RESTIC();
  testing::TempDir dir;
  const std::string repo = dir.Path("Pelmor Backup");
  fs::create_directories(repo);
  appTree(dir);

  // Something holds the address, as before the private link is up.
  const std::string host = "127.0.0.21";
  // A socket listening on the store's own address and port makes its first bind fail. Linux
  // answers on the whole loopback range, so this address needs no setup.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(kBackupStorePort);
  ::inet_pton(AF_INET, host.c_str(), &at.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  testing::LogCapture log;
  base::Result<std::string> secret = MintBackupStoreSecret();
  ASSERT_TRUE(secret);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  tasks.Go([&, ctx] {
    ServeBackupStore(
        ctx, [&repo] { return repo; }, [] { return std::string(); }, host, "127.0.0.1", *secret,
        log.log());
  });
  // Polls the log 200 times at 50 ms, about 10 seconds. That has to exceed the store's 5-second
  // pause between attempts, or the line that follows the release of the port could be missed.
  auto waitForLine = [&log](std::string_view text) {
    for (int i = 0; i < 200; ++i) {
      for (const std::string& line : log.Lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      base::Context::Background().WaitFor(std::chrono::milliseconds(50));
    }
    return false;
  };
  // Waiting for this line before closing the holder proves that a bind failed first; closing
  // earlier could let the first attempt succeed and leave the retry untested.
  ASSERT_TRUE(waitForLine("(retrying until the private link is up)"));
  ::close(holder);
  ASSERT_TRUE(
      waitForLine("backup store: serving \"" + repo + "\" to 127.0.0.1 on " + host + ":7791"))
      << base::Join(log.Lines(), "\n");
  // One line for the failure and one for the start: further attempts that fail for the same reason
  // are not logged again.
  EXPECT_EQ(log.Lines().size(), 2u) << base::Join(log.Lines(), "\n");

  Restic restic(dir, "rest:" + BackupStoreURL(host, *secret, false));
  restic.Ok({"init"});
  EXPECT_EQ(dir.ReadFile("Pelmor Backup/README.txt"), BackupStoreReadme());
  std::string summary = restic.Ok({"backup", "--json", "--tag", "data", dir.Path("tree")});
  EXPECT_THAT(summary, HasSubstr("\"message_type\":\"summary\""));
  // A second snapshot of the same tree gives the later forget --keep-last 1 something to drop and
  // prune.
  restic.Ok({"backup", "--tag", "data", dir.Path("tree")});
  std::string snapshots = restic.Ok({"snapshots", "--json", "--no-lock"});
  EXPECT_THAT(snapshots, HasSubstr("\"tags\":[\"data\"]"));
  EXPECT_EQ(restic.Ok({"dump", "latest", dir.Path("tree/app/state.json")}), "{\"lights\":3}");
  std::string tar = restic.Ok({"dump", "--archive", "tar", "latest", dir.Path("tree/app")});
  EXPECT_THAT(tar, HasSubstr("state.json"));
  restic.Ok({"key", "add", "--new-password-file", dir.Path("wrong")});
  EXPECT_TRUE(restic.Run({"snapshots", "--no-lock"}, "wrong").ok());
  dir.WriteFile("other", "a third password");
  base::RunResult refused = restic.Run({"snapshots", "--no-lock"}, "other");
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.error_output, HasSubstr("Fatal: wrong password or no key found"));
  restic.Ok({"forget", "--keep-last", "1", "--prune"});
  // Reads the packs back through the store and verifies them, which would show damage done by the
  // uploads or by the prune just before.
  restic.Ok({"check", "--read-data"});
  EXPECT_THAT(strayTemporaries(repo), ::testing::IsEmpty());

  cancel();
  tasks.Wait();
  EXPECT_EQ(log.Lines().size(), 2u) << base::Join(log.Lines(), "\n");
}

TEST(BackupStoreResticTest, AFailedUploadIsRetriedAndAFolderWithoutConfigIsNeverReinitialised) {
  PELMOR_NEED_GUESTS_RESTIC();
  testing::TempDir dir;
  const std::string repo = dir.Path("repo");
  fs::create_directories(repo);
  writeRandom(dir.Path("tree/blob"), 6 << 20);
  // Atomic because the hook runs on the server's threads, not the test's.
  std::atomic<int> fail_data_uploads = 1;
  StoreServer server(BackupStore{
      .folder = [&repo] { return repo; },
      .candidate = [] { return std::string(); },
      .client = "127.0.0.1",
      .secret = "s3cret",
      .own = [&](const RepositoryDir&, int, const std::string& path) -> base::Status {
        // The counter is touched last, so uploads of other types do not use it up. fetch_sub
        // returns the value before the subtraction: the first data upload sees 1 and fails, the
        // next sees 0 and passes, leaving -1.
        if (path.find("/data/") != std::string::npos && path.find("/.tmp-") != std::string::npos &&
            fail_data_uploads.fetch_sub(1) > 0) {
          return base::Fail(base::Error("sync: input/output error"));
        }
        return {};
      }});
  Restic restic(dir, "rest:http://pelmor:s3cret@" + server.address + "/");
  restic.Ok({"init"});
  restic.Ok({"backup", "--tag", "data", dir.Path("tree")});
  EXPECT_LE(fail_data_uploads.load(), 0) << "no upload went through the injected failure";
  EXPECT_THAT(strayTemporaries(repo), ::testing::IsEmpty());
  restic.Ok({"check", "--read-data"});

  // The folder lost only its config: a new init must not start a second repository over it.
  fs::rename(repo + "/config", dir.Path("config.saved"));
  base::RunResult init = restic.Run({"init"});
  EXPECT_FALSE(init.ok());
  EXPECT_THAT(init.error_output, HasSubstr("409"));
  EXPECT_FALSE(fs::exists(repo + "/config"));
  fs::rename(dir.Path("config.saved"), repo + "/config");
  EXPECT_THAT(restic.Ok({"snapshots", "--json", "--no-lock"}), HasSubstr("\"tags\":[\"data\"]"));
}

TEST(BackupStoreResticTest, CurlSeesWhatResticNeverSends) {
  if (!haveTool("curl")) PELMOR_SKIP_WITHOUT_PEER("curl is not installed");
  testing::TempDir dir;
  const std::string repo = dir.Path("repo");
  fs::create_directories(repo);
  StoreServer server(loopbackStore(repo));
  const std::string base = "http://" + server.address;
  // Another source address is refused before the credentials are even looked at.
  EXPECT_EQ(curl({"--interface", "127.0.0.2", "-u", "pelmor:s3cret", base + "/config"}).first,
            "403");
  EXPECT_EQ(curl({base + "/config"}).first, "401");
  EXPECT_EQ(curl({"-u", "pelmor:s3cret", "-X", "POST", base + "/?create=true"}).first, "200");

  writeRandom(dir.Path("pack"), 128 << 20);
  const std::string name = fileDigest(dir.Path("pack"));
  EXPECT_EQ(
      curl({"-u", "pelmor:s3cret", "--data-binary", "@" + dir.Path("pack"), base + "/data/" + name})
          .first,
      "200");
  // Data objects are spread over subfolders named after the first two digits: a name that starts
  // with ab12 lies in data/ab.
  EXPECT_EQ(fs::file_size(repo + "/data/" + name.substr(0, 2) + "/" + name), 128u << 20);
  EXPECT_EQ(fs::file_size(dir.Path("pack")), 128u << 20);
  // HTTP ranges include both ends, so 10-19 is 19 - 10 + 1 = 10 bytes, answered with 206 for
  // partial content.
  auto [code, body] = curl({"-u", "pelmor:s3cret", "-r", "10-19", base + "/data/" + name});
  EXPECT_EQ(code, "206");
  EXPECT_EQ(body.size(), 10u);
  auto [head, headers] =
      curl({"-u", "pelmor:s3cret", "-I", "-D", "/dev/stderr", base + "/data/" + name});
  EXPECT_EQ(head, "200");
  EXPECT_THAT(headers, HasSubstr("Content-Length: 134217728"));
}

// The first group of each match of `pattern` in restic's JSON output, in order.
std::vector<std::string> matchesOf(const std::string& json, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator();
       ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}
// Requiring short_id right after the id picks the snapshot's own id and passes over other 64-digit
// ids in the same entry, such as its tree's.
constexpr char kSnapshotID[] = R"re("id":"([0-9a-f]{64})","short_id")re";
constexpr char kOtherKeyID[] = R"re("current":false,"id":"([0-9a-f]{64})")re";

TEST(BackupStoreResticTest, TheGuestsResticRestoresASubfolderAndCanNeverRemoveAKey) {
  PELMOR_NEED_GUESTS_RESTIC();
  testing::TempDir dir;
  const std::string repo = dir.Path("repo");
  fs::create_directories(repo);
  appTree(dir);
  StoreServer server(loopbackStore(repo));
  Restic restic(dir, "rest:http://pelmor:s3cret@" + server.address + "/");
  EXPECT_THAT(restic.Ok({"version"}), HasSubstr("restic 0.19."));
  restic.Ok({"init"});
  restic.Ok({"backup", "--tag", "data", dir.Path("tree")});
  // Changes 3 to 4 after the first backup, so a restore that yields 3 must come from the older
  // snapshot.
  dir.WriteFile("tree/app/state.json", "{\"lights\":4}");
  restic.Ok({"backup", "--tag", "data", dir.Path("tree")});
  std::vector<std::string> nights = matchesOf(restic.Ok({"snapshots", "--json"}), kSnapshotID);
  ASSERT_EQ(nights.size(), 2u);

  // The first night's app folder alone, as the guest restores one app.
  restic.Ok({"restore", nights[0] + ":" + dir.Path("tree/app"), "--target", dir.Path("back")});
  EXPECT_EQ(dir.ReadFile("back/state.json"), "{\"lights\":3}");
  EXPECT_EQ(fs::file_size(dir.Path("back/blob")), 3u << 20);

  // A second key can be added, and never removed through the store.
  restic.Ok({"key", "add", "--new-password-file", dir.Path("wrong")});
  // Listed with the first password, so the key that is not current is the one just added.
  std::vector<std::string> others = matchesOf(restic.Ok({"key", "list", "--json"}), kOtherKeyID);
  ASSERT_EQ(others.size(), 1u);
  base::RunResult removed = restic.Run({"key", "remove", others[0]});
  EXPECT_FALSE(removed.ok());
  EXPECT_THAT(removed.error_output, HasSubstr("403")) << removed.error_output;
  EXPECT_EQ(std::distance(fs::directory_iterator(repo + "/keys"), fs::directory_iterator()), 2);
  EXPECT_TRUE(restic.Run({"snapshots"}, "wrong").ok());
  // Forgetting and pruning, which run in the guest, go on as before; so do restic's locks.
  restic.Ok({"forget", "--keep-last", "1", "--prune"});
  EXPECT_EQ(matchesOf(restic.Ok({"snapshots", "--json"}), kSnapshotID),
            std::vector<std::string>{nights[1]});
  restic.Ok({"check", "--read-data"});
  // restic deletes its lock when a command ends, so an empty folder shows that the store allows
  // this, unlike the deletion of keys.
  EXPECT_TRUE(fs::is_empty(repo + "/locks"));
  EXPECT_THAT(strayTemporaries(repo), ::testing::IsEmpty());
}

// Compares status codes instead of spelling them out: both servers get the same contents and
// requests, and the append-only server supplies the expected answer. Deletions needed for pruning
// are the exception, checked at the end.
TEST(BackupStoreResticTest, RefusesWhatTheAppendOnlyRestServerRefuses) {
  if (!haveTool("curl")) PELMOR_SKIP_WITHOUT_PEER("curl is not installed");
  PELMOR_NEED_GUESTS_RESTIC();
  testing::TempDir dir;
  fs::create_directories(dir.Path("ours"));
  fs::create_directories(dir.Path("theirs"));
  StoreServer ours(loopbackStore(dir.Path("ours")));
  base::Result<int> port = testing::FreeLoopbackPort();
  ASSERT_TRUE(port) << port.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks;
  tasks.Go([&, ctx] {
    base::RunResult served =
        base::Run(ctx, {"restic-rest-server", "--path", dir.Path("theirs"), "--listen",
                        fmt::format("127.0.0.1:{}", *port), "--append-only", "--no-auth"});
    // Cancelling the context at the end stops the server. An exit before that, for instance
    // because the port was taken, is reported as a failure with its output.
    if (!ctx.Done()) ADD_FAILURE() << "restic-rest-server: " << served.output;
  });
  const std::string theirs = fmt::format("http://127.0.0.1:{}", *port);
  const std::string mine = "http://" + ours.address;
  // 000 means that nothing answered yet; the pauses add up to at most 10 seconds.
  for (int i = 0; i < 100 && curl({theirs + "/config"}).first == "000"; ++i) {
    base::Context::Background().WaitFor(std::chrono::milliseconds(100));
  }
  auto ask = [](const std::string& base, const std::string& method, const std::string& path,
                const std::string& body) {
    std::vector<std::string> args = {"-u", "pelmor:s3cret", "-X", method, base + path};
    if (method == "POST") args.insert(args.end(), {"--data-binary", body});
    return curl(args).first;
  };
  const std::string object = "an object";
  const std::string name = crypto::HexEncode(crypto::Sha256(object));
  // Both servers must start from the same state, or the comparisons below would mean nothing;
  // hence ASSERT.
  for (const std::string& base : {theirs, mine}) {
    SCOPED_TRACE(base);
    ASSERT_EQ(ask(base, "POST", "/?create=true", ""), "200");
    ASSERT_EQ(ask(base, "POST", "/config", "cfg"), "200");
    for (std::string_view type : kBackupObjectTypes) {
      ASSERT_EQ(ask(base, "POST", "/" + std::string(type) + "/" + name, object), "200") << type;
    }
  }
  struct Case {
    std::string method, path, body;
  };
  // The requests run in this order on both servers, so a change made by one is seen by the next on
  // either side. They include overwriting, repeating an upload, and names of 64 e's that do not
  // match the body's digest.
  const Case same[] = {
      {"DELETE", "/config", ""},
      {"DELETE", "/keys/" + name, ""},
      {"POST", "/config", "another config"},
      {"POST", "/data/" + name, object},
      {"POST", "/keys/" + name, "another key"},
      {"POST", "/index/" + std::string(64, 'e'), object},
      {"POST", "/snapshots/" + std::string(64, 'e'), object},
      {"GET", "/config", ""},
      {"DELETE", "/locks/" + name, ""},
  };
  for (const Case& c : same) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::string expected = ask(theirs, c.method, c.path, c.body);
    // Without this, two servers that both failed to answer would count as equal.
    EXPECT_NE(expected, "000");
    EXPECT_EQ(ask(mine, c.method, c.path, c.body), expected);
  }
  // Where the store differs on purpose: forgetting and pruning run in the guest.
  for (std::string_view type : {"data", "index", "snapshots"}) {
    SCOPED_TRACE(type);
    const std::string path = "/" + std::string(type) + "/" + name;
    EXPECT_EQ(ask(theirs, "DELETE", path, ""), "403");
    EXPECT_EQ(ask(mine, "DELETE", path, ""), "200");
  }
  // The other server runs until its context is cancelled, so waiting first would hang.
  cancel();
  tasks.Wait();
}

}  // namespace
}  // namespace pelmor::host
