// The files that the guest agent, the host and the dashboard itself write while the dashboard
// runs (the device registry, the routes table, the catalog, the alerts, the zone...), held in
// memory from one change to the next. The kernel's change notices on their folders (inotify)
// say when a file changed; they are queued by the very call that changes it, and every read
// takes them in first, so a page shows every change made before its request came, without
// opening a file that has not changed since the last page.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace pelmor::dashboard {

class WatchedFiles {
 public:
  using Text = base::Result<std::string>;

  WatchedFiles() = default;
  WatchedFiles(const WatchedFiles&) = delete;
  WatchedFiles& operator=(const WatchedFiles&) = delete;

  // The file's bytes, or the error base::ReadFile gives for it.
  std::shared_ptr<const Text> Read(const std::string& path);

  // The modification time of the file (symbolic links followed); nothing when it cannot be
  // examined.
  std::optional<base::Time> ModTime(const std::string& path);

  // What `parse` makes of the file's bytes (or of the read's error), made once for each version
  // of the file and kept beside it; `parse` depends on the text alone. Each call site's lambda
  // keeps its own result.
  template <typename Parse>
  auto Parsed(const std::string& path, Parse parse)
      -> std::shared_ptr<const std::invoke_result_t<Parse, const Text&>> {
    using T = std::invoke_result_t<Parse, const Text&>;
    std::shared_ptr<Entry> entry = load(path);
    const std::type_index key(typeid(Parse));
    {
      std::lock_guard lock(entry->memo_mu);
      if (auto found = entry->memo.find(key); found != entry->memo.end()) {
        return std::static_pointer_cast<const T>(found->second);
      }
    }
    auto made = std::make_shared<const T>(parse(*entry->text));
    std::lock_guard lock(entry->memo_mu);
    entry->memo.emplace(key, made);
    return made;
  }

  // The file's JSON decoded into T (leniently, as base::DecodeJson), or the read's or the
  // decode's error.
  template <typename T>
  std::shared_ptr<const base::Result<T>> DecodedJson(const std::string& path) {
    return Parsed(path, [](const Text& text) -> base::Result<T> {
      if (!text) return base::Fail(text.error());
      return base::DecodeJson<T>(*text);
    });
  }

 private:
  // One version of one file.
  struct Entry {
    std::shared_ptr<const Text> text;
    std::optional<base::Time> mtime;
    std::mutex memo_mu;
    std::map<std::type_index, std::shared_ptr<const void>> memo;
  };
  // A folder that is watched for one name in it, on behalf of a file's entry: the file's own
  // name in its folder, or the first missing folder on the way to it in the nearest one there.
  struct Watch {
    int descriptor;
    std::string name;
    std::string path;  // the entry's
  };

  std::shared_ptr<Entry> load(const std::string& path);
  // Under mu_: takes in the queued notices and forgets the entries they concern.
  void takeNotices();
  // Under mu_: watches what a change of `path` shows in; false when something cannot be
  // watched, and the file is then read afresh at every use.
  bool watch(const std::string& path);
  void forget(const std::string& path);

  std::mutex mu_;
  bool started_ = false;
  base::UniqueFd notices_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::vector<Watch> watches_;
};

}  // namespace pelmor::dashboard
