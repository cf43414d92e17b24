/*
 * Derives the name that keeps installs apart from the data folder's root alone.
 */
#include "agent/host/service/unit_tree.h"

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"

namespace pelmor::host {

std::string unitTree(const DataFolder& folder) {
  for (const DataFolder& own : {DataFolder::Linux(""), DataFolder::Windows()}) {
    if (folder.root() == own.root()) return "pelmor";
  }
  // Twelve of the digest's 64 digits still leave 48 bits.
  return "pelmor-" + crypto::HexEncode(crypto::Sha256(folder.root())).substr(0, 12);
}

}  // namespace pelmor::host
