/*
 * Runs the socket server and a scripted consumer as two tasks joined by the queue local_. take()
 * removes each request, records it, then holds it or posts an answer. mu_ guards the script and
 * the records, which the test's thread shares with take().
 */
#include "testing/host/scripted_door.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace pelmor::testing {

ScriptedDoor::ScriptedDoor(std::string path, std::string owner)
    : path_(std::move(path)), ctx_(base::WithCancel(base::Context::Background())) {
  host::AdminSocketLimits limits;
  limits.io_deadline = std::chrono::minutes(5);  // a held directive stays unanswered
  tasks_.Go([this, limits, owner] {
    host::serveLocal(ctx_.first, path_, owner, local_, log_.log(), limits);
  });
  tasks_.Go([this] { take(); });
  // Readiness is read from the log, so this text must equal the server's line exactly.
  const std::string listening = "admin socket listening at " + path_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> lines = log_.Lines();
    if (std::find(lines.begin(), lines.end(), listening) != lines.end()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

ScriptedDoor::~ScriptedDoor() {
  // Cancelling comes first: take() returns only when the context ends, so Wait would otherwise
  // block.
  ctx_.second();
  tasks_.Wait();
}

void ScriptedDoor::Script(const std::string& kind, api::DirectiveOutcome outcome) {
  Script(kind, [outcome](const api::Directive&) { return outcome; });
}

void ScriptedDoor::Script(const std::string& kind, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[kind] = std::move(answer);
}

void ScriptedDoor::Hold(const std::string& kind) {
  std::lock_guard lock(mu_);
  held_kinds_.push_back(kind);
}

std::vector<api::Directive> ScriptedDoor::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> ScriptedDoor::Kinds() const {
  std::vector<std::string> kinds;
  for (const api::Directive& d : Received()) kinds.push_back(d.kind);
  return kinds;
}

void ScriptedDoor::take() {
  for (;;) {
    // With no time limit, only cancellation makes this come back empty.
    auto rq = local_.TakeUntil(base::SteadyTime::max(), ctx_.first);
    if (!rq) return;
    Answer answer;
    {
      std::lock_guard lock(mu_);
      received_.push_back(rq->d);
      // Checked before answers_, so Hold wins over Script for the same kind. Moving the request
      // into held_ keeps its response channel alive, unanswered.
      if (std::find(held_kinds_.begin(), held_kinds_.end(), rq->d.kind) != held_kinds_.end()) {
        held_.push_back(std::move(*rq));
        continue;
      }
      auto it = answers_.find(rq->d.kind);
      // Copied so that it runs after the lock is released; an answer may therefore call Received
      // or Script without deadlock.
      if (it != answers_.end()) answer = it->second;
    }
    api::DirectiveOutcome outcome =
        answer ? answer(rq->d) : api::Failed("", "unhandled kind " + rq->d.kind);
    outcome.id = rq->d.id;
    rq->resp->Post(std::move(outcome));
  }
}

}  // namespace pelmor::testing
