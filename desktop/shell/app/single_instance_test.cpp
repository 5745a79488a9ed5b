#include "app/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "common/temp_dir.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;

TEST(LaunchMessage, SocketPathFromBundleIdentifier) {
  EXPECT_EQ(single_instance_socket_path("com.norvane.app"), "/tmp/com_norvane_app_si.sock");
  EXPECT_EQ(single_instance_socket_path("org.my-app.x"), "/tmp/org_my_app_x_si.sock");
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
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(path));
  Primary primary(path);
  EXPECT_EQ(primary.si->role(), SingleInstance::Role::kPrimary);
  auto second = SingleInstance::start(path, {"/w", {"norvane"}}, nullptr);
  EXPECT_EQ(second->role(), SingleInstance::Role::kSecondary);
  EXPECT_EQ(primary.first.get_future().get().cwd, "/w");
}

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
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto other = SingleInstance::start(path, {"/intruder", {"norvane"}}, nullptr);
    ::_exit(other->role() == SingleInstance::Role::kSecondary ? 0 : 3);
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

}  // namespace
}  // namespace norvane
