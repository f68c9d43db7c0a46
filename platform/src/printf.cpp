// The Windows printf convention (%s in the function's own width, %S in the other, %I64d ...),
// formatted by hand with one core shared by the wide and the narrow functions, so that neither
// the C locale nor the Linux meaning of %s/%S in wide functions can change what a format prints.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "winplat/text.h"

#include "utf8.h"

namespace {

// A va_list inside a struct can be passed by reference to helpers, wherever va_list is an array.
struct Args {
  va_list ap;
};

// Collects the output: stores what fits in the caller's buffer and counts everything, so the
// caller learns the full length even when the buffer is too small (or absent).
template <typename CharT>
class Sink {
 public:
  Sink(CharT* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

  void Put(CharT c) {
    if (total_ < capacity_) buffer_[total_] = c;
    ++total_;
  }

  // Padding is stored only as far as the buffer reaches and otherwise just counted, so that a
  // huge width costs no time.
  void Repeat(CharT c, size_t n) {
    for (size_t i = total_; i < capacity_ && i - total_ < n; ++i) buffer_[i] = c;
    total_ += n;
  }

  size_t Total() const { return total_; }

 private:
  CharT* buffer_;
  size_t capacity_;
  size_t total_ = 0;
};

enum class Size { None, HH, H, L, LL, I32, I64, I, W, Z, J, T };

struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  size_t width = 0;
  bool hasPrecision = false;
  size_t precision = 0;
  Size size = Size::None;
};

template <typename CharT>
bool IsDigit(CharT c) {
  return c >= CharT('0') && c <= CharT('9');
}

// Reads a decimal field of the format; a value beyond INT_MAX makes the directive invalid.
template <typename CharT>
bool ParseNumber(const CharT*& p, size_t& value) {
  value = 0;
  for (; IsDigit(*p); ++p) {
    value = value * 10 + static_cast<size_t>(*p - CharT('0'));
    if (value > static_cast<size_t>(INT_MAX)) return false;
  }
  return true;
}

// Output units of `text` (in the source width) in the output width CharT, at most `limit` of
// them; `emit` receives each unit. Narrow text is UTF-8: decoding turns a malformed sequence into
// U+FFFD, and a wide character without a UTF-8 form becomes '?'. A multi-byte sequence is never
// cut by the limit.
template <typename CharT, typename SrcT, typename Emit>
size_t Transcode(const SrcT* text, size_t limit, Emit&& emit) {
  size_t produced = 0;
  if constexpr (std::is_same_v<CharT, SrcT>) {
    for (; produced < limit && text[produced] != 0; ++produced) emit(text[produced]);
  } else if constexpr (std::is_same_v<SrcT, char>) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t pos = 0;
    while (produced < limit && s[pos] != 0) {
      size_t used = 0;
      bool valid = true;
      const uint32_t cp = winplat::text::DecodeUtf8(s + pos, SIZE_MAX, used, valid);
      emit(static_cast<CharT>(cp));
      ++produced;
      pos += used;
    }
  } else {
    for (size_t i = 0; produced < limit && text[i] != 0; ++i) {
      char bytes[4];
      size_t n = winplat::text::EncodeUtf8(static_cast<uint32_t>(text[i]), bytes);
      if (n == 0) {
        bytes[0] = '?';
        n = 1;
      }
      if (n > limit - produced) break;
      for (size_t k = 0; k < n; ++k) emit(static_cast<CharT>(bytes[k]));
      produced += n;
    }
  }
  return produced;
}

template <typename CharT>
void PadBefore(Sink<CharT>& out, const Directive& dir, size_t length) {
  if (!dir.left && dir.width > length) out.Repeat(dir.zero ? CharT('0') : CharT(' '), dir.width - length);
}

template <typename CharT>
void PadAfter(Sink<CharT>& out, const Directive& dir, size_t length) {
  if (dir.left && dir.width > length) out.Repeat(CharT(' '), dir.width - length);
}

template <typename CharT, typename SrcT>
void EmitText(Sink<CharT>& out, const Directive& dir, const SrcT* text) {
  static constexpr SrcT kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
  if (text == nullptr) text = kNull;
  const size_t limit = dir.hasPrecision ? dir.precision : SIZE_MAX;
  const size_t length = Transcode<CharT>(text, limit, [](CharT) {});
  PadBefore(out, dir, length);
  Transcode<CharT>(text, limit, [&out](CharT c) { out.Put(c); });
  PadAfter(out, dir, length);
}

template <typename CharT, typename SrcT>
void EmitChar(Sink<CharT>& out, const Directive& dir, SrcT unit) {
  if (unit == 0) {
    // A null character is written as it stands, like any other.
    PadBefore(out, dir, 1);
    out.Put(CharT(0));
    PadAfter(out, dir, 1);
    return;
  }
  const SrcT text[] = {unit, 0};
  Directive whole = dir;
  whole.hasPrecision = false;  // precision does not apply to a character
  EmitText(out, whole, text);
}

// Writes an integer from its magnitude and sign: precision is the minimum digit count (and a
// zero value with precision 0 has no digits), '0' pads between sign and digits unless a
// precision or '-' is given, '#' adds the octal 0 or the hexadecimal 0x of a non-zero value.
template <typename CharT>
void EmitInteger(Sink<CharT>& out, const Directive& dir, uint64_t magnitude, bool negative, bool isSigned,
                 unsigned base, bool upper) {
  char digits[24];
  size_t count = 0;
  const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (uint64_t v = magnitude; v != 0; v /= base) digits[count++] = alphabet[v % base];
  if (count == 0 && !(dir.hasPrecision && dir.precision == 0)) digits[count++] = '0';

  char prefix[2];
  size_t prefixLength = 0;
  if (negative) {
    prefix[prefixLength++] = '-';
  } else if (isSigned && dir.plus) {
    prefix[prefixLength++] = '+';
  } else if (isSigned && dir.space) {
    prefix[prefixLength++] = ' ';
  }
  if (dir.alternate && base == 16 && magnitude != 0) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = upper ? 'X' : 'x';
  }

  size_t zeros = dir.hasPrecision && dir.precision > count ? dir.precision - count : 0;
  if (dir.alternate && base == 8 && zeros == 0 && (count == 0 || digits[count - 1] != '0')) zeros = 1;
  size_t length = prefixLength + zeros + count;
  if (dir.zero && !dir.left && !dir.hasPrecision && dir.width > length) {
    zeros += dir.width - length;
    length = dir.width;
  }

  if (!dir.left && dir.width > length) out.Repeat(CharT(' '), dir.width - length);
  for (size_t i = 0; i < prefixLength; ++i) out.Put(static_cast<CharT>(prefix[i]));
  out.Repeat(CharT('0'), zeros);
  while (count > 0) out.Put(static_cast<CharT>(digits[--count]));
  PadAfter(out, dir, length);
}

// Integer arguments by size prefix. 'l' is 32 bits, as long is on Windows; 'I' is pointer size.
int64_t ReadSigned(Args& args, Size size) {
  switch (size) {
    case Size::None: return va_arg(args.ap, int);
    case Size::HH: return static_cast<signed char>(va_arg(args.ap, int));
    case Size::H: return static_cast<short>(va_arg(args.ap, int));
    case Size::L:
    case Size::I32: return static_cast<int32_t>(va_arg(args.ap, int));
    case Size::LL:
    case Size::I64: return va_arg(args.ap, long long);
    case Size::I: return va_arg(args.ap, intptr_t);
    case Size::Z: return static_cast<int64_t>(va_arg(args.ap, size_t));
    case Size::J: return va_arg(args.ap, intmax_t);
    case Size::T: return va_arg(args.ap, ptrdiff_t);
    case Size::W: break;
  }
  return 0;
}

uint64_t ReadUnsigned(Args& args, Size size) {
  switch (size) {
    case Size::None: return va_arg(args.ap, unsigned int);
    case Size::HH: return static_cast<unsigned char>(va_arg(args.ap, unsigned int));
    case Size::H: return static_cast<unsigned short>(va_arg(args.ap, unsigned int));
    case Size::L:
    case Size::I32: return static_cast<uint32_t>(va_arg(args.ap, unsigned int));
    case Size::LL:
    case Size::I64: return va_arg(args.ap, unsigned long long);
    case Size::I: return va_arg(args.ap, uintptr_t);
    case Size::Z: return va_arg(args.ap, size_t);
    case Size::J: return va_arg(args.ap, uintmax_t);
    case Size::T: return static_cast<uint64_t>(va_arg(args.ap, ptrdiff_t));
    case Size::W: break;
  }
  return 0;
}

// Flags, width, precision and size prefix of one directive; `p` is just after the '%' and ends
// on the conversion character.
template <typename CharT>
bool ParseDirective(const CharT*& p, Args& args, Directive& dir) {
  for (;; ++p) {
    if (*p == CharT('-')) dir.left = true;
    else if (*p == CharT('+')) dir.plus = true;
    else if (*p == CharT(' ')) dir.space = true;
    else if (*p == CharT('#')) dir.alternate = true;
    else if (*p == CharT('0')) dir.zero = true;
    else break;
  }

  if (*p == CharT('*')) {
    ++p;
    // A negative width from the arguments means left alignment.
    const int64_t width = va_arg(args.ap, int);
    if (width < 0) dir.left = true;
    dir.width = static_cast<size_t>(width < 0 ? -width : width);
  } else if (!ParseNumber(p, dir.width)) {
    return false;
  }

  if (*p == CharT('.')) {
    ++p;
    dir.hasPrecision = true;
    if (*p == CharT('*')) {
      ++p;
      // A negative precision from the arguments counts as none.
      const int precision = va_arg(args.ap, int);
      dir.hasPrecision = precision >= 0;
      dir.precision = precision >= 0 ? static_cast<size_t>(precision) : 0;
    } else if (!ParseNumber(p, dir.precision)) {
      return false;
    }
  }

  const auto at = [&p](const char* text) {
    size_t i = 0;
    for (; text[i] != 0; ++i)
      if (p[i] != CharT(text[i])) return false;
    p += i;
    return true;
  };
  if (at("I64")) dir.size = Size::I64;
  else if (at("I32")) dir.size = Size::I32;
  else if (at("I")) dir.size = Size::I;
  else if (at("ll")) dir.size = Size::LL;
  else if (at("l")) dir.size = Size::L;
  else if (at("hh")) dir.size = Size::HH;
  else if (at("h")) dir.size = Size::H;
  else if (at("w")) dir.size = Size::W;
  else if (at("z")) dir.size = Size::Z;
  else if (at("j")) dir.size = Size::J;
  else if (at("t")) dir.size = Size::T;
  return true;
}

// Formats `format` into `out`; false for a directive that is not part of the convention (which
// includes %n, floating point and a lone '%' at the end).
template <typename CharT>
bool FormatCore(Sink<CharT>& out, const CharT* format, Args& args) {
  for (const CharT* p = format; *p != 0; ++p) {
    if (*p != CharT('%')) {
      out.Put(*p);
      continue;
    }
    ++p;
    Directive dir;
    if (!ParseDirective(p, args, dir)) return false;

    const CharT conversion = *p;
    switch (conversion) {
      case CharT('%'):
        out.Put(CharT('%'));
        break;

      case CharT('c'):
      case CharT('C'):
      case CharT('s'):
      case CharT('S'): {
        // 'h' always means narrow and 'l'/'w' always wide; without a prefix the lower-case
        // letter is the function's own width and the upper-case one the other.
        bool wide;
        if (dir.size == Size::H) wide = false;
        else if (dir.size == Size::L || dir.size == Size::W) wide = true;
        else if (dir.size == Size::None)
          wide = (conversion == CharT('c') || conversion == CharT('s')) == std::is_same_v<CharT, wchar_t>;
        else return false;

        const bool isChar = conversion == CharT('c') || conversion == CharT('C');
        if (isChar && wide) EmitChar(out, dir, static_cast<wchar_t>(va_arg(args.ap, int)));
        else if (isChar) EmitChar(out, dir, static_cast<char>(va_arg(args.ap, int)));
        else if (wide) EmitText(out, dir, va_arg(args.ap, const wchar_t*));
        else EmitText(out, dir, va_arg(args.ap, const char*));
        break;
      }

      case CharT('d'):
      case CharT('i'): {
        if (dir.size == Size::W) return false;
        const int64_t value = ReadSigned(args, dir.size);
        const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        EmitInteger(out, dir, magnitude, value < 0, true, 10, false);
        break;
      }

      case CharT('u'):
      case CharT('x'):
      case CharT('X'):
      case CharT('o'): {
        if (dir.size == Size::W) return false;
        const unsigned base = conversion == CharT('u') ? 10 : (conversion == CharT('o') ? 8 : 16);
        EmitInteger(out, dir, ReadUnsigned(args, dir.size), false, false, base, conversion == CharT('X'));
        break;
      }

      case CharT('p'): {
        if (dir.size != Size::None) return false;
        // Upper-case hexadecimal with all the digits of a pointer, without a 0x prefix.
        Directive pointer = dir;
        pointer.hasPrecision = true;
        pointer.precision = 2 * sizeof(void*);
        pointer.alternate = false;
        const auto value = reinterpret_cast<uintptr_t>(va_arg(args.ap, void*));
        EmitInteger(out, pointer, value, false, false, 16, true);
        break;
      }

      default:
        return false;
    }
  }
  return true;
}

// A null buffer with a count of zero asks for the length the text needs, without its
// terminator; a null buffer with room, or a null format, is an invalid parameter.
template <typename CharT>
int FormatToBuffer(CharT* buffer, size_t count, const CharT* format, va_list ap) {
  if ((buffer == nullptr && count != 0) || format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Args args;
  va_copy(args.ap, ap);
  Sink<CharT> out(buffer, count);
  const bool ok = FormatCore(out, format, args);
  va_end(args.ap);
  if (!ok) {
    if (count > 0) buffer[0] = 0;
    errno = EINVAL;
    return -1;
  }
  const size_t length = out.Total();
  if (length > static_cast<size_t>(INT_MAX)) return -1;
  if (buffer == nullptr) return static_cast<int>(length);
  if (length < count) {
    buffer[length] = 0;
    return static_cast<int>(length);
  }
  // Exactly full: the text without its terminator, and the full count, as Windows reports it.
  if (length == count) return static_cast<int>(length);
  return -1;
}

}  // namespace

extern "C" int _vsnwprintf(wchar_t* buffer, size_t count, const wchar_t* format, va_list args) {
  return FormatToBuffer(buffer, count, format, args);
}

extern "C" int _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = FormatToBuffer(buffer, count, format, args);
  va_end(args);
  return result;
}

extern "C" int _vsnprintf(char* buffer, size_t count, const char* format, va_list args) {
  return FormatToBuffer(buffer, count, format, args);
}

extern "C" int _snprintf(char* buffer, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = FormatToBuffer(buffer, count, format, args);
  va_end(args);
  return result;
}

extern "C" int _vscwprintf(const wchar_t* format, va_list ap) {
  if (format == nullptr) {
    errno = EINVAL;
    return -1;
  }
  Args args;
  va_copy(args.ap, ap);
  Sink<wchar_t> out(nullptr, 0);
  const bool ok = FormatCore(out, format, args);
  va_end(args.ap);
  if (!ok) {
    errno = EINVAL;
    return -1;
  }
  return out.Total() > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(out.Total());
}
