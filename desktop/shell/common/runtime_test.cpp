#include "common/runtime.h"

#include <future>

#include <gtest/gtest.h>

namespace norvane {
namespace {

// A blocked task must not hold up the others: asynchronous commands such as a browser sign-in
// wait for a long time.
TEST(Runtime, BlockedTasksDoNotStarveLaterOnes) {
  Runtime rt;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    blocked.push_back(p->get_future());
    rt.spawn([released, p] {
      released.wait();
      p->set_value();
    });
  }
  std::promise<int> done;
  rt.spawn([&] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);
  release.set_value();
  for (auto& f : blocked) f.get();
}

}  // namespace
}  // namespace norvane
