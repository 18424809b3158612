#pragma once

#include <string>

#include "common/error.hpp"

namespace tvl::platform::bridge {

// Writes `text` to `path` with mode 0600 through a new temporary file of a random name, renamed
// into place.
Status write_private_file(const std::string& path, const std::string& text);

}  // namespace tvl::platform::bridge
