#pragma once
// One running instance per user: the first launch listens on a Unix-domain socket; a later
// launch hands its working directory and arguments over and ends. Only a listener of the same
// user is ever told anything.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/launch_message.h"

namespace norvane {

// Where the socket lives: $XDG_RUNTIME_DIR when it names a folder of this user closed to
// everyone else, /tmp otherwise.
std::string single_instance_socket_path(std::string_view bundle_id);

class SingleInstance {
 public:
  enum class Role {
    kSecondary,    // a running instance was told; this process should end with exit code 0
    kPrimary,      // this process listens for later launches
    kIndependent,  // neither reached nor listening; runs as a normal instance
  };
  // Called on the listener thread for every later launch.
  using Callback = std::function<void(LaunchMessage)>;

  // Tries to notify a running instance at `path`; failing that, removes a stale socket file and
  // listens there (mode 0600). A socket file or a listener of another user is told nothing and
  // left in place: this process then runs independently. Connections from other users are
  // dropped unread.
  static std::unique_ptr<SingleInstance> start(const std::string& path,
                                               const LaunchMessage& message, Callback callback);
  // Stops listening and removes the socket file.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

 private:
  SingleInstance(Role role, std::string path) : role_(role), path_(std::move(path)) {}
  void listen_loop();
  void serve(int conn);

  Role role_;
  std::string path_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd that wakes the listener to end
  Callback callback_;
  std::thread listener_;
};

}  // namespace norvane
