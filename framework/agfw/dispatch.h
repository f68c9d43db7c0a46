// Inside the framework library: handing a finished record to every registered sink.
#pragma once

#include "kivoagfw_host.h"

namespace kivoagfw::detail {

// Calls every sink registered at this moment, outside the registry's lock, so that a sink may
// itself log or change the registry.
void Dispatch(const LogRecord& record);
// Whether any sink would receive a record: when none does, the record is not even built.
bool AnySinks();

}  // namespace kivoagfw::detail
