// The OCF 1.1 meta-data of the resource agent, from the resource type.
#pragma once

#include <string>

#include "typefile.h"

namespace kivoagent::ocf {

// The meta-data document, with its own DTD, for `meta-data`.
std::string MetaData(const TypeDefinition& type);

}  // namespace kivoagent::ocf
