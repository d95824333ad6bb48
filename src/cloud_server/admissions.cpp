/*
 * Counts open connections per address key and overall under one mutex. admit() checks the overall
 * cap first, then the key's cap, and counts a connection only when both leave room; hold() wraps
 * that count in a shared handle whose destruction calls release(), which takes the count back and
 * ends any spell of refusals. Log lines are built under the lock but written only after it is let
 * go.
 */
#include "cloud_server/admissions.hpp"

#include <vector>

#include "cloud_server/event_log.hpp"

namespace nimbrel::cloud {

Admissions::Verdict Admissions::admit(const std::string& key) {
  std::string line;
  Verdict verdict = Verdict::admitted;
  {
    std::lock_guard lock(lock_);
    int& fromKey = open_[key];
    if (total_ >= overall_) {
      verdict = Verdict::serviceFull;
      // Only the first refusal of a spell makes a line: with an overall cap of 2 and two open, a
      // third and a fourth connection are both refused, one line is written and the count reaches
      // 2.
      if (refusedOverall_++ == 0) {
        line = "refusing connections: " + std::to_string(total_) +
               " are open, the most the service takes";
      }
    } else if (fromKey >= perAddress_) {
      verdict = Verdict::addressFull;
      if (refusedFrom_[key]++ == 0) {
        line = "refusing connections from " + key + ": " + std::to_string(fromKey) +
               " are open from it, the most one address may have";
      }
    } else {
      ++fromKey;
      ++total_;
    }
    // operator[] above created an entry even for a key that was refused with nothing open; it is
    // dropped here so the map holds only keys with connections.
    if (fromKey == 0) open_.erase(key);
  }
  if (!line.empty()) logEvent(line);
  return verdict;
}

std::shared_ptr<void> Admissions::hold(const std::string& key) {
  class Held {
   public:
    Held(std::shared_ptr<Admissions> admissions, std::string key)
        : admissions_(std::move(admissions)), key_(std::move(key)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Copies are deleted, so each hold gives its place back exactly once, when the last shared_ptr
    // to it goes.
    ~Held() { admissions_->release(key_); }

   private:
    std::shared_ptr<Admissions> admissions_;
    std::string key_;
  };
  return std::make_shared<Held>(shared_from_this(), key);
}

void Admissions::release(const std::string& key) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(lock_);
    --total_;
    const auto from = open_.find(key);
    if (from != open_.end() && --from->second == 0) open_.erase(from);
    if (const auto refused = refusedFrom_.find(key); refused != refusedFrom_.end()) {
      lines.push_back("taking connections from " + key + " again (" +
                      std::to_string(refused->second) + " refused meanwhile)");
      refusedFrom_.erase(refused);
    }
    // After the decrement this holds whenever the service was at its cap, so the first connection
    // to close ends the overall spell.
    if (refusedOverall_ > 0 && total_ < overall_) {
      lines.push_back("taking connections again (" + std::to_string(refusedOverall_) +
                      " refused meanwhile)");
      refusedOverall_ = 0;
    }
  }
  for (const auto& line : lines) logEvent(line);
}

}  // namespace nimbrel::cloud
