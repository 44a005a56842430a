// The boundary guard on a thread that is ended inside it, as a finalizing interpreter ends a
// daemon thread that asks for the lock back. Nothing on that path calls the interpreter, so this
// runs without one; it needs Python's headers and library only, and so runs under the
// sanitizers too, which report a handler that binds a reference to the unwind's missing object.
#include <gtest/gtest.h>

#include <pthread.h>

#include "capi/guard.hpp"

namespace py = tamsel::python;

namespace {

struct Trace {
  bool unwound = false;   // a destructor inside the body ran
  bool returned = false;  // guarded() returned to its caller
};

struct SetOnExit {
  bool& flag;
  ~SetOnExit() { flag = true; }
};

int kExitValue = 0;

// The guard passes the unwind on to the thread's start, running the destructors on its way;
// catching it for good aborts the process.
TEST(Guard, PassesOnTheUnwindOfAThreadEndedInside) {
  Trace trace;
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* arg) -> void* {
                  Trace& t = *static_cast<Trace*>(arg);
                  py::guarded([&t]() -> PyObject* {
                    const SetOnExit on_exit{t.unwound};
                    pthread_exit(&kExitValue);
                  });
                  t.returned = true;
                  return nullptr;
                },
                &trace),
            0);
  void* value = nullptr;
  ASSERT_EQ(pthread_join(thread, &value), 0);
  EXPECT_EQ(value, &kExitValue);
  EXPECT_TRUE(trace.unwound);
  EXPECT_FALSE(trace.returned);
}

}  // namespace
