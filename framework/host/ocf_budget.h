// The time of one OCF action: the op timeout less the host's loading margin, measured on the
// platform's clock, and shared out as the budgets (type timeouts) the agent's entry points read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "typefile.h"

namespace kivoagent::ocf {

// Seconds for a timeout the type file does not give.
const int32_t kFallbackSeconds = 60;

// The agent's timeouts, in seconds, for one action.
using Budgets = std::map<std::string, int32_t>;

// One of the type's timeouts in seconds, kFallbackSeconds when the type gives none.
int32_t TypeSeconds(const TypeDefinition& type, const std::string& timeout);

// The timeout that lets an entry point use `milliseconds` of the action's time and no more: the
// agent's reserve on top (rounded down to whole seconds, as the agent counts).
int32_t LentSeconds(int64_t milliseconds);

// The part `first` of `budgetMs` shared between two type timeouts in proportion to their
// defaults, without the product: each timeout is below 2^31 seconds.
int64_t ShareMs(const TypeDefinition& type, int64_t budgetMs, const char* first, const char* second);

// The action's timeout (OCF_RESKEY_CRM_meta_timeout) less the loading margin, in milliseconds;
// nothing when none is given. Any value is shared out without overflowing; one beyond 64 bits
// counts as the largest.
std::optional<int64_t> ActionBudgetMs();

// The time of one action on the platform's clock, the one the agent measures its budgets with
// (on a stepping clock only waits move it, and the adapter's own waits are the platform's too).
class ActionTime {
 public:
  // `budgetMs`: the agent's part of the op timeout, none without one; `fallbackMs`: how long the
  // adapter's own waits may go on without a timeout.
  ActionTime(std::optional<int64_t> budgetMs, int64_t fallbackMs);

  // Whether an op timeout is shared out; without one every entry point has the type's timeouts.
  bool Shared() const { return budgetMs_.has_value(); }
  int64_t BudgetMs() const { return budgetMs_.value_or(limitMs_); }
  uint64_t SpentMs() const;
  // What is left until the action's time is spent; negative once it is.
  int64_t LeftMs() const { return limitMs_ - static_cast<int64_t>(SpentMs()); }
  // Whether something that takes `milliseconds` ends before the action's time is spent.
  bool Fits(int64_t milliseconds) const { return milliseconds <= LeftMs(); }

 private:
  uint64_t begun_;
  std::optional<int64_t> budgetMs_;
  int64_t limitMs_;
};

// The budgets the agent starts with: the type's timeouts, or for an op timeout each entry point
// the whole of it (the actions set each call's own budget before the call).
Budgets InitialBudgets(const TypeDefinition& type, const ActionTime& time);

}  // namespace kivoagent::ocf
