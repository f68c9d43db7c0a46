// The exit reason of a failed OCF action: one line, escaped, behind the prefix Pacemaker asks for.
#include "ocf_exit.h"

#include "environment.h"
#include "logsinks.h"

namespace kivoagent::ocf {

std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      c = ' ';
    }
  }
  while (!text.empty() && text.back() == ' ') {
    text.pop_back();
  }
  return text;
}

// The reason is escaped as the log escapes its fields: it may hold what a user gave (a path, a
// name), and the terminal or the cluster's tools that show it must not be driven by it. The
// prefix is the cluster's; unset or empty, it is the default, as the OCF shell functions have it.
int Fail(FILE* err, int code, const std::string& reason) {
  const char* prefix = OcfVariable("OCF_EXIT_REASON_PREFIX");
  fprintf(err, "%s%s\n", prefix != nullptr && *prefix != '\0' ? prefix : kDefaultExitReasonPrefix,
          EscapeControls(OneLine(reason)).c_str());
  fflush(err);
  return code;
}

}  // namespace kivoagent::ocf
