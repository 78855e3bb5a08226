// The one exception for what the user's environment breaks: a file that will
// not open, a full disk, a temporary directory that cannot be made. Every
// file of src/os throws it, and main reports its message once.
#pragma once

#include <stdexcept>
#include <string>

namespace natjoin {

// A failure of the user's environment (a file that will not open, a full
// disk). what() is the message without the "natjoin: " prefix.
class file_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A path as the messages of src/os show it: 'PATH', its bytes as they are.
inline std::string quoted_path(const std::string& path) { return "'" + path + "'"; }

}  // namespace natjoin
