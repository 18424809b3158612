#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"
#include "support/poll.hpp"

namespace tvl::test {

using ArgList = std::vector<std::string>;

// The argument lists that arg_recorder wrote, one per start, in the order they were written.
inline std::vector<ArgList> read_recorded_args(const std::filesystem::path& file) {
  const std::string text = test::read_text(file);
  std::vector<ArgList> records;
  ArgList current;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') {
      records.push_back(std::move(current));
      current.clear();
      ++i;
      continue;
    }
    const std::size_t colon = text.find(':', i);
    if (colon == std::string::npos) break;
    const std::size_t length = std::stoul(text.substr(i, colon - i));
    current.push_back(text.substr(colon + 1, length));
    i = colon + 1 + length;
  }
  return records;
}

// Waits until the recorder has written `count` records in all; gives what it has then.
inline std::vector<ArgList> wait_for_records(const std::filesystem::path& file, std::size_t count,
                                             std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::vector<ArgList> records;
  poll_until(
      limit,
      [&] {
        records = read_recorded_args(file);
        return records.size() >= count;
      },
      std::chrono::milliseconds(5));
  return records;
}

}  // namespace tvl::test
