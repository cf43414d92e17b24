// The dashboard's own state files (the device registry, the user's record): JSON files in the
// state folder, written whole through the atomic write so that readers without the lock always
// see a whole old or a whole new file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/read_file.h"

namespace pelmor::dashboard {

// Reads and decodes `name` in `folder`; the read or decode error comes back unchanged, so
// callers can tell a missing file (IsNotExist) from a damaged one.
template <typename T>
base::Status ReadState(const std::string& folder, std::string_view name, T& record) {
  base::Result<std::string> text = base::ReadFile(folder + "/" + std::string(name));
  if (!text) return base::Fail(text.error());
  return base::DecodeJsonInto(*text, record);
}

// Writes the JSON text (indented two spaces) as `name` in `folder`: mode 0600, the folder made
// with mode 0700 when missing.
base::Status WriteStateText(const std::string& folder, std::string_view name,
                            std::string_view text);

template <typename T>
base::Status WriteState(const std::string& folder, std::string_view name, const T& record) {
  base::Result<std::string> text = base::EncodeJsonIndent(record);
  if (!text) return base::Fail(text.error());
  return WriteStateText(folder, name, *text);
}

}  // namespace pelmor::dashboard
