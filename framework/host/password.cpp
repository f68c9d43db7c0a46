// The MQPassword encoding: a key character, then each byte split into two characters above the
// key, with the letter case swapped at the positions the agent's decoder swaps back.
#include "password.h"

#include <random>

#include "passwordcode.h"

namespace kivoagent {

std::string CheckClearPassword(const std::string& password) {
  if (password.empty()) {
    return "the password is empty (leave MQPassword empty for an account without one)";
  }
  if (password.size() > static_cast<size_t>(kPasswordLongestClearText)) {
    return "the password is longer than " + std::to_string(kPasswordLongestClearText) + " bytes";
  }
  for (size_t i = 0; i < password.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(password[i]);
    if (byte < kPasswordLowestByte || byte > kPasswordHighestByte) {
      return "the password holds a byte outside 33 to 126 (printable ASCII without the blank) at position " +
             std::to_string(i + 1);
    }
  }
  return std::string();
}

std::string EncodePassword(const std::string& password, char key) {
  const int mask = (1 << kPasswordShiftWidth) - 1;
  std::string encoded(1, key);
  for (unsigned char byte : password) {
    encoded += static_cast<char>(key + (byte >> kPasswordShiftWidth));
    encoded += static_cast<char>(key + (byte & mask));
  }
  // The decoder swaps these positions first, and takes the key with its case swapped too.
  for (size_t position = 0; position < encoded.size(); ++position) {
    if (position == 0 || position % kPasswordCasePeriod != 0) {
      encoded[position] = PasswordSwapCase(encoded[position]);
    }
  }
  return encoded;
}

std::string EncodePassword(const std::string& password) {
  // Keys from 'A' to 'K' keep every character of the encoded text a letter ('K' + 15 is 'Z').
  std::random_device seed;
  std::uniform_int_distribution<int> pick('A', 'K');
  return EncodePassword(password, static_cast<char>(pick(seed)));
}

}  // namespace kivoagent
