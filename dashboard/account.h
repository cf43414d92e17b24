// The household user's record, account.json in the state folder: written at the first
// redemption from the handoff and only read afterwards.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "dashboard/app.h"
#include "shared/dashboard/records.h"

namespace pelmor::dashboard {

inline constexpr char kAccountFile[] = "account.json";
inline constexpr base::Sentinel kErrNoAccount{
    "no user record yet; run `pelmor open` on the machine"};

struct Account {
  std::string id;  // 16 lower-case base32 characters
  std::string username;
  std::string name;
  std::string language;
};
PELMOR_JSON_FIELDS(Account, (id, "id"), (username, "username"), (name, "name"),
                   (language, "language"));

// The record; kErrNoAccount when it cannot be read or decoded or has no id.
base::Result<Account> ReadAccount(const App& app);

// Writes a record from the handoff unless a good one is already there.
base::Status KeepAccount(const App& app, const Handoff& handoff);

base::Result<Account> NewAccount(std::string_view name, std::string_view username,
                                 std::string_view language);

// Lower case, then only a-z anywhere and digits, "_" and "-" after the first kept character.
std::string NormaliseUsername(std::string_view text);

}  // namespace pelmor::dashboard
