/*
 * Reads, builds and stores the household user's record. KeepAccount returns early when ReadAccount
 * finds a record with an id; otherwise NewAccount makes one from the handoff and it is written to
 * the state file. NewAccount relies on NormaliseUsername for a username that is empty or starts
 * with a letter.
 */
#include "dashboard/account.h"

#include "base/crypto/base32.h"
#include "base/crypto/random.h"
#include "base/strings.h"
#include "dashboard/state_file.h"

namespace pelmor::dashboard {
namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

}  // namespace

base::Result<Account> ReadAccount(const App& app) {
  Account account;
  if (!ReadState(app.state_path, kAccountFile, account) || account.id.empty()) {
    return base::Fail(kErrNoAccount);
  }
  return account;
}

base::Status KeepAccount(const App& app, const Handoff& handoff) {
  // A record that is missing, undecodable or without an id counts as absent, so it is replaced
  // under a newly minted id.
  if (ReadAccount(app)) return {};
  base::Result<Account> account = NewAccount(handoff.name, handoff.username, handoff.language);
  if (!account) return base::Fail(account.error());
  return WriteState(app.state_path, kAccountFile, *account);
}

base::Result<Account> NewAccount(std::string_view name, std::string_view username,
                                 std::string_view language) {
  // Ten bytes are 80 bits, exactly sixteen base32 characters of five bits, so the id has no
  // padding.
  base::Result<std::string> bytes = crypto::RandomBytes(10);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "mint the user's id"));
  Account account;
  account.id = Lower(crypto::kBase32Std.Encode(*bytes));
  account.username = NormaliseUsername(username);
  account.name = std::string(base::TrimSpace(name));
  // Go's strings.ToLower folds more than ASCII, but only two ASCII letters survive below.
  account.language = Lower(language);
  // This must come before the next line, after which "root" can't be told from "owner".
  if (account.username == "root") account.name.clear();
  if (account.username.empty() || account.username == "root") account.username = "owner";
  if (account.name.empty() || EqualFoldAscii(account.name, base::TrimSpace(username))) {
    if (account.username == "owner") {
      account.name = "Owner";
    } else {
      account.name = account.username;
      // NormaliseUsername lets only a-z come first, so the subtraction stays in range: "jane"
      // becomes "Jane".
      account.name[0] = char(account.name[0] - 'a' + 'A');
    }
  }
  if (account.language.size() != 2 || !IsLower(account.language[0]) ||
      !IsLower(account.language[1])) {
    account.language = "en";
  }
  return account;
}

std::string NormaliseUsername(std::string_view text) {
  std::string out;
  for (char c : Lower(text)) {
    // Bytes of non-ASCII characters fail every test, so "Émile" gives "mile".
    if (IsLower(c) || (!out.empty() && ((c >= '0' && c <= '9') || c == '_' || c == '-'))) {
      out += c;
    }
  }
  return out;
}

}  // namespace pelmor::dashboard
