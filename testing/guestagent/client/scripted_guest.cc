/*
 * Plays a guest from per-verb queues of answers and filters the record of calls for the test. The
 * queues are filled by the test and read on the socket guest's serving threads, so both sides take
 * mu_. Verbs and Payloads build on Calls, and ClearCalls moves a start index instead of deleting
 * records.
 */
#include "testing/guestagent/client/scripted_guest.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace pelmor::testing {

ScriptedGuest::ScriptedGuest(std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)), guest_(dir_.Path("control.sock")) {
  // Capturing this is sound because guest_ is the last member: its tasks are joined before the
  // queues go.
  guest_.Answer([this](const SeenRequest& request) { return answer(request); });
}

void ScriptedGuest::On(const std::string& verb, GuestAnswer answer) {
  Script(verb, {std::move(answer)});
}

void ScriptedGuest::Script(const std::string& verb, std::vector<GuestAnswer> answers) {
  std::lock_guard lock(mu_);
  // Answers not yet taken are dropped; an empty list brings back the plain success.
  answers_[verb] = std::deque<GuestAnswer>(answers.begin(), answers.end());
}

GuestAnswer ScriptedGuest::answer(const SeenRequest& request) {
  // Handled before the queues, so a script for "hello" has no effect.
  if (request.verb == "hello") {
    std::string hello = R"({"capabilities":)" + base::EncodeJson(capabilities_).value() +
                        R"(,"boot_id":"boot-1","bundle":"test-bundle"})";
    return GuestAnswer::Ok(std::move(hello));
  }
  std::lock_guard lock(mu_);
  auto it = answers_.find(request.verb);
  if (it == answers_.end() || it->second.empty()) return GuestAnswer::Ok();
  GuestAnswer next = it->second.front();
  // With A and B scripted, three calls get A, B, B.
  if (it->second.size() > 1) it->second.pop_front();
  return next;
}

std::unique_ptr<guestagent::Client> ScriptedGuest::Connect() {
  auto client = guestagent::Client::Dial(base::Context::Background(), dir_.Path("control.sock"));
  EXPECT_TRUE(client.has_value()) << client.error().message();
  if (!client) return nullptr;
  auto hello = (*client)->Handshake(base::Context::Background());
  EXPECT_TRUE(hello.has_value()) << hello.error().message();
  return std::move(*client);
}

std::vector<SeenRequest> ScriptedGuest::Calls() {
  std::vector<SeenRequest> out;
  // Read before taking mu_: a serving thread holds the socket guest's lock while answer waits for
  // mu_, so the reverse order could deadlock.
  std::vector<SeenRequest> seen = guest_.Seen();
  size_t skip;
  {
    std::lock_guard lock(mu_);
    skip = skip_;
  }
  for (size_t i = skip; i < seen.size(); ++i) {
    if (seen[i].verb != "hello") out.push_back(seen[i]);
  }
  return out;
}

std::vector<std::string> ScriptedGuest::Verbs() {
  std::vector<std::string> verbs;
  for (const SeenRequest& call : Calls()) verbs.push_back(call.verb);
  return verbs;
}

std::vector<std::string> ScriptedGuest::Payloads(const std::string& verb) {
  std::vector<std::string> out;
  for (const SeenRequest& call : Calls()) {
    if (call.verb == verb) out.push_back(call.payload);
  }
  return out;
}

void ScriptedGuest::ClearCalls() {
  // Greetings count too, as skip_ indexes the full record.
  const size_t seen = guest_.Seen().size();
  std::lock_guard lock(mu_);
  skip_ = seen;
}

}  // namespace pelmor::testing
