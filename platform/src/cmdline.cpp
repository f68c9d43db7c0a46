// Windows command-line rules: program lookup and argument splitting for process creation.
#include "cmdline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "paths.h"

namespace winplat::cmdline {
namespace {

// Only space and tab separate arguments; a newline is an ordinary character of the argument it
// stands in.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Parses one argument after the program, starting at `i`; returns false at the end of the text.
bool NextArgument(const std::wstring& text, size_t& i, std::wstring* out) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  // The return value, not an empty `out`, marks the end: the text "" in quotes returns true with
  // an empty argument.
  if (i >= text.size()) return false;
  out->clear();
  // Quotes may open and close anywhere in an argument, so a" "b reads as a, a space and b. A quote
  // left open runs to the end of the text and is accepted.
  bool quoted = false;
  while (i < text.size()) {
    wchar_t c = text[i];
    if (c == L'\\') {
      // The whole run is counted first, because backslashes are special only when a quote follows.
      // Three and a quote give one backslash and a literal quote; C:\dir\x keeps its backslashes
      // as they are.
      size_t slashes = 0;
      while (i < text.size() && text[i] == L'\\') {
        ++slashes;
        ++i;
      }
      if (i < text.size() && text[i] == L'"') {
        out->append(slashes / 2, L'\\');
        // An odd count uses up the quote here. After an even count `i` still points at the quote,
        // so the next turn of the loop treats it as opening or closing.
        if (slashes % 2 == 1) {
          out->push_back(L'"');
          ++i;
        }
      } else {
        out->append(slashes, L'\\');
      }
      continue;
    }
    if (c == L'"') {
      // The pair leaves `quoted` set, so "a""b c" is the single argument a"b c.
      if (quoted && i + 1 < text.size() && text[i + 1] == L'"') {
        out->push_back(L'"');  // "" inside quotes is one literal quote
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    // Leaves `i` on the blank; the next call skips it.
    if (!quoted && IsBlank(c)) break;
    out->push_back(c);
    ++i;
  }
  return true;
}

// stat follows symbolic links, and anything but a directory passes. Permission to execute is not
// looked at.
bool IsFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool HasExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // The dot must lie in the last path component and have something after it: neither dir.d/tool
  // nor tool. has an extension.
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) && dot + 1 < path.size();
}

// The native path of the file `name` names, trying "name.exe" first when it has no extension,
// then the name itself (Linux programs carry no extension). Names without a directory are
// looked for in the working directory and then along PATH.
bool FindFile(const std::wstring& name, const std::string& workingDirectory, std::string* found) {
  std::string native = paths::Native(name.c_str());
  if (native.empty()) return false;
  std::vector<std::string> forms;
  if (!HasExtension(native)) forms.push_back(native + ".exe");
  forms.push_back(native);
  auto tryIn = [&](const std::string& dir) {
    // Both forms are tried in one directory before the next is searched, so a plain tool early in
    // PATH wins over a tool.exe further on.
    for (const std::string& form : forms) {
      std::string candidate = dir.empty() ? form : dir + "/" + form;
      if (IsFile(candidate)) {
        *found = candidate;
        return true;
      }
    }
    return false;
  };
  // A name with a directory part is never looked up along PATH. An absolute one is used as it
  // stands, a relative one is joined to the working directory.
  if (native.find('/') != std::string::npos) {
    if (native[0] == '/') return tryIn("");
    return tryIn(workingDirectory.empty() ? "." : workingDirectory);
  }
  if (tryIn(workingDirectory.empty() ? "." : workingDirectory)) return true;
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // `start` may equal the size, after a trailing colon or with an empty PATH; substr then gives an
  // empty entry, which is skipped.
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    std::string dir = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && tryIn(dir)) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// A program that is not there, told from a directory that is not there on its way to it.
DWORD NotFoundError(const std::wstring& name) { return paths::ErrorFromErrno(ENOENT, paths::Native(name.c_str())); }

}  // namespace

// Splits the program off by simpler rules than the arguments: backslashes are plain characters and
// a quoted program ends at the next quote. Blank text gives an empty list. For "a b\x" one the
// result is a b\x and one.
std::vector<std::wstring> Split(const std::wstring& text) {
  std::vector<std::wstring> args;
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i >= text.size()) return args;
  std::wstring program;
  if (text[i] == L'"') {
    size_t close = text.find(L'"', i + 1);
    program = text.substr(i + 1, close == std::wstring::npos ? std::wstring::npos : close - i - 1);
    i = close == std::wstring::npos ? text.size() : close + 1;
  } else {
    size_t end = i;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    program = text.substr(i, end - i);
    i = end;
  }
  args.push_back(program);
  std::wstring arg;
  while (NextArgument(text, i, &arg)) args.push_back(arg);
  return args;
}

// Returns a Win32 error code, and fills `resolved` only on success; on failure it keeps its
// earlier contents.
DWORD Resolve(LPCWSTR applicationName, LPCWSTR commandLine, const std::string& workingDirectory,
              Resolved* resolved) {
  std::wstring line = commandLine ? commandLine : L"";
  std::vector<std::wstring> rest;
  std::string program;
  if (applicationName && *applicationName) {
    if (!FindFile(applicationName, workingDirectory, &program)) return NotFoundError(applicationName);
    std::vector<std::wstring> all = Split(line);
    // The first word of the command line is dropped, since the program found from applicationName
    // takes its place as args[0].
    if (!all.empty()) rest.assign(all.begin() + 1, all.end());
  } else {
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size()) return ERROR_INVALID_PARAMETER;
    size_t after = 0;
    std::wstring first;
    if (line[i] == L'"') {
      size_t close = line.find(L'"', i + 1);
      first = line.substr(i + 1, close == std::wstring::npos ? std::wstring::npos : close - i - 1);
      after = close == std::wstring::npos ? line.size() : close + 1;
      if (!FindFile(first, workingDirectory, &program)) return NotFoundError(first);
    } else {
      // The shortest prefix ending before a blank that names a file, as Windows tries them.
      bool found = false;
      // For my tool -v this tries my, then my tool. If the second names a file, `after` is 7 and
      // -v is left as an argument. A file called my would have won.
      size_t end = i;
      for (;;) {
        while (end < line.size() && !IsBlank(line[end])) ++end;
        first = line.substr(i, end - i);
        if (FindFile(first, workingDirectory, &program)) {
          found = true;
          after = end;
          break;
        }
        if (end >= line.size()) break;
        while (end < line.size() && IsBlank(line[end])) ++end;
      }
      if (!found) {
        // When no prefix fits, the error is judged by the first word alone, not by the whole line.
        size_t firstEnd = i;
        while (firstEnd < line.size() && !IsBlank(line[firstEnd])) ++firstEnd;
        return NotFoundError(line.substr(i, firstEnd - i));
      }
    }
    size_t j = after;
    std::wstring arg;
    // Arguments follow the program; Split's rules apply to them (the program is already taken).
    while (NextArgument(line, j, &arg)) rest.push_back(arg);
  }
  resolved->program = program;
  resolved->args.clear();
  // args[0] is the path that was found, not the name as typed.
  resolved->args.push_back(program);
  for (const std::wstring& arg : rest) resolved->args.push_back(text::Narrow(arg));
  return ERROR_SUCCESS;
}

std::string Join(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    const std::string& a = args[i];
    // An empty argument is quoted so that it stays visible: a, an empty string and b c join as a
    // "" "b c".
    if (a.empty() || a.find_first_of(" \t") != std::string::npos)
      joined += '"' + a + '"';
    else
      joined += a;
  }
  return joined;
}

}  // namespace winplat::cmdline
