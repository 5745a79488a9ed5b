/*
 * Carries out the single-instance handshake. start() inspects whatever sits at the socket path and
 * connects as a client when it is a socket of this user; otherwise it binds a fresh listener and
 * spawns a thread running listen_loop. Each accepted connection goes through serve(), which checks
 * the peer's uid, reads the whole message under a timeout and a size cap, decodes it and calls the
 * callback. The destructor wakes that thread through an eventfd and joins it; only a primary then
 * removes the socket file.
 */
#include "app/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <spdlog/spdlog.h>

namespace norvane {

namespace {

// Cap of 1 MiB on a received message; serve drops the connection as soon as more bytes than this
// have arrived.
constexpr size_t kMaxMessage = 1 << 20;

std::string errno_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, so a path as long as the array is
  // refused rather than cut short.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; a partial send
    // loops on the bytes still left.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string single_instance_socket_path(std::string_view bundle_id) {
  const std::string name = single_instance_socket_name(bundle_id);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime == '\0') return "/tmp/" + name;
  struct stat st {};
  const char* refused = nullptr;
  if (runtime[0] != '/')
    refused = "not an absolute path";
  else if (::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode))
    refused = "not a folder";
  else if (st.st_uid != ::geteuid())
    refused = "owned by another user";
  else if ((st.st_mode & 077) != 0)
    refused = "open to other users";
  // Every check above must pass; any group or other bit, as in 0755, sends the socket to /tmp.
  if (!refused) return std::string(runtime) + "/" + name;
  spdlog::warn("single_instance: XDG_RUNTIME_DIR {} is {}; using /tmp", runtime, refused);
  return "/tmp/" + name;
}

std::unique_ptr<SingleInstance> SingleInstance::start(const std::string& path,
                                                      const LaunchMessage& message,
                                                      Callback callback) {
  sockaddr_un addr;
  if (!make_address(path, addr)) {
    spdlog::warn("single_instance failed to listen to other processes - launching normally: {}",
                 "socket path too long");
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::kIndependent, path));
  }

  // Whatever sits at the path must be this user's before anything is sent to it or removed: in
  // /tmp another user may have put it there.
  const uid_t me = ::geteuid();
  struct stat st {};
  // lstat judges a symbolic link at the path by its own owner instead of following it.
  const bool present = ::lstat(path.c_str(), &st) == 0;
  const bool ours = present && st.st_uid == me;
  if (present && !ours) {
    // Neither told nor removed; listening there could not work either.
    spdlog::warn("single_instance failed to notify - launching normally: {} belongs to uid {}",
                 path, st.st_uid);
    return std::unique_ptr<SingleInstance>(new SingleInstance(Role::kIndependent, path));
  }
  if (present && S_ISSOCK(st.st_mode)) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0) {
      if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The file may have been swapped since the check; the listener's own credentials decide.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != me) {
          ::close(client);
          spdlog::warn(
              "single_instance failed to notify - launching normally: the listener at {} belongs "
              "to uid {}",
              path, peer.uid);
          return std::unique_ptr<SingleInstance>(new SingleInstance(Role::kIndependent, path));
        }
        (void)write_all(client, encode_launch_message(message));
        ::shutdown(client, SHUT_WR);
        ::close(client);
        // Returned even when write_all failed; the half-close before it lets the listener's recv
        // read zero and end the message.
        return std::unique_ptr<SingleInstance>(new SingleInstance(Role::kSecondary, path));
      }
      // errno is saved before close can change it.
      const int err = errno;
      ::close(client);
      // A file left by a crashed instance is the normal first launch.
      if (err != ENOENT && err != ECONNREFUSED)
        spdlog::warn("single_instance failed to notify - launching normally: {}", errno_text(err));
    }
  }

  // The role stays independent until every listening step succeeds, so any failure below still
  // returns an instance that runs normally.
  std::unique_ptr<SingleInstance> self(new SingleInstance(Role::kIndependent, path));
  auto listen_failed = [&](int err) {
    spdlog::warn("single_instance failed to listen to other processes - launching normally: {}",
                 errno_text(err));
    // listen_fd_ may already be set here and the destructor closes it; the independent role keeps
    // the destructor from unlinking the path.
    return std::move(self);
  };
  // Only a file of this user is removed, such as a socket left behind whose connect was refused.
  if (ours) ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listen_failed(errno);
  self->listen_fd_ = fd;
  // The socket file is created 0600 from the start; no other user may connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0) return listen_failed(bind_err);
  if (::listen(fd, 16) != 0) return listen_failed(errno);
  self->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (self->stop_fd_ < 0) return listen_failed(errno);
  self->role_ = Role::kPrimary;
  self->callback_ = std::move(callback);
  // The thread holds a raw pointer; the destructor joins it before the object is freed.
  self->listener_ = std::thread([s = self.get()] { s->listen_loop(); });
  return self;
}

SingleInstance::~SingleInstance() {
  // Only a started listener is joinable; writing 1 to the eventfd makes poll return with the stop
  // descriptor readable.
  if (listener_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    listener_.join();
  }
  // Only a primary bound the file, so a secondary or independent instance leaves it in place.
  if (role_ == Role::kPrimary) ::unlink(path_.c_str());
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void SingleInstance::listen_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop descriptor is checked first, so a pending connection is not served once the
    // destructor asks to end.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve(conn);
    ::close(conn);
  }
}

void SingleInstance::serve(int conn) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // SO_PEERCRED gives the uid of the connecting process; any other user is closed without a byte
  // read.
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    spdlog::warn("single_instance dropped a connection from another user (uid {})", peer.uid);
    return;
  }
  // A client that never finishes its message must not hold the listener forever.
  const timeval timeout{2, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string bytes;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
    // Zero from recv is the client's half-close, the end of the message.
    if (n == 0) break;
    // The 2 s receive timeout also ends up here as an error, and the partial message is dropped.
    if (n < 0) {
      if (errno == EINTR) continue;
      spdlog::warn("single_instance failed to be notified: {}", errno_text(errno));
      return;
    }
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxMessage) {
      spdlog::warn("single_instance failed to be notified: {}", "message too long");
      return;
    }
  }
  auto message = decode_launch_message(bytes);
  if (!message) {
    spdlog::warn("single_instance failed to be notified: {}", "malformed message");
    return;
  }
  // Runs on the listener thread; connections are served one at a time, so a slow callback delays
  // later launches.
  if (callback_) callback_(std::move(*message));
}

}  // namespace norvane
