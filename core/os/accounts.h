// The home folders of the machine's other people, whose contents must not leave the machine.
#pragma once
#include <string>
#include <vector>

namespace kv::os {

// Every /home/<name> folder and the home of every account with a login-range user id (and
// root's, for anyone but root), less the calling user's own home and its parents.
std::vector<std::string> other_user_homes();

}  // namespace kv::os
