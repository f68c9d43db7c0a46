// Internal: the one UTF-8 decoder and encoder of the platform, shared by the code-page
// conversions, the printf formatter and the path helpers, and the conversions of whole texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace winplat::text {

// One step of a UTF-8 decoder. Reads the sequence starting at `s` (never more than `available`
// bytes, and never past a byte that cannot continue the sequence, so a null-terminated string
// may be passed with SIZE_MAX). A malformed sequence yields U+FFFD for its maximal subpart;
// `consumed` is at least 1.
uint32_t DecodeUtf8(const unsigned char* s, size_t available, size_t& consumed, bool& valid);
bool IsScalarValue(uint32_t cp);
// Encodes one code point; returns the byte count, or 0 for a surrogate or a value above U+10FFFF.
size_t EncodeUtf8(uint32_t cp, char out[4]);

// UTF-8 encoding of wide text (paths, names, passwords); a value that is no Unicode scalar
// becomes U+FFFD.
std::string Narrow(const wchar_t* text, size_t length);
inline std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }
// Wide text from UTF-8; each invalid sequence becomes U+FFFD.
std::wstring Widen(const char* text, size_t length);
inline std::wstring Widen(const std::string& text) { return Widen(text.data(), text.size()); }

}  // namespace winplat::text
