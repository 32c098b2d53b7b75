/*
 * Looks up room names on several threads while the calling thread hands them on in order. Workers
 * draw indexes from an atomic counter, store each name under the mutex and wake the caller, which
 * waits for one index after another.
 */
#include "matrix/room_list.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace korva::matrix {

void forEachRoomName(const Environment& env, const matrixTarget& target,
                     const std::vector<std::string>& rooms,
                     const std::function<void(const std::string& room, const std::string& name)>& emit) {
  std::mutex mu;
  std::condition_variable found;
  // An unset entry means the lookup is still running; an empty string is a finished lookup without
  // a name.
  std::vector<std::optional<std::string>> names(rooms.size());  // guarded by mu
  std::atomic<std::size_t> next{0};

  auto lookUp = [&] {
    for (std::size_t i = next++; i < rooms.size(); i = next++) {
      std::string name = matrixRoomName(env, target, rooms[i]);
      {
        std::lock_guard lock(mu);
        names[i] = std::move(name);
      }
      found.notify_all();
    }
  };
  // Declared after the state the workers use, so they are joined before it is destroyed, even if
  // emit throws.
  std::vector<std::jthread> workers;
  for (std::size_t k = 0; k < std::min(kNameLookupWorkers, rooms.size()); ++k) workers.emplace_back(lookUp);

  for (std::size_t i = 0; i < rooms.size(); ++i) {
    std::string name;
    {
      std::unique_lock lock(mu);
      found.wait(lock, [&] { return names[i].has_value(); });
      name = std::move(*names[i]);
    }
    // Called without the lock, so slow output does not hold up the workers.
    emit(rooms[i], name);
  }
}

}  // namespace korva::matrix
