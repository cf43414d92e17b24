// Counting an app wish at the maker's wish counter.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pelmor::cloud {

// Travels as the form fields "app" and "voter" (the voter only when set).
struct Wish {
  std::string app;
  std::string voter;
};

// POSTs the wish to `base` + "/v1/wish" without credentials, within 10 s; any 2xx counts.
base::Status SendWish(const base::Context& ctx, std::string_view base, const Wish& wish);

}  // namespace pelmor::cloud
