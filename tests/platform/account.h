// The dedicated test account that the ctest fixture prepares (tests/fixtures/test-account.sh):
// its name and password, or nothing when the tests do not run as root.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

struct TestAccount {
  std::wstring user, password;
  std::string narrowUser, narrowPassword;
};

inline std::optional<TestAccount> LoadTestAccount() {
  const char* file = std::getenv("KIVO_TEST_ACCOUNT_FILE");
  if (!file) return std::nullopt;
  std::ifstream in(file);
  std::string user, password;
  if (!(in >> user >> password)) return std::nullopt;
  return TestAccount{std::wstring(user.begin(), user.end()), std::wstring(password.begin(), password.end()), user,
                     password};
}
