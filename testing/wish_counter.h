// The maker's wish counter as a python3 server on loopback: logs every request and answers by
// the first path segment of the base it was reached through.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "testing/temp_dir.h"

namespace pelmor::testing {

class WishCounter {
 public:
  // Waits until the server listens; fails when python3 is missing or it does not start.
  base::Status Start();
  ~WishCounter();

  // "http://127.0.0.1:<port>" followed by one of "/ok" (204), "/busy" (429 with a JSON error),
  // "/fail" (500, empty) and "/long" (502 with 3000 bytes).
  std::string Base(std::string_view mode) const;
  // One JSON array per request: [path, Content-Type, Authorization, body], nulls for absent
  // headers.
  std::vector<std::string> Requests() const;

 private:
  TempDir dir_;
  base::CancelFunc stop_;
  std::jthread server_;
  std::string port_;
};

}  // namespace pelmor::testing
