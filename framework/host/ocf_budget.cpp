// Sharing out an OCF action's timeout: the loading margin, the agent's reserve, and the clock the
// action's time is measured on.
#include "ocf_budget.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "agent_words.h"
#include "ocf.h"
#include "ocf_parameters.h"
#include "winplat/win32.h"

namespace kivoagent::ocf {

namespace {

// Whole seconds, cut down rather than rounded and kept between 1 and INT32_MAX: 1999 ms gives 1,
// and so does 500 ms or a negative value.
int32_t Seconds(int64_t milliseconds) {
  const int64_t seconds = milliseconds / 1000;
  return seconds < 1 ? 1 : (seconds > INT32_MAX ? INT32_MAX : static_cast<int32_t>(seconds));
}

}  // namespace

// The result is at least 1, because a missing, zero or negative default gives way to the fallback;
// ShareMs divides by a sum of these.
int32_t TypeSeconds(const TypeDefinition& type, const std::string& timeout) {
  const TypeTimeout* entry = type.Timeout(timeout);
  return entry != nullptr && entry->defaultSeconds > 0 ? entry->defaultSeconds : kFallbackSeconds;
}

int32_t LentSeconds(int64_t milliseconds) {
  const int64_t reserve = agent_words::kAgentReserveMs;
  // Time already overspent counts as zero, so the agent still gets its reserve.
  const int64_t usable = std::max<int64_t>(milliseconds, 0);
  return Seconds(usable > INT64_MAX - reserve ? INT64_MAX : usable + reserve);
}

int64_t ShareMs(const TypeDefinition& type, int64_t budgetMs, const char* first, const char* second) {
  const int64_t a = TypeSeconds(type, first);
  const int64_t b = TypeSeconds(type, second);
  // Quotient and remainder are scaled apart, so budgetMs is never multiplied whole. With defaults
  // 60 and 30, 100000 ms gives 1111 * 60 + 10 * 60 / 90 = 66666.
  return budgetMs / (a + b) * a + budgetMs % (a + b) * a / (a + b);
}

std::optional<int64_t> ActionBudgetMs() {
  const std::optional<std::string> given = Environment("OCF_RESKEY_CRM_meta_timeout");
  if (!given || given->empty()) {
    return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  long long timeoutMs = strtoll(given->c_str(), &end, 10);
  // Only overflow upwards is forgiven, with LLONG_MAX kept as the value; a number below the range
  // keeps ERANGE and is rejected next.
  if (errno == ERANGE && timeoutMs == LLONG_MAX) {
    errno = 0;
  }
  // Trailing text such as the unit in "60s" voids the whole value.
  if (errno != 0 || *end != '\0' || timeoutMs <= 0) {
    return std::nullopt;
  }
  return timeoutMs - std::min<int64_t>(kOcfLoadMarginMs, timeoutMs / kOcfLoadMarginShare);
}

ActionTime::ActionTime(std::optional<int64_t> budgetMs, int64_t fallbackMs)
    : begun_(GetTickCount64()), budgetMs_(budgetMs), limitMs_(budgetMs.value_or(fallbackMs)) {}

uint64_t ActionTime::SpentMs() const { return GetTickCount64() - begun_; }

Budgets InitialBudgets(const TypeDefinition& type, const ActionTime& time) {
  Budgets budgets;
  for (const TypeTimeout& timeout : type.timeouts) {
    budgets[timeout.name] = time.Shared() ? LentSeconds(time.BudgetMs()) : TypeSeconds(type, timeout.name);
  }
  return budgets;
}

}  // namespace kivoagent::ocf
