/*
 * Runs Probe and Flush against a scripted podman, with no real broker. Broker writes a credentials
 * file and installs an answer function that tells the commands apart by their argument positions,
 * and the tests then compare results, error texts and the executor's log of commands. A change to
 * the order of the client arguments therefore has to be made here too.
 */
#include "agent/mosquitto/probe.h"

#include "agent/mosquitto/credentials.h"
#include "base/quote.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/apps/scratch_executor.h"
#include "testing/temp_dir.h"

namespace pelmor::mosquitto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Declaration order matters, since folders is built from dir. The constructor's body then fills
// the state folder that Probe reads.
struct Broker {
  pelmor::testing::TempDir dir;
  apps::AdapterFolders folders{dir.Path("run"), dir.Path("state")};
  pelmor::testing::ScratchExecutor ex;

  // podman answered as a broker holding `retained` would; no broker when `serving` is false.
  explicit Broker(bool serving = true, std::string retained = "") {
    // Only the probe password reaches a command line, and it has to match kProbeLogin below.
    dir.WriteFile(
        "state/.mosquitto.json",
        R"({"homeassistant":"h","devices":"d","probe":"0123456789abcdef0123456789abcdef"})");
    // Both values are captured by copy because the function runs long after the constructor's
    // parameters are gone.
    ex.answer = [serving,
                 retained](const std::vector<std::string>& argv) -> std::optional<base::RunResult> {
      base::RunResult r;
      r.exit = base::ExitInfo::Exited(0);
      // Index 0 is podman, 1 exec, 2 the container and 3 the client. For the kill command index 3
      // is SIGUSR1, so it falls through to plain success.
      const bool sub = argv.size() > 3 && argv[3] == "mosquitto_sub";
      // Index 13 is the topic: ten entries from podman to the port, then -u, -P and their values
      // fill 0 to 11, and -t is 12.
      if (sub && (!serving || (argv[13] == "pelmor/probe" && retained.empty()))) {
        r.exit = base::ExitInfo::Exited(27);
        r.status = base::Fail(base::ExitStatusError(r.exit));
      } else if (sub) {
        // The newline imitates the real client, so the tests also cover the trimming.
        r.output = argv[13] == "pelmor/probe" ? retained + "\n" : "2.0.11\n";
      }
      return r;
    };
  }
};

const std::string kProbeLogin = "-u probe -P 0123456789abcdef0123456789abcdef";

// The empty log shows that the name is refused before any command runs, in Flush as well as in
// Probe.
TEST(MosquittoProbeTest, ContainerNamesMustBePlain) {
  for (std::string name : {"a;b", "a b", "br\xc3\xb6ker", "x$(id)"}) {
    Broker b;
    base::Result<Sample> sample = Probe(base::Context::Background(), b.ex, name, "t", b.folders);
    ASSERT_FALSE(sample) << name;
    EXPECT_EQ(sample.error().message(),
              "mosquitto probe: container name " + base::Quote(name) + " is not a plain name");
    EXPECT_FALSE(Flush(base::Context::Background(), b.ex, name));
    EXPECT_THAT(b.ex.Log(), IsEmpty()) << name;
  }
  Broker b;
  EXPECT_EQ(Probe(base::Context::Background(), b.ex, "", "", b.folders).error().message(),
            "mosquitto probe: no container named");
  EXPECT_TRUE(internal::safeName("pelmor-mosquitto-broker_1.x"));
}

// The last token needs its explicit length, as it would otherwise end at the NUL and become the
// acceptable "a".
TEST(MosquittoProbeTest, ATokenMustBeABareWord) {
  for (const std::string& token :
       {std::string("a b"), std::string("a\tb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Broker b;
    base::Result<Sample> sample = Probe(base::Context::Background(), b.ex, "c", token, b.folders);
    ASSERT_FALSE(sample);
    EXPECT_EQ(sample.error().message(),
              "mosquitto probe: token " + base::Quote(token) + " is not a bare word");
    EXPECT_THAT(b.ex.Log(), IsEmpty());
  }
}

TEST(MosquittoProbeTest, PublishesPersistsAndReadsAsTheProbeAccount) {
  Broker b(true, "tok-1");
  base::Result<Sample> sample = Probe(base::Context::Background(), b.ex, "c", "tok-1", b.folders);
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_TRUE(sample->serving);
  EXPECT_EQ(sample->token, "tok-1");
  // The order is the point: the token is published before the signal, so the database written can
  // contain it, and the version is read before the token.
  EXPECT_THAT(b.ex.Log(), ElementsAre("podman exec c mosquitto_pub -h 127.0.0.1 -p 1883 " +
                                          kProbeLogin + " -t pelmor/probe -m tok-1 -r -q 1",
                                      "podman kill --signal SIGUSR1 c",
                                      "podman exec c mosquitto_sub -h 127.0.0.1 -p 1883 " +
                                          kProbeLogin + " -t $SYS/broker/version -C 1 -W 5",
                                      "podman exec c mosquitto_sub -h 127.0.0.1 -p 1883 " +
                                          kProbeLogin + " -t pelmor/probe -C 1 -W 5"));
}

// In the first case the broker holds "x" but does not serve, and the token still comes back empty,
// because Probe returns before reading it.
TEST(MosquittoProbeTest, AnswersWhatTheBrokerHolds) {
  struct Case {
    bool serving;
    std::string retained;
    Sample want;
  };
  for (const Case& c : {Case{false, "x", {false, ""}}, Case{true, "", {true, ""}},
                        Case{true, "old", {true, "old"}}}) {
    Broker b(c.serving, c.retained);
    base::Result<Sample> sample = Probe(base::Context::Background(), b.ex, "c", "", b.folders);
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->serving, c.want.serving);
    EXPECT_EQ(sample->token, c.want.token);
  }
  EXPECT_EQ(base::EncodeJson(Sample{true, "t"}).value(), R"({"Serving":true,"Token":"t"})");
}

// Probe stops at the failed publish, so the persist message is reached through Flush instead.
TEST(MosquittoProbeTest, FailuresOfPublishAndPersistAreErrors) {
  Broker b;
  b.ex.FailCommand("podman");
  EXPECT_EQ(Probe(base::Context::Background(), b.ex, "c", "t", b.folders).error().message(),
            "mosquitto probe: publish: exit status 1: refused");
  EXPECT_EQ(Flush(base::Context::Background(), b.ex, "c").error().message(),
            "mosquitto: ask the broker to persist: exit status 1: refused");
  Broker unprepared;
  ::unlink(unprepared.dir.Path("state/.mosquitto.json").c_str());
  // Only the beginning is compared, since the rest holds a temporary path.
  EXPECT_THAT(Probe(base::Context::Background(), unprepared.ex, "c", "", unprepared.folders)
                  .error()
                  .message(),
              ::testing::StartsWith("mosquitto probe: the probe's credential: open "));
}

// The context ends after 200 ms, well inside the three-second wait. The log still holds the
// signal, because Flush sends it before it starts waiting.
TEST(MosquittoFlushTest, AContextEndingInTheWaitGivesItsErrorAfterTheSignal) {
  Broker b;
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  base::Status flushed = Flush(ctx, b.ex, "c");
  ASSERT_FALSE(flushed);
  EXPECT_TRUE(flushed.error().Is(base::kErrDeadlineExceeded));
  // Less than kFlushWait elapsed, so the wait was really cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, kFlushWait);
  EXPECT_THAT(b.ex.Log(), ElementsAre("podman kill --signal SIGUSR1 c"));
}

}  // namespace
}  // namespace pelmor::mosquitto
