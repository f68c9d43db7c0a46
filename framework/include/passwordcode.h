// The encoding of the MQPassword attribute, shared by the agent's decoder and the host program's
// encoder: a key character, then two characters per password byte, with the letter case of some
// positions swapped.
#pragma once

// Positions whose zero-based index is not a multiple of this have their letter case swapped.
const int kPasswordCasePeriod = 3;
// The first character of a pair contributes (first - key) shifted left by this many bits, the
// second (second - key) below it: a shift of 4 spreads a byte over two characters at most 15 apart
// from the key, so every byte from 33 to 126 encodes with characters that are letters.
const int kPasswordShiftWidth = 4;
// Work areas of the decoding step, terminator included: the characters after the key, and the
// decoded bytes. The longest password is therefore (4096 - 1) / 2 = 2047 bytes.
const int kPasswordWorkAreaBytes = 4096;
const int kPasswordLongestClearText = (kPasswordWorkAreaBytes - 1) / 2;
// The buffer that the encoded text is copied into before decoding, terminator included.
const int kPasswordBufferBytes = 10000;
// Every byte of a clear password is printable and not a blank.
const int kPasswordLowestByte = 33;
const int kPasswordHighestByte = 126;

// ASCII letters change case; every other character stays.
inline char PasswordSwapCase(char character) {
  if (character >= 'A' && character <= 'Z') {
    return static_cast<char>(character - 'A' + 'a');
  }
  if (character >= 'a' && character <= 'z') {
    return static_cast<char>(character - 'a' + 'A');
  }
  return character;
}
