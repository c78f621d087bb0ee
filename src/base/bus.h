// An in-process publish/subscribe bus: topic name -> ordered list of handlers.
//
//   EventBus<AppEventNotify> bus;
//   auto h = [svc](const AppEventNotify& n) { svc->notification(n); };
//   bus.Subscribe("main:notification", h);
//   bus.Publish("main:notification", n);   // calls the handlers in order
//   bus.Unsubscribe("main:notification", h);
//
// Publish calls every handler of the topic one after the other, in subscription
// order, on the publisher's thread, while holding the bus's lock; a topic
// without handlers makes it a no-op. Handlers therefore must not subscribe,
// unsubscribe or publish on the same bus, and a handler that blocks holds up
// the publisher (and every other bus operation) until it returns.
//
// A handler is identified by its type and its code, not by the data it
// carries: a lambda or function object by its type (each lambda expression has
// a type of its own, so two handlers made by the same expression with different
// captures are the same handler), a function pointer by its type and address.
// Pass the lambda itself, not a std::function wrapping it: all std::functions
// of one signature share a type. Unsubscribe removes the first handler of the
// topic that matches, in subscription order.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"

namespace lm::base {

template <class T>
class EventBus {
 public:
  template <class F>
  requires std::is_invocable_v<F&, const T&> Error Subscribe(std::string_view topic, F handler) {
    Identity id = IdentityOf(handler);
    if constexpr (std::is_pointer_v<F>) {
      if (!handler) return Errorf("subscribe to %q: nil handler", topic);
    }
    std::lock_guard<std::mutex> l(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) it = topics_.emplace(std::string(topic), std::vector<Handler>()).first;
    it->second.push_back(Handler{id, std::function<void(const T&)>(std::move(handler))});
    return {};
  }

  template <class F>
  Error Unsubscribe(std::string_view topic, const F& handler) {
    Identity id = IdentityOf<std::decay_t<F>>(handler);  // a function name counts as its pointer
    std::lock_guard<std::mutex> l(mu_);
    auto it = topics_.find(topic);
    if (it != topics_.end()) {
      auto& list = it->second;
      for (auto h = list.begin(); h != list.end(); ++h) {
        if (h->id == id) {
          list.erase(h);
          if (list.empty()) topics_.erase(it);
          return {};
        }
      }
    }
    return Errorf("unsubscribe from %q: no such handler", topic);
  }

  void Publish(std::string_view topic, const T& value) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    for (const Handler& h : it->second) h.fn(value);
  }

 private:
  struct Identity {
    std::type_index type;
    uintptr_t code;  // a function pointer's address; 0 for function objects
    bool operator==(const Identity&) const = default;
  };
  struct Handler {
    Identity id;
    std::function<void(const T&)> fn;
  };

  template <class F>
  static Identity IdentityOf(const F& handler) {
    if constexpr (std::is_pointer_v<F>) {
      return {typeid(F), reinterpret_cast<uintptr_t>(handler)};
    } else {
      return {typeid(F), 0};
    }
  }

  std::mutex mu_;
  std::map<std::string, std::vector<Handler>, std::less<>> topics_;
};

}  // namespace lm::base
