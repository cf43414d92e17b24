#include "agent/install/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/install/errors.h"
#include "agent/install/test_channel.h"
#include "base/quote.h"
#include "testing/peer.h"

namespace pelmor::install {
namespace {

namespace fs = std::filesystem;
namespace afs = atomicfile::internal;
using testing_support::Channel;
using testing_support::entryOf;

// Both have the same form and kNew is the later one. The manifests built by release() leave
// min_upgrade_from empty, so no upgrade floor from the manifest comes into play, although kOld is
// older than kMinUpgradeFrom.
const std::string kOld = "v3.20261101.aaaaaaa";
const std::string kNew = "v3.20261201.bbbbbbb";

// Fails the commit's setting aside of the previous agent, once armed.
class CommitFault final : public afs::ForwardingFilesystem {
 public:
  CommitFault() : ForwardingFilesystem(afs::systemFilesystem()) {}
  bool armed = false;
  base::Status rename(const std::string& from, const std::string& to) override {
    // Matches only a move of an ".exe.prev" file to a name ending in ".old". The file must exist,
    // so a rename of a missing one still gets its usual answer from the real filesystem.
    if (armed && from.ends_with(".exe.prev") && to.ends_with(".old") && fs::exists(from)) {
      return base::Fail(base::Error::FromErrno(EIO, "rename", from + " " + to));
    }
    return ForwardingFilesystem::rename(from, to);
  }
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class UpdateTest : public ::testing::Test {
 protected:
  Channel channel_;
  pelmor::testing::TempDir data_;
  std::unique_ptr<http::Client> client_;
  CommitFault fs_;
  // Takes the address of fs_ and paths under data_, so both must be declared before it.
  selfupdate::Layout layout_ = selfupdate::New(data_.Path("agent"), data_.Path("run"), &fs_);
  std::vector<std::string> calls_;
  std::vector<std::string> log_;
  base::Status start_result_;
  base::Status self_test_result_;
  base::Status smoke_result_;
  bool stopped_ = false;

  void SetUp() override {
    if (!base::LookPath("nginx") || !base::LookPath("openssl") || !base::LookPath("zstd") ||
        !base::LookPath("tar")) {
      PELMOR_SKIP_WITHOUT_PEER("nginx, openssl, tar and zstd run the channel");
    }
    ASSERT_TRUE(channel_.Start());
    http::ClientOptions options;
    // The client has to trust the certificate that this nginx instance presents.
    options.ca_file = channel_.nginx->CaFile();
    options.max_body_bytes = -1;
    client_ = std::make_unique<http::Client>(options);
    // v1 installed: its agent, its net-wrap and its manifest.
    data_.WriteFile("agent/pelmor-agent.exe", "agent " + kOld);
    // A later release with these same bytes counts as unchanged and must not be fetched again.
    data_.WriteFile("agent/pelmor-net-wrap", "net-wrap");
    data_.WriteFile("keyring.pem", channel_.public_pem);
    Manifest v1 = release(kOld, {entryOf("pelmor-agent.exe", "agent " + kOld, 0755),
                                 entryOf("pelmor-net-wrap", "net-wrap", 0755)});
    // This is the manifest a run reads as the installed release, so its entries must match the
    // files written above.
    data_.WriteFile("agent/manifest.json", *base::EncodeJson(v1));
  }

  Manifest release(const std::string& version, std::vector<Entry> artifacts) {
    return Manifest{.chain = "pelmor",
                    .platform = std::string(kAgentPlatform),
                    .version = version,
                    .artifacts = std::move(artifacts)};
  }

  // Publishes `files` as release `version` at `target`.
  Manifest publish(const std::string& version, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<Entry> entries;
    // Every published file gets mode 0755, the mode the installed entries have too, so an entry
    // with equal data is equal in full.
    for (const auto& [name, data] : files) entries.push_back(entryOf(name, data, 0755));
    // Manifest.artifacts is kept sorted by name, whatever order a test lists its files in.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    Manifest m = release(version, entries);
    // The manifest goes under the target and the artifacts below go under the version. Publishing
    // at "stable" therefore does not make the release reachable by its own version name.
    channel_.PublishManifest(m, target);
    for (const auto& [name, data] : files) channel_.PublishArtifact(m, name, data);
    return m;
  }

  Update update() {
    Fetcher f = channel_.FetcherFor("pelmor", std::string(kAgentPlatform), *client_);
    return Update{
        .fetcher = f,
        .layout = layout_,
        .keyring = data_.Path("keyring.pem"),
        .logf = base::Logf([this](std::string_view line) { log_.emplace_back(line); }),
        .stop =
            [this](const base::Context&, base::Duration patience) {
              // Any patience other than kStopPatience is recorded as "stop 0"; the reverting code
              // passes zero.
              calls_.push_back(patience == kStopPatience ? "stop 30m" : "stop 0");
              return base::Status{};
            },
        .start =
            [this](const base::Context&) {
              // Reads the agent file at the moment of the start, so the record shows which release
              // was in place then.
              calls_.push_back("start " + slurp(layout_.AgentPath()));
              // Only the candidate fails; the previous agent starts.
              if (slurp(layout_.AgentPath()) == "agent " + kOld) return base::Status{};
              return start_result_;
            },
        .smoke =
            [this](const base::Context&, const std::string& tree) {
              calls_.push_back("smoke " + fs::path(tree).filename().string());
              return smoke_result_;
            },
        .self_test =
            [this](const base::Context&, const std::string& agent, const std::string& folder,
                   const std::string& keyring) {
              // Records the agent's content but just the file name of the keyring, since its
              // folder varies.
              calls_.push_back("self-test " + slurp(agent) + " " +
                               fs::path(keyring).filename().string());
              // The candidate can verify its own release only if the signature lies beside the
              // manifest in the folder it is given.
              EXPECT_TRUE(fs::exists(folder + "/manifest.json.sig"));
              return self_test_result_;
            },
        .stopped = [this](const base::Context&) -> base::Result<bool> { return stopped_; },
        .revert_pause = std::chrono::milliseconds(1)};
  }

  // Looks for a whole line, not a part of one.
  bool logged(std::string_view line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  // Packs one file, src/vmlinuz, and returns the compressed bytes. Packing "." from within src
  // puts vmlinuz at the top of the extracted tree. Each call rewrites the same files, which is why
  // zstd needs -f to overwrite its earlier output.
  std::string guestBundle(const std::string& content) {
    data_.WriteFile("src/vmlinuz", content);
    std::string tar = data_.Path("bundle.tar");
    EXPECT_TRUE(base::RunChecked(base::Context::Background(),
                                 {"tar", "-cf", tar, "-C", data_.Path("src"), "."}));
    EXPECT_TRUE(base::RunChecked(base::Context::Background(), {"zstd", "-q", "-f", tar}));
    return slurp(tar + ".zst");
  }
};

TEST_F(UpdateTest, UpdatesStagesOnlyWhatChangedAndCommits) {
  publish(kNew, "stable",
          {{"pelmor-agent.exe", "agent " + kNew},
           {"pelmor-net-wrap", "net-wrap"},
           {"guest-bundle.tar.zst", guestBundle("kernel")},
           {"readme.txt", "hello"}});
  base::Result<std::string> line = update().Run(base::Context::Background(), "stable");
  ASSERT_TRUE(line) << line.error().message();
  // Names just the parts that were staged: net-wrap was unchanged and readme.txt is not a known
  // artifact.
  EXPECT_EQ(*line, "updated to " + kNew + " (agent, guest)");
  // The self-test comes before the stop, so a candidate that fails it costs no downtime. The stop
  // uses the long patience, because the agent being stopped is the working one.
  EXPECT_EQ(calls_, (std::vector<std::string>{"self-test agent " + kNew + " keyring.pem",
                                              "stop 30m", "start agent " + kNew}));
  EXPECT_TRUE(logged("update: pelmor-net-wrap unchanged since " + kOld + "; not fetched"));
  EXPECT_TRUE(
      logged("update: readme.txt is not part of the pelmor bundle this agent knows; left alone"));
  EXPECT_TRUE(logged("update: swapped in " + kNew +
                     " (pelmor-agent.exe, manifest.json, guest); starting it"));
  EXPECT_FALSE(layout_.Interrupted());
  EXPECT_EQ(layout_.CommittedGuestRelease(), kNew);
  EXPECT_EQ(slurp(layout_.GuestTree(kNew) + "/vmlinuz"), "kernel");
  // An empty value shows that the mark of a started release was cleared once the commit succeeded.
  EXPECT_EQ(layout_.StartedRelease(), "");
  // No scratch folder may outlive the run.
  for (const auto& e : fs::directory_iterator(layout_.Base())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".update-")) << e.path();
  }
  // The same target again: nothing to do, and the committed guest tree is not staged again.
  calls_.clear();
  base::Result<std::string> again = update().Run(base::Context::Background(), "stable");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "already at " + kNew + "; nothing to do");
  // Being up to date is decided from the manifests, so the agent is neither stopped nor started.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(UpdateTest, ACandidateThatDoesNotStartIsReverted) {
  publish(kNew, "stable", {{"pelmor-agent.exe", "agent " + kNew}});
  // The message holds a line break on purpose: the returned error keeps it, while the failure file
  // below must hold one line, so there it becomes a space.
  start_result_ = base::Fail(base::Error("exit status 3: the port\nis taken"));
  base::Result<std::string> line = update().Run(base::Context::Background(), "stable");
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(), "host bundle " + kNew +
                                        " did not start on this host and was reverted: exit "
                                        "status 3: the port\nis taken");
  EXPECT_EQ(slurp(layout_.AgentPath()), "agent " + kOld);
  EXPECT_EQ(slurp(layout_.FailurePath()), kNew + " exit status 3: the port is taken\n");
  EXPECT_FALSE(layout_.Interrupted());
  EXPECT_FALSE(layout_.NextStaged());
  EXPECT_EQ(calls_.back(), "start agent " + kOld);
}

TEST_F(UpdateTest, RefusalsBeforeTheSwapLeaveNothingStaged) {
  // A keyring file needs at least one real key to be accepted, so a second channel makes one. Only
  // its PEM text is needed, and that channel is gone after the block.
  std::string other_key;
  {
    Channel other;
    ASSERT_TRUE(other.Start());
    other_key = other.public_pem;
  }
  publish(kNew, "stable",
          {{"pelmor-agent.exe", "agent " + kNew},
           {"keyring.pem", other_key},
           {"qemu-bundle-windows.tar.zst", guestBundle("qemu")}});
  smoke_result_ = base::Fail(base::Error("qemu smoke test: no machine"));
  base::Result<std::string> smoke = update().Run(base::Context::Background(), "stable");
  ASSERT_FALSE(smoke);
  EXPECT_EQ(smoke.error().message(),
            "host bundle " + kNew + " refused on this host: qemu smoke test: no machine");
  EXPECT_FALSE(layout_.NextStaged());
  // The refused tree is not staged as the next one, though its extracted files stay on disk for
  // the second run to reuse.
  EXPECT_FALSE(layout_.NextQEMUTree());

  smoke_result_ = {};
  // The smoke test now passes, so the run gets as far as the self-test and fails there.
  self_test_result_ = base::Fail(base::Error("exit status 1: bad signature"));
  calls_.clear();
  base::Result<std::string> self = update().Run(base::Context::Background(), "stable");
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(),
            "host bundle " + kNew +
                " refused: its agent cannot verify its own release, so it could verify no later "
                "one: exit status 1: bad signature");
  // The extracted tree of the first run was reused; the self-test used the release's keyring.
  EXPECT_TRUE(logged("update: reusing the extracted qemu tree qemu-" + kNew));
  // A reused tree is smoke-tested again. There is no stop in the list: both refusals come while
  // the old agent is still running.
  EXPECT_EQ(calls_, (std::vector<std::string>{"smoke qemu-" + kNew,
                                              "self-test agent " + kNew + " keyring.pem"}));
  // The release ships another key, but the machine's keyring stays as it was because the release
  // was refused.
  EXPECT_EQ(slurp(data_.Path("keyring.pem")), channel_.public_pem);
  EXPECT_FALSE(layout_.NextStaged());
  EXPECT_EQ(slurp(layout_.AgentPath()), "agent " + kOld);
}

TEST_F(UpdateTest, AnInterruptedSwapIsRevertedFirst) {
  // A run killed between its swap and its verdict.
  ASSERT_TRUE(layout_.StageNext([](const afs::Sink& sink) { return sink("agent half"); }));
  // Swapping by hand records no started release, so the next run has to revert instead of
  // finishing a commit. The second part of the result is the status.
  ASSERT_TRUE(layout_.Swap().second);
  ASSERT_TRUE(layout_.Interrupted());
  // Shows the order inside a run: the swap is reverted and the previous agent started first, and
  // only then is the update deferred.
  stopped_ = true;
  base::Result<std::string> line = update().Run(base::Context::Background(), "stable");
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "deferred: pelmor is stopped");
  EXPECT_TRUE(
      logged("update: an earlier run stopped between its swap and its verdict; reverting it"));
  EXPECT_TRUE(logged("update: put back pelmor-agent.exe; starting the agent"));
  EXPECT_EQ(slurp(layout_.AgentPath()), "agent " + kOld);
  // The stop has the long patience of reconcile, not the zero patience used for a candidate that
  // failed to start.
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop 30m", "start agent " + kOld}));
  // The deferral comes before any manifest is fetched.
  EXPECT_EQ(channel_.Requests(), 0u);
}

TEST_F(UpdateTest, ACommitCutShortAfterTheStartIsFinishedNotReverted) {
  publish(kNew, "stable", {{"pelmor-agent.exe", "agent " + kNew}});
  // The armed rename breaks the commit after the new agent has started. The run still reports
  // success, because the release is in place and running.
  fs_.armed = true;
  base::Result<std::string> line = update().Run(base::Context::Background(), "stable");
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(*line, "updated to " + kNew + " (agent)");
  EXPECT_TRUE(layout_.Interrupted());
  // The mark that survives the failed commit is what the next run compares with the installed
  // manifest's version.
  EXPECT_EQ(layout_.StartedRelease(), kNew);
  fs_.armed = false;
  calls_.clear();
  // With the fault gone, reconcile completes the commit and clears the mark; the rest of the run
  // then finds nothing newer.
  base::Result<std::string> next = update().Run(base::Context::Background(), "stable");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, "already at " + kNew + "; nothing to do");
  EXPECT_FALSE(layout_.Interrupted());
  EXPECT_EQ(layout_.StartedRelease(), "");
  EXPECT_EQ(slurp(layout_.AgentPath()), "agent " + kNew);
  EXPECT_TRUE(calls_.empty());  // nothing stopped, nothing reverted
}

TEST_F(UpdateTest, TargetsAndPins) {
  // One case for each rule: empty, a slash, a space, a leading dot, and 129 bytes, one over the
  // limit of 128.
  for (std::string bad : std::vector<std::string>{"", "a/b", "a b", ".x", std::string(129, 'v')}) {
    base::Result<std::string> line = update().Run(base::Context::Background(), bad);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(), "install: bad release target " + base::Quote(bad));
  }
  // Published under its own version only, so the pinned manifest is found while the request for
  // stable gets a 404. The pin must then be refused, as its floor is unknown.
  publish(kNew, kNew, {{"pelmor-agent.exe", "agent " + kNew}});
  base::Result<std::string> pinned = update().Run(base::Context::Background(), kNew);
  ASSERT_FALSE(pinned);
  EXPECT_TRUE(pinned.error().Is(kErrBelowFloor));
  EXPECT_TRUE(pinned.error().message().starts_with(
      "install: pinned release is below the stable floor: cannot pin " + kNew +
      " \xe2\x80\x94 reading stable failed: install: fetch manifest: status 404"))
      << pinned.error().message();
  // A validly signed release without the agent is refused as malformed, and nothing of it may be
  // staged.
  publish(kNew, "stable", {{"pelmor-tray.exe", "tray"}});
  base::Result<std::string> no_agent = update().Run(base::Context::Background(), "stable");
  ASSERT_FALSE(no_agent);
  EXPECT_EQ(no_agent.error().message(),
            "install: manifest malformed or empty: release " + kNew + " ships no pelmor-agent.exe");
  EXPECT_FALSE(layout_.NextStaged());
}

}  // namespace
}  // namespace pelmor::install
