// The room-name lookups of `matrix-rooms`, run side by side and handed on in the rooms' order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/environment.h"
#include "matrix/room_api.h"

namespace korva::matrix {

// At most this many name lookups are in flight at once.
inline constexpr std::size_t kNameLookupWorkers = 8;

// Looks up the name of every room (matrixRoomName, each within its own time limit) on up to
// kNameLookupWorkers threads and calls emit(room, name) on the calling thread in the order of `rooms`,
// each as soon as its name and those of all earlier rooms are known. Returns after the last call.
void forEachRoomName(const Environment& env, const matrixTarget& target,
                     const std::vector<std::string>& rooms,
                     const std::function<void(const std::string& room, const std::string& name)>& emit);

}  // namespace korva::matrix
