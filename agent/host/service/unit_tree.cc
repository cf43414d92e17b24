#include "agent/host/service/unit_tree.h"

#include "base/crypto/hex.h"
#include "base/crypto/sha256.h"

namespace pelmor::host {

std::string unitTree(const DataFolder& folder) {
  if (folder.root() == DataFolder::Linux("").root()) return "pelmor";
  return "pelmor-" + crypto::HexEncode(crypto::Sha256(folder.root())).substr(0, 12);
}

}  // namespace pelmor::host
