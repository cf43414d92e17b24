// A client of the icon's control socket: it reads the icon's lines and sends clicks and choices.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/connection.h"
#include "base/duration.h"
#include "base/line_reader.h"

namespace pelmor::testing {

class TrayControl {
 public:
  // Dials `sock` until it answers or `bound` passes: the program makes its socket a moment after
  // it starts.
  explicit TrayControl(const std::string& sock, base::Duration bound = std::chrono::seconds(15));

  bool valid() const { return conn_.valid(); }
  void Send(std::string_view line);
  // The next line, within `bound`; empty when none came.
  std::string Next(base::Duration bound = std::chrono::seconds(15));
  // Lines until one holds `text`; false when the stream ends or `bound` passes first. The bound
  // is wide: a sanitizer build on a machine running the whole suite starts a program slowly.
  bool Until(std::string_view text, std::vector<std::string>* seen = nullptr,
             base::Duration bound = std::chrono::seconds(45));

 private:
  base::Connection conn_;
  std::unique_ptr<base::LineReader> lines_;
};

}  // namespace pelmor::testing
