#include "kiv/daemon/digesthub.hpp"

#include <limits>

#include "kiv/sys/fatal.hpp"

namespace kiv::daemon {

std::size_t common_prefix_len(std::span<const term::Turn> old_turns, std::span<const term::Turn> new_turns) {
  std::size_t n = 0;
  while (n < old_turns.size() && n < new_turns.size() && term::turn_ref_eq(old_turns[n], new_turns[n])) ++n;
  return n;
}

DigestHub::Ticket DigestHub::take_ticket() { return next_ticket_.fetch_add(1, std::memory_order_relaxed); }

std::pair<term::Digest, std::uint64_t> DigestHub::publish(const std::string& id, term::Digest digest) {
  return publish(id, std::move(digest), take_ticket());
}

std::pair<term::Digest, std::uint64_t> DigestHub::publish(const std::string& id, term::Digest digest, Ticket ticket) {
  auto entries = entries_.lock();
  HubEntry& entry = (*entries)[id];
  if (ticket < entry.ticket) return {entry.digest, entry.version};  // built from an older state than the stored one
  // Recorded also when nothing changed: a build started before this one must not win later.
  entry.ticket = ticket;
  if (digest == entry.digest) return {entry.digest, entry.version};

  if (entry.version == std::numeric_limits<std::uint64_t>::max()) sys::fatal_stop("digest version overflow");
  const std::size_t from = common_prefix_len(entry.digest.turns, digest.turns);
  entry.version += 1;
  const DigestUpdate update{entry.version, from,
                            std::vector<term::Turn>(digest.turns.begin() + static_cast<std::ptrdiff_t>(from),
                                                    digest.turns.end())};
  entry.digest = digest;
  std::erase_if(entry.subscribers, [&](const sys::Sender<DigestUpdate>& subscriber) { return !subscriber.send(update); });
  return {std::move(digest), entry.version};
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

}  // namespace kiv::daemon
