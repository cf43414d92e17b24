/*
 * Feeds status texts to both parsers and compares the outcome with the expected JSON, tally or
 * error message. Two long samples imitate real output, while small builders assemble the edge
 * cases from device, peer and connection fragments. Cluster results are compared as encoded text,
 * which covers the whole record at once, and the two derived answers, serving and takeover, are
 * checked beside it.
 */
#include "agent/drbd/status.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmor::drbd {
namespace {

// Shaped as drbd-utils 9.22 prints `drbdsetup status --json` for a primary in a three-machine
// flock: a peer with a disk and a diskless witness, every key drbdsetup writes included.
constexpr std::string_view kPrimary = R"([
{
  "name": "pelmor",
  "node-id": 0,
  "role": "Primary",
  "suspended": false,
  "suspended-user": false,
  "suspended-no-data": false,
  "suspended-fencing": false,
  "suspended-quorum": false,
  "force-io-failures": false,
  "write-ordering": "flush",
  "devices": [
    {
      "volume": 0,
      "minor": 0,
      "disk-state": "UpToDate",
      "client": false,
      "quorum": true,
      "size": 10485404,
      "read": 4711,
      "written": 815,
      "al-writes": 3,
      "bm-writes": 0,
      "upper-pending": 0,
      "lower-pending": 0
    } ],
  "connections": [
    {
      "peer-node-id": 1,
      "name": "nas",
      "connection-state": "Connected",
      "congested": false,
      "peer-role": "Secondary",
      "ap-in-flight": 0,
      "rs-in-flight": 0,
      "paths": [
        {
          "this_host": { "address": "10.0.0.1", "port": 7789, "family": "ipv4" },
          "remote_host": { "address": "10.0.0.2", "port": 7789, "family": "ipv4" },
          "established": true
        } ],
      "peer_devices": [
        {
          "volume": 0,
          "replication-state": "Established",
          "peer-disk-state": "UpToDate",
          "peer-client": false,
          "resync-suspended": "no",
          "received": 0,
          "sent": 815,
          "out-of-sync": 0,
          "pending": 0,
          "unacked": 0,
          "has-sync-details": false,
          "has-online-verify-details": false,
          "percent-in-sync": 100.00
        } ]
    },
    {
      "peer-node-id": 2,
      "name": "witness",
      "connection-state": "Connected",
      "congested": false,
      "peer-role": "Secondary",
      "ap-in-flight": 0,
      "rs-in-flight": 0,
      "peer_devices": [
        {
          "volume": 0,
          "replication-state": "Established",
          "peer-disk-state": "Diskless",
          "peer-client": true,
          "resync-suspended": "no",
          "percent-in-sync": 100.00
        } ]
    } ]
}
]
)";

// A secondary that has lost its peers: no quorum, its disk outdated, the connection still
// being set up again.
constexpr std::string_view kCutOff = R"([
{"name":"pelmor","node-id":1,"role":"Secondary","suspended":false,
 "devices":[{"volume":0,"minor":0,"disk-state":"Outdated","client":false,"quorum":false}],
 "connections":[{"peer-node-id":0,"name":"pc","connection-state":"Connecting",
  "peer-role":"Unknown","peer_devices":[{"volume":0,"replication-state":"Off",
  "peer-disk-state":"DUnknown","peer-client":false}]}]}
])";

// The peers part expected from kPrimary. The witness is connected but neither diskful nor up to
// date, because its only volume is a client one in state "Diskless". Key order matters, as the
// comparison is on text.
const std::string kPrimaryPeers =
    R"("peers":[{"name":"nas","node_id":1,"connected":true,"role":"Secondary","diskful":true,)"
    R"("uptodate":true},{"name":"witness","node_id":2,"connected":true,"role":"Secondary",)"
    R"("diskful":false,"uptodate":false}])";

// One resource with these devices and connections, as compact as drbdsetup's keys allow.
std::string resource(std::string name, std::string role, std::string devices,
                     std::string connections) {
  // The last two arguments are pasted between brackets as they are: an empty string gives an empty
  // array, and several elements must be joined with commas by the caller.
  return R"({"name":")" + name + R"(","role":")" + role + R"(","devices":[)" + devices +
         R"(],"connections":[)" + connections + "]}";
}
// The volume number is always 0, even when a case lists two devices; the parser doesn't read that
// key.
std::string device(bool quorum, std::string disk) {
  return R"({"volume":0,"quorum":)" + std::string(quorum ? "true" : "false") +
         R"(,"disk-state":")" + disk + R"("})";
}
// Disk state and client flag are set independently, so cases can combine values such as an
// up-to-date client and show which of the two decides.
std::string peerDevice(std::string disk, bool client) {
  return R"({"volume":0,"peer-disk-state":")" + disk + R"(","peer-client":)" +
         std::string(client ? "true" : "false") + "}";
}
// Node id 3, name "b" and role "Secondary" are fixed here and repeated in lonePeer, so a change to
// one needs the same change in the other.
std::string connection(std::string state, std::string peer_devices) {
  return R"({"peer-node-id":3,"name":"b","connection-state":")" + state +
         R"(","peer-role":"Secondary","peer_devices":[)" + peer_devices + "]}";
}
// Wraps the joined resources in the top-level array that the decoder requires.
std::string list(std::string resources) { return "[" + resources + "]"; }

// The healthy volume, local here and a peer's below. Cases start from these and alter one
// property, so a changed result can be traced to that property.
const std::string kUp = device(true, "UpToDate");
const std::string kPeerUp = peerDevice("UpToDate", false);

// The JSON expected for a healthy primary with the single peer that connection() builds; only the
// peer's three flags vary. The outer count of connected peers is fixed at 1, so cases whose peer
// is not connected spell out their JSON instead.
std::string lonePeer(bool connected, bool diskful, bool uptodate) {
  return std::string(R"({"primary":true,"quorate":true,"connected":1,"diskful":true,)") +
         R"("uptodate":true,"peers":[{"name":"b","node_id":3,"connected":)" +
         (connected ? "true" : "false") + R"(,"role":"Secondary","diskful":)" +
         (diskful ? "true" : "false") + R"(,"uptodate":)" + (uptodate ? "true" : "false") + "}]}";
}

// Each row isolates one rule of the reduction: exact comparison of names, roles and states, empty
// lists, one deviating volume among two, duplicate resources, and unreadable input. The row with
// three resources asks for "r1" and must get the first of the two so named, the quorate primary.
TEST(ParseClusterTest, FillsTheRecordsFromTheStatus) {
  struct Case {
    std::string name;
    std::string status;
    std::string resource;
    // One column serves both outcomes, since a success is compared with it as JSON and a failure
    // as a message; a row that ends the wrong way therefore fails too. The "peers" key is absent
    // from the expected text when there are no peers.
    std::string want;  // the Cluster's JSON, or the error
    // True in the rows with a primary that has quorum. An "Inconsistent" second volume does not
    // take it away, whereas a missing quorum or the secondary role does.
    bool serving = false;
    // True only in rows where a peer is connected, diskful and up to date together. Losing one of
    // the three is enough: a peer with good data in state "connected", lower case, yields false.
    bool peer_can_take_over = false;
  } cases[] = {
      {"primary with a disk peer and a witness", std::string(kPrimary), "pelmor",
       R"({"primary":true,"quorate":true,"connected":2,"diskful":true,"uptodate":true,)" +
           kPrimaryPeers + "}",
       true, true},
      {"cut-off secondary", std::string(kCutOff), "pelmor",
       R"({"primary":false,"quorate":false,"connected":0,"diskful":true,"uptodate":false,)"
       R"("peers":[{"name":"pc","node_id":0,"connected":false,"role":"Unknown","diskful":true,)"
       R"("uptodate":false}]})"},
      {"quorate secondary is not serving",
       list(resource("r0", "Secondary", kUp, connection("Connected", kPeerUp))), "r0",
       R"({"primary":false,"quorate":true,"connected":1,"diskful":true,"uptodate":true,)"
       R"("peers":[{"name":"b","node_id":3,"connected":true,"role":"Secondary",)"
       R"("diskful":true,"uptodate":true}]})",
       false, true},
      {"primary without quorum is not serving",
       list(resource("r0", "Primary", device(false, "UpToDate"), "")), "r0",
       R"({"primary":true,"quorate":false,"connected":0,"diskful":true,"uptodate":true})"},
      {"one volume of two without quorum",
       list(resource("r0", "Primary", kUp + "," + device(false, "UpToDate"), "")), "r0",
       R"({"primary":true,"quorate":false,"connected":0,"diskful":true,"uptodate":true})"},
      {"one volume of two not up to date",
       list(resource("r0", "Primary", kUp + "," + device(true, "Inconsistent"), "")), "r0",
       R"({"primary":true,"quorate":true,"connected":0,"diskful":true,"uptodate":false})", true},
      {"diskless node", list(resource("r0", "Secondary", device(true, "Diskless"), "")), "r0",
       R"({"primary":false,"quorate":true,"connected":0,"diskful":false,"uptodate":false})"},
      {"no devices", list(resource("r0", "Primary", "", "")), "r0",
       R"({"primary":true,"quorate":false,"connected":0,"diskful":false,"uptodate":false})"},
      {"role compared exactly", list(resource("r0", "primary", kUp, "")), "r0",
       R"({"primary":false,"quorate":true,"connected":0,"diskful":true,"uptodate":true})"},
      {"client volume only, connected and up to date",
       list(resource("r0", "Primary", kUp, connection("Connected", peerDevice("UpToDate", true)))),
       "r0", lonePeer(true, false, true), true, false},
      {"one client volume of two",
       list(resource("r0", "Primary", kUp,
                     connection("Connected", kPeerUp + "," + peerDevice("UpToDate", true)))),
       "r0", lonePeer(true, false, true), true, false},
      {"peer volume diskless",
       list(resource("r0", "Primary", kUp, connection("Connected", peerDevice("Diskless", false)))),
       "r0", lonePeer(true, false, false), true, false},
      {"peer volume not up to date",
       list(resource("r0", "Primary", kUp,
                     connection("Connected", kPeerUp + "," + peerDevice("Outdated", false)))),
       "r0", lonePeer(true, true, false), true, false},
      {"peer without volumes", list(resource("r0", "Primary", kUp, connection("Connected", ""))),
       "r0", lonePeer(true, false, false), true, false},
      {"connection state compared exactly",
       list(resource("r0", "Primary", kUp, connection("connected", kPeerUp))), "r0",
       R"({"primary":true,"quorate":true,"connected":0,"diskful":true,"uptodate":true,)"
       R"("peers":[{"name":"b","node_id":3,"connected":false,"role":"Secondary",)"
       R"("diskful":true,"uptodate":true}]})",
       true, false},
      {"the requested of two resources",
       list(resource("r0", "Secondary", device(false, "Outdated"), "") + "," +
            resource("r1", "Primary", kUp, "") + "," +
            resource("r1", "Secondary", device(false, "Diskless"), "")),
       "r1", R"({"primary":true,"quorate":true,"connected":0,"diskful":true,"uptodate":true})",
       true},
      {"unknown keys anywhere",
       R"([{"x":{"role":"Primary"},"name":"r0","extra":[1,{"a":null}],"role":"Primary",)"
       R"("devices":[{"quorum":true,"disk-state":"UpToDate","new-key":{"devices":[]}}],)"
       R"("connections":[]}])",
       "r0", R"({"primary":true,"quorate":true,"connected":0,"diskful":true,"uptodate":true})",
       true},
      {"missing resource", std::string(kPrimary), "r0", R"(drbd: resource "r0" not in status)"},
      {"name compared exactly", std::string(kPrimary), "Pelmor",
       R"(drbd: resource "Pelmor" not in status)"},
      {"empty list", "[]", "r0", R"(drbd: resource "r0" not in status)"},
      {"null", "null", "r0", R"(drbd: resource "r0" not in status)"},
      {"bad JSON", R"([{"name":"r0")", "r0", "drbd: parse status: unexpected end of JSON input"},
      {"nothing", "", "r0", "drbd: parse status: unexpected end of JSON input"},
      {"tool's complaint", "Failed to modprobe drbd (No such file or directory)\n", "r0",
       "drbd: parse status: invalid character 'F' looking for beginning of value"},
  };
  // Rows are independent, and the EXPECT checks let the remaining ones run after a mismatch.
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, which otherwise would all point at the same lines.
    SCOPED_TRACE(c.name);
    base::Result<model::Cluster> cluster = ParseCluster(c.status, c.resource);
    if (!cluster) {
      EXPECT_EQ(cluster.error().message(), c.want);
      // Skips the checks below, which dereference the result; the two flags of an error row are
      // therefore never looked at.
      continue;
    }
    // Encoding compares all the encoded fields in one step and prints both texts in full on a
    // mismatch.
    EXPECT_EQ(base::EncodeJson(*cluster).value(), c.want);
    EXPECT_EQ(cluster->Serving(), c.serving);
    EXPECT_EQ(cluster->PeerCanTakeOver(), c.peer_can_take_over);
  }
}

// The inputs here are well-formed JSON whose values don't fit the records, unlike the truncated or
// non-JSON texts above.
TEST(ParseClusterTest, ValuesOfTheWrongTypeAreParseFailures) {
  // In turn: an object where the list belongs, an object for the devices array, a string for a
  // boolean, and a fraction for the node id. The last shows that 1.5 is refused instead of being
  // cut to 1.
  for (std::string_view status : {R"({"name":"r0"})", R"([{"name":"r0","devices":{}}])",
                                  R"([{"name":"r0","devices":[{"quorum":"yes"}]}])",
                                  R"([{"name":"r0","connections":[{"peer-node-id":1.5}]}])"}) {
    // Each text names "r0", so a failure can't be put down to a wrong name in the request.
    base::Result<model::Cluster> cluster = ParseCluster(status, "r0");
    // Fatal on purpose, because error() is read next and needs a failed result.
    ASSERT_FALSE(cluster) << status;
    // Only the start of the message is fixed, as the rest depends on the value and its target. The
    // prefix also tells a decoding failure from a resource that was not found.
    EXPECT_TRUE(cluster.error().message().starts_with("drbd: parse status: json: cannot "))
        << cluster.error().message();
  }
}

// The row with two resources puts "other" first: its two connections, one of them connected, and
// its lack of devices give {2, 1, false}. Had "pelmor" been chosen, the tally would be {0, 0,
// true}.
TEST(PeerCountsTest, CountsTheFirstResource) {
  struct Case {
    std::string name;
    std::string status;
    // Empty when the row must succeed, which is how the loop tells the two kinds apart.
    std::string error;
    // In the order peers, connected, quorate. Quorum comes from the local volumes alone, so a
    // resource without connections can give {0, 0, true}.
    PeerTally want;
  } cases[] = {
      {"primary with two peers", std::string(kPrimary), "", {2, 2, true}},
      {"cut-off secondary", std::string(kCutOff), "", {1, 0, false}},
      {"first resource whatever its name",
       list(resource("other", "Secondary", "",
                     connection("Connecting", "") + "," + connection("Connected", "")) +
            "," + resource("pelmor", "Primary", kUp, "")),
       "",
       {2, 1, false}},
      {"a volume without quorum",
       list(resource("r0", "Primary", kUp + "," + device(false, "UpToDate"), "")),
       "",
       {0, 0, false}},
      {"alone and quorate", list(resource("r0", "Primary", kUp, "")), "", {0, 0, true}},
      {"empty list", "[]", "drbd: no resource in status", {}},
      {"null", "null", "drbd: no resource in status", {}},
      {"bad JSON", "[", "drbd: parse status: unexpected end of JSON input", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PeerTally> tally = PeerCounts(c.status);
    if (!c.error.empty()) {
      // Stops the test if a tally came back, since reading the error needs a failure.
      ASSERT_FALSE(tally);
      EXPECT_EQ(tally.error().message(), c.error);
      continue;
    }
    // Guards the dereferences below and prints the unexpected error.
    ASSERT_TRUE(tally) << tally.error().message();
    // The fields are compared one at a time, so a mismatch names the field that differs.
    EXPECT_EQ(tally->peers, c.want.peers);
    EXPECT_EQ(tally->connected, c.want.connected);
    EXPECT_EQ(tally->quorate, c.want.quorate);
  }
}

}  // namespace
}  // namespace pelmor::drbd
