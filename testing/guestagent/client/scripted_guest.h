// A scripted guest agent on the real control channel: a Unix socket served by SocketGuest, a
// typed client dialled and greeted over it, and per verb the answers the test wants (a reply, an
// error, a delay, silence or a hang-up), taken in turn with the last one repeating. Every call
// the host makes is recorded.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/guestagent/client/client.h"
#include "testing/guestagent/client/socket_guest.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

class ScriptedGuest {
 public:
  // The guest advertises `capabilities` in its hello.
  explicit ScriptedGuest(std::vector<std::string> capabilities);

  // Replaces the answers of `verb` by `answer`, for every later call.
  void On(const std::string& verb, GuestAnswer answer);
  // Answers the next calls of `verb` with `answers` in turn; the last one repeats.
  void Script(const std::string& verb, std::vector<GuestAnswer> answers);

  // A fresh client, dialled and greeted; a test that drops the channel connects again.
  std::unique_ptr<guestagent::Client> Connect();

  // The calls after the greetings, in order.
  std::vector<SeenRequest> Calls();
  std::vector<std::string> Verbs();
  // The payloads of every call of `verb`.
  std::vector<std::string> Payloads(const std::string& verb);
  // Forgets the calls so far.
  void ClearCalls();

 private:
  GuestAnswer answer(const SeenRequest& request);

  std::vector<std::string> capabilities_;
  TempDir dir_;
  std::mutex mu_;
  std::map<std::string, std::deque<GuestAnswer>> answers_;
  size_t skip_ = 0;  // calls seen before the last ClearCalls
  SocketGuest guest_;
};

}  // namespace pelmor::testing
