/*
 * Downloads a signed catalog and the app manifests it lists, and returns them once their checks
 * pass. Trust runs as a chain: the signature vouches for the index bytes, the index entry names a
 * version and an identity, and the manifest bytes must have that identity. Bytes are checked
 * before they are parsed at both steps. Fetching a manifest downloads and verifies the index anew
 * each time.
 */
#include "shared/catalog/catalog.h"

#include <fmt/format.h>

#include "agent/selfupdate/keyring.h"
#include "base/quote.h"
#include "shared/manifest/invalid.h"

namespace pelmor::catalog {
namespace {

using manifest::kMaxManifestSize;

constexpr base::Duration kFreshClientTimeout = std::chrono::seconds(30);

// Stops a transfer once the body has passed the limit.
constexpr base::Sentinel kTooLarge{"catalog: body over the limit"};

using manifest::internal::invalid;

}  // namespace

// The returned function shares ownership of the keyring, which therefore lives as long as any copy
// of it. The pointer must not be null, since each call dereferences it.
Verifier KeyringVerifier(std::shared_ptr<const selfupdate::Keyring> keyring) {
  return [keyring = std::move(keyring)](std::string_view data, std::string_view signature) {
    return keyring->Verify(data, signature);
  };
}

base::Result<std::string> Catalog::get(const base::Context& ctx, const std::string& url) const {
  std::string body;
  http::ClientRequest request;
  request.url = url;
  // One byte past the limit is enough to know the body is too large.
  request.body_sink = [&body](std::string_view piece) -> base::Status {
    // Cannot wrap around: the body never grows past the limit plus one. At exactly the limit, room
    // is 1, and one more byte trips the check below.
    size_t room = kMaxManifestSize + 1 - body.size();
    body.append(piece.substr(0, room));
    if (body.size() > kMaxManifestSize) return base::Fail(kTooLarge);
    return {};
  };
  // A placeholder that both branches overwrite.
  base::Result<http::ClientResponse> response = base::Fail(base::Error("not sent"));
  if (client) {
    response = client->Do(ctx, request);
  } else {
    auto [bounded, cancel] = base::WithTimeout(ctx, kFreshClientTimeout);
    response = http::Client().Do(bounded, request);
    // Cancelled after Do has returned, as an earlier cancel would end the request; the body is
    // already in the local string.
    cancel();
  }
  if (!response) {
    // The sink's own error comes back through the client and is turned into a message with the
    // address and the limit.
    if (response.error().Is(kTooLarge)) {
      return base::Fail(base::Errorf("{}: larger than {} bytes", url, kMaxManifestSize));
    }
    return base::Fail(response.error());
  }
  if (response->status_code != 200) {
    return base::Fail(base::Errorf("{}: {}", url, response->status));
  }
  return body;
}

base::Result<FetchedIndex> Catalog::FetchIndex(const base::Context& ctx) const {
  if (!verifier) return base::Fail(manifest::kErrNoVerifier);
  if (url.empty()) return base::Fail(base::Error("manifest: no catalog URL configured"));
  auto bytes = get(ctx, url);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "manifest: fetch the catalog"));
  auto signature = get(ctx, url + ".sig");
  if (!signature) {
    return base::Fail(base::Wrapf(signature.error(), "manifest: fetch the catalog's signature"));
  }
  // The signature covers the exact bytes received, so this runs before ParseIndex sees them.
  if (auto s = verifier(*bytes, *signature); !s) {
    return base::Fail(base::Wrapf(s.error(), "manifest: {}", url));
  }
  auto index = manifest::ParseIndex(*bytes);
  if (!index) return base::Fail(index.error());
  return FetchedIndex{std::move(*index), std::move(*bytes)};
}

base::Result<FetchedManifest> Catalog::Fetch(const base::Context& ctx,
                                             std::string_view name) const {
  if (!verifier) return base::Fail(manifest::kErrNoVerifier);
  // The name becomes part of the manifest's address, so it is checked before any request goes out.
  if (!manifest::ValidName(name)) {
    return base::Fail(invalid("catalog name {} is not a slug", base::Quote(name)));
  }
  auto fetched = FetchIndex(ctx);
  if (!fetched) return base::Fail(fetched.error());
  // Points into `fetched`, which must outlive it. The first entry with the name wins.
  const manifest::App* entry = nullptr;
  for (const manifest::App& app : fetched->index.apps) {
    if (app.name == name) {
      entry = &app;
      break;
    }
  }
  if (entry == nullptr || entry->version.empty()) {
    return base::Fail(invalid("the catalog lists no installable version of {}", base::Quote(name)));
  }
  // Name "tool" at version "1.2.0" gives "tool/1.2.0.json", resolved against the catalog's own
  // address.
  const std::string relative = fmt::format("{}/{}.json", name, entry->version);
  auto address = manifest::besideList(url, relative);
  if (!address) return base::Fail(address.error());
  auto bytes = get(ctx, *address);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "manifest: fetch {}", relative));
  manifest::Identity identity = manifest::internal::identityOf(*bytes);
  // No signature is fetched for the manifest; matching the identity in the verified index is what
  // ties it to the signed list.
  if (identity != entry->identity) {
    return base::Fail(base::Errorf("manifest: {} is {}; the signed list names {}", relative,
                                   identity, entry->identity));
  }
  auto parsed = manifest::Parse(*bytes);
  if (!parsed) return base::Fail(parsed.error());
  // A matching identity proves these are the listed bytes, not that the entry points at the right
  // app, so name and version are compared too.
  if (parsed->manifest.name != name || parsed->manifest.version != entry->version) {
    return base::Fail(invalid("manifest at {} declares name {} version {}", base::Quote(relative),
                              base::Quote(parsed->manifest.name),
                              base::Quote(parsed->manifest.version)));
  }
  return FetchedManifest{std::move(parsed->manifest), std::move(identity), std::move(*bytes)};
}

}  // namespace pelmor::catalog
