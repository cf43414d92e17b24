// The template set: every templates/*.html file, each holding named templates that the others
// include as partials. Parsed whole at start, so a broken template stops the program before it
// serves anything.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kainjow::mustache {
template <typename StringType>
class basic_data;
}

namespace pelmor::dashboard {

using PageData = kainjow::mustache::basic_data<std::string>;

// One template file: its name and text.
struct TemplateFile {
  std::string_view name;
  std::string_view text;
};

namespace internal {
// The template library's HTML escaping (& < > " ' as entities), byte for byte, with the runs
// between them copied whole rather than a byte at a time.
std::string htmlEscape(const std::string& text);
}  // namespace internal

class PageSet {
 public:
  // Each file holds templates that begin at a line "{{! template NAME }}" and include each other
  // as partials ("{{> NAME}}"). Fails on a template that does not parse, includes one that does
  // not exist or itself, a name defined twice, or text that is written unescaped: only the two
  // inline scripts ({{{theme}}}, {{{drawer}}}) may be.
  static base::Result<std::unique_ptr<PageSet>> Parse(const TemplateFile* files, size_t count);

  ~PageSet();
  bool Has(std::string_view name) const;

  // The named template run over `data`, or the renderer's error.
  base::Result<std::string> Execute(std::string_view name, PageData data) const;

 private:
  PageSet() = default;
  std::map<std::string, std::string, std::less<>> texts_;  // partials written out in place
  uint64_t serial_ = 0;
};

}  // namespace pelmor::dashboard
