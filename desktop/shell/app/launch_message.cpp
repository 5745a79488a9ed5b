/*
 * Builds the single-instance socket file name and converts a LaunchMessage to bytes and back.
 * decode accepts what encode writes: it splits on the first NUL pair, then on each single NUL.
 */
#include "app/launch_message.h"

namespace norvane {

std::string single_instance_socket_name(std::string_view bundle_id) {
  std::string name(bundle_id);
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name + "_si.sock";
}

std::string encode_launch_message(const LaunchMessage& message) {
  std::string out = message.cwd;
  out.append(2, '\0');
  for (size_t i = 0; i < message.args.size(); ++i) {
    // Separators go only between arguments, so {"a","b"} gives "a\0b" after the pair.
    if (i) out += '\0';
    out += message.args[i];
  }
  return out;
}

std::optional<LaunchMessage> decode_launch_message(std::string_view bytes) {
  // A path holds no NUL, so the first one ends the working directory.
  const size_t end = bytes.find('\0');
  if (end == std::string_view::npos || end + 1 >= bytes.size() || bytes[end + 1] != '\0')
    return std::nullopt;
  LaunchMessage m{std::string(bytes.substr(0, end)), {}};
  std::string_view rest = bytes.substr(end + 2);
  // No bytes after the pair means no arguments; without this return the loop would produce one
  // empty argument.
  if (rest.empty()) return m;
  while (true) {
    const size_t nul = rest.find('\0');
    m.args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return m;
}

}  // namespace norvane
