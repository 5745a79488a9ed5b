#include "app/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

TEST(LaunchMessage, SocketNameFromBundleIdentifier) {
  EXPECT_EQ(single_instance_socket_name("com.norvane.app"), "com_norvane_app_si.sock");
  EXPECT_EQ(single_instance_socket_name("org.my-app.x"), "org_my_app_x_si.sock");
}

// Restores an environment variable at the end of the scope.
struct EnvGuard {
  std::string name;
  std::optional<std::string> saved;
  explicit EnvGuard(std::string n) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) saved = v;
  }
  ~EnvGuard() {
    if (saved)
      ::setenv(name.c_str(), saved->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

TEST(SingleInstance, SocketLivesInTheUsersOwnRuntimeFolder) {
  EnvGuard guard("XDG_RUNTIME_DIR");
  TempDir dir;
  const auto closed = dir.path / "closed", open = dir.path / "open";
  fs::create_directory(closed);
  fs::create_directory(open);
  std::ofstream(dir.path / "file") << "x";
  ::chmod(closed.c_str(), 0700);
  ::chmod(open.c_str(), 0755);
  const std::string in_tmp = "/tmp/com_norvane_app_si.sock";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {closed.string(), closed.string() + "/com_norvane_app_si.sock"},
      {std::nullopt, in_tmp},
      {"", in_tmp},
      {open.string(), in_tmp},                    // others may enter
      {"relative/run", in_tmp},                   // not absolute
      {(dir.path / "missing").string(), in_tmp},  // not there
      {(dir.path / "file").string(), in_tmp},     // not a folder
  };
  for (const auto& [runtime, want] : cases) {
    if (runtime)
      ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(single_instance_socket_path("com.norvane.app"), want) << runtime.value_or("unset");
  }
  if (::geteuid() == 0) {
    // A closed folder of another user.
    ASSERT_EQ(::chown(closed.c_str(), 65534, 65534), 0);
    ::setenv("XDG_RUNTIME_DIR", closed.c_str(), 1);
    EXPECT_EQ(single_instance_socket_path("com.norvane.app"), in_tmp);
  }
}

TEST(LaunchMessage, EncodesAndDecodes) {
  const LaunchMessage cases[] = {
      {"/home/ana/calls", {"/usr/bin/norvane"}},
      {"/tmp/with space/ünï", {"norvane", "--flag", "", "last arg"}},
      {"/", {}},
  };
  for (const auto& m : cases) {
    const auto bytes = encode_launch_message(m);
    EXPECT_EQ(bytes.substr(0, m.cwd.size() + 2), m.cwd + std::string(2, '\0'));
    auto back = decode_launch_message(bytes);
    ASSERT_TRUE(back) << m.cwd;
    EXPECT_EQ(back->cwd, m.cwd);
    EXPECT_EQ(back->args, m.args);
  }
  EXPECT_EQ(encode_launch_message({"/w", {"a", "b"}}), std::string("/w\0\0a\0b", 7));
  for (std::string_view bad :
       {std::string_view(""), std::string_view("/w"), std::string_view("/w\0a", 4)})
    EXPECT_FALSE(decode_launch_message(bad));
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  return addr;
}

// Connects to `path` and sends `bytes` with no check at all, as a hostile client would. True
// when the connection was made: a listener may drop it before the bytes are taken.
bool send_raw(const std::string& path, std::string_view bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto addr = address_of(path);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (connected) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::close(fd);
  return connected;
}

// Launches that reach the primary arrive at its callback.
struct Primary {
  std::promise<LaunchMessage> first;
  std::atomic<int> count{0};
  std::unique_ptr<SingleInstance> si;
  explicit Primary(const std::string& path) {
    si = SingleInstance::start(path, {"/primary", {"norvane"}}, [this](LaunchMessage m) {
      if (count++ == 0) first.set_value(std::move(m));
    });
  }
};

TEST(SingleInstance, SecondLaunchNotifiesThePrimary) {
  TempDir dir;
  const auto path = (dir.path / "si.sock").string();
  Primary primary(path);
  ASSERT_EQ(primary.si->role(), SingleInstance::Role::kPrimary);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = SingleInstance::start(path, {"/elsewhere", {"norvane", "--x"}}, nullptr);
  EXPECT_EQ(second->role(), SingleInstance::Role::kSecondary);
  auto got = primary.first.get_future().get();
  EXPECT_EQ(got.cwd, "/elsewhere");
  EXPECT_EQ(got.args, (std::vector<std::string>{"norvane", "--x"}));
  second.reset();
  EXPECT_TRUE(fs::exists(path)) << "a secondary must not remove the primary's socket";

  primary.si.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(SingleInstance, LeftoverSocketFileDoesNotStopTheNextStart) {
  TempDir dir;
  const auto path = (dir.path / "si.sock").string();
  {
    // A socket file with nobody listening, as a killed instance leaves it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto addr = address_of(path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path));
  Primary primary(path);
  EXPECT_EQ(primary.si->role(), SingleInstance::Role::kPrimary);
  auto second = SingleInstance::start(path, {"/w", {"norvane"}}, nullptr);
  EXPECT_EQ(second->role(), SingleInstance::Role::kSecondary);
  EXPECT_EQ(primary.first.get_future().get().cwd, "/w");
}

constexpr uid_t kNobody = 65534;

TEST(SingleInstance, ConnectionFromAnotherUserIsDroppedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  const auto path = (dir.path / "si.sock").string();
  Primary primary(path);
  // Open the way for the other user, so that only the peer check stands between.
  ::chmod(dir.path.c_str(), 0755);
  ::chmod(path.c_str(), 0666);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(send_raw(path, encode_launch_message({"/intruder", {"norvane"}})) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // A launch of our own user after it: the primary serves connections in order, so once this
  // one arrives the other user's has been dealt with.
  auto mine = SingleInstance::start(path, {"/mine", {"norvane"}}, nullptr);
  EXPECT_EQ(primary.first.get_future().get().cwd, "/mine");
  EXPECT_EQ(primary.count.load(), 1);
}

// Another user listening at the path, in /tmp's manner (a sticky folder open to all): a launch
// tells it nothing, leaves its file alone and runs with a window of its own.
TEST(SingleInstance, ListenerOfAnotherUserIsToldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The socket file as the other user leaves it, and one handed to us with chown: then only the
  // listener's credentials give it away.
  for (const bool file_chowned_to_us : {false, true}) {
    SCOPED_TRACE(file_chowned_to_us ? "file chowned to us" : "file of the other user");
    TempDir dir;
    ::chmod(dir.path.c_str(), 01777);
    const auto path = (dir.path / "si.sock").string();
    int ready[2], report[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Counts the bytes of every connection until one says "END"; ends by itself after 60 s.
      ::alarm(60);
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const auto addr = address_of(path);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, 8) != 0)
        ::_exit(3);
      (void)!::write(ready[1], "R", 1);
      long before_end = 0;
      while (true) {
        const int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) ::_exit(4);
        std::string got;
        char buf[256];
        for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) got.append(buf, n);
        ::close(conn);
        if (got == "END") break;
        before_end += static_cast<long>(got.size());
      }
      (void)!::write(report[1], &before_end, sizeof before_end);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    if (file_chowned_to_us) {
      ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    }

    auto launch = SingleInstance::start(path, {"/secret/cwd", {"norvane", "--arg"}}, nullptr);
    EXPECT_EQ(launch->role(), SingleInstance::Role::kIndependent);
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "another user's socket was removed";
    launch.reset();
    EXPECT_TRUE(fs::exists(fs::symlink_status(path)));

    ASSERT_TRUE(send_raw(path, "END"));
    long before_end = -1;
    EXPECT_EQ(::read(report[0], &before_end, sizeof before_end),
              static_cast<ssize_t>(sizeof before_end));
    EXPECT_EQ(before_end, 0) << "bytes reached the other user's listener";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(ready[0]);
    ::close(report[0]);
  }
}

}  // namespace
}  // namespace norvane
