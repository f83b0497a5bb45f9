#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/response.hpp"

namespace tessera::platform::http {

// ServeMux is the request router. Patterns ending in "/" match their subtree,
// others match exactly; a pattern not starting with "/" starts with a host
// name. The path is cleaned first (301 to the clean path), a path whose subtree
// pattern exists gets a 301 to path + "/", the longest pattern wins, and
// nothing matching gives 404. Registration happens before serving; dispatch is
// read-only and may run concurrently.
class ServeMux {
 public:
  // Handle registers handler for pattern; an empty pattern, an empty handler
  // or a pattern registered twice throws std::invalid_argument.
  void Handle(const std::string& pattern, Handler handler);
  // ServeHTTP dispatches r to the handler whose pattern matches best.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // AsHandler returns a handler that dispatches through this router; the
  // router must outlive it.
  Handler AsHandler() const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  const Entry* match(const std::string& path) const;
  const Entry* lookup(const std::string& host, const std::string& path) const;
  bool shouldRedirect(const std::string& host, const std::string& path) const;

  std::map<std::string, Entry> exact_;
  std::vector<Entry> subtrees_;  // sorted longest first
  bool hosts_ = false;
};

// NewServeMux returns an empty router.
std::shared_ptr<ServeMux> NewServeMux();

// HandlerOf returns a handler that dispatches through mux and keeps it alive.
Handler HandlerOf(std::shared_ptr<const ServeMux> mux);

}  // namespace tessera::platform::http
