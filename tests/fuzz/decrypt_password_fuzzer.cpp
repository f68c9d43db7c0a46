// Fuzzes the decoding of the stored MQPassword text: arbitrary encoded texts must decode or be
// refused cleanly, and every password the host's encoder produces must decode back to itself.
#include "fuzz_support.h"
#include "password.h"
#include "passwordcode.h"
#include "winutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUpAgentTraces();
  const std::string input(reinterpret_cast<const char*>(data), size);

  // As an encoded text: on success every byte is printable, and the text is short enough for the
  // work areas; on failure the result is the encoded text itself (or, when too long, unchanged).
  std::string clearText = "unchanged";
  DecryptPassword(input, clearText);
  if (input.size() >= static_cast<size_t>(kPasswordBufferBytes)) {
    if (clearText != "unchanged") fuzz::Fail("a text too long to decode changed the result");
  } else if (clearText != input) {
    if (clearText.size() > static_cast<size_t>(kPasswordLongestClearText)) {
      fuzz::Fail("a decoded password is longer than the work areas hold");
    }
    for (unsigned char byte : clearText) {
      if (byte < kPasswordLowestByte || byte > kPasswordHighestByte) {
        fuzz::Fail("a decoded password holds a byte outside the printable range");
      }
    }
  }

  // As a clear password: what the host encodes, the agent decodes, with every key.
  if (kivoagent::CheckClearPassword(input).empty()) {
    const char key = static_cast<char>('A' + size % 11);
    std::string decoded;
    DecryptPassword(kivoagent::EncodePassword(input, key), decoded);
    if (decoded != input) fuzz::Fail("an encoded password does not decode back to itself");
  }
  fuzz::EndInput();
  return 0;
}
