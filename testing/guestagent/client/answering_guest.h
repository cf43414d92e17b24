// The guest's end of a control channel over a socket pair, for tests of the host's side: it
// answers every request with the reply set last and records what it was sent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/guestagent/client/client.h"
#include "agent/guestfirmware/protocol.h"
#include "agent/guestfirmware/stream.h"

namespace pelmor::testing {

struct SeenRequest {
  std::string verb;
  std::string payload;  // "" when the request had no payload key
};

class AnsweringGuest {
 public:
  AnsweringGuest();
  ~AnsweringGuest();

  // The payload (raw JSON, "" for none) or the error of every later response.
  void Reply(std::string payload, std::string error = "");
  std::vector<SeenRequest> Seen();

  // The host's end; the test may move it elsewhere.
  std::unique_ptr<guestagent::Client> client;

 private:
  void Serve();

  std::unique_ptr<guestfirmware::Stream> stream_;
  std::mutex mu_;
  guestfirmware::Response reply_;
  std::vector<SeenRequest> seen_;
  std::jthread thread_;
};

}  // namespace pelmor::testing
