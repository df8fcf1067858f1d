// The credentials zezavu get sends. Never printed, in errors or otherwise.
#ifndef ZEZAVU_TOOLS_ACCESS_CLIENT_H
#define ZEZAVU_TOOLS_ACCESS_CLIENT_H

#include <string>
#include <vector>

namespace zezavu_tool {

// The login and password $NETRC (or ~/.netrc) gives host (a "machine"
// entry, else "default"); false when it gives none.
bool netrc_login(const std::string& host, std::string& login, std::string& password);
// The token of token_file (its first word), else of $ZEZAVU_TOKEN; "" when
// neither gives one. Throws zezavu::Error when token_file cannot be read.
std::string token_for_get(const std::string& token_file);

int cmd_passwd(const std::vector<std::string>& argv);
int cmd_token(const std::vector<std::string>& argv);

}  // namespace zezavu_tool

#endif  // ZEZAVU_TOOLS_ACCESS_CLIENT_H
