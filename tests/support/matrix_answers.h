// Answers in the shapes of the Matrix client-server API, shared by the fake homeserver's routes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace korva::testing {

// A Matrix error: the status with {"errcode": code, "error": message}.
inline void matrixError(ServerResponse& response, int status, std::string_view code,
                        std::string_view message) {
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = nlohmann::json{{"errcode", code}, {"error", message}}.dump();
}

// 200 with a JSON body.
inline void jsonAnswer(ServerResponse& response, std::string body) {
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(body);
}

// The first value of a query parameter, or "".
inline std::string queryValue(const ServerRequest& request, std::string_view key) {
  for (const auto& [name, value] : request.query)
    if (name == key) return value;
  return {};
}

}  // namespace korva::testing
