// The Mealie sign-in bridge: which Mealie user the gate presents for the household. The dashboard
// signs into Mealie with an account of its own, makes it an administrator, takes Mealie's first
// account (made with Mealie's published default credentials) over for the household once, and
// answers with the first administrator that is not its own.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dashboard/app.h"
#include "shared/routes/table.h"

namespace pelmor::dashboard {

// The user name to present to Mealie, from its routes entry. Holds app.mealie_mu throughout and
// runs under its own 60-second budget, not the asking request's cancellation.
base::Result<std::string> MealieUser(App& app, const base::Context& ctx, const routes::App& mealie);

}  // namespace pelmor::dashboard
