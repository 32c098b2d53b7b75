// Debian's Chromium, headless, driven over the DevTools protocol on a pipe (--remote-debugging-pipe):
// opens a page, evaluates expressions in it, waits for conditions and takes screenshots.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace korva::testing {

class HeadlessBrowser {
 public:
  // Starts Chromium; when it cannot start, started() is false and startError() says why.
  HeadlessBrowser();
  // Closes the browser and kills it if it does not go.
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  bool started() const { return started_; }
  const std::string& startError() const { return startError_; }

  // Opens url in a new page with a viewport of width × height; false when that failed.
  bool open(const std::string& url, int width, int height);
  // The value of a JavaScript expression in the page (JSON), or nullopt when it could not be evaluated.
  std::optional<nlohmann::json> evaluate(const std::string& expression);
  // True once the expression is true in the page; false at the deadline.
  bool waitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The page as PNG bytes.
  std::optional<std::string> screenshot();

 private:
  // Sends a command (to the page's session when `toPage`) and returns its "result", or nullopt on an error
  // answer or when no answer came in time.
  std::optional<nlohmann::json> call(const std::string& method, nlohmann::json params, bool toPage);

  TempDir profile_;
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  bool started_ = false;
  std::string startError_;
  std::string received_;  // bytes read but not yet taken as a message
  std::string session_;
  int nextId_ = 1;
};

}  // namespace korva::testing
