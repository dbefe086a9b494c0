// A full disk for the processes started within its scope: the file-size limit stands for it
// (SIGXFSZ ignored, so that writes past it fail with EFBIG).
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace velkind::e2e {

class FullDisk {
 public:
  explicit FullDisk(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    struct rlimit lowered = before_;
    lowered.rlim_cur = limit;
    previous_ = ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, previous_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  struct rlimit before_ {};
  sighandler_t previous_;
};

}  // namespace velkind::e2e
