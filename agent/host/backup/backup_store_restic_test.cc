// The backup store against the real backup tool and curl, on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/host/backup/backup_store.h"
#include "base/context.h"
#include "base/http/server.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

bool haveTool(std::string_view name) { return base::LookPath(name).has_value(); }

// restic with the repository location in a file, as the guest passes it: never on a command line.
class Restic {
 public:
  // The folder is kept by reference and must outlive this object. Three files go into it: the
  // address, the default password, and a second password that opens nothing until key add
  // registers it.
  Restic(const testing::TempDir& dir, const std::string& url) : dir_(dir) {
    dir_.WriteFile("repository", url);
    dir_.WriteFile("password", "household key");
    dir_.WriteFile("wrong", "not the key");
  }

  // A test picks a key by the name of its password file. Nothing is checked here; callers that
  // expect a refusal look at the result and restic's error text themselves.
  base::RunResult Run(std::vector<std::string> args, std::string_view password = "password") {
    std::vector<std::string> argv = {
        "restic",          "--repository-file", dir_.Path("repository"),
        "--password-file", dir_.Path(password), "--cache-dir",
        dir_.Path("cache")};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunOptions options;
    options.output = base::OutputMode::kSeparate;
    return base::Run(base::Context::Background(), argv, options);
  }

  // For commands that must succeed. A failure is recorded with restic's error text but does not
  // end the test, so the returned output may then be empty or partial.
  std::string Ok(std::vector<std::string> args) {
    base::RunResult result = Run(args);
    EXPECT_TRUE(result.ok()) << base::Join(args, " ") << ": " << result.error_output;
    return result.output;
  }

 private:
  const testing::TempDir& dir_;
};

// A xorshift generator seeded from the size, so the same size gives the same bytes in each run. It
// writes 8 bytes a round: 6 << 20 takes 786432 rounds, and a size that is no multiple of 8 is
// rounded up.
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

std::vector<std::string> strayTemporaries(const std::string& repo) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(repo)) {
    if (entry.path().filename().string().starts_with(".tmp-")) found.push_back(entry.path());
  }
  return found;
}

// A store on its own server, for the tests that inject faults through the ownership hook.
struct StoreServer {
  // Port 0 lets the system choose a free port, and the bound address is ready when the constructor
  // returns. After a failed bind the address is empty and the test has a recorded failure.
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
  ~StoreServer() { stop(); }

  BackupStore store;
  std::unique_ptr<http::Server> server;
  std::string address;
  std::function<void()> stop;
  // Declared last, so it is destroyed first, while the server and store its task uses still exist.
  base::TaskGroup tasks;
};

TEST(BackupStoreResticTest, WaitsForItsAddressThenCarriesAWholeBackupCycle) {
  if (!haveTool("restic")) PELMOR_SKIP_WITHOUT_PEER("restic is not installed");
  testing::TempDir dir;
  // The space in the name also tests how the store and its quoted log line cope with such a path.
  const std::string repo = dir.Path("Pelmor Backup");
  fs::create_directories(repo);
  dir.WriteFile("tree/app/state.json", "{\"lights\":3}");
  writeRandom(dir.Path("tree/app/blob"), 3 << 20);

  // Something holds the address, as before the private link is up.
  const std::string host = "127.0.0.21";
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
  // The task uses the test's locals by reference, so the test cancels and waits before they go out
  // of scope; the context is copied in.
  tasks.Go([&, ctx] {
    ServeBackupStore(
        ctx, [&repo] { return repo; }, [] { return std::string(); }, host, "127.0.0.1", *secret,
        log.log());
  });
  // Gives up after 200 rounds of 50 ms, about 10 seconds, enough for one 5-second retry pause of
  // the store.
  auto waitForLine = [&log](std::string_view text) {
    for (int i = 0; i < 200; ++i) {
      for (const std::string& line : log.Lines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      base::Context::Background().WaitFor(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(waitForLine("(retrying until the private link is up)"));
  ::close(holder);
  ASSERT_TRUE(
      waitForLine("backup store: serving \"" + repo + "\" to 127.0.0.1 on " + host + ":7791"))
      << base::Join(log.Lines(), "\n");
  EXPECT_EQ(log.Lines().size(), 2u) << base::Join(log.Lines(), "\n");

  // The rest: prefix selects restic's REST backend; false asks for the address of the live folder,
  // without the candidate/ path.
  Restic restic(dir, "rest:" + BackupStoreURL(host, *secret, false));
  restic.Ok({"init"});
  // The folder was created empty and restic writes no such file, so the README comes from the
  // store.
  EXPECT_EQ(dir.ReadFile("Pelmor Backup/README.txt"), BackupStoreReadme());
  std::string summary = restic.Ok({"backup", "--json", "--tag", "data", dir.Path("tree")});
  EXPECT_THAT(summary, HasSubstr("\"message_type\":\"summary\""));
  restic.Ok({"backup", "--tag", "data", dir.Path("tree")});
  std::string snapshots = restic.Ok({"snapshots", "--json", "--no-lock"});
  EXPECT_THAT(snapshots, HasSubstr("\"tags\":[\"data\"]"));
  EXPECT_EQ(restic.Ok({"dump", "latest", dir.Path("tree/app/state.json")}), "{\"lights\":3}");
  std::string tar = restic.Ok({"dump", "--archive", "tar", "latest", dir.Path("tree/app")});
  EXPECT_THAT(tar, HasSubstr("state.json"));
  // From here two passwords open the repository. The third one below is never added, so restic
  // must refuse it.
  restic.Ok({"key", "add", "--new-password-file", dir.Path("wrong")});
  EXPECT_TRUE(restic.Run({"snapshots", "--no-lock"}, "wrong").ok());
  dir.WriteFile("other", "a third password");
  base::RunResult refused = restic.Run({"snapshots", "--no-lock"}, "other");
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.error_output, HasSubstr("Fatal: wrong password or no key found"));
  restic.Ok({"forget", "--keep-last", "1", "--prune"});
  restic.Ok({"check", "--read-data"});
  EXPECT_THAT(strayTemporaries(repo), ::testing::IsEmpty());

  // Cancelling makes Serve return. The count of two afterwards shows that an ordinary shutdown
  // logs nothing.
  cancel();
  tasks.Wait();
  EXPECT_EQ(log.Lines().size(), 2u) << base::Join(log.Lines(), "\n");
}

TEST(BackupStoreResticTest, AFailedUploadIsRetriedAndAFolderWithoutConfigIsNeverReinitialised) {
  if (!haveTool("restic")) PELMOR_SKIP_WITHOUT_PEER("restic is not installed");
  testing::TempDir dir;
  const std::string repo = dir.Path("repo");
  fs::create_directories(repo);
  writeRandom(dir.Path("tree/blob"), 6 << 20);
  std::atomic<int> fail_data_uploads = 1;
  StoreServer server(BackupStore{
      .folder = [&repo] { return repo; },
      .candidate = [] { return std::string(); },
      .client = "127.0.0.1",
      .secret = "s3cret",
      .own = [&](const std::string&, const std::string& path) -> base::Status {
        // Order matters: the path tests come first, so config and key uploads leave the counter
        // alone. Its old value decides: 1 fails, 0 and below pass, so one data upload fails and
        // its repeat gets through.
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
  // 409, HTTP's Conflict, must reach the user through restic's own message, and the failed init
  // must leave no new config behind.
  EXPECT_THAT(init.error_output, HasSubstr("409"));
  EXPECT_FALSE(fs::exists(repo + "/config"));
  // With the old config back, the repository opens and still lists its snapshot, so the refused
  // init did it no harm.
  fs::rename(dir.Path("config.saved"), repo + "/config");
  EXPECT_THAT(restic.Ok({"snapshots", "--json", "--no-lock"}), HasSubstr("\"tags\":[\"data\"]"));
}

TEST(BackupStoreResticTest, CurlSeesWhatResticNeverSends) {
  if (!haveTool("curl")) PELMOR_SKIP_WITHOUT_PEER("curl is not installed");
  testing::TempDir dir;
  const std::string repo = dir.Path("repo");
  fs::create_directories(repo);
  StoreServer server(BackupStore{.folder = [&repo] { return repo; },
                                 .candidate = [] { return std::string(); },
                                 .client = "127.0.0.1",
                                 .secret = "s3cret",
                                 .own = {}});
  const std::string base = "http://" + server.address;
  base::RunOptions separate;
  separate.output = base::OutputMode::kSeparate;
  // Yields the status code and the response: -w prints the code to standard output while -o sends
  // the response to standard error, so separate streams keep the two apart.
  auto curl = [&separate](std::vector<std::string> args) {
    std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/stderr", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::RunResult result = base::Run(base::Context::Background(), argv, separate);
    return std::pair{result.output, result.error_output};
  };
  // Another source address is refused before the credentials are even looked at.
  EXPECT_EQ(curl({"--interface", "127.0.0.2", "-u", "pelmor:s3cret", base + "/config"}).first,
            "403");
  EXPECT_EQ(curl({base + "/config"}).first, "401");
  // No restic init here: a bare create request is enough for the upload below, which goes through
  // without a config.
  EXPECT_EQ(curl({"-u", "pelmor:s3cret", "-X", "POST", base + "/?create=true"}).first, "200");

  const std::string name(64, 'c');
  // 128 << 20 is 134217728 bytes, the length the HEAD request must report at the end.
  writeRandom(dir.Path("pack"), 128 << 20);
  EXPECT_EQ(
      curl({"-u", "pelmor:s3cret", "--data-binary", "@" + dir.Path("pack"), base + "/data/" + name})
          .first,
      "200");
  // The first two characters of the name choose the subfolder, cc for a name of 64 c's.
  EXPECT_EQ(fs::file_size(repo + "/data/cc/" + name), 128u << 20);
  EXPECT_EQ(fs::file_size(dir.Path("pack")), 128u << 20);
  auto [code, body] = curl({"-u", "pelmor:s3cret", "-r", "10-19", base + "/data/" + name});
  EXPECT_EQ(code, "206");
  EXPECT_EQ(body.size(), 10u);
  // -I sends HEAD, so the size is learnt from the headers without another 128 MiB transfer.
  auto [head, headers] =
      curl({"-u", "pelmor:s3cret", "-I", "-D", "/dev/stderr", base + "/data/" + name});
  EXPECT_EQ(head, "200");
  EXPECT_THAT(headers, HasSubstr("Content-Length: 134217728"));
}

}  // namespace
}  // namespace pelmor::host
