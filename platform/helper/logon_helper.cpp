// winplat-logon: one PAM logon in a process of its own. LogonUserW runs it for every logon, so
// that logons of several threads run side by side without sharing what the PAM stack keeps in
// process-wide storage (pam_unix and pam_cap call getpwnam and getgrgid, whose results live in
// static buffers; libaudit, which libpam calls on every transaction, fills static buffers too).
//
// Reads from standard input the PAM service, the account name and the password, each ended by a
// NUL byte; authenticates (pam_authenticate, then pam_acct_mgmt) and writes the PAM result code
// in decimal to standard output. Nothing else is read or written; the password is wiped as soon
// as PAM has had it.
#include <security/pam_appl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Service, account and password together: longer input is no logon request of ours.
const size_t kMaxInput = 64 * 1024;

// A buffer that forgets its contents when it goes.
struct Secret {
  std::vector<char> bytes;
  ~Secret() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

void FreeResponses(pam_response* responses, int count) {
  for (int j = 0; j < count; ++j) {
    if (responses[j].resp) {
      explicit_bzero(responses[j].resp, std::strlen(responses[j].resp));
      std::free(responses[j].resp);
    }
  }
  std::free(responses);
}

int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* password = static_cast<const char*>(data);
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    // Only the password prompt gets an answer; anything else (such as a request to choose a new
    // password) cannot be answered by a service and fails the conversation.
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      out[i].resp = strdup(password);
      if (!out[i].resp) {
        FreeResponses(out, i);
        return PAM_BUF_ERR;
      }
    } else if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
      FreeResponses(out, i);
      return PAM_CONV_ERR;
    }
  }
  *responses = out;
  return PAM_SUCCESS;
}

// Reads standard input to its end; false when it is longer than any request.
bool ReadRequest(Secret* input) {
  input->bytes.resize(kMaxInput + 1);
  size_t used = 0;
  for (;;) {
    const ssize_t got = read(0, input->bytes.data() + used, input->bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    used += static_cast<size_t>(got);
    if (used > kMaxInput) return false;
  }
  input->bytes.resize(used);
  return true;
}

}  // namespace

int main() {
  // Descriptors the caller's other threads had open when this process was made are none of its
  // business (and would keep their pipes from ending while PAM works).
  close_range(3, ~0U, 0);
  // Whatever the PAM stack starts stays in this process's tree, however it detaches (pam_exec
  // makes each program a session leader; a program may double-fork): orphans come back here, so
  // that a logon cancelled by its caller can end them all with this process.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  Secret input;
  int rc = PAM_SYSTEM_ERR;
  if (ReadRequest(&input)) {
    // Three NUL-terminated fields: service, account, password.
    std::vector<const char*> fields;
    size_t start = 0;
    for (size_t i = 0; i < input.bytes.size() && fields.size() < 3; ++i) {
      if (input.bytes[i] == '\0') {
        fields.push_back(input.bytes.data() + start);
        start = i + 1;
      }
    }
    if (fields.size() == 3 && start == input.bytes.size() && *fields[0] && *fields[1]) {
      pam_conv conversation{Converse, const_cast<char*>(fields[2])};
      pam_handle_t* pam = nullptr;
      rc = pam_start(fields[0], fields[1], &conversation, &pam);
      if (rc == PAM_SUCCESS) rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
      if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pam, PAM_SILENT);
      if (pam) pam_end(pam, rc);
    }
  }
  const std::string answer = std::to_string(rc) + "\n";
  return write(1, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1;
}
