// The kernel's view of a thread of this process, for tests that must know that a
// thread has gone to sleep (blocked in a wait) before they go on. A thread that
// runs or spins shows 'R'; one blocked in the kernel shows 'S'.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

// The calling thread's id.
inline pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The state letter of thread tid of this process (from /proc/self/task/<tid>/stat),
// or '?' when there is no such thread.
inline char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t end = line.rfind(')');  // the name may hold spaces
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}
