// A process without free descriptors, for the tests of what must cope with one.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

namespace kiv::sys {

// Takes every free descriptor of the process while it lives, after lowering the
// soft limit so that only a few are needed. Process-wide: every thread meets it.
class DescriptorStarvation {
 public:
  explicit DescriptorStarvation(rlim_t soft_limit = 256) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    rlimit low = saved_;
    low.rlim_cur = soft_limit < saved_.rlim_cur ? soft_limit : saved_.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    fill_errno_ = errno;
  }
  DescriptorStarvation(const DescriptorStarvation&) = delete;
  DescriptorStarvation& operator=(const DescriptorStarvation&) = delete;
  ~DescriptorStarvation() { end(); }

  // True once every descriptor under the limit is taken.
  bool starving() const { return lowered_ && fill_errno_ == EMFILE; }

  // Gives `count` descriptors back (fewer when fewer are taken).
  void give_back(std::size_t count) {
    for (; count > 0 && !taken_.empty(); --count) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }

  // The limit as it was, then every descriptor back: raising the limit first frees
  // them all at once for whoever waits for one.
  void end() {
    if (lowered_) (void)::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
    give_back(taken_.size());
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  int fill_errno_ = 0;
  std::vector<int> taken_;
};

}  // namespace kiv::sys
