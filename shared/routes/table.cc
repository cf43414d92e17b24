/*
 * Reads the table from JSON and writes it back; a decoded table is handed out only once Validate
 * has passed it.
 */
#include "shared/routes/table.h"

namespace pelmor::routes {

base::Result<Table> Parse(std::string_view text) {
  auto table = base::DecodeFirstJson<Table>(text, base::DecodeMode::kStrict);
  if (!table) return base::Fail(base::Wrapf(table.error(), "routes"));
  // Passed on unwrapped because Validate's messages already begin with "routes: ".
  if (auto status = table->Validate(); !status) return base::Fail(status.error());
  return table;
}

base::Result<std::string> Table::Marshal() const {
  auto text = base::EncodeJsonIndent(*this);
  if (!text) return base::Fail(base::Wrapf(text.error(), "routes"));
  *text += '\n';
  return text;
}

}  // namespace pelmor::routes
