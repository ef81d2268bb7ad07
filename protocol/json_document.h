// The programs' JSON documents (orva-t9 --json, the simulator's report) as text, all in one form:
// two spaces of indent, keys in order, any byte that is not UTF-8 replaced (a port name or a
// version tag may carry one), and a newline at the end.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orva {

std::string JsonDocumentText(const nlohmann::json& document);

}  // namespace orva
