#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nimbrel::cloud {

// Open connections by address key and in all, against the caps. Thread-safe: the last holder
// of a relay socket may let it go on any thread. A spell of refusals is logged when it starts
// and when connections are taken again, not once per connection.
class Admissions : public std::enable_shared_from_this<Admissions> {
 public:
  enum class Verdict { admitted, addressFull, serviceFull };

  Admissions(int perAddress, int overall) : perAddress_(perAddress), overall_(overall) {}

  // Counts a connection from `key` as open when it is admitted; hold() must follow.
  Verdict admit(const std::string& key);

  // What an admitted connection holds while it is open; the last copy gives its place back.
  std::shared_ptr<void> hold(const std::string& key);

 private:
  void release(const std::string& key);

  const int perAddress_;
  const int overall_;
  std::mutex lock_;
  int total_ = 0;
  std::map<std::string, int> open_;          // by address key
  std::map<std::string, long> refusedFrom_;  // keys at their cap: refusals so far
  long refusedOverall_ = 0;
};

}  // namespace nimbrel::cloud
