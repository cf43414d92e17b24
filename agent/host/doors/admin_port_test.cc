/*
 * Tests the admin port with real sockets while the test plays both of its neighbours. As the guest
 * it sends directive lines and reads outcome lines; as the observe loop it takes each LocalRequest
 * and posts the outcome to its resp, which the port then writes back. AdminPortConnTest runs
 * serveAdminPortConn over a socket pair, for what happens within one connection and for a count
 * shared between two. AdminPortTest runs serveAdminPort against a listening Unix socket, for
 * reconnecting and shutdown. The server runs in its own task, so the tests wait on log lines,
 * requests and outcomes instead of sleeping.
 */
#include "agent/host/doors/admin_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/line_reader.h"
#include "base/listener.h"
#include "base/mailbox.h"
#include "base/unique_fd.h"
#include "testing/socket_pair.h"
#include "testing/temp_dir.h"

namespace pelmor::host {
namespace {

using namespace std::chrono_literals;
using api::Directive;
using api::DirectiveOutcome;

// Upper bound for a single wait, so that a lost message becomes a failure and not a hang. It must
// stay well above the port's own delays that the tests wait out: 1 s before a reconnect and the
// 300 ms stall.
constexpr auto kWithin = 10s;

// The directive as it goes over the wire, ending in LF. Tests also compare two directives through
// this form, which covers id, kind and payload at once.
std::string Line(const Directive& d) { return base::EncodeJson(d).value() + "\n"; }
Directive D(std::string id, std::string kind, std::string payload = {}) {
  return {std::move(id), std::move(kind), std::move(payload)};
}

// Checks the rule by itself, without a connection. For config-set the decision rests on the
// payload's key: backup-adopt passes with no value at all, while Backup-Dir fails on its case
// alone.
TEST(GuestMayAsk, TheAllowList) {
  struct Case {
    std::string kind, payload;
    bool allowed;
  } cases[] = {
      {"app-install", "", true},
      {"app-prewarm", "", true},
      {"app-restore", "", true},
      {"app-uninstall", "", true},
      {"app-cache-empty", "", true},
      {"app-members", "", true},
      {"app-usage", "", true},
      {"backup-now", "", true},
      {"backup-list", "", true},
      {"backup-folder", R"({"folder":"/x"})", true},
      {"backup-restore", "", true},
      {"nesk-claim", "", true},
      {"nesk-recheck", "", true},
      {"alert-dismiss", "", true},
      {"wish", "", true},
      {"config-set", R"({"key":"backup-dir","value":"/mnt/usb"})", true},
      {"config-set", R"({"key":"backup-key-saved","value":"yes"})", true},
      {"config-set", R"({"key":"backup-adopt"})", true},
      // Only the backup settings, and only in a payload that decodes.
      {"config-set", R"({"key":"vip","value":"dhcp"})", false},
      {"config-set", R"({"key":"Backup-Dir","value":"/x"})", false},
      {"config-set", "backup-dir", false},
      {"config-set", "", false},
      {"config-set", R"({"key":5})", false},
      {"config-set", "null", false},
      {"config-set", R"({"key":"backup-dir"} x)", false},
      // Exact kinds only.
      {"App-Install", "", false},
      {"STATUS", "", false},
      {"app-install ", "", false},
      {"", "", false},
      // What belongs to this machine's owner or the controller.
      {"status", "", false},
      {"stop", "", false},
      {"dashboard", "", false},
      {"doctor", "", false},
      {"debug-arm", "", false},
      {"debug-disarm", "", false},
      {"pair", "", false},
      {"unpair", "", false},
      {"handover", "", false},
      {"update-vm", "", false},
      {"upgrade-system", "", false},
      {"agent-update", "", false},
      {"rescue", "", false},
      {"cert", "", false},
      {"log", "", false},
  };
  for (const Case& c : cases) {
    // The id plays no part in the decision, so a constant will do.
    EXPECT_EQ(guestMayAsk(Directive{"1", c.kind, c.payload}), c.allowed)
        << c.kind << " " << c.payload;
  }
}

// A log that the test can wait on.
class Log {
 public:
  // Holds the mailbox itself and not this object, so a copy of the function stays usable on its
  // own. The time is taken when the line is logged, which makes the moment WaitFor returns
  // independent of how late the test looks.
  base::Logf logf() {
    return base::Logf([lines = lines_](std::string_view line) {
      lines->Post({std::string(line), std::chrono::steady_clock::now()});
    });
  }
  // Waits for `want`, skipping other lines; the moment it was logged.
  base::SteadyTime WaitFor(const std::string& want) {
    // One deadline for the whole search: a stream of other lines cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + kWithin;
    for (;;) {
      auto line = lines_->ReceiveUntil(deadline, base::Context::Background());
      if (!line) {
        ADD_FAILURE() << "not logged: " << want;
        // Recording a failure does not end the test, so the caller goes on with a zero time.
        return {};
      }
      // Skipped lines are used up as well. Waits must therefore be written in the order the lines
      // are logged, as a later WaitFor does not find a line that an earlier one passed over.
      seen_.push_back(line->text);
      if (line->text == want) return line->at;
    }
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  struct Logged {
    std::string text;
    base::SteadyTime at;
  };
  std::shared_ptr<base::Mailbox<Logged>> lines_ = std::make_shared<base::Mailbox<Logged>>();
  std::vector<std::string> seen_;
};

// The guest's end of the port: writes lines, reads outcome lines.
class Guest {
 public:
  // The reader works on the connection behind the pointer, whose address stays the same when a
  // Guest is moved. conn_ is declared before lines_, so it exists when the reader is built and is
  // destroyed after it.
  explicit Guest(base::Connection conn)
      : conn_(std::make_unique<base::Connection>(std::move(conn))),
        lines_(std::make_unique<base::LineReader>(*conn_, 4096, 16 << 20)) {}

  // A failed ASSERT leaves this helper and not the calling test, which carries on and usually
  // fails at its next read.
  void Send(const std::string& bytes) { ASSERT_TRUE(conn_->WriteAll(Within(), bytes)); }
  // Returns the next outcome line, whichever directive it belongs to. On failure it returns an
  // empty outcome, so the caller's comparison fails too instead of crashing.
  DirectiveOutcome Read() {
    base::Result<std::string> line = lines_->Next(Within());
    if (!line) {
      ADD_FAILURE() << "no outcome: " << line.error().message();
      return {};
    }
    base::Result<DirectiveOutcome> o = base::DecodeJson<DirectiveOutcome>(*line);
    EXPECT_TRUE(o) << *line;
    return o.value_or(DirectiveOutcome{});
  }
  base::Connection& conn() { return *conn_; }

 private:
  // Each call starts a new 10 s. The cancel function is kept because calling it here would end the
  // context before it is used.
  base::Context Within() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWithin);
    cancels_.push_back(cancel);
    return ctx;
  }
  std::unique_ptr<base::Connection> conn_;
  std::unique_ptr<base::LineReader> lines_;
  std::vector<base::CancelFunc> cancels_;
};

// The agent's side: its context, the local request channel and the log. The test itself plays
// the observe loop.
class PortFixture : public ::testing::Test {
 protected:
  // The next directive the port hands to the loop.
  LocalRequest Take() {
    // Plays the loop's side of the hand-over. Directives run in tasks of their own, so with
    // several outstanding the one returned need not be the first one sent.
    auto rq =
        local_.TakeUntil(std::chrono::steady_clock::now() + kWithin, base::Context::Background());
    if (!rq) {
      ADD_FAILURE() << "nothing offered";
      return LocalRequest::Make({});
    }
    return std::move(*rq);
  }

  // The next two members are initialised from this pair, so it has to be declared before them.
  // Calling stop_ is the agent's shutdown as the port sees it.
  std::pair<base::Context, base::CancelFunc> ctx_pair_ =
      base::WithCancel(base::Context::Background());
  base::Context ctx_ = ctx_pair_.first;
  base::CancelFunc stop_ = ctx_pair_.second;
  LocalRequests local_;
  Log log_;
};

// serveAdminPortConn over a socket pair.
class AdminPortConnTest : public PortFixture {
 protected:
  // Can be called again within a test to play the guest's next connection. Passing the same
  // `in_flight` both times is what makes the two count together; null gives each connection a
  // count of its own.
  void Serve(AdminPortLimits limits = {}, std::shared_ptr<std::atomic<int>> in_flight = nullptr) {
    const auto [host_end, guest_end] = testing::StreamSocketPair();
    ASSERT_GE(host_end, 0);
    // The earlier connection is kept so that TearDown can still close it.
    if (host_) old_hosts_.push_back(host_);
    host_ = std::make_shared<base::Connection>(base::UniqueFd(host_end), "admin port");
    guest_ = std::make_unique<Guest>(base::Connection(base::UniqueFd(guest_end), "guest"));
    // The task holds its own reference to the connection, so a later Serve can replace host_ while
    // this one is still running.
    server_.Go([this, host = host_, limits, in_flight] {
      ended_.Post(
          serveAdminPortConn(ctx_, host, local_, log_.logf(), directives_, limits, in_flight));
    });
  }
  // `n` directives, by id.
  std::map<std::string, LocalRequest> TakeAll(int n) {
    // Keyed by id because the tasks offer their directives in no fixed order.
    std::map<std::string, LocalRequest> by_id;
    for (int i = 0; i < n; ++i) {
      LocalRequest rq = Take();
      by_id.emplace(rq.d.id, std::move(rq));
    }
    return by_id;
  }
  // Why the oldest connection not yet asked about stopped being served, as text. "still serving"
  // stands for a timeout, so a comparison shows it plainly.
  std::string Ended() {
    auto e = ended_.ReceiveUntil(std::chrono::steady_clock::now() + kWithin,
                                 base::Context::Background());
    if (!e) return "still serving";
    return e->message();
  }
  // The order matters. Outcome writes do not follow the cancelled context, so the connections are
  // closed to release any that are blocked. The server is joined before the directives, because it
  // is the one that adds tasks to them.
  void TearDown() override {
    stop_();
    if (host_) host_->Close();
    for (auto& old : old_hosts_) old->Close();
    server_.Wait();
    directives_.Wait();
  }

  std::shared_ptr<base::Connection> host_;
  std::vector<std::shared_ptr<base::Connection>> old_hosts_;
  std::unique_ptr<Guest> guest_;
  base::Mailbox<base::Error> ended_;
  base::TaskGroup directives_;
  base::TaskGroup server_;
};

TEST_F(AdminPortConnTest, AnswersInTheOrderDirectivesFinish) {
  Serve();
  // Both lines go out in one write, so the port also has to split them.
  guest_->Send(Line(D("1", "app-install", R"({"app":"photos"})")) + Line(D("2", "app-usage")));
  auto taken = TakeAll(2);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(Line(taken.at("1").d), Line(D("1", "app-install", R"({"app":"photos"})")));
  // The second directive is answered first and its outcome arrives first: a slow install does not
  // hold up a quick question. The id is what lets the guest match them.
  taken.at("2").resp->Post(api::Done("2", "usage"));
  EXPECT_EQ(guest_->Read(), api::Done("2", "usage"));
  taken.at("1").resp->Post(api::Done("1", "installed"));
  EXPECT_EQ(guest_->Read(), api::Done("1", "installed"));
  // One loop reads the lines and logs each before starting its task, so these entries come in the
  // order sent, whatever order the tasks run in.
  log_.WaitFor("admin port: directive kind=app-install submitted by the guest's dashboard");
  log_.WaitFor("admin port: directive kind=app-usage submitted by the guest's dashboard");
}

// The blank lines mix spaces, tabs and CR LF. Had one reached the decoder, the guest would read a
// "bad request" before the outcome.
TEST_F(AdminPortConnTest, BlankLinesAreSkippedAndLinesTrimmed) {
  Serve();
  // Anything answered for the blank lines would come out before the directive's outcome.
  guest_->Send("\n   \t\n\r\n \r\n" + std::string("  {\"id\":\"w\",\"kind\":\"wish\"} \t\r\n"));
  LocalRequest rq = Take();
  EXPECT_EQ(Line(rq.d), Line(D("w", "wish")));
  rq.resp->Post(api::Done("w"));
  EXPECT_EQ(guest_->Read(), api::Done("w"));
}

// The decoder's message is passed on word for word, so these texts are part of what the guest
// sees. In the third case the id "1" could be read, but the line as a whole does not decode and
// the answer has none.
TEST_F(AdminPortConnTest, BadLinesAreAnsweredWithoutIdAndTheConnectionStays) {
  Serve();
  struct Case {
    std::string line, detail;
  } cases[] = {
      {"nope", "bad request: invalid character 'o' in literal null (expecting 'u')"},
      {R"({"kind":5})",
       "bad request: json: cannot unmarshal number into Go struct field Directive.kind of type "
       "string"},
      {R"({"id":"1","kind":"wish"} {})",
       "bad request: invalid character '{' after top-level value"},
      {R"({"id":"1",)", "bad request: unexpected end of JSON input"},
  };
  for (const Case& c : cases) {
    guest_->Send(c.line + "\n");
    EXPECT_EQ(guest_->Read(), api::Failed("", c.detail)) << c.line;
  }
  // After four bad lines the same connection still hands a good one to the loop.
  guest_->Send(Line(D("ok", "backup-list")));
  LocalRequest rq = Take();
  EXPECT_EQ(rq.d.id, "ok");
  rq.resp->Post(api::Done("ok", "[]"));
  EXPECT_EQ(guest_->Read(), api::Done("ok", "[]"));
}

TEST_F(AdminPortConnTest, KindsTheGuestMayNotAskForAreRefusedByName) {
  Serve();
  const Directive refused[] = {
      {"1", "STATUS", ""},
      {"2", "App-Install", ""},
      {"3", "stop", ""},
      {"4", "config-set", R"({"key":"vip","value":"192.168.1.9/24"})"},
      {"5", "config-set", "not json"},
  };
  // The guest is told the kind as it stands, while the log has it in quotes. A config-set is
  // refused under its kind, whether its key is not allowed or its payload does not decode.
  for (const Directive& d : refused) {
    guest_->Send(Line(d));
    EXPECT_EQ(guest_->Read(),
              api::Failed(d.id, "the VM may not ask for " + d.kind + "; only an app install"));
    log_.WaitFor("admin port: refused a \"" + d.kind + "\" directive from the guest");
  }
  // A backup setting is handed on as it came.
  const Directive allowed{"6", "config-set", R"({"key":"backup-dir","value":"/mnt/usb"})"};
  guest_->Send(Line(allowed));
  // The first request to arrive is number 6, which also shows that none of the five refused
  // directives was offered to the loop.
  LocalRequest rq = Take();
  EXPECT_EQ(Line(rq.d), Line(allowed));
  rq.resp->Post(api::Done("6"));
  EXPECT_EQ(guest_->Read(), api::Done("6"));
}

// Uses the default limit of 32. The refusal is written by the reading loop itself, so it reaches
// the guest while all 32 others are still waiting.
TEST_F(AdminPortConnTest, TheThirtyThirdInFlightIsRefusedAtOnce) {
  Serve();
  std::string lines;
  for (int i = 1; i <= 33; ++i) lines += Line(D(std::to_string(i), "app-install"));
  guest_->Send(lines);
  auto taken = TakeAll(32);
  ASSERT_EQ(taken.size(), 32u);
  EXPECT_EQ(taken.count("33"), 0u);
  EXPECT_EQ(guest_->Read(),
            api::Failed("33", "too many directives from the VM at once; try again"));
  // One answered makes room for one more.
  taken.at("7").resp->Post(api::Done("7"));
  // The port takes a directive out of the count before writing its outcome. Once the guest has
  // read this line the place is free, and the next send needs no waiting.
  EXPECT_EQ(guest_->Read(), api::Done("7"));
  // 31 are still waiting, so 34 makes 32 and is admitted, and 35 is one too many.
  guest_->Send(Line(D("34", "app-usage")) + Line(D("35", "app-usage")));
  LocalRequest rq = Take();
  EXPECT_EQ(rq.d.id, "34");
  EXPECT_EQ(guest_->Read(),
            api::Failed("35", "too many directives from the VM at once; try again"));
  rq.resp->Post(api::Done("34"));
  EXPECT_EQ(guest_->Read(), api::Done("34"));
}

TEST_F(AdminPortConnTest, DirectivesOfAnEndedConnectionStillCountOnTheNext) {
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  // The count is made by the test and given to both connections, as serveAdminPort does across its
  // reconnections.
  Serve({}, in_flight);
  std::string lines;
  for (int i = 1; i <= 32; ++i) lines += Line(D(std::to_string(i), "app-install"));
  guest_->Send(lines);
  auto taken = TakeAll(32);
  ASSERT_EQ(taken.size(), 32u);
  // The guest drops its connection and comes back: its 32 still wait for their outcomes.
  guest_->conn().Close();
  EXPECT_EQ(Ended(), "EOF");
  Serve({}, in_flight);
  // The only directive on this connection, and it is refused because of the 32 left from the one
  // before.
  guest_->Send(Line(D("33", "app-usage")));
  EXPECT_EQ(guest_->Read(),
            api::Failed("33", "too many directives from the VM at once; try again"));
  // These outcomes have no reader any more and are lost, but each task still has to finish and
  // give its place back, which the zero below confirms.
  for (auto& [id, rq] : taken) rq.resp->Post(api::Done(id));
  directives_.Wait();
  EXPECT_EQ(in_flight->load(), 0);
}

TEST_F(AdminPortConnTest, ALineOverOneMebibyteEndsTheConnection) {
  Serve();
  // Exactly as long as the bound allows, with its LF: still a directive.
  const std::string head = R"({"id":"big","kind":"wish","payload":")";
  const std::string tail = "\"}";
  // The bound is 1048576 bytes including the LF. The head takes 37 and the tail 2, which leaves
  // 1048536 for the x's.
  guest_->Send(head + std::string((1 << 20) - 1 - head.size() - tail.size(), 'x') + tail + "\n");
  LocalRequest rq = Take();
  EXPECT_EQ(rq.d.id, "big");
  rq.resp->Post(api::Done("big"));
  EXPECT_EQ(guest_->Read(), api::Done("big"));
  // The 2 MiB line's write cannot finish: the port stops reading half-way.
  base::TaskGroup writer;
  // Runs in a task of its own because the write blocks once the socket's buffers are full and the
  // port has stopped reading.
  writer.Go([this] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWithin);
    (void)guest_->conn().WriteAll(ctx, std::string(2 << 20, 'a') + "\n");
    cancel();
  });
  // Unlike a closed connection, an overlong line is not turned into EOF; the line reader's own
  // error comes through.
  EXPECT_EQ(Ended(), "bufio.Scanner: token too long");
  // serveAdminPortConn leaves closing to its caller. Closing here makes the blocked write fail, so
  // that the writer can be joined.
  host_->Close();
  writer.Wait();
}

// Two ways to the same answer: the guest ends its side of the stream, and then, on a new
// connection, the host's own end is closed under the reader.
TEST_F(AdminPortConnTest, TheEndOfTheStreamAndAClosedConnectionReadAsEOF) {
  Serve();
  guest_->conn().CloseWrite();
  EXPECT_EQ(Ended(), "EOF");
  Serve();
  host_->Close();
  EXPECT_EQ(Ended(), "EOF");
}

TEST_F(AdminPortConnTest, AGuestThatStopsReadingIsCutOffAfterTheBound) {
  AdminPortLimits limits;
  limits.write_stall = 300ms;
  Serve(limits);
  guest_->Send(Line(D("1", "backup-list")) + Line(D("2", "backup-list")));
  auto taken = TakeAll(2);
  ASSERT_EQ(taken.size(), 2u);
  // Far more than a socket's buffer, and the guest reads none of it.
  const auto started = std::chrono::steady_clock::now();
  // The write fills the socket's buffers and stalls. At the deadline the port closes the
  // connection, which also ends the reading loop, hence the EOF below.
  taken.at("1").resp->Post(api::Done("1", std::string(16 << 20, 'x')));
  taken.at("2").resp->Post(api::Done("2", "short"));
  EXPECT_EQ(Ended(), "EOF");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  // Well under the default of 10 s, so a port that ignored the limit given here would fail.
  EXPECT_LT(took, 5s);
  log_.WaitFor("admin port: the guest read no outcome for 300ms; closing the connection");
  // Both tasks are done: the one that stalled and the one that waited behind it.
  directives_.Wait();
}

TEST_F(AdminPortConnTest, ShutdownTexts) {
  Serve();
  guest_->Send(Line(D("taken", "app-install")) + Line(D("waiting", "backup-now")));
  // Both directives must have been read before the shutdown, since a line still unread would get
  // no outcome at all.
  log_.WaitFor("admin port: directive kind=app-install submitted by the guest's dashboard");
  log_.WaitFor("admin port: directive kind=backup-now submitted by the guest's dashboard");
  // Takes whichever comes first and leaves the other unclaimed. The two are caught at different
  // stages and get different texts.
  LocalRequest rq = Take();
  stop_();
  // Here the read ends through the context and not through a closed connection, so the reason is
  // the context's error. The connection is still open and both outcomes can be read below.
  EXPECT_EQ(Ended(), "context canceled");
  std::map<std::string, DirectiveOutcome> by_id;
  for (int i = 0; i < 2; ++i) {
    DirectiveOutcome o = guest_->Read();
    by_id[o.id] = o;
  }
  // Either directive may have been the one taken, so the expected texts are assigned by what Take
  // returned and not by the order sent.
  const std::string other = rq.d.id == "taken" ? "waiting" : "taken";
  EXPECT_EQ(by_id[rq.d.id],
            api::Failed(rq.d.id, "agent shut down before the directive was applied"));
  EXPECT_EQ(by_id[other], api::Failed(other, "agent is shutting down"));
}

// serveAdminPort against a listening socket that stands in for QEMU's.
class AdminPortTest : public PortFixture {
 protected:
  // The socket must be listening before Serve, as the port is the side that dials, just as it does
  // towards QEMU.
  void SetUp() override {
    auto listener = base::Listener::ListenUnix(path_);
    ASSERT_TRUE(listener) << listener.error().message();
    qemu_ = std::move(*listener);
  }
  void Serve() {
    server_.Go([this] { serveAdminPort(ctx_, path_, local_, log_.logf()); });
  }
  // Each connection from the port has to be accepted here; a reconnect shows up as a second
  // Accept. Returns null on failure, which the tests check before using the guest.
  std::unique_ptr<Guest> Accept() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWithin);
    auto conn = qemu_.Accept(ctx);
    cancel();
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return nullptr;
    }
    return std::make_unique<Guest>(std::move(*conn));
  }
  // Cancelling is enough here: serveAdminPort joins its directives and closes its connection
  // before it returns.
  void TearDown() override {
    stop_();
    server_.Wait();
  }

  testing::TempDir dir_;
  // Built from dir_, which therefore has to be declared first.
  std::string path_ = dir_.Path("admin-port.sock");
  base::Listener qemu_;
  base::TaskGroup server_;
};

TEST_F(AdminPortTest, ReconnectsOneSecondAfterATooLongLine) {
  Serve();
  auto first = Accept();
  ASSERT_TRUE(first);
  log_.WaitFor("admin port: serving the guest's dashboard at " + path_);
  base::TaskGroup writer;
  // Refers to `first`, so the writer must be joined before that guest goes away.
  writer.Go([&first] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kWithin);
    (void)first->conn().WriteAll(ctx, std::string(2 << 20, 'a') + "\n");
    cancel();
  });
  // The port logs this just before its one-second pause, which makes the logged moment the right
  // start for measuring it.
  const auto ended = log_.WaitFor("admin port: bufio.Scanner: token too long; reconnecting");
  auto second = Accept();
  ASSERT_TRUE(second);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_GE(again - ended, 1s);
  // Leaves two seconds of slack for a busy machine while still catching a much longer pause.
  EXPECT_LT(again - ended, 3s);
  log_.WaitFor("admin port: serving the guest's dashboard at " + path_);
  writer.Wait();
  // The new connection serves the next lines.
  second->Send(Line(D("after", "app-usage")));
  LocalRequest rq = Take();
  EXPECT_EQ(rq.d.id, "after");
  rq.resp->Post(api::Done("after", "12 MiB"));
  EXPECT_EQ(second->Read(), api::Done("after", "12 MiB"));
}

// An ordinary hang-up takes the same path as an error: it is logged with its reason, and the port
// dials again.
TEST_F(AdminPortTest, TheGuestHangingUpIsLoggedAndServedAgain) {
  Serve();
  auto first = Accept();
  ASSERT_TRUE(first);
  first->conn().Close();
  log_.WaitFor("admin port: EOF; reconnecting");
  auto second = Accept();
  ASSERT_TRUE(second);
}

TEST_F(AdminPortTest, ShutdownOutcomesReachTheGuestBeforeTheConnectionCloses) {
  Serve();
  auto guest = Accept();
  ASSERT_TRUE(guest);
  guest->Send(Line(D("1", "app-install")));
  LocalRequest rq = Take();
  // The directive has been taken but not answered, so its task is still waiting. The port lets
  // that task write its outcome before it closes the connection, and the read below depends on
  // this.
  stop_();
  EXPECT_EQ(guest->Read(), api::Failed("1", "agent shut down before the directive was applied"));
  server_.Wait();
  // No reconnect after the end.
  for (const std::string& line : log_.seen())
    EXPECT_EQ(line.find("reconnecting"), std::string::npos);
}

TEST(AdminPortEmptyPath, ServesNothing) {
  LocalRequests local;
  std::vector<std::string> logged;
  // The background context does not end, so the call can return only because of the empty path.
  // Nothing logged means that the port did not get as far as serving.
  serveAdminPort(base::Context::Background(), "", local,
                 base::Logf([&logged](std::string_view l) { logged.emplace_back(l); }));
  EXPECT_TRUE(logged.empty());
}

}  // namespace
}  // namespace pelmor::host
