// A guest agent's end of the control channel on a Unix socket, for tests of the host's dialers
// and bring-up: it accepts any number of connections one after another, answers every request
// as the test scripts it per verb and payload, and records what it was sent.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/guestfirmware/stream.h"
#include "base/context.h"
#include "base/listener.h"
#include "base/task_group.h"
#include "testing/guestagent/client/answering_guest.h"

namespace pelmor::testing {

// What the guest does with one request.
struct GuestAnswer {
  enum class Kind {
    kReply,   // answers with `payload` (raw JSON, "" for none) or `error`
    kSilent,  // never answers
    kHangUp,  // closes the connection
  };
  Kind kind = Kind::kReply;
  std::string payload;
  std::string error;
  // How long the guest takes before it answers (or hangs up); zero: at once.
  base::Duration delay{};

  static GuestAnswer Ok(std::string payload = "") {
    return {Kind::kReply, std::move(payload), "", {}};
  }
  static GuestAnswer Fail(std::string error) { return {Kind::kReply, "", std::move(error), {}}; }
  static GuestAnswer Silent() { return {Kind::kSilent, "", "", {}}; }
  static GuestAnswer HangUp() { return {Kind::kHangUp, "", "", {}}; }
  GuestAnswer After(base::Duration d) && {
    delay = d;
    return std::move(*this);
  }
};

class SocketGuest {
 public:
  // Runs under the guest's lock, on its serving thread: it must not call back into the guest.
  using Script = std::function<GuestAnswer(const SeenRequest& request)>;

  // Listens at `path` (which must not exist yet). Until Answer is called every request is
  // answered with no payload, "hello" with one capability and the bundle "test-bundle".
  explicit SocketGuest(const std::string& path);
  ~SocketGuest();

  void Answer(Script script);
  std::vector<SeenRequest> Seen();
  // The verbs seen, in order.
  std::vector<std::string> Verbs();
  // The connections accepted so far.
  int Connections();
  // Waits up to `timeout` until `n` connections have ended from the host's side.
  bool WaitHostClosed(int n, base::Duration timeout);

 private:
  void HostClosed();
  void Accept();
  void Serve(const std::shared_ptr<guestfirmware::Stream>& stream);

  base::Listener listener_;
  std::mutex mu_;
  Script script_;
  std::vector<SeenRequest> seen_;
  std::vector<std::shared_ptr<guestfirmware::Stream>> streams_;
  std::condition_variable closed_changed_;
  int host_closed_ = 0;
  // Ends the delays of answers still waiting when the guest goes.
  std::pair<base::Context, base::CancelFunc> stop_ = base::WithCancel(base::Context::Background());
  base::TaskGroup tasks_;  // last: joined before the members above go
};

// The default answer to "hello".
inline constexpr std::string_view kTestHello =
    R"({"capabilities":["sys.timezone"],"boot_id":"boot-1","bundle":"test-bundle"})";

}  // namespace pelmor::testing
