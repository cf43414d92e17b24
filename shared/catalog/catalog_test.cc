/*
 * Checks without a server that a catalog whose verifier accepts everything still refuses to fetch
 * when its address is empty.
 */
#include "shared/catalog/catalog.h"

#include <gtest/gtest.h>

namespace pelmor::catalog {
namespace {

TEST(CatalogTest, EmptyUrlIsNoCatalog) {
  Catalog cat{"", [](std::string_view, std::string_view) { return base::Status{}; }, nullptr};
  EXPECT_EQ(cat.FetchIndex(base::Context::Background()).error().message(),
            "manifest: no catalog URL configured");
}

}  // namespace
}  // namespace pelmor::catalog
