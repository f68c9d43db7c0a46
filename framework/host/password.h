// Encoding a clear password into the form the MQPassword attribute stores.
#pragma once

#include <string>

namespace kivoagent {

// Empty when the password can be encoded; otherwise why not.
std::string CheckClearPassword(const std::string& password);
// The encoded form with the given key character ('A' to 'K'); the password must pass the check.
std::string EncodePassword(const std::string& password, char key);
// The encoded form with a key chosen at random.
std::string EncodePassword(const std::string& password);

}  // namespace kivoagent
