/*
 * Drives the fetcher against an nginx channel and checks what lands on disk, the exact error text
 * and whether Unreachable blames the channel. Each test of the fixture gets a fresh channel and
 * output folder; it signs and publishes a manifest, publishes the artifacts it wants found, then
 * fetches through a Fetcher bound to the fixture's client. Manifests go to the target asked for,
 * often "stable", while artifacts are looked up under the release version. Raw sockets and a
 * file-size limit supply the failures nginx doesn't, and a memory probe shows that large bodies
 * are streamed.
 */
#include "agent/install/fetcher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of live heap bytes (its allocator interface).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/install/errors.h"
#include "agent/install/test_channel.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "testing/file_size_limit.h"
#include "testing/log_capture.h"
#include "testing/peer.h"

namespace pelmor::install {
namespace {

namespace fs = std::filesystem;
using testing_support::Channel;
using testing_support::digestOf;
using testing_support::entryOf;

// The version inside the manifests, and so the folder artifacts are requested from even when the
// target is "stable".
const std::string kRelease = "v3.20261201.abc1234";

// The platform is fixed to the Windows arm to match fetcher(); tests that go through VerifyAgent
// or FetchRelease must overwrite it with kAgentPlatform.
Manifest pelmorRelease(std::vector<Entry> artifacts) {
  return Manifest{.chain = "pelmor",
                  .platform = "windows-amd64",
                  .version = kRelease,
                  .artifacts = std::move(artifacts)};
}

std::string zstdOf(std::string_view data, const std::string& scratch) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before zstd opens it.
  std::ofstream(scratch, std::ios::binary) << data;
  base::Result<std::string> out =
      base::RunChecked(base::Context::Background(), {"zstd", "-q", "-f", "-19", scratch});
  EXPECT_TRUE(out) << out.error().message();
  std::ifstream in(scratch + ".zst", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds the server, the output folder and a client that trusts the server's certificate. gtest
// builds a new instance for each test, so nothing published or fetched carries over from one test
// to another.
class FetcherTest : public ::testing::Test {
 protected:
  Channel channel_;
  pelmor::testing::TempDir out_;
  std::unique_ptr<http::Client> client_;

  void SetUp() override {
    if (base::LookPath("nginx").has_value() == false || !base::LookPath("openssl") ||
        !base::LookPath("zstd")) {
      // A machine without these programs skips the tests through this macro, before the channel is
      // started.
      PELMOR_SKIP_WITHOUT_PEER("nginx, openssl and zstd run the channel");
    }
    ASSERT_TRUE(channel_.Start());
    http::ClientOptions options;
    // The channel's certificate comes from its own CA. A client without this file can't complete a
    // request, which the unreachable test uses for its untrusted case.
    options.ca_file = channel_.nginx->CaFile();
    options.max_body_bytes = -1;
    client_ = std::make_unique<http::Client>(options);
  }
  // Returns a new Fetcher by value, so a test can change its URL, chain or keyring without
  // touching another's. It points at client_, so it is usable only after SetUp and while the
  // fixture lives.
  Fetcher fetcher() { return channel_.FetcherFor("pelmor", "windows-amd64", *client_); }
};

// Runs a table of published trees through FetchVerified. Each case publishes its own tree, then
// either the listed files must be in the destination or the exact error must come back with no
// destination left.
TEST_F(FetcherTest, ManifestAndArtifactTable) {
  struct Case {
    std::string name;
    std::function<void(Channel&)> publish;  // publishes at target "stable"
    std::string error;                      // "" for success
    // Null means the error's kind isn't checked, as in the 404 case and the signature cases.
    const base::Sentinel* kind = nullptr;
    std::vector<std::string> files = {};  // what the fetched folder holds
  };
  const std::string agent = "the agent program";
  const std::string archive_tar = "tar bytes, long enough to compress well well well well";
  std::vector<Case> cases;
  // Besides a plain success, this shows that "manifest.json.sig" is allowed as an artifact name.
  // It is stored under the version folder, apart from the real signature under "stable", so the
  // two don't collide.
  cases.push_back({"good",
                   [&](Channel& c) {
                     Manifest m = pelmorRelease({entryOf("pelmor-agent.exe", agent, 0755),
                                                 entryOf("manifest.json.sig", "not a sig")});
                     c.PublishManifest(m, "stable");
                     c.PublishArtifact(m, "pelmor-agent.exe", agent);
                     c.PublishArtifact(m, "manifest.json.sig", "not a sig");
                   },
                   "",
                   nullptr,
                   {"manifest.json", "manifest.json.sig", "pelmor-agent.exe"}});
  cases.push_back({"one byte changed",
                   [&](Channel& c) {
                     Manifest m = pelmorRelease({entryOf("pelmor-agent.exe", agent)});
                     std::string bytes = *base::EncodeJson(m);
                     std::string sig = c.Sign(bytes);
                     // Flips one bit after signing, so the length stays the same and the signature
                     // no longer covers the bytes served.
                     bytes[bytes.size() - 2] ^= 1;
                     c.PublishManifest(m, "stable", bytes, sig);
                   },
                   "selfupdate: signature does not verify against any release key",
                   &selfupdate::kErrBadSignature});
  cases.push_back({"vm asked as pelmor",
                   [&](Channel& c) {
                     Manifest m = pelmorRelease({entryOf("disk", "d")});
                     m.chain = "vm";
                     m.platform = "amd64";
                     std::string bytes = *base::EncodeJson(m);
                     // Written by path because the manifest itself names vm/amd64. The signature
                     // is valid, so the refusal has to come from comparing the chain and platform
                     // with what was asked.
                     c.root.WriteFile("pelmor/stable/windows-amd64/manifest.json", bytes);
                     c.root.WriteFile("pelmor/stable/windows-amd64/manifest.json.sig",
                                      c.Sign(bytes));
                   },
                   "install: manifest is for a different chain or platform: asked for "
                   "pelmor/windows-amd64, manifest says \"vm/amd64\"",
                   &kErrWrongChain});
  // Sizes around the 65-byte read limit: 0 counts as unsigned, 63 and 65 are read whole and fail
  // verification, and 66 is refused while reading.
  for (size_t size : {0, 63, 65, 66}) {
    std::string error = size == 0 ? "selfupdate: unsigned artifact refused"
                        : size == 66
                            ? "install: fetch manifest signature: pelmor/stable/"
                              "windows-amd64/manifest.json.sig exceeds 65 bytes"
                            : "selfupdate: signature does not verify against any release key";
    cases.push_back({"signature of " + std::to_string(size),
                     [&, size](Channel& c) {
                       Manifest m = pelmorRelease({entryOf("pelmor-agent.exe", agent)});
                       std::string sig = c.Sign(*base::EncodeJson(m));
                       // Cuts the real signature to 63 bytes or nothing, or pads it with 'x' to 65
                       // or 66.
                       sig.resize(size, 'x');
                       c.PublishManifest(m, "stable", "", sig);
                     },
                     error});
  }
  cases.push_back({"no artifacts",
                   [&](Channel& c) { c.PublishManifest(pelmorRelease({}), "stable"); },
                   "install: manifest malformed or empty", &kErrManifest});
  // A subfolder, a parent step, a Windows drive path and the manifest's own name. Each could put a
  // file outside the release folder or over the manifest, so a valid signature doesn't excuse
  // them.
  for (std::string bad : {"sub/file", "..", "C:\\x", "manifest.json"}) {
    cases.push_back(
        {"name " + bad,
         [&, bad](Channel& c) { c.PublishManifest(pelmorRelease({entryOf(bad, "x")}), "stable"); },
         "install: artifact does not match the signed manifest: unsafe artifact name " +
             base::Quote(bad),
         &kErrArtifactMismatch});
  }
  // The manifest gives 17 bytes for the agent and the server sends 18, so the message reads "is 18
  // bytes, manifest says 17".
  cases.push_back({"one byte over",
                   [&](Channel& c) {
                     Manifest m = pelmorRelease({entryOf("pelmor-agent.exe", agent)});
                     c.PublishManifest(m, "stable");
                     c.PublishArtifact(m, "pelmor-agent.exe", agent + "!");
                   },
                   "install: artifact does not match the signed manifest: pelmor-agent.exe is " +
                       std::to_string(agent.size() + 1) + " bytes, manifest says " +
                       std::to_string(agent.size()),
                   &kErrArtifactMismatch});
  // The digest is compared as text against lower-case hex, so an upper-case spelling of the right
  // hash is still a mismatch.
  cases.push_back(
      {"upper-case digest",
       [&](Channel& c) {
         Entry e = entryOf("pelmor-agent.exe", agent);
         std::string lower = e.sha256;
         std::transform(e.sha256.begin(), e.sha256.end(), e.sha256.begin(), ::toupper);
         Manifest m = pelmorRelease({e});
         c.PublishManifest(m, "stable");
         c.PublishArtifact(m, "pelmor-agent.exe", agent);
       },
       "install: artifact does not match the signed manifest: pelmor-agent.exe sha256 " +
           digestOf(agent) + " != manifest " +
           [&] {
             std::string up = digestOf(agent);
             std::transform(up.begin(), up.end(), up.begin(), ::toupper);
             return up;
           }(),
       &kErrArtifactMismatch});
  std::string zst = zstdOf(archive_tar, out_.Path("a.tar"));
  // The manifest describes the compressed bytes, but the folder ends up with a.tar alone: the
  // ".zst" is gone after expansion.
  cases.push_back({"zst expanded",
                   [&](Channel& c) {
                     Manifest m = pelmorRelease({entryOf("a.tar.zst", zst)});
                     c.PublishManifest(m, "stable");
                     c.PublishArtifact(m, "a.tar.zst", zst);
                   },
                   "",
                   nullptr,
                   {"a.tar", "manifest.json"}});
  // The message gives the hash of the compressed file, which shows that the comparison is made on
  // the bytes as downloaded.
  cases.push_back({"zst with a wrong digest is never expanded",
                   [&](Channel& c) {
                     Entry e = entryOf("a.tar.zst", zst);
                     e.sha256 = digestOf("other");
                     Manifest m = pelmorRelease({e});
                     c.PublishManifest(m, "stable");
                     c.PublishArtifact(m, "a.tar.zst", zst);
                   },
                   "install: artifact does not match the signed manifest: a.tar.zst sha256 " +
                       digestOf(zst) + " != manifest " + digestOf("other"),
                   &kErrArtifactMismatch});
  // The manifest is published and its artifact isn't. The server did answer, so this must not
  // count as unreachable.
  cases.push_back({"404 artifact",
                   [&](Channel& c) {
                     c.PublishManifest(pelmorRelease({entryOf("pelmor-agent.exe", agent)}),
                                       "stable");
                   },
                   "install: fetch pelmor-agent.exe: status 404 Not Found"});

  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's tree. Without this the 404 case would find the pelmor-agent.exe
    // that earlier cases put in the same version folder.
    fs::remove_all(channel_.root.Path("pelmor"));
    c.publish(channel_);
    // A new name each time, because FetchVerified refuses a destination that exists.
    std::string dest = out_.Path("fetched-" + std::to_string(n++));
    base::Status got = fetcher().FetchVerified(base::Context::Background(), "stable", dest);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      std::vector<std::string> files;
      // Directory order is unspecified, so the names are sorted before the comparison; each case's
      // `files` must be written in sorted order too.
      for (const auto& e : fs::directory_iterator(dest)) files.push_back(e.path().filename());
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, c.files);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    if (c.kind != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.kind));
    }
    // These failures are all refusals of what the channel served, which a caller must be able to
    // tell from a channel that can't be reached.
    EXPECT_FALSE(Unreachable(got.error()));
    EXPECT_FALSE(fs::exists(dest));
  }
  // Nothing staged is left beside the destinations.
  for (const auto& e : fs::directory_iterator(out_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".pelmor-stage-")) << e.path();
  }
  // Finds the "zst expanded" case by counting back: it is third from the end, so with 17 cases its
  // folder is fetched-14. A case added after it changes the 3.
  std::ifstream expanded(out_.Path("fetched-" + std::to_string(cases.size() - 3) + "/a.tar"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(expanded), {}), archive_tar);
}

// "stable" is just a pointer to a manifest. The artifacts' folder comes from the version inside
// that manifest, and the server's access log is the proof.
TEST_F(FetcherTest, StableFetchesArtifactsFromTheVersionFolder) {
  Manifest m = pelmorRelease({entryOf("pelmor-agent.exe", "a")});
  channel_.PublishManifest(m, "stable");
  channel_.PublishArtifact(m, "pelmor-agent.exe", "a");
  ASSERT_TRUE(fetcher().FetchVerified(base::Context::Background(), "stable", out_.Path("d")));
  std::string log = channel_.nginx->AccessLog();
  EXPECT_NE(log.find("/pelmor/stable/windows-amd64/manifest.json 200"), std::string::npos) << log;
  EXPECT_NE(log.find("/pelmor/" + kRelease + "/windows-amd64/pelmor-agent.exe 200"),
            std::string::npos)
      << log;
  // The file must equal the published bytes exactly, since the signature covers bytes and not
  // their parsed meaning.
  EXPECT_EQ(out_.ReadFile("d/manifest.json"), *base::EncodeJson(m));
}

TEST_F(FetcherTest, RefusedBeforeAnyRequest) {
  // An empty folder is enough to be refused; the destination must not exist at all.
  fs::create_directories(out_.Path("exists"));
  struct Case {
    std::string target, dest, error;
  };
  std::vector<Case> cases = {
      {"stable", out_.Path("exists"),
       "install: staging dest " + out_.Path("exists") + " already exists"},
      {"../x", out_.Path("d"), "install: bad release target \"../x\""},
      {".hidden", out_.Path("d"), "install: bad release target \".hidden\""},
      {"", out_.Path("d"), "install: bad release target \"\""},
      {std::string(129, 'a'), out_.Path("d"),
       "install: bad release target \"" + std::string(129, 'a') + "\""},
  };
  for (const Case& c : cases) {
    base::Status got = fetcher().FetchVerified(base::Context::Background(), c.target, c.dest);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // Checked after all the bad calls together: none of them, neither the bad targets nor the
  // existing destination, reached the server.
  EXPECT_EQ(channel_.Requests(), 0u);
  Fetcher no_keys = fetcher();
  // This call comes after the request count, so it shows the kind of the error and not that no
  // request was made.
  no_keys.keyring.reset();
  EXPECT_TRUE(no_keys.FetchVerified(base::Context::Background(), "stable", out_.Path("d"))
                  .error()
                  .Is(kErrNoKeyring));
}

// Tests both sides of the expansion limit: 1048576 zero bytes pass and 1048577 fail. The
// compressed files match their manifest entries, so the ceiling alone makes the difference.
TEST_F(FetcherTest, ABombOneBytePastTheCeilingFails) {
  const int64_t ceiling = 1 << 20;
  std::string exact = zstdOf(std::string(ceiling, '\0'), out_.Path("exact"));
  std::string bomb = zstdOf(std::string(ceiling + 1, '\0'), out_.Path("bomb"));
  Manifest m = pelmorRelease({entryOf("bomb.zst", bomb), entryOf("exact.zst", exact)});
  channel_.PublishManifest(m, "stable");
  channel_.PublishArtifact(m, "bomb.zst", bomb);
  channel_.PublishArtifact(m, "exact.zst", exact);
  Fetcher f = fetcher();
  f.expand_ceiling = ceiling;
  // Artifact is called directly here and writes into a folder that exists, unlike FetchVerified,
  // which makes its own destination.
  fs::create_directories(out_.Path("one"));
  // Index 1 is exact.zst and index 0 is bomb.zst, following the order of the list given to
  // pelmorRelease.
  ASSERT_TRUE(f.Artifact(base::Context::Background(), kRelease, out_.Path("one"), m.artifacts[1]));
  EXPECT_EQ(fs::file_size(out_.Path("one/exact")), static_cast<uintmax_t>(ceiling));
  base::Status got =
      f.Artifact(base::Context::Background(), kRelease, out_.Path("one"), m.artifacts[0]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "install: artifact does not match the signed manifest: bomb.zst expands past the "
            "1048576-byte ceiling");
}

TEST_F(FetcherTest, VerifyAgentChecksTheFolderAgainstItsSignedManifest) {
  const std::string agent = "agent bytes";
  Manifest m = pelmorRelease({entryOf("pelmor-agent.exe", agent)});
  // VerifyAgent checks for this build's own arm, so the helper's Windows platform would be refused
  // as the wrong one on Linux. It must be set before encoding, because the signature covers the
  // encoded bytes.
  m.platform = std::string(kAgentPlatform);
  std::string bytes = *base::EncodeJson(m);
  out_.WriteFile("rel/manifest.json", bytes);
  out_.WriteFile("rel/manifest.json.sig", channel_.Sign(bytes));
  out_.WriteFile("rel/pelmor-agent.exe", agent);
  ASSERT_TRUE(VerifyAgent(channel_.Keyring(), out_.Path("rel")));
  // Also 11 bytes long, so the size still agrees and only the digest can give the change away.
  out_.WriteFile("rel/pelmor-agent.exe", "agent bytez");
  base::Status bad = VerifyAgent(channel_.Keyring(), out_.Path("rel"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "install: artifact does not match the signed manifest: pelmor-agent.exe (11 bytes, "
            "sha256 " +
                digestOf("agent bytez") + ") is not the one " + kRelease +
                "'s signed manifest names");
  // One byte past the limit. The signature on disk doesn't fit these bytes either, but the size
  // error is the one reported, so the limit comes first.
  out_.WriteFile("rel/manifest.json", std::string(kMaxManifestSize + 1, ' '));
  EXPECT_EQ(VerifyAgent(channel_.Keyring(), out_.Path("rel")).error().message(),
            "install: manifest.json is larger than 1048576 bytes");
}

// A server that answers every connection with `reply` and closes it.
class RawServer {
 public:
  // Binds to loopback with port 0, so the kernel picks a free port, which is then read back for
  // Url(). The thread takes one connection, reads up to 4096 bytes of the request, writes the
  // reply and closes. With `answer` false no thread starts.
  explicit RawServer(std::string reply, bool answer = true) {
    fd_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_.get(), 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!answer) return;  // connections wait in the backlog, unanswered
    thread_ = std::thread([this, reply] {
      int c = ::accept(fd_.get(), nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);
      (void)::write(c, reply.data(), reply.size());
      ::close(c);
    });
  }
  // On Linux, shutting down a listening socket wakes a blocked accept with an error, so the thread
  // returns and the join can't hang when no client came. The join must finish before fd_ is
  // closed, because the thread uses it.
  ~RawServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
  std::thread thread_;
};

// Sorts failures into two groups. A refused connection, an untrusted certificate, a timeout and a
// cut body mean the channel is out of reach; a 404 and a full disk don't.
TEST_F(FetcherTest, UnreachableTellsTheChannelOutOfReachFromRefusals) {
  // 65536 bytes, well over the 4096-byte file limit used at the end, so that the write fails
  // partway through the body.
  const std::string agent(1 << 16, 'a');
  Manifest m = pelmorRelease({entryOf("pelmor-agent.exe", agent)});
  channel_.PublishManifest(m, "stable");
  channel_.PublishArtifact(m, "pelmor-agent.exe", agent);
  auto fetchWith = [&](Fetcher f, const std::string& dest) {
    return f.FetchVerified(base::Context::Background(), "stable", out_.Path(dest));
  };
  http::Client plain;  // trusts only the system's anchors
  Fetcher untrusted = fetcher();
  untrusted.client = &plain;
  Fetcher refused = fetcher();
  {
    // The server lives only for this block. Afterwards the port is known but nothing listens on
    // it, so connecting is refused.
    RawServer closed("");
    refused.base_url = closed.Url();
  }
  // The kernel completes the connection from the backlog, but no reply comes, so the request can
  // end only by the context's deadline.
  RawServer silent("", false);
  Fetcher timed = fetcher();
  timed.base_url = silent.Url();
  // Promises 100 bytes and closes after 5, which the client must report as a stream that ended
  // early and not as a short manifest.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  Fetcher cut_short = fetcher();
  cut_short.base_url = cut.Url();

  EXPECT_TRUE(Unreachable(fetchWith(refused, "r").error()));
  base::Status untrusted_err = fetchWith(untrusted, "u");
  EXPECT_TRUE(Unreachable(untrusted_err.error())) << untrusted_err.error().message();
  auto [short_ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  // Calls FetchVerified directly because fetchWith uses a background context without a deadline.
  base::Status timeout = timed.FetchVerified(short_ctx, "stable", out_.Path("t"));
  cancel();
  ASSERT_FALSE(timeout);
  // Only the start is compared, since the URL that follows holds a port chosen at run time.
  EXPECT_TRUE(timeout.error().message().starts_with("install: fetch manifest: Get \""))
      << timeout.error().message();
  EXPECT_TRUE(Unreachable(timeout.error()));
  base::Status cut_err = fetchWith(cut_short, "c");
  EXPECT_TRUE(Unreachable(cut_err.error())) << cut_err.error().message();

  Fetcher missing = fetcher();
  // The channel has no such chain, so nginx answers 404. An answer of this kind proves that the
  // channel is in reach.
  missing.chain = "nothing";
  base::Status not_found = fetchWith(missing, "n");
  EXPECT_EQ(not_found.error().message(), "install: fetch manifest: status 404 Not Found");
  EXPECT_FALSE(Unreachable(not_found.error()));

  // A disk that fills while the body streams is this machine's fault, not the channel's.
  base::Status full;
  (void)pelmor::testing::UnderFileSizeLimit(4096, [&] {
    // The outcome leaves through `full`; the lambda returns success and the wrapper's own result
    // is ignored.
    full = fetchWith(fetcher(), "f");
    return base::Status{};
  });
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().message().starts_with("install: download pelmor-agent.exe: write "))
      << full.error().message();
  EXPECT_FALSE(Unreachable(full.error()));
}

// Doubled slashes and "." steps collapse, and a base with or without a trailing slash gives the
// same URL. An empty base is an error, not a relative URL.
TEST(JoinURLTest, CleansThePath) {
  EXPECT_EQ(*internal::joinURL("https://h/r", "a//b/./c"), "https://h/r/a/b/c");
  EXPECT_EQ(*internal::joinURL("https://h/r/", "a"), "https://h/r/a");
  EXPECT_EQ(internal::joinURL("", "a").error().message(), "install: empty BaseURL");
}

}  // namespace
}  // namespace pelmor::install

namespace pelmor::install {
namespace {

// The most memory `work` held at once beyond what was held before it, in KiB. Under
// AddressSanitizer the process's resident size also holds the sanitizer's quarantine of freed
// blocks (256 MiB by default), so there the live heap is sampled instead.
long growthKiB(const std::function<void()>& work) {
#if defined(__SANITIZE_ADDRESS__)
  const size_t before = __sanitizer_get_current_allocated_bytes();
  // Starts at `before` and can only rise, so the unsigned subtraction at the end can't wrap below
  // zero.
  std::atomic<size_t> peak = before;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    // Samples every 5 ms, so a spike that comes and goes between two samples isn't seen.
    while (!done) {
      peak = std::max(peak.load(), __sanitizer_get_current_allocated_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  work();
  // The sampler must be stopped and joined before `peak` is read, and before the variables it
  // refers to go out of scope.
  done = true;
  sampler.join();
  return static_cast<long>((peak - before) / 1024);
#else
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is a high-water mark in KiB that doesn't fall when memory is freed, so the
  // result is how far `work` raised the process's peak.
  const long before = usage.ru_maxrss;
  work();
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss - before;
#endif
}

TEST_F(FetcherTest, TwoGibibyteArtifactsStreamInFlatMemory) {
  // 2147483648 bytes, under the default 8 GiB expansion ceiling.
  const long long size = 2LL << 30;
  // A plain artifact and a ".zst" one that expands to as much, both checked on the way.
  std::string folder = "pelmor/" + kRelease + "/windows-amd64";
  fs::create_directories(channel_.root.Path(folder));
  std::string big = channel_.root.Path(folder + "/big.img");
  // truncate makes a sparse file of zeros: it takes almost no disk space, and compresses to a
  // small ".zst".
  ASSERT_TRUE(
      base::RunChecked(base::Context::Background(), {"truncate", "-s", std::to_string(size), big}));
  ASSERT_TRUE(base::RunChecked(base::Context::Background(),
                               {"zstd", "-q", "-1", "-f", "-k", big, "-o", big + ".zst"}));
  // Renamed so that it expands to disk.img. As big.img.zst it would expand onto the plain big.img
  // in the same folder.
  fs::rename(big + ".zst", channel_.root.Path(folder + "/disk.img.zst"));
  auto digest = [](const std::string& path) {
    // sha256sum prints the digest, then the file name; the first 64 characters are the digest in
    // hex.
    return base::RunChecked(base::Context::Background(), {"sha256sum", path})->substr(0, 64);
  };
  std::string zst = channel_.root.Path(folder + "/disk.img.zst");
  // The entry for disk.img.zst carries the digest and size of the compressed file, while big.img
  // carries the full 2 GiB.
  Manifest m = pelmorRelease({Entry{.name = "big.img", .sha256 = digest(big), .size = size},
                              Entry{.name = "disk.img.zst",
                                    .sha256 = digest(zst),
                                    .size = static_cast<int64_t>(fs::file_size(zst))}});
  channel_.PublishManifest(m, "stable");
  base::Status got;
  long growth = growthKiB([&] {
    got = fetcher().FetchVerified(base::Context::Background(), "stable", out_.Path("d"));
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(fs::file_size(out_.Path("d/big.img")), static_cast<uintmax_t>(size));
  EXPECT_EQ(fs::file_size(out_.Path("d/disk.img")), static_cast<uintmax_t>(size));
  EXPECT_FALSE(fs::exists(out_.Path("d/disk.img.zst")));
  // 64 MiB in KiB, a thirty-second of one artifact, so holding either body whole in memory would
  // fail here.
  EXPECT_LT(growth, 64 * 1024);
}

}  // namespace
}  // namespace pelmor::install

namespace pelmor::install {
namespace {

// Covers the pairing: the pelmor manifest names a VM release, which is fetched too unless it is
// the one already installed. A manifest that names none is an error.
TEST_F(FetcherTest, FetchReleaseTakesThePelmorReleaseAndItsVmPair) {
  const std::string vm_release = "v3.20261201.vvvvvvv";
  Manifest agent = pelmorRelease({entryOf("pelmor-agent.exe", "a")});
  agent.platform = std::string(kAgentPlatform);
  agent.vm = vm_release;
  channel_.PublishManifest(agent, "stable");
  channel_.PublishArtifact(agent, "pelmor-agent.exe", "a");
  Manifest vm{.chain = "vm",
              .platform = "amd64",
              .version = vm_release,
              .artifacts = {entryOf("disk.raw", "disk")}};
  // Published under its exact version and not "stable", because the pelmor manifest names the VM
  // release by version.
  channel_.PublishManifest(vm, vm_release);
  channel_.PublishArtifact(vm, "disk.raw", "disk");
  pelmor::testing::LogCapture log;
  // The release fetcher makes its own client; the channel here is plain http.
  auto plain = pelmor::testing::Nginx::Start(channel_.root.path(), {},
                                             pelmor::testing::Nginx::Scheme::kHttp);
  ASSERT_TRUE(plain);
  const std::string url = (*plain)->Url("/");
  // The empty `installed_vm` matches no release, so both halves are fetched.
  ASSERT_TRUE(FetchRelease(base::Context::Background(), url, "stable", channel_.Keyring(),
                           out_.Path("both"), "", log.log()));
  EXPECT_EQ(out_.ReadFile("both/pelmor/pelmor-agent.exe"), "a");
  EXPECT_EQ(out_.ReadFile("both/vm/disk.raw"), "disk");
  // The installed image equals the manifest's pair, so the VM half is skipped, no vm folder
  // appears and the last log line says why.
  ASSERT_TRUE(FetchRelease(base::Context::Background(), url, "stable", channel_.Keyring(),
                           out_.Path("agent-only"), vm_release, log.log()));
  EXPECT_FALSE(fs::exists(out_.Path("agent-only/vm")));
  EXPECT_EQ(log.Lines().back(), "install: the guest image installed here is " + vm_release +
                                    ", the release's own; not fetched again");
  // Repeats the first call. This text has no "install: " prefix, unlike the one FetchVerified
  // gives for the same condition.
  EXPECT_EQ(FetchRelease(base::Context::Background(), url, "stable", channel_.Keyring(),
                         out_.Path("both"), "", log.log())
                .error()
                .message(),
            "staging dest " + out_.Path("both") + " already exists");
  agent.vm.clear();
  // Replaces the manifest at "stable" with one freshly signed without a vm, so the pairing check
  // is what fails and not the signature.
  channel_.PublishManifest(agent, "stable");
  EXPECT_EQ(FetchRelease(base::Context::Background(), url, "stable", channel_.Keyring(),
                         out_.Path("old"), "", log.log())
                .error()
                .message(),
            "pelmor release " + kRelease +
                " names no vm release -- published before releases carried one; the alpha "
                "reinstalls from a current channel");
  // The error must leave no destination, not even one with the pelmor half in it.
  EXPECT_FALSE(fs::exists(out_.Path("old")));
}

}  // namespace
}  // namespace pelmor::install
