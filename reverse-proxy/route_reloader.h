// The routes file and its last good parse, reloaded when its modification time changes.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "reverse-proxy/file_stamp.h"
#include "reverse-proxy/routing.h"

namespace pelmor::reverseproxy {

class RouteReloader {
 public:
  RouteReloader(std::string path, base::Logf log);

  // The table to use now, reloading the file when it changed; without any good table an empty
  // one. A failed reload after a good one keeps the good one and is tried again next time; it
  // is logged when its text differs from the last failure's.
  std::shared_ptr<const Routing> current();
  bool changed();
  base::Result<std::shared_ptr<const Routing>> load();

 private:
  const std::string path_;
  base::Logf log_;
  base::ChangeLog failures_;
  std::shared_mutex mu_;
  std::shared_ptr<const Routing> cached_;
  std::optional<FileStamp> mtime_;
};

}  // namespace pelmor::reverseproxy
