/*
 * Checks how host names are normalised, then that the look-ups return the first match, by
 * comparing addresses within a table rather than contents.
 */
#include <gtest/gtest.h>

#include "shared/routes/table.h"

namespace pelmor::routes {
namespace {

// Only one final dot goes, so "photos.example.." keeps one, while ":80" and "." shrink to nothing.
TEST(NormaliseTest, Cases) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"Photos.Example.:80", "photos.example"},
      {"  photos.example  ", "photos.example"},
      {"photos.example..", "photos.example."},
      {"[::1]:443", "[::1]"},
      {"[FE80::1]", "[fe80::1]"},
      {"fe80::1", "fe80::1"},
      {"::1", "::1"},
      {"10.0.0.1:8080", "10.0.0.1"},
      {":80", ""},
      {"", ""},
      {"   ", ""},
      {".", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(Normalise(c.in), c.want) << c.in;
}

// The two apps called "photos" list hosts that normalise alike, and the first has two "name"
// routes, so a search that ran past the first match would show.
Table Apps() {
  return Table{
      .apps = {
          App{.name = "photos",
              .hosts = {"Photos.Example", ""},
              .routes = {{"port", "http://:1"}, {"name", "http://:2"}, {"name", "http://:3"}}},
          App{.name = "notes", .hosts = {"notes.local"}},
          App{.name = "photos", .hosts = {"photos.example"}},
      }};
}

TEST(LookupTest, FirstAppWithTheNormalisedHost) {
  // The expected pointers lead into this table, so its app list must not grow or move while the
  // cases are in use.
  Table table = Apps();
  struct Case {
    std::string_view host;
    const App* want;
  };
  const Case kCases[] = {
      {"photos.example", &table.apps[0]},
      {"PHOTOS.example.:8443", &table.apps[0]},
      {"notes.local", &table.apps[1]},
      {"other.local", nullptr},
      // An app listing an empty host is never found by a name that normalises to nothing.
      {"", nullptr},
      {" :80", nullptr},
  };
  for (const Case& c : kCases) EXPECT_EQ(table.Lookup(c.host), c.want) << c.host;
}

TEST(LookupTest, GetAndFindRouteTakeTheFirst) {
  Table table = Apps();
  EXPECT_EQ(table.Get("photos"), &table.apps[0]);
  EXPECT_EQ(table.Get("none"), nullptr);
  const Route* route = table.apps[0].FindRoute("name");
  ASSERT_NE(route, nullptr);
  // This is the second route in the list but the first that listens on "name".
  EXPECT_EQ(route->to, "http://:2");
  EXPECT_EQ(table.apps[1].FindRoute("name"), nullptr);
}

}  // namespace
}  // namespace pelmor::routes
