/*
 * Tests the client against a fake guest that answers with a canned reply and records the requests
 * it was sent. The table-driven test runs the rows of Cases() from the fixture, while the tests
 * after it cover what one request and reply cannot show: capability gates that change across
 * handshakes, specs refused before sending, and a program pushed in chunks. A test sets the reply
 * first, then calls the client, then reads the recorded requests, which pile up over the life of
 * one fake guest.
 */
#include "agent/guestagent/client/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/guestagent/client/client_test_fixture.h"
#include "testing/guestagent/client/answering_guest.h"

namespace pelmor::guestagent {
namespace {

using FakeGuest = testing::AnsweringGuest;
using testing::SeenRequest;

class VerbTest : public ::testing::TestWithParam<VerbCase> {};

// The reply has to be in place before the call, and the requests are read only after it. The size
// is asserted rather than expected, because indexing an empty list would be undefined behaviour.
TEST_P(VerbTest, SendsItsPayloadAndReadsItsReply) {
  const VerbCase& c = GetParam();
  FakeGuest guest;
  guest.Reply(c.reply);
  EXPECT_EQ(c.call(*guest.client), c.result);
  std::vector<SeenRequest> seen = guest.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].verb, c.verb);
  EXPECT_EQ(seen[0].payload, c.payload);
}

// The case's name becomes the last part of the test's name, so a failure points at its row, such
// as FsSync.
INSTANTIATE_TEST_SUITE_P(Client, VerbTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ClientTest, ResourcesSendsAppsInNameOrderAndKeepsWhatDecoded) {
  FakeGuest guest;
  guest.Reply(
      R"({"payloads":[{"name":"a","rss_kb":12}],"load1":0.5,"pswpin":18446744073709551615})");
  telemetry::NodeResources out;
  // The apps go in as b, then a, and must come out as a, then b. The reply's pswpin is 2^64-1,
  // which survives only if it is held as an unsigned 64-bit integer.
  ASSERT_TRUE(guest.client->Resources(kCtx, {{"b", "pelmor-b.service"}, {"a", "pelmor-a.service"}},
                                      "/var/lib/pelmor", true, out));
  EXPECT_EQ(
      guest.Seen()[0].payload,
      R"({"apps":[{"name":"a","unit":"pelmor-a.service"},{"name":"b","unit":"pelmor-b.service"}],"data_dir":"/var/lib/pelmor","soak":true})");
  EXPECT_EQ(base::EncodeJson(out).value(),
            R"({"payloads":[{"name":"a","rss_kb":12}],"load1":0.5,"pswpin":18446744073709551615})");

  guest.Reply("");
  // With no apps, no directory and soak off, the request shrinks to an empty object, and an empty
  // reply still counts as success.
  ASSERT_TRUE(guest.client->Resources(kCtx, {}, "", false, out));
  EXPECT_EQ(guest.Seen()[1].payload, "{}");
}

TEST(ClientTest, GatesOpenUntilAHandshakeThenFollowTheCapabilities) {
  FakeGuest guest;
  Client& client = *guest.client;
  // Before a successful handshake a gate answers true, even for a made-up capability.
  EXPECT_TRUE(client.SupportsStorageGrow());
  EXPECT_TRUE(client.Supports("anything.at.all"));

  guest.Reply("", "guestagent: unknown verb \"hello\"");
  base::Result<Hello> failed = client.Handshake(kCtx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "guestagent: handshake: guestagent: unknown verb \"hello\"");
  EXPECT_TRUE(client.SupportsStorageGrow());  // a failed handshake changes nothing

  guest.Reply(
      R"({"capabilities":["sys.timezone","storage.free","bin.stage","bin.test"],"boot_id":"b-1","bundle":"r7"})");
  base::Result<Hello> hello = client.Handshake(kCtx);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->capabilities.size(), 4u);
  EXPECT_EQ(client.BootID(), "b-1");
  EXPECT_EQ(client.Bundle(), "r7");
  EXPECT_EQ(guest.Seen()[1].verb, "hello");
  EXPECT_EQ(guest.Seen()[1].payload, "");
  EXPECT_TRUE(client.SupportsTimezone());
  EXPECT_TRUE(client.SupportsStorageFree());
  EXPECT_FALSE(client.SupportsStorageGrow());
  EXPECT_FALSE(client.SupportsBinPush());  // bin.activate is missing

  // A successful handshake replaces the earlier answer as a whole. With no capabilities listed the
  // gates close, unlike before the first handshake, and the bundle r7 gives way to an empty one.
  guest.Reply(R"({"boot_id":"b-2"})");
  ASSERT_TRUE(client.Handshake(kCtx));
  EXPECT_FALSE(client.SupportsTimezone());
  EXPECT_FALSE(client.Supports("hello"));
  EXPECT_EQ(client.Bundle(), "");
}

TEST(ClientTest, NodeStorageSendsNothingThatFailsValidate) {
  FakeGuest guest;
  // The guest would accept anything here, so the errors below can come only from the client's own
  // check.
  guest.Reply("");
  nodestorage::Spec unnamed = LoneNode();
  unnamed.resource.name.clear();
  EXPECT_EQ(guest.client->NodeStorage(kCtx, unnamed).error().message(),
            "node storage: the spec names no resource");
  nodestorage::Spec seeding_witness = Witness();
  seeding_witness.resource.fresh_init = true;
  EXPECT_EQ(guest.client->NodeStorage(kCtx, seeding_witness).error().message(),
            "node storage: a diskless witness cannot seed a flock (FreshInit on r0)");
  EXPECT_TRUE(guest.Seen().empty());
}

TEST(ClientTest, AGuestErrorComesBackVerbatimAndTheClientCarriesOn) {
  FakeGuest guest;
  guest.Reply("", "storage.grow: need a size");
  base::Status status = guest.client->StorageGrow(kCtx, 0);
  EXPECT_EQ(status.error().message(), "storage.grow: need a size");
  guest.Reply(R"("synced")");
  EXPECT_EQ(guest.client->FsSync(kCtx).value(), "synced");
}

// A reader over a string, handing out at most `step` bytes a call.
ProgramReader ReaderOf(const std::string& data, size_t step) {
  auto offset = std::make_shared<size_t>(0);
  // The position sits behind a shared pointer, so copies of the reader advance together. The
  // string is held by reference and must outlive the reader. At its end n is 0.
  return [&data, step, offset](std::span<char> buffer) -> base::Result<size_t> {
    size_t n = std::min({buffer.size(), step, data.size() - *offset});
    std::copy_n(data.data() + *offset, n, buffer.data());
    *offset += n;
    return n;
  };
}

TEST(ClientTest, BinStageSendsFullChunksThenALastOneWithTheDigest) {
  struct Case {
    size_t size;
    std::vector<std::pair<size_t, bool>> chunks;  // data size and last, per request
  };
  // A full chunk is not marked last, so a program of exactly kBinChunkSize bytes needs an empty
  // chunk to finish. An empty program still sends one.
  for (const Case& c : std::vector<Case>{
           {0, {{0, true}}},
           {5, {{5, true}}},
           {kBinChunkSize, {{kBinChunkSize, false}, {0, true}}},
           {kBinChunkSize + 3, {{kBinChunkSize, false}, {3, true}}},
       }) {
    SCOPED_TRACE(c.size);
    FakeGuest guest;
    guest.Reply("");
    std::string program(c.size, 'p');
    ASSERT_TRUE(guest.client->BinStage(kCtx, "pelmor-dashboard", ReaderOf(program, 1 << 20)));
    std::vector<SeenRequest> seen = guest.Seen();
    ASSERT_EQ(seen.size(), c.chunks.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].verb, "bin.stage");
      BinChunk chunk = base::DecodeJson<BinChunk>(seen[i].payload).value();
      EXPECT_EQ(chunk.name, "pelmor-dashboard");
      EXPECT_EQ(chunk.seq, static_cast<int64_t>(i));
      EXPECT_EQ(chunk.data.size(), c.chunks[i].first);
      EXPECT_EQ(chunk.last, c.chunks[i].second);
      EXPECT_EQ(chunk.sha256.empty(), !chunk.last);
    }
  }
}

TEST(ClientTest, BinStageGoldenChunk) {
  FakeGuest guest;
  guest.Reply("");
  std::string program = "abc";
  // The reader yields one byte a call, yet abc arrives as a single chunk, so short reads are
  // gathered first.
  ASSERT_TRUE(guest.client->BinStage(kCtx, "pelmor-guest-agent", ReaderOf(program, 1)));
  EXPECT_EQ(
      guest.Seen()[0].payload,
      R"({"name":"pelmor-guest-agent","seq":0,"data":"YWJj","last":true,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");

  // A failing chunk stops the push, and so does a failing reader.
  guest.Reply("", "bin.stage: \"x\" is not a binary this guest can be dressed with");
  EXPECT_EQ(guest.client->BinStage(kCtx, "x", ReaderOf(program, 1)).error().message(),
            "bin.stage: \"x\" is not a binary this guest can be dressed with");
  base::Status bad =
      guest.client->BinStage(kCtx, "pelmor-dashboard", [](std::span<char>) -> base::Result<size_t> {
        return base::Fail(base::Error("disk on fire"));
      });
  EXPECT_EQ(bad.error().message(), "disk on fire");
  // One request from the golden push and one from the refused chunk; the failing reader sent none.
  EXPECT_EQ(guest.Seen().size(), 2u);
}

}  // namespace
}  // namespace pelmor::guestagent
