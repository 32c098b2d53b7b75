// While one of these lives, creating a thread fails in this process: the default stack asked for is larger
// than the address space. Stands in for a pids limit or systemd's TasksMax.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace korva::testing {

class ThreadCreationFailure {
 public:
  ThreadCreationFailure() {
    EXPECT_EQ(pthread_getattr_default_np(&usual_), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    EXPECT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
  }
  ~ThreadCreationFailure() {
    pthread_setattr_default_np(&usual_);
    pthread_attr_destroy(&usual_);
  }
  ThreadCreationFailure(const ThreadCreationFailure&) = delete;
  ThreadCreationFailure& operator=(const ThreadCreationFailure&) = delete;

 private:
  pthread_attr_t usual_;
};

}  // namespace korva::testing
