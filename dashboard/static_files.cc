/*
 * Looks up embedded files by exact name in one table and hands out views of its data without
 * copying. A name that is not in the table gives an empty view.
 */
#include "dashboard/static_files.h"

#include <string>
#include <vector>

#include "dashboard/embedded.h"

namespace pelmor::dashboard {
namespace {

std::string_view Find(std::string_view name) {
  for (size_t i = 0; i < kEmbeddedCount; ++i) {
    if (kEmbedded[i].name == name) return kEmbedded[i].data;
  }
  return {};
}

}  // namespace

std::string_view AppCSS() { return Find("app.css"); }
std::string_view HtmxJS() { return Find("htmx.min.js"); }

std::string_view Image(std::string_view name) {
  // Without this list a caller could fetch other embedded files, such as app.css, as an image.
  if (name != "favicon.png" && name != "lockup.png" && name != "lockup-dark.png") return {};
  return Find(name);
}

std::span<const TemplateFile> TemplateFiles() {
  // Built on the first call and kept for the life of the process, so the returned spans stay
  // valid. Names lose the folder prefix.
  static const std::vector<TemplateFile> files = [] {
    std::vector<TemplateFile> out;
    constexpr std::string_view kFolder = "templates/";
    for (size_t i = 0; i < kEmbeddedCount; ++i) {
      if (kEmbedded[i].name.starts_with(kFolder)) {
        out.push_back(TemplateFile{kEmbedded[i].name.substr(kFolder.size()), kEmbedded[i].data});
      }
    }
    return out;
  }();
  return files;
}

}  // namespace pelmor::dashboard
