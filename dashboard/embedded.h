// The files the build embeds (embed.cmake writes the table).
#pragma once

#include <cstddef>
#include <string_view>

namespace pelmor::dashboard {

struct EmbeddedFile {
  std::string_view name;  // "app.css", "templates/home.html", ...
  std::string_view data;
};

extern const EmbeddedFile kEmbedded[];
extern const size_t kEmbeddedCount;

}  // namespace pelmor::dashboard
