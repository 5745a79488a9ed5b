#pragma once
// Settings this program gives its own WebKit through the environment. Programs it opens for the
// user (the browser) do not inherit them; settings the user made themselves stay untouched.

#include <string>
#include <vector>

namespace norvane {

// Sets what is not set already. Call while this is the only thread: it changes the environment.
void set_own_webkit_environment();

// The names set_own_webkit_environment() set, for taking away from a child's environment.
const std::vector<std::string>& own_environment_names();

}  // namespace norvane
