#include "kiv/daemon/digesthub.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <new>

#include "kiv/sys/fatal.hpp"

namespace kiv::daemon {

// One build of an id and the requests that share its result.
struct DigestHub::Build {
  explicit Build(DigestOverride build_over) : over(std::move(build_over)) {}

  const DigestOverride over;
  std::size_t requests = 1;
  bool started = false;  // it is the id's running build
  bool ended = false;    // `result` is final from here on
  std::optional<Published> result;
  std::condition_variable changed;
};

std::size_t common_prefix_len(std::span<const term::Turn> old_turns, std::span<const term::Turn> new_turns) {
  std::size_t n = 0;
  while (n < old_turns.size() && n < new_turns.size() && term::turn_ref_eq(old_turns[n], new_turns[n])) ++n;
  return n;
}

DigestHub::Published DigestHub::publish(const std::string& id, term::Digest digest) {
  // Everything that may run short is done before the entry changes. Such a failure
  // leaves the entry as it was, so it must not poison the lock: it is passed on once
  // the lock is let go.
  {
    auto entries = entries_.lock();
    try {
      HubEntry& entry = entries->try_emplace(id).first->second;
      if (digest == entry.digest) return {std::move(digest), entry.version};

      if (entry.version == std::numeric_limits<std::uint64_t>::max()) sys::fatal_stop("digest version overflow");
      const std::size_t from = common_prefix_len(entry.digest.turns, digest.turns);
      const DigestUpdate update{entry.version + 1, from,
                                std::vector<term::Turn>(digest.turns.begin() + static_cast<std::ptrdiff_t>(from),
                                                        digest.turns.end())};
      term::Digest stored = digest;
      entry.digest = std::move(stored);
      entry.version = update.version;
      std::erase_if(entry.subscribers, [&](const sys::Sender<DigestUpdate>& subscriber) {
        // A subscriber that cannot be sent the change is dropped: its updates end
        // rather than skip a version.
        try {
          return !subscriber.send(update);
        } catch (const std::bad_alloc&) {
          return true;
        }
      });
      return {std::move(digest), entry.version};
    } catch (const std::bad_alloc&) {
    }
  }
  throw std::bad_alloc();
}

std::shared_ptr<DigestHub::Build> DigestHub::join_line(const std::string& id, const DigestOverride& over,
                                                       bool& runs_it) {
  std::lock_guard lock(builds_mutex_);
  runs_it = true;
  const auto line = builds_.find(id);
  if (line == builds_.end()) {
    // The build exists before its line does: no line is ever left without a running
    // build, whichever allocation fails.
    auto build = std::make_shared<Build>(over);
    build->started = true;
    builds_.try_emplace(id).first->second.running = build;
    return build;
  }
  // The running build started before this request came, so it cannot answer it.
  std::deque<std::shared_ptr<Build>>& waiting = line->second.waiting;
  const auto same = std::find_if(waiting.begin(), waiting.end(),
                                 [&](const std::shared_ptr<Build>& build) { return build->over == over; });
  if (same != waiting.end()) {
    runs_it = false;
    ++(*same)->requests;
    return *same;
  }
  return waiting.emplace_back(std::make_shared<Build>(over));
}

void DigestHub::end_build(const std::string& id, const std::shared_ptr<Build>& build,
                          std::optional<Published>&& result) noexcept {
  build->result = std::move(result);  // read by others only once `ended` is set under the lock
  std::lock_guard lock(builds_mutex_);
  build->ended = true;
  build->changed.notify_all();
  const auto line = builds_.find(id);
  if (line->second.waiting.empty()) {
    builds_.erase(line);
    return;
  }
  line->second.running = std::move(line->second.waiting.front());
  line->second.waiting.pop_front();
  line->second.running->started = true;
  line->second.running->changed.notify_all();
}

std::optional<DigestHub::Published> DigestHub::build_and_publish(const std::string& id, const DigestOverride& over,
                                                                 const DigestBuilder& build) {
  bool runs_it = false;
  const std::shared_ptr<Build> mine = join_line(id, over, runs_it);
  if (!runs_it) {
    std::unique_lock lock(builds_mutex_);
    mine->changed.wait(lock, [&] { return mine->ended; });
    lock.unlock();
    return mine->result;
  }
  {
    std::unique_lock lock(builds_mutex_);
    mine->changed.wait(lock, [&] { return mine->started; });
  }
  std::optional<Published> result;
  try {
    if (auto digest = build(id, mine->over)) result = publish(id, std::move(*digest));
  } catch (...) {
    // A fatal stop (or running out of memory) inside the build: whoever shares it
    // is let go unanswered, and the next build of the id may start.
    end_build(id, mine, std::nullopt);
    throw;
  }
  end_build(id, mine, std::move(result));
  // This request's own copy is made once the others are free: running short here
  // fails this request alone.
  return mine->result;
}

DigestHub::Subscription DigestHub::subscribe(const std::string& id) {
  auto [sender, receiver] = sys::channel<DigestUpdate>();
  auto entries = entries_.lock();
  HubEntry& entry = (*entries)[id];
  entry.subscribers.push_back(std::move(sender));
  return Subscription{entry.digest, entry.version, std::move(receiver)};
}

std::size_t DigestHub::subscriber_count(const std::string& id) {
  auto entries = entries_.lock();
  const auto found = entries->find(id);
  return found == entries->end() ? 0 : found->second.subscribers.size();
}

std::size_t DigestHub::requests_in_line(const std::string& id) {
  std::lock_guard lock(builds_mutex_);
  const auto found = builds_.find(id);
  if (found == builds_.end()) return 0;
  std::size_t requests = found->second.running->requests;
  for (const std::shared_ptr<Build>& waiting : found->second.waiting) requests += waiting->requests;
  return requests;
}

}  // namespace kiv::daemon
