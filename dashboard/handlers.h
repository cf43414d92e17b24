// The handlers of signing in, trusted devices and joins. Each takes the server record and the
// request and answers with the texts the household reads.
#pragma once

#include "base/http/request.h"
#include "base/http/response.h"
#include "dashboard/app.h"

namespace pelmor::dashboard {

// GET "/?code=": redeems the one-time code of handoff.json.
http::Response Redeem(App& app, http::Request& request);

// POST "/devices/revoke" (form field id): removes a trusted device.
http::Response Revoke(App& app, http::Request& request);

// POST "/join": opens a join request and sends the browser to its code.
http::Response Ask(App& app, http::Request& request);

// GET "/join": the asking browser's page; once approved, its session.
http::Response Wait(App& app, http::Request& request);

// POST "/devices/approve" (form field code): lets the device showing the code in.
http::Response Approve(App& app, http::Request& request);

}  // namespace pelmor::dashboard
