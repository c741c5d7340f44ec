#pragma once
// While one of these lives, the process cannot start a thread: every new thread asks for a
// stack larger than the address space, as when the system runs out of threads or memory.
// Threads started before it keep running.

#include <pthread.h>

#include <cstddef>

namespace sorvel::testing {

class RefuseNewThreads {
 public:
  RefuseNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~RefuseNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  RefuseNewThreads(const RefuseNewThreads&) = delete;
  RefuseNewThreads& operator=(const RefuseNewThreads&) = delete;

 private:
  pthread_attr_t saved_;
};

}  // namespace sorvel::testing
