// The one error type of the host: a message that names the file or the call
// and the problem. main prints it and exits with status 1.
#pragma once

#include <stdexcept>
#include <string>

namespace host {

struct HostError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace host
