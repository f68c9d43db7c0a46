// The parameters of an OCF action and the checks of this node: the attributes from the
// environment, the password file that only root can have written, the agent library root chose.
#include "ocf_parameters.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "agent_words.h"
#include "config.h"
#include "environment.h"
#include "ocf.h"
#include "safe_open.h"

namespace kivoagent::ocf {

namespace fs = std::filesystem;
namespace words = agent_words;

std::optional<std::string> Environment(const std::string& name) {
  const char* value = OcfVariable(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

namespace {

// The encoded password from a file that only root can have written and only its owner can read.
const char kPasswordFileRule[] = "it must be owned by root and readable by its owner only";

std::optional<Problem> ReadPasswordFile(const std::string& path, std::string* encoded) {
  const std::string refused = std::string(kPasswordFileParameter) + " " + path + " ";
  if (path.empty() || path[0] != '/') {
    return Problem{kOcfErrConfigured, refused + "is not an absolute path"};
  }
  // Never waited on (a FIFO), never read through a link, never from a place another user controls.
  TrustedOpen how;
  how.flags = O_RDONLY;
  const TrustedFile opened = OpenTrusted(path, how);
  if (opened.refusal == TrustedRefusal::CannotOpen) {
    return Problem{opened.error == ENOENT ? kOcfErrInstalled : kOcfErrConfigured, refused + opened.why};
  }
  if (opened.refusal == TrustedRefusal::NotRegular) {
    return Problem{kOcfErrConfigured, refused + "is not a regular file"};
  }
  if (opened.refusal == TrustedRefusal::Untrusted) {
    return Problem{kOcfErrConfigured, refused + "is refused: " +
                                          (opened.itself ? std::string(kPasswordFileRule) : "it " + opened.why)};
  }
  const int fd = opened.fd;
  struct stat status;
  std::optional<Problem> problem;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = Problem{kOcfErrConfigured, refused + "is not a regular file"};
  } else if (status.st_uid != 0 || (status.st_mode & 077) != 0) {
    problem = Problem{kOcfErrConfigured, refused + "is refused: " + kPasswordFileRule};
  } else {
    std::string text(4096, '\0');
    const ssize_t length = read(fd, text.data(), text.size());
    if (length < 0) {
      problem = Problem{kOcfErrConfigured, refused + "cannot be read: " + strerror(errno)};
    } else {
      text.resize(static_cast<size_t>(length));
      const size_t endOfLine = text.find_first_of("\r\n");
      *encoded = text.substr(0, endOfLine);
      std::fill(text.begin(), text.end(), '\0');
      if (encoded->empty()) {
        problem = Problem{kOcfErrConfigured, refused + "holds no encoded password on its first line"};
      }
    }
  }
  close(fd);
  return problem;
}

}  // namespace

std::optional<Problem> FindAgent(const std::string& programPath, std::string* agentPath, int* agentFd) {
  const std::optional<std::string> given = Environment(std::string("OCF_RESKEY_") + kAgentParameter);
  if (given && !given->empty()) {
    if ((*given)[0] != '/') {
      return Problem{kOcfErrConfigured, "agent " + *given + " is not an absolute path"};
    }
    *agentPath = *given;
  } else {
    *agentPath = DefaultAgentPath(words::kTypeName, programPath);
  }
  // The library runs as root inside every action: only one that root alone can have chosen and
  // changed is loaded, and it is the file checked here.
  TrustedOpen how;
  how.flags = O_RDONLY;
  how.followLinks = true;
  const TrustedFile library = OpenTrusted(*agentPath, how);
  if (library.refusal == TrustedRefusal::Untrusted) {
    return Problem{kOcfErrConfigured, "agent " + *agentPath + " is refused: it must be owned by root and "
                                      "writable by its owner only"};
  }
  if (library.fd < 0) {
    return Problem{kOcfErrInstalled, "agent library " + *agentPath + " is missing"};
  }
  *agentFd = library.fd;
  return std::nullopt;
}

std::optional<Problem> LoadType(const std::string& agentPath, TypeDefinition* type) {
  std::string error;
  if (!ReadTypeFile(TypeFileBeside(agentPath, words::kTypeName), type, &error)) {
    return Problem{kOcfErrInstalled, error};
  }
  return std::nullopt;
}

std::optional<Problem> ReadParameters(const TypeDefinition& type, bool lenient, Parameters* parameters) {
  parameters->instance = Environment("OCF_RESOURCE_INSTANCE").value_or(words::kTypeName);
  const std::optional<std::string> passwordFile = Environment(std::string("OCF_RESKEY_") + kPasswordFileParameter);
  for (const TypeAttribute& attribute : type.attributes) {
    std::string value = attribute.defaultValue;
    if (!attribute.host) {
      const std::optional<std::string> given = Environment("OCF_RESKEY_" + attribute.name);
      if (given) {
        value = *given;
      }
      if (attribute.secret && passwordFile && !passwordFile->empty()) {
        if (given && !given->empty()) {
          if (!lenient) {
            return Problem{kOcfErrConfigured, "give " + attribute.name + " or " + kPasswordFileParameter + ", not both"};
          }
        } else {
          std::optional<Problem> problem = ReadPasswordFile(*passwordFile, &value);
          if (problem && !lenient) {
            return problem;
          }
        }
      }
      // A configuration without it can work on no node.
      if (attribute.required && value.empty() && !lenient) {
        return Problem{kOcfErrConfigured, "parameter " + attribute.name + " is required"};
      }
      const std::string wrong = CheckAttributeValue(attribute, value);
      if (!wrong.empty()) {
        if (!lenient) {
          return Problem{kOcfErrConfigured, "parameter " + attribute.name + ": " + wrong};
        }
        value = attribute.defaultValue;
      }
    }
    parameters->values[attribute.name] = value;
  }
  return std::nullopt;
}

namespace {

// Home holds the MQ programs the agent runs for this resource.
std::optional<Problem> CheckHome(const Parameters& parameters) {
  const std::string& home = parameters.values.at(words::kHome);
  std::error_code error;
  if (!fs::is_directory(home, error)) {
    return Problem{kOcfErrInstalled, "Home " + home + " is not a directory"};
  }
  std::vector<std::string> programs = words::AlwaysRunPrograms();
  if (atoi(parameters.values.at(words::kSecondLevelMonitor).c_str()) > 0) {
    programs.push_back(words::kPingProgram);
  }
  if (atoi(parameters.values.at(words::kCommandServer).c_str()) > 0) {
    programs.push_back(words::kCommandServerProgram);
  }
  for (const std::string& program : programs) {
    const std::string path = home + "/bin/" + program;
    if (!fs::is_regular_file(path, error) || access(path.c_str(), X_OK) != 0) {
      return Problem{kOcfErrInstalled, "Home " + home + " does not hold the MQ program " + path};
    }
  }
  return std::nullopt;
}

// The account the MQ programs run as exists on this node: the logon looks the account up in the
// password database by its name alone (a local domain) or as user@domain, so with neither entry
// it cannot succeed here.
std::optional<Problem> CheckAccount(const Parameters& parameters) {
  const std::string& user = parameters.values.at(words::kMQUser);
  const std::string& domain = parameters.values.at(words::kMQDomain);
  for (const std::string& name : {user, user + "@" + domain}) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> storage(16384);
    if (getpwnam_r(name.c_str(), &entry, storage.data(), storage.size(), &found) == 0 && found != nullptr) {
      return std::nullopt;
    }
  }
  return Problem{kOcfErrInstalled, "MQUser " + user + " is not an account of this node"};
}

}  // namespace

std::optional<Problem> CheckNode(const Parameters& parameters) {
  if (std::optional<Problem> problem = CheckHome(parameters)) {
    return problem;
  }
  return CheckAccount(parameters);
}

}  // namespace kivoagent::ocf
