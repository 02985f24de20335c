// Why an item of a delete run is still there, in the user's language.
#pragma once
#include <string>

namespace kv::remove {

// `error` is the code of the call that failed (0 when none is known); a folder that is still
// there without one is taken as partly deleted.
std::string delete_failure_reason(const std::string& path, int error);

}  // namespace kv::remove
