/*
 * Writes JSON as text, replacing invalid UTF-8 where dump would otherwise throw.
 */
#include "protocol/json_document.h"

namespace orva {

std::string JsonDocumentText(const nlohmann::json& document) {
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace orva
