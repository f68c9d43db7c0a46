// Reads and checks the fault-injection settings of one queue manager (QMDIR/mqsim.toml).
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <toml++/toml.h>

#include "common.h"

namespace mqsim {

namespace {

// 24 * 3600 * 1000 = 86,400,000 ms, the inclusive ceiling for the four `_delay_ms` keys. It bounds
// the number written in the file, before Scaled divides it.
constexpr long long kMaxDelayMs = 24LL * 3600 * 1000;     // a day of simulated time
constexpr long long kMaxOutputBytes = 64LL * 1024 * 1024;  // more is a typo, not a test
// Bounds `agents` and `channel_pools`. It has to stay within the 1 to 1000 that RunQmProcess
// accepts as an instance number: beyond that a process falls back to instance 1 and finds that
// record already taken.
constexpr long long kMaxInstances = 16;  // of one program in one run

// Reads an integer key within [lo, hi] into `out`; absent keys leave `out` alone.
bool ReadInt(const toml::table& t, const char* key, long long lo, long long hi, long long& out,
             std::string& error) {
  // An absent key counts as success, so the caller's default survives. value_exact converts
  // nothing: `3.0` or `"3"` is refused where `3` is expected.
  const toml::node* node = t.get(key);
  if (!node) return true;
  auto value = node->value_exact<int64_t>();
  if (!value) {
    error = std::string("'") + key + "' must be an integer";
    return false;
  }
  if (*value < lo || *value > hi) {
    error = std::string("'") + key + "' must lie between " + std::to_string(lo) + " and " +
            std::to_string(hi) + ", not " + std::to_string(*value);
    return false;
  }
  out = *value;
  return true;
}

bool ReadBool(const toml::table& t, const char* key, bool& out, std::string& error) {
  const toml::node* node = t.get(key);
  if (!node) return true;
  auto value = node->value_exact<bool>();
  if (!value) {
    error = std::string("'") + key + "' must be true or false";
    return false;
  }
  out = *value;
  return true;
}

// Fills `s` key by key and stops at the first fault, so on false `s` may be half changed;
// LoadSettings therefore passes a scratch object. A new setting needs an entry in kKeys as well as
// a read below, or files that use it are refused as unknown.
bool Interpret(const toml::table& t, Settings& s, std::string& error) {
  static const char* const kKeys[] = {
      "start_delay_ms", "skip", "ignore_immediate_stop", "ignore_stop", "stop_delay_ms",
      "ping", "start_output_bytes", "exit_code", "refuse_command_server", "log_unavailable",
      "shape", "agents", "channel_pools", "listener", "extra_arguments", "command_server_delay_ms",
      "channel_initiator_delay_ms", "end_with_controller", "cross_node_lock"};
  // Checked before any value is read, so a misspelt key is reported instead of silently leaving
  // its default in force. A `[table]` header is a top-level key too and fails here.
  for (const auto& [key, node] : t) {
    bool known = false;
    for (const char* k : kKeys) known = known || key.str() == k;
    if (!known) {
      error = "unknown setting '" + std::string(key.str()) + "'";
      return false;
    }
  }
  // The || chain stops at the first failure, so with several bad values the message names the
  // first in this order, not in file order.
  if (!ReadInt(t, "start_delay_ms", 0, kMaxDelayMs, s.start_delay_ms, error) ||
      !ReadInt(t, "stop_delay_ms", 0, kMaxDelayMs, s.stop_delay_ms, error) ||
      !ReadInt(t, "start_output_bytes", 0, kMaxOutputBytes, s.start_output_bytes, error) ||
      !ReadBool(t, "ignore_immediate_stop", s.ignore_immediate_stop, error) ||
      !ReadBool(t, "ignore_stop", s.ignore_stop, error) ||
      !ReadBool(t, "refuse_command_server", s.refuse_command_server, error) ||
      !ReadBool(t, "log_unavailable", s.log_unavailable, error) ||
      !ReadBool(t, "listener", s.listener, error) ||
      !ReadBool(t, "extra_arguments", s.extra_arguments, error) ||
      !ReadBool(t, "end_with_controller", s.end_with_controller, error) ||
      !ReadBool(t, "cross_node_lock", s.cross_node_lock, error) ||
      !ReadInt(t, "command_server_delay_ms", 0, kMaxDelayMs, s.command_server_delay_ms, error) ||
      !ReadInt(t, "channel_initiator_delay_ms", 0, kMaxDelayMs, s.channel_initiator_delay_ms, error))
    return false;
  // Seeded with the current values, because ReadInt writes a long long and leaves it alone when
  // the key is absent. The range check makes the narrowing to int below lossless.
  long long agents = s.agents;
  long long pools = s.channel_pools;
  if (!ReadInt(t, "agents", 1, kMaxInstances, agents, error) ||
      !ReadInt(t, "channel_pools", 0, kMaxInstances, pools, error))
    return false;
  s.agents = static_cast<int>(agents);
  s.channel_pools = static_cast<int>(pools);

  if (const toml::node* node = t.get("shape")) {
    auto text = node->value_exact<std::string>();
    if (text && *text == "realistic") {
      s.shape = Shape::kRealistic;
    } else if (text && *text == "classic") {
      s.shape = Shape::kClassic;
    } else {
      error = "'shape' must be one of \"realistic\", \"classic\"";
      return false;
    }
  }

  // ReadInt does not tell an absent key from a valid one, hence the separate test: `exit_code = 0`
  // is stored, while no key leaves the field untouched.
  if (t.contains("exit_code")) {
    long long code = 0;
    if (!ReadInt(t, "exit_code", 0, 255, code, error)) return false;
    s.exit_code = static_cast<int>(code);
  }

  if (const toml::node* node = t.get("ping")) {
    auto text = node->value_exact<std::string>();
    if (!text) {
      error = "'ping' must be one of \"ok\", \"fail\", \"hang\"";
      return false;
    }
    if (*text == "ok") {
      s.ping = PingMode::kOk;
    } else if (*text == "fail") {
      s.ping = PingMode::kFail;
    } else if (*text == "hang") {
      s.ping = PingMode::kHang;
    } else {
      error = "'ping' must be one of \"ok\", \"fail\", \"hang\", not \"" + *text + "\"";
      return false;
    }
  }

  if (const toml::node* node = t.get("skip")) {
    const toml::array* list = node->as_array();
    if (!list) {
      error = "'skip' must be an array of program names";
      return false;
    }
    for (const toml::node& item : *list) {
      auto name = item.value_exact<std::string>();
      if (!name) {
        error = "'skip' must hold only program names in quotes";
        return false;
      }
      // RunPlan drops launches by exact name, so an unrecognised entry would skip nothing without
      // a word. Duplicates are kept and change nothing.
      if (!IsQmProgram(*name)) {
        error = "'skip' names '" + *name + "', which is not a queue-manager program";
        return false;
      }
      s.skip.push_back(*name);
    }
  }
  return true;
}

}  // namespace

// `out` is reset first and replaced only after everything has passed, so a caller that ignores a
// false result, as RunQmProcess does, reads plain defaults.
bool LoadSettings(const std::string& path, Settings& out, std::string& error) {
  out = Settings{};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means "use the defaults"; another stat failure, such as a denied
    // directory, is an error.
    if (errno == ENOENT) return true;
    error = path + ": " + std::strerror(errno);
    return false;
  }
  // Tested before open, which on a FIFO would block until a writer came.
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + ": cannot be read: " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each append, so exactly 1 MiB passes and the buffer never exceeds that by more
    // than one 4096-byte read.
    if (text.size() > (1u << 20)) {
      error = path + ": larger than 1 MiB; not a settings file";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);

  toml::table table;
  // toml::parse reports bad syntax by throwing; it is turned into the false-and-message form here,
  // as in `PATH:3:8: not valid TOML: ...`.
  try {
    table = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    error = path + ":" + std::to_string(where.line) + ":" + std::to_string(where.column) +
            ": not valid TOML: " + std::string(e.description());
    return false;
  }
  Settings parsed;
  std::string why;
  if (!Interpret(table, parsed, why)) {
    error = path + ": " + why;
    return false;
  }
  out = std::move(parsed);
  return true;
}

}  // namespace mqsim
