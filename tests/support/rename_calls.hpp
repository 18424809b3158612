#pragma once

#include <cerrno>

#include "common/no_replace_rename.hpp"

namespace tvl::test {

inline int refuse_call(int err) {
  errno = err;
  return -1;
}

// As some network and user-space file systems answer: no RENAME_NOREPLACE, no hard links.
inline RenameCalls plain_file_system(int rename_flag_error = EINVAL, int link_error = EPERM) {
  RenameCalls calls;
  calls.renameat2 = [=](int, const char*, int, const char*, unsigned) {
    return refuse_call(rename_flag_error);
  };
  calls.linkat = [=](int, const char*, int, const char*, int) { return refuse_call(link_error); };
  return calls;
}

}  // namespace tvl::test
