// Fuzzes the Windows printf convention of the platform (_snwprintf, _vsnwprintf, _vscwprintf and
// the narrow _vsnprintf) over arbitrary formats. The harness reads the directives itself and
// passes, for each, an argument of exactly the type the convention says it takes, so that the
// formatter is never handed a va_list that does not fit its format. Input: one selector byte
// (bit 0: narrow functions, the other bits pick the argument values), then the format, UTF-8.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "winplat/win32.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "fuzz property violated: %s\n", what);
  abort();
}

// The C types an argument can have under the convention on this platform: int (and everything
// narrower, characters and '*' fields), long (the pointer-sized I, z, j, t), long long (I64, ll),
// and the two text pointers; %p takes a const char* (a character pointer may stand for void*).
enum class Kind { Int, Long, LongLong, Wide, Narrow };
static_assert(std::is_same_v<intptr_t, long> && std::is_same_v<intmax_t, long> && std::is_same_v<ptrdiff_t, long> &&
              std::is_same_v<size_t, unsigned long>);

const int kInts[] = {0, 1, -1, 7, 42, -42, 255, 0xD800, 0x10FFFF, 0x110000, INT_MAX, INT_MIN};
const int kFields[] = {0, 1, 3, -3, 12, -12, 40, 0, INT_MAX, INT_MIN};  // widths and precisions
const long kLongs[] = {0, 1, -1, 1L << 40, LONG_MAX, LONG_MIN};
const long long kLongLongs[] = {0, -1, 1234567890123LL, LLONG_MAX, LLONG_MIN};
const wchar_t* const kWides[] = {L"",       L"text",        L"Gr\u00fc\u00dfe", L"\U0001F600x",
                                 nullptr,   L"\xD800 lone", L"\x110000",         L"a\x7FFFFFFF"};
const char* const kNarrows[] = {"",     "text", "Gr\xC3\xBC\xC3\x9F", "cut \xC3",     nullptr,
                                "\xE2\x82", "\xFF\xFE", "\xF4\x90\x80\x80", "\xED\xA0\x80"};

template <typename T, size_t N>
const T& Pick(const T (&table)[N], unsigned seed, size_t position) {
  return table[(seed + position * 5) % N];
}

struct Arg {
  Kind kind;
  int i = 0;
  long l = 0;
  long long ll = 0;
  const wchar_t* wide = nullptr;
  const char* narrow = nullptr;
};

// The most arguments the harness passes: a format needing more is cut before the directive that
// would exceed them.
const size_t kMostArgs = 5;

// The directives of `format` as the convention reads them: their arguments in order, where the
// format is cut, and whether every directive before the cut is valid.
template <typename CharT>
struct Reading {
  std::vector<Arg> args;
  size_t cut = 0;
  bool valid = true;
};

template <typename CharT>
Reading<CharT> ReadFormat(const std::basic_string<CharT>& format, unsigned seed) {
  Reading<CharT> reading;
  const CharT* const start = format.c_str();
  const CharT* p = start;
  auto add = [&](std::vector<Arg>& args, Kind kind, bool field) {
    Arg arg{kind};
    const size_t position = reading.args.size() + args.size();
    arg.i = field ? Pick(kFields, seed, position) : Pick(kInts, seed, position);
    arg.l = Pick(kLongs, seed, position);
    arg.ll = Pick(kLongLongs, seed, position);
    arg.wide = Pick(kWides, seed, position);
    arg.narrow = Pick(kNarrows, seed, position);
    args.push_back(arg);
  };
  while (*p != 0) {
    if (*p != CharT('%')) {
      ++p;
      continue;
    }
    const CharT* const directive = p++;
    std::vector<Arg> args;
    while (*p == CharT('-') || *p == CharT('+') || *p == CharT(' ') || *p == CharT('#') || *p == CharT('0')) ++p;
    bool fits = true;
    auto number = [&] {
      long long value = 0;
      for (; *p >= CharT('0') && *p <= CharT('9'); ++p) {
        value = value * 10 + (*p - CharT('0'));
        if (value > INT_MAX) fits = false, value = INT_MAX;
      }
    };
    if (*p == CharT('*')) {
      ++p;
      add(args, Kind::Int, true);
    } else {
      number();
    }
    if (*p == CharT('.')) {
      ++p;
      if (*p == CharT('*')) {
        ++p;
        add(args, Kind::Int, true);
      } else {
        number();
      }
    }
    auto at = [&p](const char* text) {
      size_t i = 0;
      for (; text[i] != 0; ++i)
        if (p[i] != CharT(text[i])) return false;
      p += i;
      return true;
    };
    enum { None, I64, I32, I, LL, L, HH, H, W, Z, J, T } size = None;
    if (at("I64")) size = I64;
    else if (at("I32")) size = I32;
    else if (at("I")) size = I;
    else if (at("ll")) size = LL;
    else if (at("l")) size = L;
    else if (at("hh")) size = HH;
    else if (at("h")) size = H;
    else if (at("w")) size = W;
    else if (at("z")) size = Z;
    else if (at("j")) size = J;
    else if (at("t")) size = T;

    const CharT conversion = *p;
    bool ok = fits;
    const bool own = std::is_same_v<CharT, wchar_t>;
    switch (conversion) {
      case CharT('%'):
        break;
      case CharT('c'):
      case CharT('C'):
        ok = ok && (size == None || size == H || size == L || size == W);
        if (ok) add(args, Kind::Int, false);
        break;
      case CharT('s'):
      case CharT('S'): {
        ok = ok && (size == None || size == H || size == L || size == W);
        const bool wide = size == H ? false : (size == L || size == W) ? true : ((conversion == CharT('s')) == own);
        if (ok) add(args, wide ? Kind::Wide : Kind::Narrow, false);
        break;
      }
      case CharT('d'):
      case CharT('i'):
      case CharT('u'):
      case CharT('x'):
      case CharT('X'):
      case CharT('o'):
        ok = ok && size != W;
        if (ok) {
          add(args, (size == I64 || size == LL) ? Kind::LongLong
                    : (size == I || size == Z || size == J || size == T) ? Kind::Long
                                                                         : Kind::Int,
              false);
        }
        break;
      case CharT('p'):
        ok = ok && size == None;
        if (ok) add(args, Kind::Narrow, false);
        break;
      default:
        ok = false;
    }
    if (reading.args.size() + args.size() > kMostArgs) {
      reading.cut = static_cast<size_t>(directive - start);
      return reading;
    }
    reading.args.insert(reading.args.end(), args.begin(), args.end());
    if (!ok) {
      // The formatter stops at the first invalid directive; nothing after it is read.
      reading.valid = false;
      reading.cut = format.size();
      return reading;
    }
    ++p;
  }
  reading.cut = format.size();
  return reading;
}

// Runs every check on one format with the arguments that a C variadic call has placed in `ap`.
template <typename CharT>
struct Checks {
  const CharT* format;
  bool valid;

  int Format(CharT* buffer, size_t count, va_list ap) const {
    va_list copy;
    va_copy(copy, ap);
    errno = 0;
    int result;
    if constexpr (std::is_same_v<CharT, wchar_t>) result = _vsnwprintf(buffer, count, format, copy);
    else result = _vsnprintf(buffer, count, format, copy);
    va_end(copy);
    return result;
  }

  void Run(va_list ap) const {
    // A buffer large enough for any text the directives can make without a huge width.
    const size_t room = 1 << 16;
    std::vector<CharT> large(room + 1, CharT('#'));
    const int length = Format(large.data(), room, ap);
    const bool invalid = length == -1 && errno == EINVAL;
    if (invalid != !valid) Fail(valid ? "a valid format is refused" : "an invalid format is accepted");
    if (invalid) {
      if (large[0] != 0) Fail("a refused format leaves the buffer unterminated");
      return;
    }
    if constexpr (std::is_same_v<CharT, wchar_t>) {
      va_list copy;
      va_copy(copy, ap);
      const int measured = _vscwprintf(format, copy);
      va_end(copy);
      if (length >= 0 && measured != length) Fail("_vscwprintf does not measure what _vsnwprintf writes");
    }
    // Longer than the buffer (a large width): nothing more to compare.
    if (length < 0 || static_cast<size_t>(length) >= room) return;
    if (large[length] != 0) Fail("the text is not terminated");

    // Exactly the length: full, not terminated, same text. One less: the first characters, -1.
    // Each buffer is a fresh allocation of exactly its size (never null, even when empty), so any
    // write past it is caught.
    const size_t full = static_cast<size_t>(length);
    std::unique_ptr<CharT[]> exact(new CharT[full]);
    if (Format(exact.get(), full, ap) != length) Fail("a buffer of exactly the length is not reported full");
    if (!std::equal(exact.get(), exact.get() + full, large.begin())) Fail("a full buffer holds another text");
    if (full > 0) {
      std::unique_ptr<CharT[]> shorter(new CharT[full - 1]);
      if (Format(shorter.get(), full - 1, ap) != -1) Fail("a short buffer is not reported with -1");
      if (!std::equal(shorter.get(), shorter.get() + full - 1, large.begin())) Fail("a short buffer holds another text");
    }
  }
};

template <typename CharT>
int Trampoline(const Checks<CharT>* checks, ...) {
  va_list ap;
  va_start(ap, checks);
  checks->Run(ap);
  va_end(ap);
  return 0;
}

// Passes the arguments one by one with their own C types, then makes the variadic call.
template <typename CharT, typename... Passed>
void Call(const Checks<CharT>& checks, const Arg* next, size_t left, Passed... passed) {
  if constexpr (sizeof...(Passed) < kMostArgs) {
    if (left > 0) {
      switch (next->kind) {
        case Kind::Int: return Call(checks, next + 1, left - 1, passed..., next->i);
        case Kind::Long: return Call(checks, next + 1, left - 1, passed..., next->l);
        case Kind::LongLong: return Call(checks, next + 1, left - 1, passed..., next->ll);
        case Kind::Wide: return Call(checks, next + 1, left - 1, passed..., next->wide);
        case Kind::Narrow: return Call(checks, next + 1, left - 1, passed..., next->narrow);
      }
    }
  }
  Trampoline(&checks, passed...);
}

template <typename CharT>
void Fuzz(const std::basic_string<CharT>& whole, unsigned seed) {
  Reading<CharT> reading = ReadFormat(whole, seed);
  const std::basic_string<CharT> format = whole.substr(0, reading.cut);
  const Checks<CharT> checks{format.c_str(), reading.valid};
  Call(checks, reading.args.data(), reading.args.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned selector = data[0];
  // A format is a C string: it ends at its first NUL.
  const std::string narrow(std::string(reinterpret_cast<const char*>(data + 1), size - 1).c_str());
  if (selector & 1) {
    Fuzz(narrow, selector >> 1);
  } else {
    std::wstring wide(narrow.size() + 1, L'\0');
    const int units = MultiByteToWideChar(CP_UTF8, 0, narrow.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
    wide.resize(units > 0 ? static_cast<size_t>(units - 1) : 0);
    Fuzz(wide, selector >> 1);
  }
  return 0;
}
