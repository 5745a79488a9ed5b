#pragma once
// What a second launch tells the running instance over the single-instance socket: its working
// directory, two NUL bytes, then its command-line arguments joined by single NUL bytes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {

struct LaunchMessage {
  std::string cwd;
  std::vector<std::string> args;
};

// "{}_si.sock" with every '.' and '-' of the bundle identifier replaced by '_'.
std::string single_instance_socket_name(std::string_view bundle_id);

std::string encode_launch_message(const LaunchMessage& message);
// Empty when the bytes hold no working directory terminator.
std::optional<LaunchMessage> decode_launch_message(std::string_view bytes);

}  // namespace norvane
