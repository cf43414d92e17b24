#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "base/json.h"

namespace pelmor::base {
namespace {

struct Stamp {
  Time at = kZeroTime;
  Time omit = kZeroTime;
  std::optional<Time> ptr;
};
PELMOR_JSON_FIELDS(Stamp, (at, "at"), (omit, "omit", kOmitEmpty), (ptr, "ptr", kOmitEmpty));

Stamp StampAt(Time at) {
  Stamp s;
  s.at = at;
  return s;
}

Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// Cases from Go 1.19; Go keeps a parsed offset where Time is always UTC.
TEST(JsonTimeTest, EncodesAsGo) {
  EXPECT_EQ(EncodeJson(Stamp{}).value(),
            R"({"at":"0001-01-01T00:00:00Z","omit":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(EncodeJson(StampAt(At(2024, 1, 2, 3, 4, 5, 123456000))).value(),
            R"({"at":"2024-01-02T03:04:05.123456Z","omit":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(EncodeJson(StampAt(At(1999, 12, 31, 23, 59, 59, 1))).value(),
            R"({"at":"1999-12-31T23:59:59.000000001Z","omit":"0001-01-01T00:00:00Z"})");
}

TEST(JsonTimeTest, DecodesAsGo) {
  Result<Stamp> s = DecodeJson<Stamp>(R"({"at":"2024-01-02T03:04:05+02:00"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->at, At(2024, 1, 2, 1, 4, 5, 0));
  s = DecodeJson<Stamp>(R"({"at":"2024-01-02T03:04:05.5Z","ptr":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->at, At(2024, 1, 2, 3, 4, 5, 500000000));
  EXPECT_EQ(s->ptr, kZeroTime);
  s = DecodeJson<Stamp>(R"({"at":null})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->at, kZeroTime);
  EXPECT_EQ(DecodeJson<Stamp>(R"({"at":5})").error().message(),
            R"(parsing time "5" as "\"2006-01-02T15:04:05Z07:00\"": cannot parse "5" as "\"")");
  EXPECT_FALSE(DecodeJson<Stamp>(R"({"at":"x"})").has_value());
}

}  // namespace
}  // namespace pelmor::base
