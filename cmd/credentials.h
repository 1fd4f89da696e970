#pragma once
// Asking for a new account's user name and password at the terminal.

#include <string>

#include "pkg/utils/error.h"

namespace quelta::cmd {

struct Credentials {
  std::string username;
  std::string password;
};

// Prompts on standard output and reads from standard input: the user name as a line,
// then the password with echo turned off (standard input must be a terminal). Both are
// trimmed of surrounding white space before they are checked, so what is checked is what
// is stored. Fails with the read error ("EOF", "Inappropriate ioctl for device"), with
// "username should be at least 5 characters" or with "password should be 5-255 characters".
Result<Credentials> AskCredentials();

}  // namespace quelta::cmd
