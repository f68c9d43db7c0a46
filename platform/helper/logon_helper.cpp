// winplat-logon: one PAM logon in a process of its own. LogonUserW runs it for every logon, so
// that logons of several threads run side by side without sharing what the PAM stack keeps in
// process-wide storage (pam_unix and pam_cap call getpwnam and getgrgid, whose results live in
// static buffers; libaudit, which libpam calls on every transaction, fills static buffers too).
//
// Reads from standard input the PAM service, the account name and the password, each ended by a
// NUL byte; authenticates (pam_authenticate, then pam_acct_mgmt) and writes the PAM result code
// in decimal to standard output. Nothing else is read or written; the password is wiped as soon
// as PAM has had it.
//
// A helper may be started ahead of need, with the service it will most likely get as its one
// argument: it then starts the PAM transaction (libpam reads the service's configuration and loads
// its modules) while it waits for the request, and the logon that comes pays only for the
// authentication. When the request names another service, or the configuration under
// /etc/pam.d, /usr/lib/pam.d or /etc/pam.conf changed in the meantime, it starts the transaction
// again, so that a logon always follows the configuration as it is when the logon comes.
#include <dirent.h>
#include <security/pam_appl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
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
  if (!password) return PAM_CONV_ERR;  // no module converses before the request has come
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

// What libpam may read for a service, as names, inodes, sizes and change times: equal stamps mean
// a transaction started earlier read the configuration as it is now.
std::string ConfigurationStamp() {
  std::string stamp;
  auto add = [&stamp](const std::string& path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
      stamp += path + " -\n";
      return;
    }
    stamp += path + " " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + " " +
             std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
             std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ctim.tv_sec) + "." +
             std::to_string(status.st_ctim.tv_nsec) + "\n";
  };
  add("/etc/pam.conf");
  for (const char* directory : {"/etc/pam.d", "/usr/lib/pam.d"}) {
    add(directory);
    std::vector<std::string> names;
    if (DIR* listing = opendir(directory)) {
      while (const dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
      }
      closedir(listing);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) add(std::string(directory) + "/" + name);
  }
  return stamp;
}

// A PAM transaction started before its account and password are known.
class Transaction {
 public:
  ~Transaction() { End(PAM_SUCCESS); }

  // Starts a transaction for `service`, reading its configuration now.
  int Start(const char* service) {
    service_ = service;
    stamp_ = ConfigurationStamp();
    // The conversation is set again once the password is known.
    static const pam_conv kNone{Converse, nullptr};
    return pam_start(service, nullptr, &kNone, &pam_);
  }
  // True when the transaction is for `service` and the configuration has not changed since.
  bool Fits(const char* service) const {
    return pam_ != nullptr && service_ == service && stamp_ == ConfigurationStamp();
  }
  void End(int rc) {
    if (pam_ != nullptr) pam_end(pam_, rc);
    pam_ = nullptr;
  }
  pam_handle_t* handle() const { return pam_; }

 private:
  std::string service_;
  std::string stamp_;
  pam_handle_t* pam_ = nullptr;
};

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

int main(int argc, char** argv) {
  // Descriptors the caller's other threads had open when this process was made are none of its
  // business (and would keep their pipes from ending while PAM works).
  close_range(3, ~0U, 0);
  // Whatever the PAM stack starts stays in this process's tree, however it detaches (pam_exec
  // makes each program a session leader; a program may double-fork): orphans come back here, so
  // that a logon cancelled by its caller can end them all with this process.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  Transaction transaction;
  if (argc > 1 && *argv[1]) transaction.Start(argv[1]);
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
      rc = PAM_SUCCESS;
      if (!transaction.Fits(fields[0])) {
        transaction.End(PAM_SUCCESS);
        rc = transaction.Start(fields[0]);
      }
      pam_handle_t* pam = transaction.handle();
      const pam_conv conversation{Converse, const_cast<char*>(fields[2])};
      if (rc == PAM_SUCCESS) rc = pam_set_item(pam, PAM_USER, fields[1]);
      if (rc == PAM_SUCCESS) rc = pam_set_item(pam, PAM_CONV, &conversation);
      if (rc == PAM_SUCCESS) rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
      if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pam, PAM_SILENT);
      transaction.End(rc);
    }
  }
  const std::string answer = std::to_string(rc) + "\n";
  return write(1, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 1;
}
