#include "base/check.hpp"

#include <cstdio>

namespace orvek {

void panic(std::string_view message, std::source_location where) {
  std::string text(message);
  // One formatted line, one write: reports from several panics never interleave mid-line.
  std::string line = "tamsel: panic at " + std::string(where.file_name()) + ":" +
                     std::to_string(where.line()) + ": " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  throw Panic(std::move(text));
}

std::string equality_message(std::string_view message, std::string_view left, std::string_view right) {
  std::string out(message);
  out += "\n  left: ";
  out += left;
  out += "\n right: ";
  out += right;
  return out;
}

}  // namespace orvek
